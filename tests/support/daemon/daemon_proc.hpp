#pragma once
// The real `quarnd` for tests. A DaemonHome is one user's world: its own HOME, XDG folders and
// TMPDIR, a private keyring, and a browser recorder (an `xdg-open` first on PATH that appends each
// URL it is given to a file); the keyring is the home's own, or one the test already runs for that
// user (a command line of the same person then shares the daemon's secrets). A DaemonProc is a daemon serving in such a home on a free loopback
// port; DaemonHome::run runs a further copy to its end, as a second start by the same user would.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/build_paths.hpp"
#include "tests/support/keyring.hpp"
#include "tests/support/process.hpp"

namespace quarn::testing {

class DaemonHome {
 public:
  // `program`: the quarnd executable.
  explicit DaemonHome(std::string program);
  // The same with the keyring on the session bus at `bus_address` instead of one of its own.
  DaemonHome(std::string program, std::string bus_address);
  DaemonHome(const DaemonHome&) = delete;
  DaemonHome& operator=(const DaemonHome&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& program() const { return program_; }

  const std::string& root() const { return dir_.path(); }
  std::string home() const { return dir_.path() + "/home"; }
  std::string config_dir() const { return home() + "/.config/quarn/quarn/config"; }
  std::string runtime_dir() const { return dir_.path() + "/run"; }
  std::string tmp_dir() const { return dir_.path() + "/tmp"; }
  std::string token_file() const { return config_dir() + "/webd-token"; }

  // The daemon's environment: this home's folders and bus, the recorder first on PATH, and the
  // daemon's own variables blank unless `extra` sets them.
  std::map<std::string, std::string> env(const std::map<std::string, std::string>& extra = {}) const;

  // Runs quarnd with `args` to its end.
  CommandResult run(const std::vector<std::string>& args, const std::map<std::string, std::string>& extra = {},
                    std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;

  // The URLs the browser was asked to open, in order.
  std::vector<std::string> opened_urls() const;
  // Waits (up to `wait`) until at least `count` URLs were opened; gives them.
  std::vector<std::string> wait_for_opened(std::size_t count, std::chrono::seconds wait = std::chrono::seconds(60)) const;

 private:
  std::string program_;
  TempDir dir_{"quarn-daemon"};
  std::unique_ptr<KeyringSession> keyring_;
  std::string bus_address_;
  std::string error_;
};

struct DaemonOptions {
  std::string host = "127.0.0.1";  // listens on --addr <host>:<free port>
  std::uint16_t port = 0;          // this port instead: a restart where an open page still points
  std::vector<std::string> args;   // after --addr
  std::map<std::string, std::string> env;
};

class DaemonProc {
 public:
  explicit DaemonProc(std::shared_ptr<DaemonHome> home, DaemonOptions options = {});
  DaemonProc(const DaemonProc&) = delete;
  DaemonProc& operator=(const DaemonProc&) = delete;

  // Serving, with its token file written.
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  DaemonHome& home() const { return *home_; }
  std::uint16_t port() const { return port_; }
  // The --addr it was given; base_url and entry_url are built from it, as the daemon's own are.
  std::string addr() const { return host_ + ":" + std::to_string(port_); }
  std::string base_url() const { return "http://" + addr() + "/"; }
  std::string entry_url() const { return base_url() + "?token=" + token_; }
  // The token as the daemon published it in webd-token.
  const std::string& token() const { return token_; }
  std::string log() const { return read_file_text(log_path_); }
  bool running() const { return child_.running(); }
  pid_t pid() const { return child_.pid(); }
  void stop() { child_.stop(); }

 private:
  std::shared_ptr<DaemonHome> home_;
  std::string log_path_;
  ChildProcess child_;
  std::string host_;
  std::uint16_t port_ = 0;
  std::string token_;
  std::string error_;
};

}  // namespace quarn::testing
