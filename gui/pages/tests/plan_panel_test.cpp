// The account and plan panel on headless frames: the signed-out and signing-in states, the plan
// line's sources, the name lines and the identity line, the menu rows, the tag's copy and claim
// entries, the profile reset entry, the two-factor click's job and the sign-out, with the messages
// under them.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <imgui.h>

#include "core/userdirs.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/pages/plan_panel.hpp"
#include "signal/limits.hpp"
#include "tests/support/gui/gui_frames.hpp"
#include "tests/support/scoped_env.hpp"

namespace quarn::gui {
namespace {

using namespace std::chrono_literals;
using testing::GuiFrames;
using testing::RepaintRecorder;

class PlanPanel : public ::testing::Test {
 protected:
  void SetUp() override {
    set_language("en");
    clear_hub_plan();
    set_active_account(std::nullopt);
    frames_.frame().write_clipboard = [this](std::string_view text) { clipboard_ = std::string(text); };
  }
  void TearDown() override {
    clear_hub_plan();
    set_active_account(std::nullopt);
    set_language("en");
  }

  GuiApp& app() { return frames_.app(); }
  void draw(float width = 420) {
    frames_.run_frame_with([width](GuiApp& a, Frame& frame) {
      a.items.clear();
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(width, 700));
      ImGui::Begin("account popup");
      draw_plan_panel(a, frame);
      ImGui::End();
    });
  }
  bool click(const std::string& key) {
    const KitItem* item = app().items.find(key);
    if (!item) return false;
    frames_.move_mouse(item->rect.x + item->rect.width / 2, item->rect.y + item->rect.height / 2);
    draw();
    frames_.mouse_button(true);
    draw();
    frames_.mouse_button(false);
    draw();
    return true;
  }
  bool shows(const std::string& key) { return app().items.find(key) != nullptr; }
  void signed_in_as(const std::string& name, const std::string& plan = "") {
    app().sign_in.with([&](SignInState& s) {
      s.account_id = "sub-1";
      s.name = name;
      s.plan = plan;
    });
  }

