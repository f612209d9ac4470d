// The desktop program's share links against the hosted world, its cloud page drawn in headless
// frames in this process and signed in as a sign-in stores it: a link made on the page, opened in
// Chromium with and without its password, and revoked from the page; an account without links;
// edits that reach the hub's row, and one sent while the hub is down.

#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <imgui.h>

#include "core/env.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/pages/cloud/cloud_entries.hpp"
#include "gui/pages/cloud/cloud_shares.hpp"
#include "gui/pages/cloud/cloud_tab.hpp"
#include "tests/e2e/cloud/cloud_page_world.hpp"
#include "tests/e2e/cloud/hub_calls.hpp"
#include "tests/e2e/cloud/world.hpp"
#include "tests/support/gui/gui_frames.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/stored_sign_in.hpp"

namespace quarn::e2e {
namespace {

using namespace std::chrono_literals;
using quarn::gui::CloudTab;
using quarn::gui::GuiApp;
using quarn::gui::testing::GuiFrames;
using quarn::gui::testing::frames_until_posted;
namespace act = quarn::gui::act;

constexpr std::uint64_t FILE_SIZE = 70000;

class GuiSharesTest : public CloudPageWorld {
 protected:
  void SetUp() override { start_world(); }

  // `login` signed in at the command line, holding report.bin in the cloud.
  CloudUser& owner_with_file(const std::string& login) {
    CloudUser& user = world_->signed_in(login);
    local_ = user.home() + "/report.bin";
    write_random_file(local_, FILE_SIZE, 31);
    const Ran up = cli(user, {"up", local_});
    EXPECT_EQ(up.status, 0) << up.out << up.err;
    return user;
  }
  Ran cli(const CloudUser& user, std::vector<std::string> args) const {
    args.insert(args.begin(), {"cloud", "--signal", world_->signal_url()});
    return user.run(args);
  }

  std::string row(const std::string& columns, const std::string& token) const {
    return world_->sql("select " + columns + " from cloud_shares where token = '" + token + "'");
  }
  // The list requests of the front's log once it stopped growing: nghttpx writes a request's line
  // when its stream closes, which can come a moment after the answer reached the page.
  std::size_t list_requests() const {
    std::size_t last = world_->access_log().size();
    for (int quiet = 0, i = 0; i < 600 && quiet < 10; ++i) {
      std::this_thread::sleep_for(100ms);
      const std::size_t now = world_->access_log().size();
      quiet = now == last ? quiet + 1 : 0;
      last = now;
    }
    return log_lines(*world_, "GET /storage/share ").size();
  }

