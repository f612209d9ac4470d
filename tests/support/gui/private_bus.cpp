/*
 * Starts a dbus-daemon with a configuration written to a temporary folder, and serves a settings
 * portal on a bus through BusService. PrivateBus takes the address from the first line the daemon
 * prints; without one, address_ stays empty and error_ says why. FakePortal answers reads from an
 * atomic scheme that set_color_scheme() may change meanwhile. It mirrors that value in a
 * process-wide variable, from which portal_prefers_dark() tells a test the expected palette.
 */
#include "tests/support/gui/private_bus.hpp"

#include <atomic>
#include <fstream>
#include <string_view>

#include "tests/support/gui/bus_service.hpp"

namespace quarn::testing {

PrivateBus::PrivateBus() {
  if (!have_program("dbus-daemon")) {
    error_ = "dbus-daemon is not installed";
    return;
  }
  // No service folders: nothing is activated on this bus, only what the test serves.
  const std::string config = dir_.path() + "/bus.conf";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // daemon reads it.
  std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig><type>session</type><listen>unix:path="
                        << dir_.path()
                        << "/bus</listen><auth>EXTERNAL</auth>"
                           "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
  // The 3 in --print-address must be the child_fd given to PipedChild below. --nofork keeps the
  // daemon in the process whose pid PipedChild holds, so stop() reaches it.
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

// The daemon ends before the members go, while the folder with its socket and log still exists.
PrivateBus::~PrivateBus() { daemon_.stop(); }

namespace {

// The signatures must match the variants built below: (&s&s) for the arguments, (v) for the
// replies and (ssv) for SettingChanged.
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
  std::unique_ptr<BusService> service;  // last: it stops before the state its calls use goes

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
    // Only requests for the colour scheme get this far, so refused lookups do not add to reads().
    impl->reads++;
    GVariant* value = g_variant_new_uint32(impl->scheme.load());
    // Read answers a variant holding a variant (the older portal's shape), ReadOne the value.
    if (std::string_view(method) == "Read") value = g_variant_new_variant(value);
    // The v in the format adds one variant layer of its own. For scheme 1, ReadOne sends a variant
    // holding uint32 1, and Read sends a variant holding a variant holding uint32 1.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
  }

  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**,
                          gpointer) {
    // version is the only property INTROSPECTION declares, so the requested name is not looked at.
    return g_variant_new_uint32(2);
  }

};

namespace {
// Shared by the portals of the process: the last constructor or set_color_scheme() call decides
// the value, and a portal's destructor puts it back to 0.
std::atomic<unsigned> newest_portal_scheme{0};
}  // namespace

std::optional<bool> portal_prefers_dark() {
  const unsigned scheme = newest_portal_scheme.load();
  if (scheme == 1) return true;
  if (scheme == 2) return false;
  return std::nullopt;
}

FakePortal::FakePortal(const std::string& bus_address, unsigned color_scheme) : impl_(std::make_unique<Impl>()) {
  // The scheme is set before the service exists, so the first call to arrive already finds it.
  impl_->scheme = color_scheme;
  newest_portal_scheme = color_scheme;
  static const GDBusInterfaceVTable vtable{&Impl::on_call, &Impl::on_get, nullptr, {}};
  impl_->service = std::make_unique<BusService>(
      bus_address, BusObject{INTROSPECTION, "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Desktop",
                             &vtable, impl_.get()});
}

FakePortal::~FakePortal() { newest_portal_scheme = 0; }

bool FakePortal::ok() const { return impl_->service->owned(); }
int FakePortal::reads() const { return impl_->reads; }

void FakePortal::set_color_scheme(unsigned value) {
  // The new value is stored before the signal goes out, so a client that answers SettingChanged
  // with a Read gets the new scheme, not the old one.
  impl_->scheme = value;
  newest_portal_scheme = value;
  GDBusConnection* bus = impl_->service->bus();
  if (!bus) return;
  // Emitting is thread-safe in GDBus; the signal goes out in order with the replies.
  g_dbus_connection_emit_signal(bus, nullptr, "/org/freedesktop/portal/desktop",
                                "org.freedesktop.portal.Settings", "SettingChanged",
                                g_variant_new("(ssv)", "org.freedesktop.appearance", "color-scheme",
                                              g_variant_new_uint32(value)),
                                nullptr);
  // Blocks until the queued signal has been written to the bus connection, so it is not still
  // waiting in this process when the call returns.
  g_dbus_connection_flush_sync(bus, nullptr, nullptr);
}

}  // namespace quarn::testing
