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

}  // namespace quarn::testing
