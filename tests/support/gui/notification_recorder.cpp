/*
 * Answers desktop notification calls on a D-Bus address and keeps what was sent for a test to
 * read. BusService passes calls to Impl::on_call, which stores a Notify call in received, wakes
 * waiters through cv and then replies with an id. received() and wait_for() read the list under
 * the same mutex, so a test may call them while notifications arrive.
 */
#include "tests/support/gui/notification_recorder.hpp"

#include <condition_variable>
#include <mutex>
#include <string_view>

#include "tests/support/gui/bus_service.hpp"

namespace quarn::testing {
namespace {

// The argument lists must agree with the format strings in on_call: Notify's s, u, s, s, s, as,
// a{sv}, i is what g_variant_get unpacks, and GetServerInformation's four strings match its (ssss)
// reply.
constexpr const char* INTROSPECTION =
    "<node><interface name='org.freedesktop.Notifications'>"
    "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
    "<arg type='u' direction='out'/></method>"
    "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
    "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
    "<method name='GetServerInformation'><arg type='s' direction='out'/><arg type='s' direction='out'/>"
    "<arg type='s' direction='out'/><arg type='s' direction='out'/></method>"
    "<signal name='NotificationClosed'><arg type='u'/><arg type='u'/></signal>"
    "<signal name='ActionInvoked'><arg type='u'/><arg type='s'/></signal>"
    "</interface></node>";

}  // namespace

struct NotificationRecorder::Impl {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<RecordedNotification> received;
  guint32 next_id = 1;
  std::unique_ptr<BusService> service;  // last: it stops before the state its calls use goes

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    const std::string_view name(method);
    if (name == "GetCapabilities") {
      const gchar* caps[] = {"body", nullptr};
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
      return;
    }
    if (name == "GetServerInformation") {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "recorder", "quarn", "1", "1.2"));
      return;
    }
    // Of the methods declared in INTROSPECTION only CloseNotification is left here. It has no out
    // argument, so a null value is a complete reply.
    if (name != "Notify") {
      g_dbus_method_invocation_return_value(invocation, nullptr);
      return;
    }
    const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    guint32 replaces = 0;
    gint32 timeout = 0;
    GVariant* actions = nullptr;
    GVariant* hints = nullptr;
    // The & strings point into parameters and must not be freed, while @as and @a{sv} hand over
    // references that the two unrefs below give back.
    g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints,
                  &timeout);
    RecordedNotification n{app, summary, body, {}};
    const gchar* entry = nullptr;
    // entry is borrowed from hints, so it is copied before hints is released.
    if (g_variant_lookup(hints, "desktop-entry", "&s", &entry)) n.desktop_entry = entry;
    g_variant_unref(actions);
    g_variant_unref(hints);
    guint32 id = 0;
    {
      std::lock_guard lock(impl->mu);
      impl->received.push_back(std::move(n));
      id = impl->next_id++;
    }
    // The entry is stored before the reply goes out, so a client that has its id back can count on
    // received() holding it.
    impl->cv.notify_all();
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
  }

};

NotificationRecorder::NotificationRecorder(const std::string& bus_address) : impl_(std::make_unique<Impl>()) {
  static const GDBusInterfaceVTable vtable{&Impl::on_call, nullptr, nullptr, {}};
  impl_->service = std::make_unique<BusService>(
      bus_address, BusObject{INTROSPECTION, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                             &vtable, impl_.get()});
}

NotificationRecorder::~NotificationRecorder() = default;

bool NotificationRecorder::ok() const { return impl_->service->owned(); }

std::vector<RecordedNotification> NotificationRecorder::received() const {
  std::lock_guard lock(impl_->mu);
  return impl_->received;
}

bool NotificationRecorder::wait_for(std::size_t count, std::chrono::milliseconds bound) const {
  std::unique_lock lock(impl_->mu);
  // The predicate is tested before sleeping, so notifications that came earlier count too. count
  // is a total since construction: with two received, waiting for one more takes 3.
  return impl_->cv.wait_for(lock, bound, [&] { return impl_->received.size() >= count; });
}

}  // namespace quarn::testing
