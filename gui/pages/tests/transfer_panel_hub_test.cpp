// The handle field's lookup against the hub program with PostgreSQL behind its tag service: bob
// claims his handle through tag/'s claim (what `quarn tag claim` sends), alice types it in the Send
// page's field, and after the quiet period the lookup finds and chooses it; an unknown handle is
// not found and chooses nothing; text that is no handle starts no lookup at all.

#include <gtest/gtest.h>
#include <imgui.h>

#include <chrono>
#include <string>

#include "core/clock.hpp"
#include "core/identity.hpp"
#include "core/random.hpp"
#include "gui/pages/transfer_panel.hpp"
#include "gui/tags/tag_dispatch.hpp"
#include "tag/operations.hpp"
#include "tag/seed.hpp"
#include "tag/tests/hub_fixture.hpp"
#include "tests/support/gui/gui_frames.hpp"

namespace quarn::gui {
namespace {

using namespace std::chrono_literals;

class PanelLookupHub : public tag::test::TagHubTest {
 protected:
  void SetUp() override {
    TagHubTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Ed25519Seed seed{};
    random_bytes(seed);
    auto claimed = run(tag::claim_tag(as("bob-sub"), "bob", tag::tag_public_key_text(seed)));
    ASSERT_TRUE(claimed) << claimed.error().display();
    frames_.emplace();
    GuiApp& app = frames_->app();
    app.security_level = SecurityProfile::Standard;
    app.page = PAGE_SEND;
    app.signal_url = signal_url_;
    app.tag_view.token = as("alice-sub").token;
  }

  // The grid in a window over the display, with the tag view's results applied first as the
  // frame does.
  void frame(std::chrono::milliseconds dt = 16ms) {
    frames_->run_frame_with(
        [this](GuiApp& a, Frame& fr) {
          handle_tag_event(a.tag_view, TagJobSite{a.runtime->executor(), a.repaint}, a.signal_url);
          a.items.clear();
          ImGui::SetNextWindowPos(ImVec2(0, 0));
          ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
          ImGui::Begin("hub-grid-test", nullptr, ImGuiWindowFlags_NoDecoration);
          draw_transfer_status(a, fr, {.busy = false, .tag_mode = true, .field_width = 400, .list_height = 300});
          ImGui::End();
        },
        dt);
  }

  // The text typed and left alone for the quiet period; then frames until the lookup is back.
  void type_and_wait(const std::string& text) {
    GuiApp& app = frames_->app();
    testing::RepaintRecorder repaints(app.repaint);
    app.tag_input = text;
    app.target_tag.reset();
    app.tag_view.lookup.reset();
    app.tag_view.edited_at = app_clock().mono_now();
    frame(400ms);
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (app.tag_view.lookup_running && std::chrono::steady_clock::now() < until) {
      const std::uint64_t seen = repaints.posts();
      frame();
      if (app.tag_view.lookup_running) repaints.wait_for_post_after(seen, 1s);
    }
    EXPECT_FALSE(app.tag_view.lookup_running) << text;
    frame();  // the frame after the result chooses
  }

  std::optional<testing::GuiFrames> frames_;
};

TEST_F(PanelLookupHub, FoundUnknownAndNoHandle) {
  GuiApp& app = frames_->app();
  type_and_wait(" @Bob");
  ASSERT_TRUE(app.tag_view.lookup);
  EXPECT_EQ(app.tag_view.lookup->handle, "bob");
  EXPECT_TRUE(std::holds_alternative<LookupFound>(app.tag_view.lookup->result));
  EXPECT_EQ(app.target_tag, std::optional<std::string>("bob"));

  type_and_wait("@nobody_here");
  ASSERT_TRUE(app.tag_view.lookup);
  EXPECT_TRUE(std::holds_alternative<LookupNotFound>(app.tag_view.lookup->result));
  EXPECT_EQ(app.target_tag, std::nullopt);

  app.tag_view.lookup.reset();
  app.tag_input = "@9lives";
  app.tag_view.edited_at = app_clock().mono_now();
  frame(400ms);
  EXPECT_FALSE(app.tag_view.lookup_running);
  EXPECT_FALSE(app.tag_view.edited_at);
  frame();
  EXPECT_FALSE(app.tag_view.lookup);
}

}  // namespace
}  // namespace quarn::gui
