#pragma once
// A private D-Bus session bus with an unlocked gnome-keyring-daemon on it, for tests of the
// credential store. The constructor points this process at the bus (DBUS_SESSION_BUS_ADDRESS);
// the destructor restores the old value and stops both daemons. The keyring lives in a temporary
// HOME, so nothing touches the user's own keyring.

#include <optional>
#include <string>

#include "tests/support/process.hpp"

namespace quarn::testing {

class KeyringSession {
 public:
  KeyringSession();
  ~KeyringSession();
  KeyringSession(const KeyringSession&) = delete;
  KeyringSession& operator=(const KeyringSession&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& bus_address() const { return address_; }
  std::string home() const { return dir_.path() + "/home"; }

  // Runs `secret-tool` against this keyring (for checks from outside the code under test).
  CommandResult secret_tool(const std::vector<std::string>& args, const std::string& stdin_text = {}) const;

 private:
  void start();

  TempDir dir_{"quarn-keyring"};
  ChildProcess bus_;
  ChildProcess keyring_;
  std::string address_;
  std::optional<std::string> saved_address_;
  bool env_changed_ = false;
  std::string error_;
};

// Counts the Secret Service sessions clients open on a keyring's bus (each one a Diffie-Hellman
// exchange), through a dbus-monitor that sees every call to the service.
class SessionWatch {
 public:
  explicit SessionWatch(const KeyringSession& keyring);
  SessionWatch(const SessionWatch&) = delete;
  SessionWatch& operator=(const SessionWatch&) = delete;

  // Empty once the monitor sees the bus.
  const std::string& error() const { return error_; }
  // The sessions opened since the watch began, counted once the monitor has seen everything sent
  // to the bus before this call; -1 when it does not get that far.
  int sessions();

 private:
  // Sends a call the monitor shows as `member`, then waits until the log holds it.
  bool mark(const std::string& member);

  const KeyringSession& keyring_;
  TempDir dir_{"quarn-watch"};
  ChildProcess monitor_;
  int marks_ = 0;
  std::string error_;
};

}  // namespace quarn::testing
