#pragma once
// A D-Bus session bus of the test's own (dbus-daemon, stopped by its pid) and a fake XDG settings
// portal served on it, so the desktop theme's real D-Bus path runs without a desktop.

#include <memory>
#include <optional>
#include <string>

#include "tests/support/gui/piped_child.hpp"
#include "tests/support/process.hpp"

namespace quarn::testing {

class PrivateBus {
 public:
  PrivateBus();
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  bool ok() const { return !address_.empty(); }
  const std::string& error() const { return error_; }
  // The address clients put in DBUS_SESSION_BUS_ADDRESS.
  const std::string& address() const { return address_; }

 private:
  TempDir dir_{"quarn-bus"};
  std::string address_;
  std::string error_;
  PipedChild daemon_;
};

// Owns org.freedesktop.portal.Desktop on a bus and answers org.freedesktop.portal.Settings for
// org.freedesktop.appearance color-scheme; set_color_scheme() changes it and sends SettingChanged.
class FakePortal {
 public:
  // ok() once the name is owned.
  FakePortal(const std::string& bus_address, unsigned color_scheme);
  ~FakePortal();
  FakePortal(const FakePortal&) = delete;
  FakePortal& operator=(const FakePortal&) = delete;

  bool ok() const;
  void set_color_scheme(unsigned value);
  // How many Read or ReadOne calls were answered.
  int reads() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The palette the newest scripted portal of this process asks for: dark for colour scheme 1, light
// for 2; none while no portal stands or its scheme states no preference.
std::optional<bool> portal_prefers_dark();

}  // namespace quarn::testing