  // No provider answers here: a job started fails at once.
  quarn::testing::ScopedEnv issuer_{"QUARN_OIDC_ISSUER", "http://127.0.0.1:1/realms/none"};
  GuiFrames frames_;
  std::optional<std::string> clipboard_;
};

TEST_F(PlanPanel, SignedOutShowsThePlaceholderAndSignInOnly) {
  app().sign_in.with([](SignInState& s) {
    s.error = "timed out waiting for the browser redirect";
    s.status = "a status line";
  });
  draw();
  const ItemTable& items = app().items;
  EXPECT_TRUE(items.has_text("Not signed in"));
  EXPECT_TRUE(shows("settings.sign_in"));
  for (const char* key : {"plan.manage", "settings.twofa", "settings.sign_out", "tag.choose_menu", "account.reset_profile"})
    EXPECT_FALSE(shows(key)) << key;
  EXPECT_TRUE(items.has_text("timed out waiting for the browser redirect"));
  EXPECT_TRUE(items.has_text("a status line"));

  // While a sign-in runs: its spinner line and the messages, nothing else.
  app().sign_in.with([](SignInState& s) { s.signing_in = true; });
  draw();
  EXPECT_TRUE(app().items.has_text("Signing in\u2026"));
  EXPECT_FALSE(shows("settings.sign_in"));
  EXPECT_FALSE(app().items.has_text("Not signed in"));
  EXPECT_TRUE(app().items.has_text("a status line"));
}

TEST_F(PlanPanel, ThePlanLineComesFromTheHubElseTheStoredWord) {
  const struct {
    std::optional<HubPlan> hub;
    std::string stored;
    std::string language;
    std::optional<std::string> line;
  } cases[] = {
      {HubPlan{"premium", 0}, "free", "en", "Plan: premium \u00b7 max unlimited"},
      {HubPlan{"premium", 0}, "", "de", "Tarif: premium \u00b7 max. unbegrenzt"},
      {HubPlan{"basic", 1000000000}, "", "en", "Plan: basic \u00b7 max 1.0 GB"},
      // The hub's text shows its unsafe characters as escapes.
      {HubPlan{"pro\u202egnp.exe", 0}, "", "en", "Plan: pro\\u{202e}gnp.exe \u00b7 max unlimited"},
      {std::nullopt, "free", "de", "Tarif: free \u00b7 max. 500 MB"},
      // Other tiers read the English word whatever the language.
      {std::nullopt, "Premium ", "de", "Tarif: premium \u00b7 max. unlimited"},
      {std::nullopt, "max", "en", "Plan: max \u00b7 max unlimited"},
      {std::nullopt, "gold", "en", "Plan: free \u00b7 max 500 MB"},
      {std::nullopt, "", "en", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored + " / " + c.language);
    set_language(c.language);
    EXPECT_EQ(plan_line(c.hub, c.stored), c.line);
  }
  set_language("en");

  // Drawn under the header, from the hub's limits when there are some.
  signed_in_as("erin", "basic");
  draw();
  EXPECT_TRUE(app().items.has_text("Plan: basic \u00b7 max unlimited"));
  set_hub_limits("max", 0);
  draw();
  EXPECT_TRUE(app().items.has_text("Plan: max \u00b7 max unlimited"));
  EXPECT_FALSE(app().items.has_text("Plan: basic \u00b7 max unlimited"));
}

TEST_F(PlanPanel, TheNameLinesSplitTheAddressOff) {
  const struct {
    std::string display;
    std::string first;
    std::optional<std::string> second;
  } cases[] = {
      {"name <a@b>>", "name", "a@b"},
      {"erin <erin@example.test>", "erin", "erin@example.test"},
      {"erin", "erin", std::nullopt},
      {"<odd>", "<odd>", std::nullopt},
      // The name comes from the sign-in provider: an override shows as its escape.
      {"bob\u202egnp.exe <b\u202eob@x.test>", "bob\\u{202e}gnp.exe", "b\\u{202e}ob@x.test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    const auto [first, second] = identity_lines(c.display);
    EXPECT_EQ(first, c.first);
    EXPECT_EQ(second, c.second);
  }
  signed_in_as("name <a@b>>");
  draw();
  EXPECT_TRUE(app().items.has_text("name"));
  EXPECT_TRUE(app().items.has_text("a@b"));
  EXPECT_FALSE(app().items.has_text("a@b>"));
  // No plan without a stored word or hub limits.
  for (const std::string& t : app().items.texts()) EXPECT_EQ(t.find("Plan:"), std::string::npos) << t;
}

// The name, the tag's copy label and the bare address, in that order; no copy label without a tag.
TEST_F(PlanPanel, TheIdentityLinePutsTheTagBetweenNameAndAddress) {
  const struct {
    std::string display;
    std::optional<std::string> tag;
    std::vector<std::string> texts;
  } cases[] = {
      {"name <a@b>>", "ann", {"name", "@ann", "a@b"}},
      {"name <a@b>>", std::nullopt, {"name", "a@b"}},
      {"erin", "erin", {"erin", "@erin"}},
      {"erin", std::nullopt, {"erin"}},
      {"erin", "bob\u202egnp.exe", {"erin", "@bob\\u{202e}gnp.exe"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display + (c.tag ? " @" + *c.tag : ""));
    std::optional<std::string> copied;
    const auto line = [&] {
      frames_.run_frame_with([&](GuiApp& a, Frame&) {
        a.items.clear();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(300, 300));
        ImGui::Begin("identity");
        if (auto copy = account_identity_line(a.items, c.display, c.tag)) copied = std::move(copy);
        ImGui::End();
      });
    };
    line();
    EXPECT_EQ(app().items.texts(), c.texts);
    const KitItem* copy = app().items.find("tag.copy");
    ASSERT_EQ(copy != nullptr, c.tag.has_value());
    if (!copy) continue;
    frames_.move_mouse(copy->rect.x + copy->rect.width / 2, copy->rect.y + copy->rect.height / 2);
    line();
    EXPECT_FALSE(copied);
    frames_.mouse_button(true);
    line();
    frames_.mouse_button(false);
    line();
    EXPECT_EQ(copied, "@" + *c.tag);
  }
}

// A row tells its caller of the pointer over it and of the click; on a popup narrower than 200
// points it keeps 200.
TEST_F(PlanPanel, AMenuRowAnswersHoverAndClick) {
  std::vector<MenuRowResponse> seen;
  const auto row = [&] {
    frames_.run_frame_with([&](GuiApp& a, Frame&) {
      a.items.clear();
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(150, 200));
      ImGui::Begin("menu");
      seen.push_back(menu_row(a.items, "settings.twofa", "Two-factor authentication\u2026"));
      ImGui::End();
    });
  };
  row();
  const KitItem* item = app().items.find("settings.twofa");
  ASSERT_NE(item, nullptr);
  EXPECT_FLOAT_EQ(item->rect.width, 200);
  EXPECT_FLOAT_EQ(item->rect.height, 26);
  EXPECT_EQ(item->label, "Two-factor authentication\u2026");
  EXPECT_FALSE(seen.back().hovered || seen.back().clicked);
  frames_.move_mouse(item->rect.x + 50, item->rect.y + 13);
  row();
  row();
  EXPECT_TRUE(seen.back().hovered);
  EXPECT_FALSE(seen.back().clicked);
  frames_.mouse_button(true);
  row();
  frames_.mouse_button(false);
  row();
  EXPECT_TRUE(seen.back().clicked);
  row();
  EXPECT_FALSE(seen.back().clicked);
}

TEST_F(PlanPanel, MenuRowsAreAtLeast200PointsWideAnd26High) {
  signed_in_as("ann <ann@example.test>");
  for (const float width : {150.0f, 420.0f}) {
    SCOPED_TRACE(width);
    draw(width);
    const KitItem* row = app().items.find("settings.sign_out");
    ASSERT_NE(row, nullptr);
    EXPECT_FLOAT_EQ(row->rect.height, 26);
    if (width < 200)
      EXPECT_FLOAT_EQ(row->rect.width, 200);  // wider than the popup
    else
      EXPECT_GT(row->rect.width, 300);  // the whole width when there is more
  }
}

TEST_F(PlanPanel, TheTagButtonCopiesItAndTheClaimEntryWaitsForTheProfile) {
  signed_in_as("ann <ann@example.test>");
  // The claim entry only once the tag profile is known and nothing is being fetched.
  app().tag_view.account = "sub-1";
  app().tag_view.profile_fetching = true;
  draw();
  EXPECT_FALSE(shows("tag.choose_menu"));
  app().tag_view.profile_fetching = false;
  draw();
  EXPECT_FALSE(shows("tag.choose_menu"));
  app().tag_view.profile_loaded = true;
  draw();
  ASSERT_TRUE(click("tag.choose_menu"));
  EXPECT_TRUE(app().tag_view.claim_dialog_requested);

  app().tag_view.my_tag = "ann";
  draw();
  EXPECT_FALSE(shows("tag.choose_menu"));
  const KitItem* tag = app().items.find("tag.copy");
  ASSERT_NE(tag, nullptr);
  EXPECT_EQ(tag->label, "@ann");
  EXPECT_TRUE(app().items.has_text("@ann"));  // the header's first line
  ASSERT_TRUE(click("tag.copy"));
  EXPECT_EQ(clipboard_, "@ann");
  ASSERT_TRUE(app().toast);
  EXPECT_EQ(app().toast->first, "Tag copied to clipboard");
}

TEST_F(PlanPanel, TheResetEntryShowsWhileTheSealedProfileHasNoKey) {
  signed_in_as("erin");
  draw();
  EXPECT_FALSE(shows("account.reset_profile"));
  set_active_account("sub-1");
  const auto dir = user_config_dir();
  ASSERT_TRUE(dir);
  std::filesystem::create_directories(*dir);
  draw();
  EXPECT_FALSE(shows("account.reset_profile")) << "not sealed yet";
  std::ofstream(*dir / ".sealed") << "{}";
  draw();
  ASSERT_TRUE(click("account.reset_profile"));
  EXPECT_TRUE(app().reset_dialog_open);
}

TEST_F(PlanPanel, TwoFactorRunsOneJobAndSignOutClearsTheAccount) {
  RepaintRecorder repaint(app().repaint);
  signed_in_as("erin", "premium");
  set_hub_limits("premium", 0);
  // A click while a job runs starts nothing.
  app().sign_in.with([](SignInState& s) { s.signing_in = true; });
  draw();
  ASSERT_TRUE(click("settings.twofa"));
  EXPECT_TRUE(app().sign_in.copy().error.empty());
  app().sign_in.with([](SignInState& s) { s.signing_in = false; });

  // The provider is not there: the job ends with the error shown in the panel, the account kept.
  std::uint64_t seen = repaint.posts();
  ASSERT_TRUE(click("settings.twofa"));
  for (int i = 0; i < 100 && app().sign_in.copy().signing_in; ++i) {
    ASSERT_TRUE(repaint.wait_for_post_after(seen, 120s));
    seen = repaint.posts();
  }
  const SignInState failed = app().sign_in.copy();
  EXPECT_FALSE(failed.signing_in);
  ASSERT_FALSE(failed.error.empty());
  EXPECT_EQ(failed.name, "erin");
  draw();
  EXPECT_TRUE(app().items.has_text(failed.error));

  // Sign-out runs off the frame; the hub's plan stays for the next plan line.
  const std::uint64_t generation = failed.generation;
  seen = repaint.posts();
  ASSERT_TRUE(click("settings.sign_out"));
  for (int i = 0; i < 100 && app().sign_in.copy().generation == generation; ++i) {
    ASSERT_TRUE(repaint.wait_for_post_after(seen, 120s));
    seen = repaint.posts();
  }
  const SignInState out = app().sign_in.copy();
  EXPECT_EQ(out.generation, generation + 1);
  EXPECT_FALSE(out.account_id);
  EXPECT_TRUE(out.error.empty() && out.name.empty() && out.plan.empty());
  EXPECT_TRUE(hub_limits().has_value());
  draw();
  EXPECT_TRUE(shows("settings.sign_in"));
}

}  // namespace
}  // namespace quarn::gui
