#include "platform/desktop_notifier.hpp"

#include <mutex>
#include <system_error>
#include <thread>

#include <gio/gio.h>
#include <libnotify/notify.h>

namespace quarn::platform {
namespace {

// libnotify keeps process-wide state; one notification is handed over at a time.
std::mutex g_notify_mu;

void hand_over(const std::string& summary, const std::string& body) {
  std::lock_guard lock(g_notify_mu);
  // GLib's shared session-bus connection, which libnotify uses, ends the whole process with SIGTERM
  // when the bus goes away; a desktop notification is never worth that.
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    g_object_unref(bus);
  }
  if (!notify_is_initted() && !notify_init(NOTIFY_APP_NAME)) return;
  NotifyNotification* n = notify_notification_new(summary.c_str(), body.empty() ? nullptr : body.c_str(), nullptr);
  if (!n) return;
  notify_notification_set_app_name(n, NOTIFY_APP_NAME);
  notify_notification_set_hint(n, "desktop-entry", g_variant_new_string(NOTIFY_APP_NAME));
  GError* error = nullptr;
  notify_notification_show(n, &error);
  if (error) g_error_free(error);
  g_object_unref(n);
}

}  // namespace

void DesktopNotifier::show(std::string summary, std::string body, std::function<void()> handed_over) const {
  try {
    std::thread([summary = std::move(summary), body = std::move(body), done = std::move(handed_over)] {
      hand_over(summary, body);
      if (done) done();
    }).detach();
  } catch (const std::system_error&) {
    // No thread: the card in the window is enough.
  }
}

}  // namespace quarn::platform
