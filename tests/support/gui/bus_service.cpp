/*
 * One thread opens the connection, serves calls from its main loop and closes the connection. The
 * constructor blocks on a promise until bus_ and owned_ are set, and the destructor quits the loop
 * and joins.
 */
#include "tests/support/gui/bus_service.hpp"

#include <future>

namespace quarn::testing {

BusService::BusService(const std::string& bus_address, const BusObject& object) {
  std::promise<void> ready;
  auto started = ready.get_future();
  thread_ = std::thread([this, bus_address, object, &ready] {
    // Registered objects get their calls on the context that is thread-default at registration, so
    // this must come first.
    g_main_context_push_thread_default(context_);
    GError* error = nullptr;
    bus_ = g_dbus_connection_new_for_address_sync(
        bus_address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (error) g_error_free(error);
    if (bus_) {
      g_dbus_connection_set_exit_on_close(bus_, FALSE);
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(object.introspection, nullptr);
      g_dbus_connection_register_object(bus_, object.path, info->interfaces[0], object.vtable, object.user_data,
                                        nullptr, nullptr);
      g_dbus_node_info_unref(info);
      // Flag 4 means do not queue: if another connection holds the name, the reply is 3 and owned_
      // stays false.
      GVariant* reply = g_dbus_connection_call_sync(
          bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", object.name, 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 30000, nullptr,
          nullptr);
      if (reply) {
        guint32 r = 0;
        g_variant_get(reply, "(u)", &r);
        owned_ = r == 1;  // DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER
        g_variant_unref(reply);
      }
    }
    // Reached after a failed connection too, or the constructor would wait forever.
    ready.set_value();
    g_main_loop_run(loop_);
    if (bus_) {
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
    }
    g_main_context_pop_thread_default(context_);
  });
  started.wait();
}

BusService::~BusService() {
  // The service thread has owned the context since its push, so the quit is queued there and
  // cannot run before the loop does.
  g_main_context_invoke(
      context_,
      [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      loop_);
  // The thread uses loop_ and context_ until it ends, so the unrefs follow the join.
  thread_.join();
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

}  // namespace quarn::testing
