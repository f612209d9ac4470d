#include "tests/support/gui/private_bus.hpp"

#include <gio/gio.h>

#include <atomic>
#include <fstream>
#include <future>
#include <string_view>
#include <thread>

namespace quarn::testing {

PrivateBus::PrivateBus() {
  if (!have_program("dbus-daemon")) {
    error_ = "dbus-daemon is not installed";
    return;
  }
  // No service folders: nothing is activated on this bus, only what the test serves.
  const std::string config = dir_.path() + "/bus.conf";
  std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig><type>session</type><listen>unix:path="
                        << dir_.path()
                        << "/bus</listen><auth>EXTERNAL</auth>"
                           "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
  const ExecPlan plan({"dbus-daemon", "--config-file=" + config, "--nofork", "--print-address=3"},
                      std::map<std::string, std::string>{});
  daemon_ = PipedChild(plan, 3, dir_.path() + "/dbus.log");
  const auto line = daemon_.read_line(std::chrono::seconds(60));
  if (!line || line->empty()) {
    error_ = "dbus-daemon did not start: " + read_file_text(dir_.path() + "/dbus.log");
    return;
  }
  address_ = *line;
}

PrivateBus::~PrivateBus() { daemon_.stop(); }

namespace {

constexpr const char* INTROSPECTION =
    "<node><interface name='org.freedesktop.portal.Settings'>"
    "<method name='Read'><arg type='s' name='namespace' direction='in'/><arg type='s' name='key' direction='in'/>"
    "<arg type='v' name='value' direction='out'/></method>"
    "<method name='ReadOne'><arg type='s' name='namespace' direction='in'/><arg type='s' name='key' direction='in'/>"
    "<arg type='v' name='value' direction='out'/></method>"
    "<signal name='SettingChanged'><arg type='s' name='namespace'/><arg type='s' name='key'/>"
    "<arg type='v' name='value'/></signal>"
    "<property name='version' type='u' access='read'/>"
    "</interface></node>";

}  // namespace

struct FakePortal::Impl {
  std::atomic<unsigned> scheme;
  std::atomic<int> reads{0};
  std::atomic<bool> owned{false};
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  GDBusConnection* bus = nullptr;
  std::thread thread;

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    const gchar* ns = nullptr;
    const gchar* key = nullptr;
    g_variant_get(parameters, "(&s&s)", &ns, &key);
    if (std::string_view(ns) != "org.freedesktop.appearance" || std::string_view(key) != "color-scheme") {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.portal.Error.NotFound",
                                                 "Requested setting not found");
      return;
    }
    impl->reads++;
    GVariant* value = g_variant_new_uint32(impl->scheme.load());
    // Read answers a variant holding a variant (the older portal's shape), ReadOne the value.
    if (std::string_view(method) == "Read") value = g_variant_new_variant(value);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
  }

  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**,
                          gpointer) {
    return g_variant_new_uint32(2);
  }

  void run(const std::string& address, std::promise<void>& ready) {
    g_main_context_push_thread_default(context);
    GError* error = nullptr;
    bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (error) g_error_free(error);
    guint owner = 0;
    if (bus) {
      g_dbus_connection_set_exit_on_close(bus, FALSE);
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(INTROSPECTION, nullptr);
      static const GDBusInterfaceVTable vtable{&Impl::on_call, &Impl::on_get, nullptr, {}};
      g_dbus_connection_register_object(bus, "/org/freedesktop/portal/desktop", info->interfaces[0], &vtable, this,
                                        nullptr, nullptr);
      g_dbus_node_info_unref(info);
      // The object is registered before the name is asked for, so a client that sees the name can call.
      GVariant* reply = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
          30000, nullptr, nullptr);
      if (reply) {
        guint32 r = 0;
        g_variant_get(reply, "(u)", &r);
        owned = r == 1;
        g_variant_unref(reply);
      }
    }
    (void)owner;
    ready.set_value();
    g_main_loop_run(loop);
    if (bus) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_main_context_pop_thread_default(context);
  }
};

FakePortal::FakePortal(const std::string& bus_address, unsigned color_scheme) : impl_(std::make_unique<Impl>()) {
  impl_->scheme = color_scheme;
  std::promise<void> ready;
  auto started = ready.get_future();
  impl_->thread = std::thread([this, bus_address, &ready] { impl_->run(bus_address, ready); });
  started.wait();
}

FakePortal::~FakePortal() {
  g_main_context_invoke(
      impl_->context,
      [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      impl_->loop);
  impl_->thread.join();
  g_main_loop_unref(impl_->loop);
  g_main_context_unref(impl_->context);
}

bool FakePortal::ok() const { return impl_->owned; }
int FakePortal::reads() const { return impl_->reads; }

void FakePortal::set_color_scheme(unsigned value) {
  impl_->scheme = value;
  if (!impl_->bus) return;
  // Emitting is thread-safe in GDBus; the signal goes out in order with the replies.
  g_dbus_connection_emit_signal(impl_->bus, nullptr, "/org/freedesktop/portal/desktop",
                                "org.freedesktop.portal.Settings", "SettingChanged",
                                g_variant_new("(ssv)", "org.freedesktop.appearance", "color-scheme",
                                              g_variant_new_uint32(value)),
                                nullptr);
  g_dbus_connection_flush_sync(impl_->bus, nullptr, nullptr);
}

}  // namespace quarn::testing
