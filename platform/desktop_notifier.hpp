#pragma once
// Desktop notifications through the desktop's notification service (libnotify). Each one is handed
// over on a short-lived detached thread, so the caller never waits for the service; whatever the
// service answers, or whether there is one, is ignored.

#include <functional>
#include <string>

namespace quarn::platform {

// The program's notification identity: the application name and its "desktop-entry" hint.
inline constexpr const char* NOTIFY_APP_NAME = "quarn-gui";

class DesktopNotifier {
 public:
  // Shows `summary` with `body` as its text, only when the body is not empty. `handed_over`, when
  // given, runs on the worker thread once the service answered or failed (tests wait on it).
  void show(std::string summary, std::string body, std::function<void()> handed_over = {}) const;
};

}  // namespace quarn::platform
