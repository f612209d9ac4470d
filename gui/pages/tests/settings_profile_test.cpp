// The settings page's Profile section on headless frames of the real application: the sign-in
// rows, the plan line and the account links for each account state; one sign-out click against
// the real credential store; and the "Receive files by @tag" switch against the hub program with
// PostgreSQL behind its tag service.
#include <gtest/gtest.h>
#include <imgui.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>

#include "core/auth/sign_in_records.hpp"
#include "core/auth/token_store.hpp"
#include "core/identity.hpp"
#include "core/keychain.hpp"
#include "core/random.hpp"
#include "core/userdirs.hpp"
#include "gui/format/format.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/pages/frames.hpp"
#include "gui/pages/page_bodies.hpp"
#include "gui/tags/tag_dispatch.hpp"
#include "gui/tags/tag_lifecycle.hpp"
#include "gui/tags/task_handle.hpp"
#include "signal/limits.hpp"
#include "tag/operations.hpp"
#include "tag/seed.hpp"
#include "tag/tests/hub_fixture.hpp"
#include "tests/support/gui/gui_frames.hpp"
#include "tests/support/keyring.hpp"
#include "tests/support/process.hpp"
#include "tests/support/scoped_env.hpp"

namespace quarn::gui {
namespace {

using namespace std::chrono_literals;
using testing::GuiFrames;
using testing::RepaintRecorder;

// The section alone in a window over the display, with the tag view's results applied first as
// the frame does.
void profile_frame(GuiFrames& frames) {
  frames.run_frame_with([](GuiApp& app, Frame&) {
    if (app.runtime) handle_tag_event(app.tag_view, TagJobSite{app.runtime->executor(), app.repaint}, app.signal_url);
    app.items.clear();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("profile-section-test", nullptr, ImGuiWindowFlags_NoDecoration);
    draw_profile_section(app);
    ImGui::End();
  });
}

// A click on the item's centre, on the section's own frames.
bool profile_click(GuiFrames& frames, std::string_view key) {
  const KitItem* item = frames.app().items.find(key);
  if (!item) return false;
  frames.move_mouse(item->rect.x + item->rect.width / 2, item->rect.y + item->rect.height / 2);
  profile_frame(frames);
  frames.mouse_button(true);
  profile_frame(frames);
  frames.mouse_button(false);
  profile_frame(frames);
  return true;
}

bool profile_shows_text_starting(const GuiApp& app, std::string_view start) {
  for (const std::string& text : app.items.texts())
    if (text.starts_with(start)) return true;
  return false;
}

TEST(ProfileSection, RowsPlanLineAndLinksFollowTheAccount) {
  set_language("en");
  struct Case {
    const char* name;
    SignInState account;
    std::optional<HubPlan> limits;
    std::optional<std::string> plan_line;  // none: no plan line
    bool links, sign_in, sign_out;
  };
  const std::string two_gb = format_bytes(2'000'000'000);
  const Case cases[] = {
      {"hub limits while signed out", {}, HubPlan{"team", 0}, "Plan: team \u00b7 max unlimited", false, true, false},
      {"hub limits with a size", {.account_id = "zed", .name = "zed", .plan = "free"}, HubPlan{"basic", 2'000'000'000},
       "Plan: basic \u00b7 max " + two_gb, true, false, true},
      {"the free word", {.account_id = "zed", .name = "zed", .plan = "free"}, std::nullopt, "Plan: free \u00b7 max 500 MB",
       true, false, true},
      {"another word", {.account_id = "zed", .name = "zed", .plan = "Premium"}, std::nullopt,
       "Plan: premium \u00b7 max unlimited", true, false, true},
      {"an unknown word", {.account_id = "zed", .name = "zed", .plan = "gold"}, std::nullopt,
       "Plan: free \u00b7 max 500 MB", true, false, true},
      {"no plan, no limits", {.account_id = "zed", .name = "zed"}, std::nullopt, std::nullopt, true, false, true},
      {"signing in", {.signing_in = true}, std::nullopt, std::nullopt, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GuiFrames frames;
    GuiApp& app = frames.app();
    app.sign_in.set(c.account);
    if (c.limits)
      set_hub_limits(c.limits->plan, c.limits->max_bytes);
    else
      clear_hub_plan();
    profile_frame(frames);
    profile_frame(frames);
    const ItemTable& items = app.items;
    EXPECT_EQ(items.find("plan.manage") != nullptr, c.links);
    EXPECT_EQ(items.find("settings.signin_methods") != nullptr, c.links);
    EXPECT_EQ(items.find("settings.sign_in") != nullptr, c.sign_in);
    EXPECT_EQ(items.find("settings.sign_out") != nullptr, c.sign_out);
    EXPECT_EQ(items.has_text("Signing in\u2026"), c.account.signing_in);
    if (c.plan_line)
      EXPECT_TRUE(items.has_text(*c.plan_line));
    else
      EXPECT_FALSE(profile_shows_text_starting(app, "Plan: "));
    if (c.sign_out) {
      EXPECT_TRUE(items.has_text("Signed in: zed"));
    }
    if (c.sign_in) {
      EXPECT_TRUE(items.has_text("\u26a0 Not signed in"));
    }
    if (!c.plan_line && c.links) {
      // The 10 points the plan line would have been drawn after.
      const KitItem* out = items.find("settings.sign_out");
      const KitItem* link = items.find("plan.manage");
      const float spacing = ImGui::GetStyle().ItemSpacing.y;
      EXPECT_NEAR(link->rect.y - (out->rect.y + out->rect.height), 10 * pt_scale() + 2 * spacing, 0.5f);
    }
  }
  clear_hub_plan();

  // The last error, drawn under the signed-in rows.
  GuiFrames frames;
  frames.app().sign_in.set(SignInState{.account_id = "zed", .name = "zed", .error = "the provider said no"});
  profile_frame(frames);
  EXPECT_TRUE(frames.app().items.has_text("the provider said no"));
}

// The account's name from the provider and the handle from the hub show their unsafe characters as
// escapes; ordinary ones as they are.
TEST(ProfileSection, TheNameAndTheTagShowOutsideTextWithItsEscapes) {
  const struct {
    std::string name, tag;
    std::vector<std::string> shown;
  } cases[] = {
      {"bob\u202egnp.exe", "eve\u202egnp.exe", {"Signed in: bob\\u{202e}gnp.exe", "Your tag: @eve\\u{202e}gnp.exe"}},
      {"zed", "zed_1", {"Signed in: zed", "Your tag: @zed_1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown[0]);
    GuiFrames frames;
    GuiApp& app = frames.app();
    app.sign_in.set(SignInState{.account_id = "acct", .name = c.name});
    app.tag_view.my_tag = c.tag;
    profile_frame(frames);
    for (const std::string& t : c.shown) EXPECT_TRUE(app.items.has_text(t)) << t;
    for (const std::string& t : app.items.texts()) EXPECT_EQ(t.find("\u202e"), std::string::npos) << t;
  }
}

TEST(ProfileSection, OneSignOutClickSignsOutOnceAndForgetsTheHubsLimits) {
  quarn::testing::KeyringSession keyring;
  if (!keyring.ok()) GTEST_SKIP() << keyring.error();
  GuiFrames frames;
  GuiApp& app = frames.app();
  ASSERT_TRUE(keychain_write(auth::TOKENS_ENTRY, auth::encode_stored({.refresh_token = "rt-1",
                                                                       .subject = "zed",
                                                                       .username = "zed",
                                                                       .issuer = "http://127.0.0.1:1/realms/q",
                                                                       .client_id = "quarn-native"})));
  set_active_account("zed");
  set_hub_limits("max", 0);
  app.sign_in.set(SignInState{.account_id = "zed", .name = "zed", .plan = "max", .status = "done", .generation = 7});
  RepaintRecorder repaints(app.repaint);
  profile_frame(frames);
  ASSERT_TRUE(profile_click(frames, "settings.sign_out"));
  // The sign-out runs off the frame; frames go on until it is done.
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (app.sign_in.copy().generation == 7 && std::chrono::steady_clock::now() < until) {
    const std::uint64_t seen = repaints.posts();
    if (app.sign_in.copy().generation == 7) repaints.wait_for_post_after(seen, 1s);
    profile_frame(frames);
  }
  profile_frame(frames);
  profile_frame(frames);
  const SignInState s = app.sign_in.copy();
  EXPECT_EQ(s.generation, 8u);
  EXPECT_FALSE(s.account_id);
  EXPECT_TRUE(s.name.empty() && s.plan.empty() && s.status.empty());
  EXPECT_FALSE(hub_limits());
  EXPECT_FALSE(active_account());
  auto stored = auth::load_stored_login();
  ASSERT_TRUE(stored) << stored.error().message;
  EXPECT_FALSE(*stored);
  EXPECT_NE(app.items.find("settings.sign_in"), nullptr);
}

class ProfileSectionAtHub : public tag::test::TagHubTest {
 protected:
  void SetUp() override {
    TagHubTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    frames_.emplace();
    GuiApp& app = frames_->app();
    app.security_level = SecurityProfile::Standard;
    app.signal_url = signal_url_;
    app.tag_view.token = as("zed-sub").token;
    app.tag_enabled = true;
  }

  // Frames until `done` holds, each after the next result of the runtime's work or a second.
  bool frames_until(const std::function<bool(GuiApp&)>& done) {
    GuiApp& app = frames_->app();
    RepaintRecorder repaints(app.repaint);
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!done(app) && std::chrono::steady_clock::now() < until) {
      const std::uint64_t seen = repaints.posts();
      profile_frame(*frames_);
      if (!done(app)) repaints.wait_for_post_after(seen, 1s);
    }
    return done(app);
  }

  bool flip_switch() {
    profile_frame(*frames_);
    return profile_click(*frames_, "tag.settings_enable");
  }
  tag::TagProfile hub_profile() {
    auto profile = run(tag::fetch_tag_profile(as("zed-sub")));
    EXPECT_TRUE(profile) << profile.error().display();
    return profile ? *profile : tag::TagProfile{};
  }

  std::optional<GuiFrames> frames_;
  quarn::testing::ScopedEnv no_override_{"QUARN_TAG_URL", std::nullopt};
};

TEST_F(ProfileSectionAtHub, TheSwitchTellsTheHubOnlyWithATagAndStopsTheInboxAtOnce) {
  GuiApp& app = frames_->app();
  // No tag claimed: only the two flags change, and the hub is asked nothing.
  ASSERT_TRUE(flip_switch());
  EXPECT_FALSE(app.tag_enabled);
  EXPECT_FALSE(app.tag_view.tag_switch_on);
  ASSERT_TRUE(flip_switch());
  EXPECT_TRUE(app.tag_enabled);
  EXPECT_FALSE(app.tag_view.cached_client) << "every tag request goes through the view's client";
  EXPECT_FALSE(hub_profile().claimed);

  Ed25519Seed seed{};
  quarn::random_bytes(seed);
  auto claimed = run(tag::claim_tag(as("zed-sub"), "zed", tag::tag_public_key_text(seed)));
  ASSERT_TRUE(claimed) << claimed.error().display();
  ASSERT_TRUE(hub_profile().enabled);
  // What the frame's upkeep would have learnt: the tag, and the inbox kept open for it.
  app.tag_view.my_tag = "zed";
  app.tag_view.account = "zed-sub";
  app.tag_view.profile_loaded = true;
  auto idle = []() -> boost::asio::awaitable<void> {
    boost::asio::steady_timer wait(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
    co_await wait.async_wait(boost::asio::use_awaitable);
  };
  const TagTask inbox = TagTask::spawn(app.runtime->executor(), idle());
  app.tag_view.subscription = inbox;
  app.incoming_offers.push_back(records::IncomingOffer{});
  profile_frame(*frames_);
  EXPECT_TRUE(app.items.has_text("Your tag: @zed"));
  EXPECT_TRUE(app.items.has_text("Inbox offline \u2014 reconnecting\u2026"));

  // Off: the inbox goes in the same click, its offers with it, and the hub stores the choice.
  const std::uint64_t stamp = app.tag_view.generation;
  ASSERT_TRUE(flip_switch());
  EXPECT_FALSE(app.tag_enabled);
  EXPECT_FALSE(app.tag_view.subscription);
  EXPECT_TRUE(app.tag_view.cached_client);  // the hub is told
  EXPECT_GT(app.tag_view.generation, stamp);
  EXPECT_TRUE(app.incoming_offers.empty());
  EXPECT_FALSE(app.items.has_text("Inbox offline \u2014 reconnecting\u2026"));
  EXPECT_TRUE(frames_until([&](GuiApp&) { return inbox.finished(); }));
  ASSERT_TRUE(frames_until([&](GuiApp& a) { return !a.tag_view.handle_enabled; }));
  EXPECT_FALSE(hub_profile().enabled);
  // On again: the hub is told, and the upkeep may open the inbox.
  ASSERT_TRUE(flip_switch());
  EXPECT_TRUE(app.tag_enabled);
  // The hub's answer reaches the tag view through its drain.
  ASSERT_TRUE(frames_until([&](GuiApp& a) { return a.tag_view.handle_enabled; }));
  EXPECT_TRUE(hub_profile().enabled);
}

}  // namespace
}  // namespace quarn::gui
