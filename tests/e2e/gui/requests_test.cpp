// Upload portals at the desktop program, as their owner meets them: a premium account's portal,
// made by its command line, is listed on the window's Requests page; a sender sends a package
// through the portal's page in Chromium while the owner is in another program, and by the window's
// next look for packages it shows the package's card and the count on the packages tab, the
// desktop shows its notification, and the Activity page lists the package.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "signal-server/tests/share_page_browser.hpp"
#include "tests/e2e/gui/gui_world.hpp"
#include "tests/support/gui/notification_recorder.hpp"

namespace quarn::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quarn::testing::ShownItem;

// While its Requests page is shown the window asks the hub for new packages this often; a package
// sent is to be shown by the look that follows, whatever the load on the machine adds to it.
constexpr auto ONE_POLL = 30s;
constexpr auto POLL_SLACK = 45s;

// The keyboard's focus goes to the screen's root, as when the person turns to another program; and
// back to the window.
bool focus_away(GuiUser& user) {
  const auto root = user.display().run({"xdotool", "search", "--maxdepth", "0", "--name", ""});
  if (root.exit_code != 0) return false;
  const std::string id = root.output.substr(0, root.output.find('\n'));
  return user.display().run({"xdotool", "windowfocus", "--sync", id}).exit_code == 0;
}
bool focus_back(GuiUser& user) {
  return user.display().run({"xdotool", "windowfocus", "--sync", std::to_string(user.window())}).exit_code == 0;
}

// The notice card titled `title`, while it is shown.
std::optional<ShownItem> notice_card(GuiUser& user, const std::string& title) {
  for (int i = 0; i < 4; ++i)
    if (auto card = user.gui().item("notice-card-" + std::to_string(i)); card && card->label == title) return card;
  return std::nullopt;
}

class GuiRequests : public GuiSuite {};

TEST_F(GuiRequests, APortalsPackageIsAnnouncedByItsCardTheDesktopAndTheActivityPage) {
  QUARN_NEED_BROWSER();
  GuiUser& carol = gui_user("carol+premium");
  ASSERT_FALSE(HasFailure());
  ASSERT_NO_FATAL_FAILURE(configure(carol, {{"signal", world_->signal_url()}, {"security_profile", "standard"}}));
  quarn::testing::NotificationRecorder recorder(carol.keyring().bus_address());
  ASSERT_TRUE(recorder.ok());
  // The portal, made by the account's command line; the page lists it as the hub keeps it.
  const Ran made = carol.run({"cloud", "--signal", world_->signal_url(), "portal", "create", "Invoices"});
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  const std::string token = world_->sql("SELECT token FROM cloud_portals WHERE name = 'Invoices'");
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(world_->sql("SELECT dest_path, enabled, revoked FROM cloud_portals"), "Requests/Invoices|t|f");
  ASSERT_NO_FATAL_FAILURE(open_window(carol));
  ASSERT_TRUE(carol.click("request.title")) << carol.gui().items_text();
  ASSERT_TRUE(carol.wait_item("request.menu:" + token)) << carol.gui().items_text() << carol.gui().log();
  EXPECT_TRUE(carol.shows("Invoices")) << carol.gui().items_text();
  ASSERT_NO_FATAL_FAILURE(shoot(carol, "portal"));

  // The packages tab's first list, empty, is the run's baseline: what completes after it is new.
  // Back on the portals, the tab's label is where the count of new packages shows.
  ASSERT_TRUE(carol.click("request.tab_packages"));
  ASSERT_TRUE(carol.gui().wait_until([&] { return carol.shows("No packages received yet."); }))
      << carol.gui().items_text();
  ASSERT_TRUE(carol.click("request.tab_portals"));
  ASSERT_TRUE(carol.wait_item("request.menu:" + token)) << carol.gui().items_text();
  ASSERT_TRUE(focus_away(carol));

  quarn::testing::TempDir scratch("quarn-gui-requests");
  const std::string notes = scratch.path() + "/notes.txt";
  write_random_file(notes, 2048, 61);
  nlohmann::json config = {{"url", world_->base_url() + "/storage/p/" + token},
                           {"sync", scratch.path() + "/sync"},
                           {"profile", scratch.path() + "/profile"},
                           {"spki", world_->front_spki()},
                           {"files", {notes}},
                           {"fields", {{"name", "Dana Sender"}, {"email", "dana@example.com"}, {"pkg", "March"}}}};
  fs::create_directories(scratch.path() + "/sync");
  auto page = quarn::hub::testing::PageBrowser::run("../../tests/e2e/cloud/portals_page.js", config.dump());
  ASSERT_FALSE(page.contains("error")) << page["error"];
  ASSERT_EQ(page["rows"], "Done");
  const std::string sent = world_->sql("SELECT id FROM cloud_packages WHERE status = 'complete'");
  ASSERT_FALSE(sent.empty());

  const std::string title = "New package from Dana Sender";
  std::optional<ShownItem> card;
  ASSERT_TRUE(carol.gui().wait_until([&] { return (card = notice_card(carol, title)).has_value(); }, ONE_POLL + POLL_SLACK))
      << carol.gui().items_text();
  ASSERT_NO_FATAL_FAILURE(shoot(carol, "package-card"));
  EXPECT_TRUE(carol.shows("1 file, 2.0 KB")) << carol.gui().items_text();
  EXPECT_TRUE(carol.shows("Received packages (1 new)")) << carol.gui().items_text();
  ASSERT_TRUE(recorder.wait_for(1));
  const auto told = recorder.received();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].summary, title);
  EXPECT_EQ(told[0].body, "1 file, 2.0 KB");
  ASSERT_TRUE(focus_back(carol));

  // The Activity page lists it among the received packages until the packages tab is shown again.
  ASSERT_TRUE(carol.click("nav.activity"));
  ASSERT_TRUE(carol.wait_item("request.pkg_open:" + sent)) << carol.gui().items_text();
  EXPECT_TRUE(carol.shows("Dana Sender \xE2\x80\x94 March")) << carol.gui().items_text();
  ASSERT_NO_FATAL_FAILURE(shoot(carol, "activity"));
}

}  // namespace
}  // namespace quarn::e2e