  std::string local_;
};

TEST_F(GuiSharesTest, ALinkMadeOnThePageOpensInTheBrowserWithItsPasswordAndIsRevokedFromThePage) {
  QUARN_NEED_BROWSER();
  CloudUser& carol = owner_with_file("carol+premium");
  ASSERT_FALSE(HasFailure());
  open_page(carol);
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(frames_until([&] { return settled() && row_of("report.bin"); })) << tab().error.value_or("no error");

  // No links yet: the shares view's empty state.
  act_now(act::ShowShares{});
  ASSERT_TRUE(frames_until([&] { return settled(); })) << tab().error.value_or("no error");
  EXPECT_TRUE(tab().shares.empty());
  EXPECT_TRUE(app().items.has_text("No share links yet."));
  act_now(act::ShowFiles{});

  // The dialog filled as a user would, "in 1 hour", the password with spaces inside and around it
  // (sent as typed, and so asked for on the share page).
  act_now(act::ShareOpen{*row_of("report.bin")});
  ASSERT_TRUE(tab().share_target);
  tab().share_form = {"  Q1 report ", "for you", " pw 1 ", "3"};
  tab().share_expiry = 1;
  const std::int64_t before = std::time(nullptr);
  act_now(act::ShareCreate{});
  ASSERT_TRUE(frames_until([&] { return !tab().share_busy; }));
  const std::int64_t after = std::time(nullptr);
  ASSERT_TRUE(tab().share_created) << tab().error.value_or("no error");
  const std::string token = tab().share_created->token;
  EXPECT_EQ(tab().share_created->url, world_->base_url() + "/storage/s/" + token);
  frame();
  const gui::KitItem* shown = app().items.find("##cloud.share_link");
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ(shown->label, tab().share_created->url);
  EXPECT_TRUE(app().items.has_text("Link created \u2014 anyone with it can download:"));

  EXPECT_EQ(row("path, is_dir, name, message, max_downloads, downloads, pass_hash is not null, revoked", token),
            "report.bin|f|Q1 report|for you|3|0|t|f");
  const std::int64_t expires_at = std::stoll("0" + row("expires_at", token));
  EXPECT_GE(expires_at, before + 3600);
  EXPECT_LE(expires_at, after + 3600);

  // The browser: the gate holds without the password and with a wrong one; the right one, typed
  // with its spaces, gets the bytes. The password without its outer spaces is a wrong one.
  auto out = calls_->browse("share_page_file.js", tab().share_created->url, R"(,"password":" pw 1 ")");
  ASSERT_FALSE(out.contains("error")) << out["error"];
  EXPECT_EQ(out["gate"], "true");
  EXPECT_EQ(out["emptyContent"], "false");
  EXPECT_EQ(out["wrongGate"], "true");
  EXPECT_EQ(out["wrongContent"], "false");
  EXPECT_EQ(out["content"], "true");
  ASSERT_FALSE(out["file"].empty());
  EXPECT_EQ(file_blake3(out["file"]), file_blake3(local_));
  const Fetched trimmed = calls_->fetch({"-H", "x-quarn-share-pass: pw 1"}, "/storage/s/" + token + "/meta");
  EXPECT_EQ(trimmed.status, 401) << trimmed.body;
  EXPECT_EQ(trimmed.json().value("error", ""), "wrong password");

  // The created link landed in the list too.
  act_now(act::ShareClose{});
  act_now(act::ShowShares{});
  ASSERT_TRUE(frames_until([&] { return settled() && tab().shares.size() == 1; })) << tab().error.value_or("none");
  EXPECT_TRUE(app().items.find("share-row:" + token));

  // Revoked from the page: the question first, then one list request after the hub's answer.
  act_now(act::RevokeAsk{token});
  EXPECT_EQ(tab().revoke_confirm, token);
  tab().revoke_confirm.reset();
  const std::size_t lists = list_requests();
  gui::start_revoke_share(tab(), app(), token);
  ASSERT_TRUE(frames_until([&] { return settled(); }));
  EXPECT_EQ(tab().notice, "Share revoked.");
  EXPECT_FALSE(tab().error);
  ASSERT_EQ(tab().shares.size(), 1u);
  EXPECT_TRUE(tab().shares[0].revoked);
  EXPECT_EQ(list_requests(), lists + 1);
  EXPECT_EQ(row("revoked", token), "t");
  const Fetched gone = calls_->fetch({"-H", "x-quarn-share-pass: pw 1"}, "/storage/s/" + token + "/meta");
  EXPECT_EQ(gone.status, 410) << gone.body;
  EXPECT_EQ(gone.json().value("error", ""), "this share was revoked");
  // Hidden while "Show revoked" is off.
  frame();
  EXPECT_FALSE(app().items.find("share-row:" + token));

  // A revoke the hub refuses keeps the list and shows the hub's answer.
  const auto kept = tab().shares;
  gui::start_revoke_share(tab(), app(), "0123456789abcdef0123456789abcdef");
  ASSERT_TRUE(frames_until([&] { return settled(); }));
  ASSERT_TRUE(tab().error);
  EXPECT_NE(tab().error->find("no such share"), std::string::npos) << *tab().error;
  EXPECT_EQ(tab().shares, kept);
}

TEST_F(GuiSharesTest, EditsReachTheHubsRowAndAnEditWhileTheHubIsDownClosesTheDialog) {
  CloudUser& dave = owner_with_file("dave+premium");
  ASSERT_FALSE(HasFailure());
  const Ran made = cli(dave, {"share", "report.bin", "--name", "Papers", "--password", "pw", "--max-downloads", "5"});
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  const std::string token = link_token(made.out);
  EXPECT_EQ(row("name, max_downloads, pass_hash is not null", token), "Papers|5|t");

  open_page(dave);
  ASSERT_FALSE(HasFailure());
  act_now(act::ShowShares{});
  ASSERT_TRUE(frames_until([&] { return settled() && tab().shares.size() == 1; })) << tab().error.value_or("none");
  EXPECT_TRUE(app().items.has_text(std::string(gui::share_access_text(true))));
  EXPECT_TRUE(app().items.has_text("0 / 5 downloads"));

  // "Remove password" and the limit 0 (unlimited); the name cleared.
  act_now(act::EditShareOpen{token});
  ASSERT_TRUE(tab().edit_share);
  EXPECT_EQ(tab().edit_form.name, "Papers");
  tab().edit_remove_password = true;
  tab().edit_form.limit = "0";
  tab().edit_form.name = "";
  act_now(act::EditShareSave{});
  ASSERT_TRUE(frames_until([&] { return settled(); }));
  EXPECT_FALSE(tab().edit_share);
  EXPECT_EQ(tab().notice, "Link updated.");
  EXPECT_FALSE(tab().error);
  EXPECT_EQ(row("coalesce(name, '-'), coalesce(max_downloads, 0), pass_hash is null", token), "-|0|t");
  ASSERT_EQ(tab().shares.size(), 1u);
  EXPECT_FALSE(tab().shares[0].has_password);
  EXPECT_FALSE(tab().shares[0].max_downloads);

  // The hub down: the edit's failure closes the dialog and shows the client's text in the banner.
  // The front before the hub still answers, 502 with a page of its own, and the client reads an
  // answer as the server's refusal ("network: …" is a request that got no answer at all).
  act_now(act::EditShareOpen{token});
  tab().edit_form.limit = "2";
  ASSERT_EQ(world_->kill_hub(), "");
  act_now(act::EditShareSave{});
  ASSERT_TRUE(frames_until([&] { return !tab().edit_busy; }));
  EXPECT_FALSE(tab().edit_share);
  EXPECT_EQ(tab().error, "502: request failed");
  EXPECT_FALSE(tab().edit_busy);
  ASSERT_EQ(world_->start_hub_again(), "");
  EXPECT_EQ(row("coalesce(max_downloads, 0)", token), "0");
}

}  // namespace
}  // namespace quarn::e2e
