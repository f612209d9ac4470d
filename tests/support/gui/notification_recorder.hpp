#pragma once
// Owns org.freedesktop.Notifications on a test's private bus and records every Notify call, so the
// program's real notification path (libnotify over D-Bus) runs without a desktop.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace quarn::testing {

struct RecordedNotification {
  std::string app_name;
  std::string summary;
  std::string body;
  std::string desktop_entry;  // the hint, empty when none was sent
};

class NotificationRecorder {
 public:
  // ok() once the name is owned.
  explicit NotificationRecorder(const std::string& bus_address);
  ~NotificationRecorder();
  NotificationRecorder(const NotificationRecorder&) = delete;
  NotificationRecorder& operator=(const NotificationRecorder&) = delete;

  bool ok() const;
  std::vector<RecordedNotification> received() const;
  // Until `count` notifications arrived or `bound` passed; whether they did.
  bool wait_for(std::size_t count, std::chrono::milliseconds bound = std::chrono::seconds(30)) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quarn::testing
