#pragma once
// The desktop's light or dark preference, read from the XDG settings portal
// (org.freedesktop.appearance color-scheme) and followed while the program runs. The portal's
// change signal is heard on a GLib thread of its own, so nothing here waits on the caller's thread.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace quarn::platform {

enum class DesktopTheme { Unknown, Light, Dark };

// The portal's color-scheme value: 1 (prefer dark) is dark, every other value light.
DesktopTheme theme_from_color_scheme(unsigned value);

// The session bus address: DBUS_SESSION_BUS_ADDRESS, else the user bus socket under
// $XDG_RUNTIME_DIR; none otherwise (no bus is started for us).
std::optional<std::string> session_bus_address();

class DesktopThemeWatcher {
 public:
  // Connects to `bus_address` (the session bus when none) and reads the preference; `on_change`
  // runs on the watcher's thread whenever current() changes, the first answer included. Without a
  // bus or a portal current() stays Unknown.
  explicit DesktopThemeWatcher(std::function<void()> on_change,
                               std::optional<std::string> bus_address = std::nullopt);
  ~DesktopThemeWatcher();  // stops the thread and waits for it
  DesktopThemeWatcher(const DesktopThemeWatcher&) = delete;
  DesktopThemeWatcher& operator=(const DesktopThemeWatcher&) = delete;

  DesktopTheme current() const { return current_.load(); }

  struct Loop;  // the GLib side, in the .cpp

 private:
  std::atomic<DesktopTheme> current_{DesktopTheme::Unknown};
  std::function<void()> on_change_;
  std::unique_ptr<Loop> loop_;
  std::thread thread_;

  friend struct Loop;
  void publish(DesktopTheme theme);
};

}  // namespace quarn::platform
