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

// Hands one notification over, then lets libnotify's hold on the session bus go: its proxy would
// keep GLib's shared connection alive, and once that bus went away (a restarted session bus, a
// test's private one) every later g_bus_get would hand back the closed connection, so the
// credential store could never reach a keyring again in this process.
void hand_over(const std::string& summary, const std::string& body) {
  std::lock_guard lock(g_notify_mu);
  // GLib's shared session-bus connection, which libnotify uses, ends the whole process with SIGTERM
  // when the bus goes away; a desktop notification is never worth that. The reference is held
  // until libnotify is done, so the connection it takes is this one and not a fresh one that
  // would end the process.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return;
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  if (notify_is_initted() || notify_init(NOTIFY_APP_NAME)) {
    if (NotifyNotification* n =
            notify_notification_new(summary.c_str(), body.empty() ? nullptr : body.c_str(), nullptr)) {
      notify_notification_set_app_name(n, NOTIFY_APP_NAME);
      notify_notification_set_hint(n, "desktop-entry", g_variant_new_string(NOTIFY_APP_NAME));
      GError* error = nullptr;
      notify_notification_show(n, &error);
      if (error) g_error_free(error);
      g_object_unref(n);  // before the proxy goes: its finalizer disconnects from it
    }
    notify_uninit();
  }
  g_object_unref(bus);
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
