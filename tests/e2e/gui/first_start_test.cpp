// The desktop program's first start on an empty configuration, as a person meets it: the security
// level chosen in its first dialog, then every page opened from the sidebar and shot at both
// window sizes in the desktop's light and dark palettes, each against its golden in goldens/
// (scripts/update_gui_goldens writes them anew). Then the account button signs in through the
// browser (headless Chromium through the provider's pages, BROWSER as xdg-open finds it), and the
// button shows the account's initials and its popup the plan.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "gui/pages/tests/sign_in_browser.hpp"
#include "tests/e2e/gui/gui_world.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/gui/goldens.hpp"
#include "tests/support/gui/private_bus.hpp"
#include "tests/support/host_network.hpp"

namespace quarn::e2e {
namespace {

using namespace std::chrono_literals;
using quarn::testing::FakePortal;
using quarn::testing::ShownItem;

// The pages in the order a person walks them, by the sidebar entry that opens each.
struct Page {
  const char* name;  // of the goldens
  const char* entry;
};
const std::vector<Page> PAGES = {
    {"start", "nav.start"},          {"send", "lan.send"},           {"receive", "lan.receive"},
    {"cloud", "cloud.title"},        {"storages", "nav.connections"}, {"requests", "request.title"},
    {"contacts", "nav.contacts"},    {"settings", "settings.title"}, {"speedtest", "nav.speedtest"},
    {"activity", "nav.activity"},
};

class GuiFirstStart : public GuiSuite {
 protected:
  // Where the sidebar's list shows entries: below the product name's row, above the account button.
  struct Band {
    float top = 0, bottom = 0;
  };
  std::optional<Band> list_band(GuiUser& user) {
    const auto name = user.gui().item("sidebar.product_name");
    const auto chip = user.gui().item("sidebar.account");
    if (!name || !chip) return std::nullopt;
    return Band{name->y + name->height, chip->y};
  }

  // Brings the entry `key` into the sidebar's sight with the wheel over the list, a notch at a
  // time, each notch waited for until the list moved; false when it cannot be brought there.
  bool bring_into_sight(GuiUser& user, const std::string& key) {
    for (int notch = 0; notch < 40; ++notch) {
      const auto entry = user.wait_item(key, {}, 30s);
      const auto band = list_band(user);
      if (!entry || !band) return false;
      const bool above = entry->y < band->top;
      const bool below = entry->y + entry->height > band->bottom;
      if (!above && !below) return true;
      const std::string win = std::to_string(user.window());
      const int y = static_cast<int>((band->top + band->bottom) / 2);
      if (user.display().run({"xdotool", "mousemove", "--window", win, std::to_string(entry->cx()), std::to_string(y)})
              .exit_code != 0 ||
          user.display().run({"xdotool", "click", above ? "4" : "5"}).exit_code != 0)
        return false;
      const float was = entry->y;
      if (!user.gui().wait_until([&] {
            const auto now = user.gui().item(key);
            return now && now->y != was;
          }, 30s))
        return false;
    }
    return false;
  }

  // The window sized to width × height, once it draws steadily at that size: the items of a frame
  // laid out for the old size would send a click elsewhere.
  void resize_to(GuiUser& user, int width, int height) {
    ASSERT_TRUE(user.display().resize(user.window(), width, height));
    user.park_pointer();
    ASSERT_TRUE(quarn::testing::steady_shot(user.gui(), "resized.png", width, height)) << user.gui().log();
  }

