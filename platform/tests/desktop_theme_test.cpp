#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "platform/desktop_theme.hpp"
#include "tests/support/gui/private_bus.hpp"
#include "tests/support/scoped_env.hpp"

namespace quarn::platform {
namespace {

using testing::FakePortal;
using testing::PrivateBus;

// Counts the watcher's change calls so a test waits on them instead of sleeping.
struct Changes {
  std::mutex m;
  std::condition_variable cv;
  int n = 0;
  void bump() {
    std::lock_guard lock(m);
    ++n;
    cv.notify_all();
  }
  bool wait_for(const DesktopThemeWatcher& w, DesktopTheme want) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, std::chrono::seconds(60), [&] { return w.current() == want; });
  }
};

TEST(DesktopTheme, ColorSchemeValues) {
  EXPECT_EQ(theme_from_color_scheme(0), DesktopTheme::Light);
  EXPECT_EQ(theme_from_color_scheme(1), DesktopTheme::Dark);
  EXPECT_EQ(theme_from_color_scheme(2), DesktopTheme::Light);
  EXPECT_EQ(theme_from_color_scheme(7), DesktopTheme::Light);
}

TEST(DesktopTheme, BusAddressFromTheEnvironmentOnly) {
  {
    testing::ProcessEnv addr("DBUS_SESSION_BUS_ADDRESS", "unix:path=/x");
    EXPECT_EQ(session_bus_address(), "unix:path=/x");
  }
  testing::ProcessEnv addr("DBUS_SESSION_BUS_ADDRESS", nullptr);
  testing::ProcessEnv runtime("XDG_RUNTIME_DIR", "/nonexistent");
  EXPECT_FALSE(session_bus_address());
}

TEST(DesktopTheme, ReadsThePortalAndFollowsItsChanges) {
  PrivateBus bus;
  ASSERT_TRUE(bus.ok()) << bus.error();
  FakePortal portal(bus.address(), 1);
  ASSERT_TRUE(portal.ok());
  Changes changes;
  DesktopThemeWatcher watcher([&] { changes.bump(); }, bus.address());
  ASSERT_TRUE(changes.wait_for(watcher, DesktopTheme::Dark));
  portal.set_color_scheme(2);
  ASSERT_TRUE(changes.wait_for(watcher, DesktopTheme::Light));
  portal.set_color_scheme(1);
  ASSERT_TRUE(changes.wait_for(watcher, DesktopTheme::Dark));
  std::lock_guard lock(changes.m);
  EXPECT_EQ(changes.n, 3);  // one call per change, none for the repeats
}

TEST(DesktopTheme, NoPortalIsUnknownAndALatePortalIsFollowed) {
  PrivateBus bus;
  ASSERT_TRUE(bus.ok()) << bus.error();
  Changes changes;
  DesktopThemeWatcher watcher([&] { changes.bump(); }, bus.address());
  EXPECT_EQ(watcher.current(), DesktopTheme::Unknown);  // nobody owns the portal's name
  FakePortal late(bus.address(), 0);
  ASSERT_TRUE(late.ok());
  late.set_color_scheme(1);
  EXPECT_TRUE(changes.wait_for(watcher, DesktopTheme::Dark));
}

TEST(DesktopTheme, NoBusIsUnknown) {
  DesktopThemeWatcher watcher([] {}, std::string("unix:path=/nonexistent/bus"));
  EXPECT_EQ(watcher.current(), DesktopTheme::Unknown);
}

}  // namespace
}  // namespace quarn::platform
