#include "platform/desktop_notifier.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "tests/support/gui/notification_recorder.hpp"
#include "tests/support/gui/private_bus.hpp"
#include "tests/support/scoped_env.hpp"

namespace quarn::platform {
namespace {

// Counts the notifications the notifier's threads handed over.
class HandedOver {
 public:
  std::function<void()> callback() {
    return [this] {
      std::lock_guard lock(mu_);
      ++count_;
      cv_.notify_all();
    };
  }
  bool wait_for(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return count_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

TEST(DesktopNotifier, HandsTitleAndBodyToTheServiceUnderTheProgramsIdentity) {
  testing::PrivateBus bus;
  ASSERT_TRUE(bus.ok()) << bus.error();
  // libnotify reaches the session bus the environment names; this process has only this one.
  quarn::testing::ProcessEnv session_bus("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str());
  DesktopNotifier notifier;
  HandedOver done;

  // Nobody serves notifications yet: the call comes back without one, and nothing breaks.
  notifier.show("unheard", "", done.callback());
  ASSERT_TRUE(done.wait_for(1));

  testing::NotificationRecorder recorder(bus.address());
  ASSERT_TRUE(recorder.ok());
  notifier.show("New package from ann", "3 files, 1.2 MB", done.callback());
  ASSERT_TRUE(done.wait_for(2));
  notifier.show("Incoming connection request", "", done.callback());
  ASSERT_TRUE(recorder.wait_for(2));
  ASSERT_TRUE(done.wait_for(3));

  const auto got = recorder.received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].summary, "New package from ann");
  EXPECT_EQ(got[0].body, "3 files, 1.2 MB");
  EXPECT_EQ(got[1].summary, "Incoming connection request");
  EXPECT_EQ(got[1].body, "");  // the summary line alone
  for (const auto& n : got) {
    EXPECT_EQ(n.app_name, "quarn-gui");
    EXPECT_EQ(n.desktop_entry, "quarn-gui");
  }
}

// After a notification, nothing holds the process's shared session-bus connection: once that bus
// is gone, the next user of the session bus (the credential store) reaches the one the environment
// names now instead of the closed connection.
TEST(DesktopNotifier, LeavesNoHoldOnTheSharedSessionBus) {
  HandedOver done;
  {
    testing::PrivateBus first;
    ASSERT_TRUE(first.ok()) << first.error();
    quarn::testing::ProcessEnv session_bus("DBUS_SESSION_BUS_ADDRESS", first.address().c_str());
    testing::NotificationRecorder recorder(first.address());
    ASSERT_TRUE(recorder.ok());
    DesktopNotifier{}.show("Incoming connection request", "", done.callback());
    ASSERT_TRUE(recorder.wait_for(1));
    ASSERT_TRUE(done.wait_for(1));
  }
  testing::PrivateBus second;
  ASSERT_TRUE(second.ok()) << second.error();
  quarn::testing::ProcessEnv session_bus("DBUS_SESSION_BUS_ADDRESS", second.address().c_str());
  // What the closed connection left in the default main context runs, as the credential store does.
  ASSERT_TRUE(g_main_context_acquire(nullptr));
  for (int i = 0; i < 100 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
  g_main_context_release(nullptr);
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  ASSERT_NE(bus, nullptr) << (error ? error->message : "");
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  EXPECT_FALSE(g_dbus_connection_is_closed(bus));
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "GetId", nullptr, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  EXPECT_NE(reply, nullptr) << (error ? error->message : "");
  if (reply) g_variant_unref(reply);
  if (error) g_error_free(error);
  g_object_unref(bus);
}

}  // namespace
}  // namespace quarn::platform
