// The desktop program's requests page against the hosted hub: the page's own loads, run on
// headless frames of the real application as a signed-in user, find a free account locked out
// and list a premium owner's portals (one deleted, one holding a package a sender sent through
// Chromium) exactly as `quarn cloud portal list --all --json` lists them.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <imgui.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "core/auth/token_store.hpp"
#include "gui/pages/requests/package_side.hpp"
#include "gui/pages/requests/requests_page.hpp"
#include "tests/e2e/cloud/portal_calls.hpp"
#include "tests/e2e/cloud/provider_token.hpp"
#include "tests/e2e/cloud/world.hpp"
#include "tests/support/gui/gui_frames.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/stored_sign_in.hpp"

namespace quarn::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quarn::gui::testing::GuiFrames;
using quarn::gui::testing::RepaintRecorder;

Ran requests_cloud(const CloudWorld& world, const CloudUser& user, std::vector<std::string> args, bool json = false) {
  args.insert(args.begin(), {"cloud", "--signal", world.signal_url()});
  if (json) args.insert(args.begin(), "--json");
  return user.run(args);
}

// The token `portal create` printed on its second line.
std::string requests_created_token(const Ran& r) {
  const std::string label = "\ntoken ";
  const auto at = r.out.find(label);
  if (r.status != 0 || at == std::string::npos) return {};
  const auto start = at + label.size();
  return r.out.substr(start, r.out.find(' ', start) - start);
}

// The user's environment over this process, for the code the frames run (the core reader) and the
// libraries beside it (OpenSSL's certificate file, D-Bus for the keyring).
class UserEnvironment {
 public:
  explicit UserEnvironment(CloudUser& user) {
    for (const auto& [name, value] : user.env()) {
      scoped_.push_back(std::make_unique<quarn::testing::ScopedEnv>(name.c_str(), value.c_str()));
      process_.push_back(std::make_unique<quarn::testing::ProcessEnv>(name.c_str(), value.c_str()));
    }
  }

 private:
  std::vector<std::unique_ptr<quarn::testing::ScopedEnv>> scoped_;
  std::vector<std::unique_ptr<quarn::testing::ProcessEnv>> process_;
};

// The application's frames drawing the requests page, each after the last one's jobs asked for a
// frame (none sleeps).
class RequestsFrames {
 public:
  explicit RequestsFrames(const CloudWorld& world) : recorder_(frames_.app().repaint) {
    frames_.app().signal_url = world.signal_url();
  }
  gui::GuiApp& app() { return frames_.app(); }
  gui::Frame& shell_frame() { return frames_.frame(); }
  void frame() {
    frames_.run_frame_with([&](gui::GuiApp& a, gui::Frame& f) {
      a.items.clear();
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(1280, 940));
      ImGui::Begin("requests-world", nullptr, ImGuiWindowFlags_NoDecoration);
      (void)gui::portal_dialog(a.requests, a, f, true);
      ImGui::End();
    });
  }
  bool until(const std::function<bool()>& done) {
    // A running load asks for a frame every 120 ms: the bound is on time, not on frames.
    const auto until = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < until) {
      const auto seen = recorder_.posts();
      frame();
      if (done()) return true;
      if (!recorder_.wait_for_post_after(seen, 60s)) return false;
    }
    return false;
  }

 private:
  GuiFrames frames_;
  RepaintRecorder recorder_;
};

// The text drawn whole, or cut to its cell with "…" at the end.
bool shown_in_cell(const gui::ItemTable& items, const std::string& text) {
  const std::string dots = "\xE2\x80\xA6";
  for (const std::string& t : items.texts()) {
    if (t == text) return true;
    if (t.ends_with(dots) && t.size() > dots.size() && text.starts_with(t.substr(0, t.size() - dots.size())))
      return true;
  }
  return false;
}

