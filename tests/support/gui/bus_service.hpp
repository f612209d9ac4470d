#pragma once
// One D-Bus object served on a test's private bus from a thread with its own main context: it
// connects to the bus, registers the object and then asks for its well-known name, so a client
// that sees the name can call at once. The fake desktop services of the GUI tests share it.

#include <gio/gio.h>

#include <atomic>
#include <string>
#include <thread>

namespace quarn::testing {

struct BusObject {
  const char* introspection;  // one interface
  const char* path;
  const char* name;           // the well-known name to own
  const GDBusInterfaceVTable* vtable;
  gpointer user_data;         // handed to the vtable's calls, on the service's thread
};

class BusService {
 public:
  // Returns once the name is owned or the attempt failed (owned() tells which).
  BusService(const std::string& bus_address, const BusObject& object);
  ~BusService();
  BusService(const BusService&) = delete;
  BusService& operator=(const BusService&) = delete;

  bool owned() const { return owned_; }
  // Null when the connection failed. Emitting on it is thread-safe in GDBus.
  GDBusConnection* bus() const { return bus_; }

 private:
  GMainContext* context_ = g_main_context_new();
  GMainLoop* loop_ = g_main_loop_new(context_, FALSE);
  GDBusConnection* bus_ = nullptr;
  std::atomic<bool> owned_{false};
  std::thread thread_;
};

}  // namespace quarn::testing