  // Opens each page from the sidebar and holds its steady shot against the golden.
  void walk_pages(GuiUser& user, const std::string& palette, int width, int height) {
    const std::string goldens = quarn::testing::source_path("tests/e2e/gui/goldens/").string();
    for (const Page& page : PAGES) {
      SCOPED_TRACE(std::string(page.name) + " " + palette + " " + std::to_string(width) + "x" + std::to_string(height));
      // Settings stands below the account button, out of the list.
      if (std::string_view(page.entry) != "settings.title") {
        ASSERT_TRUE(bring_into_sight(user, page.entry)) << user.gui().items_text();
      }
      // The shot waits for the page the click opens: a busy window may take the click a few
      // frames later, and a steady shot of the page before would be taken for it.
      const std::string before = user.gui().items_text();
      ASSERT_TRUE(user.click(page.entry)) << user.gui().items_text();
      (void)user.gui().wait_until([&] { return user.gui().items_text() != before; }, std::chrono::seconds(10));
      const std::string name = fmt::format("{}_{}_{}x{}.png", page.name, palette, width, height);
      EXPECT_EQ(golden_step(user, goldens, name, width, height), "");
    }
  }
};

TEST_F(GuiFirstStart, EveryPageMatchesItsGoldenAndTheBrowserSignInShowsInitialsAndPlan) {
  QUARN_NEED_BROWSER();
  GuiUser& dora = world_->user_of<GuiUser>("dora+premium");
  ASSERT_TRUE(dora.ok()) << dora.error();
  // Nothing but the hub of this world: the account's first contact with a hub stays on this machine.
  ASSERT_NO_FATAL_FAILURE(configure(dora, {{"signal", world_->signal_url()}}));
  quarn::gui::testing::SignInBrowser browser{dora.login()};
  browser.write();
  dora.env()["BROWSER"] = browser.command();
  dora.env()["XDG_DATA_DIRS"] = browser.no_desktop();
  dora.env()["XDG_CONFIG_DIRS"] = browser.no_desktop();
  FakePortal portal(dora.keyring().bus_address(), 2);
  ASSERT_TRUE(portal.ok());

  // The Receive page shows the download folder below the home: the same path in every run.
  dora.show_home_as("/home/dora");
  ASSERT_EQ(dora.start_gui(), "");
  ASSERT_TRUE(dora.display().resize(dora.window(), 1280, 940));
  // The first dialog asks for the security level; the one it offers is taken.
  ASSERT_TRUE(dora.wait_item("security.continue")) << dora.gui().items_text() << dora.gui().log();
  ASSERT_NO_FATAL_FAILURE(shoot(dora, "security-level"));
  ASSERT_TRUE(dora.click("security.continue"));
  ASSERT_TRUE(dora.gui().wait_until([&] { return !dora.gui().item("security.continue"); })) << dora.gui().items_text();
  const auto chip = dora.wait_item("sidebar.account");
  ASSERT_TRUE(chip);
  EXPECT_EQ(chip->label, "Not signed in");

  struct Size {
    int width, height;
  };
  for (const Size size : {Size{1280, 940}, Size{900, 600}}) {
    ASSERT_NO_FATAL_FAILURE(resize_to(dora, size.width, size.height));
    for (const auto& [scheme, palette] : {std::pair{2u, "light"}, std::pair{1u, "dark"}}) {
      portal.set_color_scheme(scheme);
      ASSERT_NO_FATAL_FAILURE(walk_pages(dora, palette, size.width, size.height));
    }
  }

  // The sign-in, started at the account button's popup, goes through the browser.
  ASSERT_NO_FATAL_FAILURE(resize_to(dora, 1280, 940));
  ASSERT_TRUE(dora.click("sidebar.account"));
  // Chromium drops its requests when this namespace's network changes; worlds being made wait.
  const quarn::testing::HostNetworkLock calm(quarn::testing::HostNetworkLock::Mode::Browse);
  ASSERT_TRUE(click_settled(dora, "settings.sign_in")) << dora.gui().items_text();
  ASSERT_TRUE(dora.gui().wait_until([&] { return browser.opened_count() >= 1; }, 120s)) << dora.gui().log();
  EXPECT_TRUE(browser.opened().starts_with(world_->idp()->issuer() + "/auth?")) << browser.opened();
  browser.release();
  ASSERT_TRUE(dora.wait_item("sidebar.account", [&](const ShownItem& i) { return i.label.starts_with("dora"); }, 240s))
      << dora.gui().items_text() << dora.gui().log() << browser.log();
  // A first sign-in offers a handle; it is left for later, once the hub's suggestions are in.
  ASSERT_TRUE(dora.wait_item("tag.later", [&](const ShownItem&) {
    return dora.gui().items_text().find(R"("label":"@)") != std::string::npos;
  }))
      << dora.gui().items_text();
  ASSERT_TRUE(click_settled(dora, "tag.later")) << dora.gui().items_text();
  ASSERT_TRUE(dora.gui().wait_until([&] { return !dora.gui().item("tag.later"); })) << dora.gui().items_text();

  const auto avatar = dora.wait_item("sidebar.avatar");
  ASSERT_TRUE(avatar) << dora.gui().items_text();
  EXPECT_EQ(avatar->label, "DD");  // "dora+premium <dora+premium@example.test>"
  ASSERT_TRUE(dora.click("sidebar.account"));
  // The plan is the provider's claim for this login, as the hub reports it.
  std::string plan;
  ASSERT_TRUE(dora.gui().wait_until([&] {
    static const std::regex line(R"(Plan: [^"]*)");
    std::smatch m;
    const std::string items = dora.gui().items_text();
    if (std::regex_search(items, m, line)) plan = m.str();
    return !plan.empty();
  }, 120s)) << dora.gui().items_text();
  EXPECT_EQ(plan, "Plan: premium \u00b7 max unlimited");
  ASSERT_NO_FATAL_FAILURE(shoot(dora, "signed-in-account"));
}

}  // namespace
}  // namespace quarn::e2e