TEST(RequestsViewWorld, AFreeAccountIsLockedOutAndAPremiumOwnersRowsAreTheHubsPortals) {
  if (auto why = CloudWorld::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
  QUARN_NEED_BROWSER();
  CloudWorld world;
  ASSERT_EQ(world.error(), "");
  // This process keeps one credential store for its life: both users keep their sign-ins in the
  // same keyring, one after the other.
  CloudUser& dave = world.user("dave");
  CloudUser& carol = world.user("carol+premium");
  dave.env()["DBUS_SESSION_BUS_ADDRESS"] = carol.keyring().bus_address();
  ASSERT_EQ(world.sign_in(dave), "");
  {
    UserEnvironment env(dave);
    RequestsFrames frames(world);
    ASSERT_TRUE(frames.until([&] { return frames.app().requests.status.has_value(); }))
        << frames.app().requests.error.value_or("") << " rejected " << frames.app().requests.sign_in_rejected;
    frames.frame();
    EXPECT_TRUE(frames.app().items.has_text("Request-files portals need a paid plan"));
    EXPECT_EQ(frames.app().items.find("request.new_portal"), nullptr);
    // Its token and record go before the next user signs in.
    ASSERT_TRUE(quarn::auth::sign_out());
  }
  ASSERT_EQ(world.sign_in(carol), "");

  std::map<std::string, std::string> tokens;
  for (const char* name : {"Invoices", "Holiday photos", "Old drop"}) {
    const Ran made = requests_cloud(world, carol, {"portal", "create", name});
    tokens[name] = requests_created_token(made);
    ASSERT_FALSE(tokens[name].empty()) << made.out << made.err;
  }
  const Ran gone = requests_cloud(world, carol, {"portal", "delete", tokens["Old drop"]});
  ASSERT_EQ(gone.status, 0) << gone.out << gone.err;

  // A sender's package through the portal's page.
  quarn::testing::TempDir scratch("quarn-requests-world");
  const std::string notes = scratch.path() + "/notes.txt";
  write_random_file(notes, 2048, 7);
  ASSERT_TRUE(send_through_portal_page(world, tokens["Invoices"], notes, scratch));

  const Ran listed = requests_cloud(world, carol, {"portal", "list", "--all"}, true);
  ASSERT_EQ(listed.status, 0) << listed.err;
  std::vector<nlohmann::json> portals;
  std::istringstream lines(listed.out);
  for (std::string line; std::getline(lines, line);) {
    auto v = nlohmann::json::parse(line, nullptr, false);
    if (!v.is_discarded() && v.value("event", "") == "portal") portals.push_back(std::move(v));
  }
  ASSERT_EQ(portals.size(), 3u) << listed.out;

  UserEnvironment env(carol);
  RequestsFrames frames(world);
  gui::RequestTab& tab = frames.app().requests;
  ASSERT_TRUE(frames.until([&] { return tab.status && tab.portals_loaded; }))
      << tab.error.value_or("") << (tab.status ? " plan " + tab.status->plan : std::string(" no status"));
  EXPECT_FALSE(tab.error) << *tab.error;
  tab.show_deleted = true;
  frames.frame();
  const gui::ItemTable& items = frames.app().items;
  std::set<std::string> drawn;
  for (const gui::KitItem& item : items.items())
    if (item.id.starts_with("request.menu:")) drawn.insert(item.id.substr(13));
  std::set<std::string> hub;
  for (const nlohmann::json& p : portals) {
    const std::string token = p.value("token", "");
    hub.insert(token);
    SCOPED_TRACE(p.dump());
    const gui::KitItem* menu = items.find("request.menu:" + token);
    const gui::KitItem* on = items.find("request.enabled:" + token);
    ASSERT_TRUE(menu && on);
    const bool revoked = p.value("revoked", false);
    EXPECT_EQ(menu->enabled, !revoked);
    EXPECT_EQ(on->label, p.value("enabled", false) && !revoked ? "on" : "off");
    EXPECT_TRUE(items.has_text(p.value("name", ""))) << "name";
    EXPECT_TRUE(shown_in_cell(items, p.value("destPath", ""))) << "destination";
    EXPECT_TRUE(items.has_text(std::to_string(p.value("packages", 0)))) << "packages";
  }
  EXPECT_EQ(drawn, hub);
  EXPECT_TRUE(items.has_text("deleted"));
  // The package the sender sent counts on its portal's row.
  for (const nlohmann::json& p : portals)
    if (p.value("token", "") == tokens["Invoices"]) {
      EXPECT_EQ(p.value("packages", 0), 1);
    }
}

TEST(RequestsViewWorld, AnAbandonedPackageIsDeletedWithItsFolderWhileTheDestinationAndOtherPackagesStay) {
  if (auto why = CloudWorld::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
  WorldOptions options;
  options.hub_env["QUARN_TEST_CLOUD_SWEEP_SECS"] = "1";
  CloudWorld world(options);
  ASSERT_EQ(world.error(), "");
  CloudUser& carol = world.user("carol+premium");
  ASSERT_EQ(world.sign_in(carol), "");
  const Ran made = requests_cloud(world, carol, {"portal", "create", "Drop box"});
  const std::string token = requests_created_token(made);
  ASSERT_FALSE(token.empty()) << made.out << made.err;

  quarn::testing::TempDir scratch("quarn-requests-delete");
  const std::string ten = scratch.path() + "/ten.bin";
  write_random_file(ten, 10, 5);
  // One package complete, one that sent one of its two files and then stopped.
  const nlohmann::json eve = {{"senderName", "Eve"}, {"email", "eve@example.com"}};
  const Package whole = declare_package(world, token, {{{"path", "a.txt"}, {"size", 10}}}, eve);
  EXPECT_EQ(send_file(world, token, whole, "a.txt", ten, 10).status, 200);
  const auto done = world.curl({"-sS", "-f", "-X", "POST", "-H", "content-type: application/json", "--data",
                                nlohmann::json{{"grant", whole.grant}}.dump()},
                               "/storage/p/" + token + "/package/" + whole.id + "/complete");
  ASSERT_EQ(done.exit_code, 0) << done.output;
  const Package cut = declare_package(world, token, {{{"path", "b.txt"}, {"size", 10}}, {{"path", "c.txt"}, {"size", 10}}}, eve);
  EXPECT_EQ(send_file(world, token, cut, "b.txt", ten, 10).status, 200);
  ASSERT_FALSE(::testing::Test::HasFailure());
  world.sql("UPDATE cloud_packages SET grant_expires_at = extract(epoch FROM now())::bigint - 60 WHERE id = '" +
            cut.id + "'");
  ASSERT_TRUE(world.hub().proc().wait_for_err(R"("event":"cloud_portal_sweep","abandoned":1)", 120s))
      << world.hub().proc().err();
  const std::string cut_folder = world.sql("SELECT folder FROM cloud_packages WHERE id = '" + cut.id + "'");
  const std::string whole_folder = world.sql("SELECT folder FROM cloud_packages WHERE id = '" + whole.id + "'");
  ASSERT_FALSE(cut_folder.empty());
  ASSERT_EQ(keys_in_folder(world, cut_folder).size(), 2u);  // its marker and b.txt
  const std::set<std::string> whole_keys = keys_in_folder(world, whole_folder);
  ASSERT_FALSE(whole_keys.empty());  // its marker, its file and the manifest a completion writes
  const std::set<std::string> destination = keys_in_folder(world, "Requests/Drop box");

  UserEnvironment env(carol);
  // The sign-in stored by this process itself: its credential store stays with the bus of the
  // first test that opened it, which an earlier test of this process may have closed.
  std::string why;
  const std::string access = provider_access_token(world, carol.login(), why);
  ASSERT_FALSE(access.empty()) << why;
  ASSERT_TRUE(quarn::testing::store_sign_in(access, world.idp()->issuer()));
  RequestsFrames frames(world);
  gui::RequestTab& tab = frames.app().requests;
  tab.packages_tab = true;
  ASSERT_TRUE(frames.until([&] { return tab.status && tab.portals_loaded && tab.packages_loaded; }))
      << tab.error.value_or("");
  ASSERT_EQ(tab.packages.size(), 2u);
  const records::Package* abandoned = nullptr;
  for (const records::Package& p : tab.packages)
    if (p.id == cut.id) abandoned = &p;
  ASSERT_TRUE(abandoned);
  EXPECT_EQ(abandoned->status, records::PackageStatus::Abandoned);
  EXPECT_EQ(abandoned->path, cut_folder);

  (void)gui::apply_page_action(tab, frames.app(), frames.shell_frame(), gui::page_act::AskDeletePackage{cut.id});
  ASSERT_TRUE(tab.package_to_delete);
  (void)gui::apply_page_action(tab, frames.app(), frames.shell_frame(), gui::page_act::ConfirmDeletePackage{});
  ASSERT_TRUE(tab.busy) << tab.error.value_or("");
  ASSERT_TRUE(frames.until([&] { return !tab.busy && tab.packages_loaded; })) << tab.error.value_or("");
  EXPECT_EQ(tab.info, "Package deleted.");
  EXPECT_FALSE(tab.error) << *tab.error;

  EXPECT_TRUE(keys_in_folder(world, cut_folder).empty());
  EXPECT_EQ(world.sql("SELECT count(*) FROM cloud_packages WHERE id = '" + cut.id + "'"), "0");
  EXPECT_EQ(keys_in_folder(world, whole_folder), whole_keys);
  // The destination lost the deleted package's keys and nothing else.
  std::set<std::string> left = destination;
  for (const std::string& key : destination)
    if (key.find("/" + cut_folder + "/") != std::string::npos) left.erase(key);
  EXPECT_EQ(keys_in_folder(world, "Requests/Drop box"), left);
  EXPECT_TRUE(std::any_of(left.begin(), left.end(), [](const std::string& k) { return k.ends_with("Requests/Drop box/.keep"); }))
      << fmt::format("{}", fmt::join(left, ", "));
  ASSERT_EQ(tab.packages.size(), 1u);
  EXPECT_EQ(tab.packages[0].id, whole.id);
  EXPECT_TRUE(quarn::auth::sign_out());  // the next test of this process starts signed out
}

}  // namespace
}  // namespace quarn::e2e
