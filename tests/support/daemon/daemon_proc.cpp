#include "tests/support/daemon/daemon_proc.hpp"

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/ports.hpp"

namespace quarn::testing {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* ENTRY_LINE = "quarnd: authorized entry point";

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

}  // namespace

DaemonHome::DaemonHome(std::string program) : DaemonHome(std::move(program), std::string()) {}

DaemonHome::DaemonHome(std::string program, std::string bus_address)
    : program_(std::move(program)), bus_address_(std::move(bus_address)) {
  if (bus_address_.empty()) {
    keyring_ = std::make_unique<KeyringSession>();
    if (!keyring_->ok()) {
      error_ = keyring_->error();
      return;
    }
    bus_address_ = keyring_->bus_address();
  }
  std::error_code ec;
  for (const std::string& d : {home() + "/.config", home() + "/.local/share", home() + "/.cache", runtime_dir(),
                               tmp_dir(), dir_.path() + "/bin"})
    fs::create_directories(d, ec);
  fs::permissions(runtime_dir(), fs::perms::owner_all, ec);
  // The browser recorder: one URL a line, the URL being the one argument it was started with.
  const std::string recorder = dir_.path() + "/bin/xdg-open";
  std::ofstream(recorder) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << dir_.path() << "/opened'\n";
  fs::permissions(recorder, fs::perms::owner_all, ec);
  if (ec) error_ = "browser recorder: " + ec.message();
}

std::map<std::string, std::string> DaemonHome::env(const std::map<std::string, std::string>& extra) const {
  const char* path = std::getenv("PATH");
  std::map<std::string, std::string> out{
      {"HOME", home()},
      {"XDG_CONFIG_HOME", home() + "/.config"},
      {"XDG_DATA_HOME", home() + "/.local/share"},
      {"XDG_CACHE_HOME", home() + "/.cache"},
      {"XDG_RUNTIME_DIR", runtime_dir()},
      {"TMPDIR", tmp_dir()},
      {"PATH", dir_.path() + "/bin:" + (path ? path : "/usr/bin:/bin")},
      {"DBUS_SESSION_BUS_ADDRESS", bus_address_},
      // The daemon reads a blank value as unset, so the test runner's own values stay out.
      {"QUARN_CONFIG_ROOT", ""},
      {"QUARN_WEBD_TOKEN", ""},
      {"QUARN_WEBD_ALLOWED_HOSTS", ""},
      {"QUARN_SHARE_USAGE", ""},
      {"QUARN_SHARE_DIAGNOSTICS", ""},
      {"USERPROFILE", ""},
      // A pick chooses nothing unless the test names a chooser: no real dialog on the runner's display.
      {"QUARN_WEBD_PICKER", "/bin/true"},
  };
  for (const auto& [k, v] : extra) out[k] = v;
  return out;
}

CommandResult DaemonHome::run(const std::vector<std::string>& args, const std::map<std::string, std::string>& extra,
                              std::chrono::milliseconds timeout) const {
  std::vector<std::string> argv{program_};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_command(argv, env(extra), timeout);
}

std::vector<std::string> DaemonHome::opened_urls() const { return lines_of(read_file_text(dir_.path() + "/opened")); }

std::vector<std::string> DaemonHome::wait_for_opened(std::size_t count, std::chrono::seconds wait) const {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto urls = opened_urls();
  while (urls.size() < count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    urls = opened_urls();
  }
  return urls;
}

DaemonProc::DaemonProc(std::shared_ptr<DaemonHome> home, DaemonOptions options)
    : home_(std::move(home)), host_(options.host) {
  if (!home_->ok()) {
    error_ = home_->error();
    return;
  }
  static std::atomic<int> serial{0};
  log_path_ = home_->root() + "/quarnd-" + std::to_string(++serial) + ".log";
  const auto env = home_->env(options.env);
  const auto start = [&](std::uint16_t port) {
    std::vector<std::string> argv{home_->program(), "--addr", host_ + ":" + std::to_string(port)};
    argv.insert(argv.end(), options.args.begin(), options.args.end());
    return ChildProcess(argv, log_path_, env);
  };
  // The token file is written after the bind, just before the entry line.
  const auto printed_entry = [&] {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (log().find(ENTRY_LINE) == std::string::npos && child_.running() &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    return log().find(ENTRY_LINE) != std::string::npos;
  };
  if (options.port != 0) {
    port_ = options.port;
    child_ = start(port_);
    const auto bound = std::chrono::steady_clock::now() + 60s;
    while (!tcp_port_open(port_) && child_.running() && std::chrono::steady_clock::now() < bound)
      std::this_thread::sleep_for(20ms);
    if (!child_.running() || !tcp_port_open(port_)) {
      error_ = "quarnd did not start: " + log();
      return;
    }
    if (!printed_entry()) {
      error_ = "quarnd printed no entry point: " + log();
      return;
    }
  } else {
    // A free port can be taken by another test's daemon before ours binds it: ours then finds a
    // daemon there and exits ("already running"), possibly after the port already answered for the
    // other one. Such a start is tried again on another port.
    for (int attempt = 0;; ++attempt) {
      if (!start_on_free_port(child_, port_, start, std::chrono::seconds(60))) {
        error_ = "quarnd did not start: " + log();
        return;
      }
      if (printed_entry()) break;
      const bool lost_port = !child_.running() && log().find("already running") != std::string::npos;
      if (!lost_port || attempt == 2) {
        error_ = "quarnd printed no entry point: " + log();
        return;
      }
      child_.stop();
      std::error_code ignored;
      std::filesystem::remove(log_path_, ignored);
    }
  }
  token_ = read_file_text(home_->token_file());
}

}  // namespace quarn::testing
