#include "tests/support/keyring.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <thread>

#include <fmt/core.h>

namespace quarn::testing {
namespace {

using namespace std::chrono_literals;

void write_text_file(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
}

std::string first_line(const std::string& text) {
  const auto end = text.find('\n');
  return end == std::string::npos ? std::string() : text.substr(0, end);
}

}  // namespace

KeyringSession::KeyringSession() {
  start();
  if (!ok()) {
    keyring_.stop();
    bus_.stop();
  }
}

void KeyringSession::start() {
  for (const char* p : {"dbus-daemon", "dbus-send", "gnome-keyring-daemon", "secret-tool"}) {
    if (!have_program(p)) {
      error_ = std::string(p) + " is not installed: run scripts/setup";
      return;
    }
  }
  std::filesystem::create_directories(home());
  // A session bus without service activation: a client that comes before our keyring must fail
  // and retry, not have the bus start a second, locked keyring daemon that takes the name.
  const std::string config = dir_.path() + "/bus.conf";
  write_text_file(config, fmt::format(R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path={}/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)", dir_.path()));
  const std::string bus_log = dir_.path() + "/bus.log";
  bus_ = ChildProcess({"dbus-daemon", "--config-file=" + config, "--nofork", "--nopidfile", "--print-address=1"},
                      bus_log);
  for (int i = 0; i < 250 && address_.empty(); ++i) {
    address_ = first_line(read_file_text(bus_log));
    if (address_.empty()) {
      if (!bus_.running()) break;
      std::this_thread::sleep_for(20ms);
    }
  }
  if (address_.rfind("unix:", 0) != 0) {
    error_ = "dbus-daemon did not print its address: " + read_file_text(bus_log);
    address_.clear();
    return;
  }

  // --unlock reads the keyring password from standard input; an empty one would need a prompt.
  keyring_ = ChildProcess(
      {"sh", "-c", "printf %s quarn-test-keyring | exec gnome-keyring-daemon --foreground --unlock --components=secrets"},
      dir_.path() + "/keyring.log", {{"HOME", home()}, {"DBUS_SESSION_BUS_ADDRESS", address_}});

  // The keyring is asked nothing until it owns its name: the bus answers the question. A call
  // that reaches gnome-keyring-daemon while it starts can abort it ("assertion 'client' failed",
  // then a trap), and a loaded machine gives it seconds to get there.
  const auto owned = [&] {
    const auto r = run_command({"dbus-send", "--bus=" + address_, "--print-reply", "--dest=org.freedesktop.DBus",
                                "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                                "string:org.freedesktop.secrets"},
                               {}, 10s);
    return r.exit_code == 0 && r.output.find("boolean true") != std::string::npos;
  };
  const auto named_by = std::chrono::steady_clock::now() + 60s;
  while (!owned()) {
    if (!keyring_.running() || std::chrono::steady_clock::now() >= named_by) {
      error_ = "gnome-keyring-daemon did not take its name on the bus: " + read_file_text(dir_.path() + "/keyring.log");
      return;
    }
    std::this_thread::sleep_for(20ms);
  }
  // Ready once an item can be stored in the unlocked default collection.
  CommandResult probe;
  for (int i = 0; i < 100; ++i) {
    probe = secret_tool({"store", "--label=fixture", "fixture", "ready"}, "ready");
    if (probe.exit_code == 0) break;
    std::this_thread::sleep_for(50ms);
  }
  if (probe.exit_code != 0) {
    error_ = "gnome-keyring-daemon did not come up: " + probe.output + read_file_text(dir_.path() + "/keyring.log");
    return;
  }
  if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) saved_address_ = old;
  setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  env_changed_ = true;
}

KeyringSession::~KeyringSession() {
  if (env_changed_) {
    if (saved_address_)
      setenv("DBUS_SESSION_BUS_ADDRESS", saved_address_->c_str(), 1);
    else
      unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  keyring_.stop();
  bus_.stop();
}

CommandResult KeyringSession::secret_tool(const std::vector<std::string>& args, const std::string& stdin_text) const {
  std::vector<std::string> argv{"secret-tool"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_command(argv, {{"HOME", home()}, {"DBUS_SESSION_BUS_ADDRESS", address_}}, 30s, stdin_text);
}

SessionWatch::SessionWatch(const KeyringSession& keyring) : keyring_(keyring) {
  if (!keyring.ok()) {
    error_ = keyring.error();
    return;
  }
  if (!have_program("dbus-monitor") || !have_program("dbus-send")) {
    error_ = "dbus-monitor or dbus-send is not installed: run scripts/setup";
    return;
  }
  monitor_ = ChildProcess({"dbus-monitor", "--address", keyring.bus_address(), "--monitor",
                           "type='method_call',interface='org.freedesktop.Secret.Service',member='OpenSession'",
                           "type='method_call',interface='org.quarn.Watch'"},
                          dir_.path() + "/monitor.log");
  // The monitor may come up after the first marks: any one it shows will do.
  for (int i = 0; i < 100; ++i) {
    if (mark("Ready" + std::to_string(i))) return;
    if (!monitor_.running()) break;
  }
  error_ = "dbus-monitor did not come up: " + read_file_text(dir_.path() + "/monitor.log");
}

bool SessionWatch::mark(const std::string& member) {
  // The keyring answers an unknown method with an error; the call itself is what the log shows.
  (void)run_command({"dbus-send", "--address=" + keyring_.bus_address(), "--type=method_call",
                     "--dest=org.freedesktop.secrets", "/org/quarn/Watch", "org.quarn.Watch." + member},
                    {}, 30s);
  const std::string needle = "member=" + member + "\n";
  for (int i = 0; i < 100; ++i) {
    if (read_file_text(dir_.path() + "/monitor.log").find(needle) != std::string::npos) return true;
    if (!monitor_.running()) return false;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

int SessionWatch::sessions() {
  if (!error_.empty()) return -1;
  const std::string member = "Count" + std::to_string(++marks_);
  if (!mark(member)) return -1;
  const std::string log = read_file_text(dir_.path() + "/monitor.log");
  const std::string_view seen = std::string_view(log).substr(0, log.find("member=" + member + "\n"));
  int n = 0;
  for (std::size_t at = seen.find("member=OpenSession"); at != std::string_view::npos;
       at = seen.find("member=OpenSession", at + 1))
    ++n;
  return n;
}

}  // namespace quarn::testing
