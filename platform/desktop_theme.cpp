/*
 * Follows the desktop's light or dark preference over a private D-Bus connection. The watcher
 * starts a thread that runs its own GLib main loop; there an initial portal read and later change
 * signals both decode a value and end in publish, which stores the theme and reports changes.
 * Destruction cancels pending work, asks the loop to quit and joins the thread before releasing
 * the GLib objects.
 */
#include "platform/desktop_theme.hpp"

#include <gio/gio.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string_view>

namespace quarn::platform {
namespace {

constexpr const char* PORTAL_NAME = "org.freedesktop.portal.Desktop";
constexpr const char* PORTAL_PATH = "/org/freedesktop/portal/desktop";
constexpr const char* SETTINGS_INTERFACE = "org.freedesktop.portal.Settings";
constexpr const char* APPEARANCE = "org.freedesktop.appearance";
constexpr const char* COLOR_SCHEME = "color-scheme";
constexpr int READ_TIMEOUT_MS = 5000;

// The portal wraps its value in one or two variants (Read answers v holding v); unwrap them all.
std::optional<unsigned> color_scheme_of(GVariant* value) {
  // Takes its own reference so the loop can drop one per layer while the caller's stays intact. A
  // variant holding a variant holding uint32 1 takes two passes and gives 1; any other inner type
  // gives none, and nothing is published.
  GVariant* v = g_variant_ref(value);
  while (g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(v);
    g_variant_unref(v);
    v = inner;
  }
  std::optional<unsigned> out;
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32)) out = g_variant_get_uint32(v);
  g_variant_unref(v);
  return out;
}

}  // namespace

// Only 1 means dark; 0 (no preference), 2 (light) and unknown values all become light.
DesktopTheme theme_from_color_scheme(unsigned value) {
  return value == 1 ? DesktopTheme::Dark : DesktopTheme::Light;
}

std::optional<std::string> session_bus_address() {
  if (const char* v = std::getenv("DBUS_SESSION_BUS_ADDRESS"); v && *v) return std::string(v);
  // The fallback needs an absolute directory and an existing socket: /run/user/1000 gives
  // unix:path=/run/user/1000/bus.
  if (const char* r = std::getenv("XDG_RUNTIME_DIR"); r && *r && r[0] == '/') {
    const std::string socket = std::string(r) + "/bus";
    struct stat st {};
    if (::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return "unix:path=" + socket;
  }
  return std::nullopt;
}

// The context, loop and cancellable are created by the watcher's constructor and released in its
// destructor; the connection and subscription belong to the thread inside run.
struct DesktopThemeWatcher::Loop {
  DesktopThemeWatcher* owner = nullptr;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* bus = nullptr;
  guint subscription = 0;
  GCancellable* cancel = nullptr;

  static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                        GVariant* parameters, gpointer self) {
    const gchar* ns = nullptr;
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return;
    // "&s" borrows both strings from the parameters, while "v" hands over a reference, so only
    // value is released. The type check above must come first, because g_variant_get requires a
    // matching format.
    g_variant_get(parameters, "(&s&sv)", &ns, &key, &value);
    if (std::string_view(ns) == APPEARANCE && std::string_view(key) == COLOR_SCHEME) {
      if (auto scheme = color_scheme_of(value))
        static_cast<Loop*>(self)->owner->publish(theme_from_color_scheme(*scheme));
    }
    g_variant_unref(value);
  }

  static void on_read(GObject* source, GAsyncResult* result, gpointer self) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (!reply) {
      g_error_free(error);  // no portal, or no appearance namespace: the theme stays unknown
      return;
    }
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    if (auto scheme = color_scheme_of(value))
      static_cast<Loop*>(self)->owner->publish(theme_from_color_scheme(*scheme));
    g_variant_unref(value);
    g_variant_unref(reply);
  }

  void run(const std::optional<std::string>& address) {
    // GDBus delivers signals and replies to the context that was the thread's default when they
    // were requested, so this must precede the subscription and the call.
    g_main_context_push_thread_default(context);
    if (address) {
      GError* error = nullptr;
      bus = g_dbus_connection_new_for_address_sync(
          address->c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, cancel, &error);
      if (error) g_error_free(error);
    }
    if (bus) {
      g_dbus_connection_set_exit_on_close(bus, FALSE);
      // Subscribed before the read, so a change that races it is not lost.
      subscription = g_dbus_connection_signal_subscribe(bus, PORTAL_NAME, SETTINGS_INTERFACE, "SettingChanged",
                                                        PORTAL_PATH, APPEARANCE, G_DBUS_SIGNAL_FLAGS_NONE,
                                                        &Loop::on_signal, this, nullptr);
      g_dbus_connection_call(bus, PORTAL_NAME, PORTAL_PATH, SETTINGS_INTERFACE, "Read",
                             g_variant_new("(ss)", APPEARANCE, COLOR_SCHEME), G_VARIANT_TYPE("(v)"),
                             G_DBUS_CALL_FLAGS_NONE, READ_TIMEOUT_MS, cancel, &Loop::on_read, this);
    }
    // Runs even without a connection; the thread then idles until the destructor's quit.
    g_main_loop_run(loop);
    if (bus) {
      if (subscription) g_dbus_connection_signal_unsubscribe(bus, subscription);
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    // A cancelled read still finishes with a callback; let it run before the context goes.
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_pop_thread_default(context);
  }
};

DesktopThemeWatcher::DesktopThemeWatcher(std::function<void()> on_change, std::optional<std::string> bus_address)
    : on_change_(std::move(on_change)), loop_(std::make_unique<Loop>()) {
  // A given address wins over the lookup. If neither yields one, run makes no connection and the
  // theme is never published.
  if (!bus_address) bus_address = session_bus_address();
  loop_->owner = this;
  loop_->context = g_main_context_new();
  loop_->loop = g_main_loop_new(loop_->context, FALSE);
  loop_->cancel = g_cancellable_new();
  // The connection is made on the thread, so a slow bus never holds up the caller (the window's start).
  thread_ = std::thread([this, address = std::move(bus_address)] { loop_->run(address); });
}

DesktopThemeWatcher::~DesktopThemeWatcher() {
  // Interrupts a connection attempt or a pending read, so the join below need not wait for either
  // to finish.
  g_cancellable_cancel(loop_->cancel);
  // Queued on the loop's own context, so a quit that comes before the loop runs is not lost.
  g_main_context_invoke(
      loop_->context,
      [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      loop_->loop);
  // run uses the context, loop and cancellable until it returns, so they may only be released
  // after the join.
  if (thread_.joinable()) thread_.join();
  g_object_unref(loop_->cancel);
  g_main_loop_unref(loop_->loop);
  g_main_context_unref(loop_->context);
}

// Runs on the watcher's thread, and so does the callback. The value is stored first, and a repeat,
// such as a signal matching the initial read, stays silent.
void DesktopThemeWatcher::publish(DesktopTheme theme) {
  if (current_.exchange(theme) != theme && on_change_) on_change_();
}

}  // namespace quarn::platform
