// Upload portals at the desktop program, as their owner meets them: a premium account's portal,
// made by its command line, is listed on the window's Requests page; a sender sends a package
// through the portal's page in Chromium while the owner is in another program, and by the window's
// next look for packages it shows the package's card, the desktop shows its notification, and the
// Activity page lists it. A complete package offers no Delete. A second package, cut off after one
// of its two files and abandoned by the hub's retention pass, is deleted from its row: its folder
// goes, and the portal's destination and the complete package stay in the store.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/cloud/portal_calls.hpp"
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

// Clicks `id` once the packages list is no longer loading, so its rows stand where they are drawn.
bool click_listed(GuiUser& user, const std::string& id) {
  return user.gui().wait_until([&] {
    const auto item = user.gui().item(id);
    return item && item->enabled && !user.shows("listing\xE2\x80\xA6");
  }, 120s) && user.click(id);
}

class GuiRequests : public GuiSuite {
 protected:
  // The hub's retention pass runs every second, so a package whose grant ran out is abandoned at once.
  GuiRequests() { options_.hub_env["QUARN_TEST_CLOUD_SWEEP_SECS"] = "1"; }
};

TEST_F(GuiRequests, APortalsPackageIsAnnouncedAndOnlyAnAbandonedOneIsDeleted) {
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
  ASSERT_TRUE(send_through_portal_page(*world_, token, notes, scratch));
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

  // A complete package's menu opens it in qCloud and offers no Delete.
  ASSERT_TRUE(carol.click("request.title"));
  ASSERT_TRUE(carol.click("request.tab_packages"));
  ASSERT_TRUE(click_listed(carol, "request.pkg_menu:" + sent)) << carol.gui().items_text();
  ASSERT_TRUE(carol.wait_item("menu:request.pkg_open")) << carol.gui().items_text();
  EXPECT_FALSE(carol.gui().item("menu:common.delete")) << carol.gui().items_text();
  ASSERT_NO_FATAL_FAILURE(shoot(carol, "complete-menu"));
  // A click on the empty part of the page closes the menu.
  ASSERT_EQ(carol.display().run({"xdotool", "mousemove", "--window", std::to_string(carol.window()), "700", "600", "click", "1"})
                .exit_code,
            0);
  ASSERT_TRUE(carol.gui().wait_until([&] { return !carol.gui().item("menu:request.pkg_open"); }))
      << carol.gui().items_text();

  // A second package sends one of its two files and stops; its grant runs out and a pass of the
  // hub abandons it.
  const std::string ten = scratch.path() + "/ten.bin";
  write_random_file(ten, 10, 62);
  const Package cut =
      declare_package(*world_, token, {{{"path", "b.txt"}, {"size", 10}}, {{"path", "c.txt"}, {"size", 10}}},
                      {{"senderName", "Eve"}, {"email", "eve@example.com"}});
  ASSERT_FALSE(cut.id.empty());
  const Reply stored = send_file(*world_, token, cut, "b.txt", ten, 10);
  ASSERT_EQ(stored.status, 200) << stored.body;
  world_->sql("UPDATE cloud_packages SET grant_expires_at = extract(epoch FROM now())::bigint - 60 WHERE id = '" +
              cut.id + "'");
  ASSERT_TRUE(world_->hub().proc().wait_for_err(R"("event":"cloud_portal_sweep","abandoned":1)", 120s))
      << world_->hub().proc().err();
  const std::string cut_folder = world_->sql("SELECT folder FROM cloud_packages WHERE id = '" + cut.id + "'");
  const std::string sent_folder = world_->sql("SELECT folder FROM cloud_packages WHERE id = '" + sent + "'");
  ASSERT_FALSE(cut_folder.empty());
  ASSERT_EQ(keys_in_folder(*world_, cut_folder).size(), 2u);  // its marker and b.txt
  const std::set<std::string> sent_keys = keys_in_folder(*world_, sent_folder);
  ASSERT_FALSE(sent_keys.empty());
  const std::set<std::string> destination = keys_in_folder(*world_, "Requests/Invoices");

  ASSERT_TRUE(carol.click("request.pkg_refresh"));
  ASSERT_TRUE(carol.gui().wait_until([&] { return carol.gui().item("request.pkg_menu:" + cut.id) && carol.shows("incomplete"); }))
      << carol.gui().items_text();
  ASSERT_TRUE(click_listed(carol, "request.pkg_menu:" + cut.id));
  ASSERT_TRUE(carol.click("menu:common.delete")) << carol.gui().items_text();
  ASSERT_TRUE(carol.gui().wait_until([&] {
    return carol.gui().item("common.delete") && !carol.gui().item("menu:common.delete");
  })) << carol.gui().items_text();
  ASSERT_NO_FATAL_FAILURE(shoot(carol, "delete-abandoned"));
  ASSERT_TRUE(carol.click("common.delete"));
  ASSERT_TRUE(carol.gui().wait_until([&] { return carol.shows("Package deleted.", true); })) << carol.gui().items_text();
  ASSERT_TRUE(carol.gui().wait_until([&] {
    return !carol.gui().item("request.pkg_menu:" + cut.id) && carol.gui().item("request.pkg_menu:" + sent);
  })) << carol.gui().items_text();
  ASSERT_NO_FATAL_FAILURE(shoot(carol, "deleted"));

  EXPECT_EQ(keys_in_folder(*world_, cut_folder), std::set<std::string>{});
  EXPECT_EQ(world_->sql("SELECT count(*) FROM cloud_packages WHERE id = '" + cut.id + "'"), "0");
  EXPECT_EQ(keys_in_folder(*world_, sent_folder), sent_keys);
  // The destination lost the deleted package's keys and nothing else, its own marker among those kept.
  std::set<std::string> left = destination;
  std::erase_if(left, [&](const std::string& key) { return key.find("/" + cut_folder + "/") != std::string::npos; });
  EXPECT_EQ(keys_in_folder(*world_, "Requests/Invoices"), left);
  EXPECT_TRUE(std::any_of(left.begin(), left.end(), [](const std::string& k) { return k.ends_with("Requests/Invoices/.keep"); }))
      << fmt::format("{}", fmt::join(left, ", "));
  EXPECT_EQ(world_->sql("SELECT count(*) FROM cloud_portals WHERE revoked = false"), "1");
}

}  // namespace
}  // namespace quarn::e2e
