#pragma once
// A headless window signed in as @gui at the hub program (PostgreSQL behind its tag service), for
// the tests of people, contacts and chat: the handles claimed with fresh keys, the window's hub
// bearer, and whole frames of a body the test gives until a condition holds.

#include <chrono>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>

#include "core/random.hpp"
#include "gui/tags/tag_state.hpp"
#include "signal/bearer.hpp"
#include "tag/operations.hpp"
#include "tag/seed.hpp"
#include "tag/tests/hub_fixture.hpp"
#include "tests/support/gui/gui_frames.hpp"

namespace quarn::gui::testing {

class PeopleHubWindow : public tag::test::TagHubTest {
 protected:
  using Body = std::function<void(GuiApp&, Frame&)>;

  // Each of `handles` claimed by its account "<handle>-sub" with a key of its own.
  void claim_handles(std::initializer_list<const char*> handles) {
    for (const char* who : handles) {
      Ed25519Seed seed{};
      random_bytes(seed);
      auto claimed = run(tag::claim_tag(as(std::string(who) + "-sub"), who, tag::tag_public_key_text(seed)));
      ASSERT_TRUE(claimed) << who << ": " << claimed.error().display();
    }
  }
  // The window, signed in as gui-sub, drawing `body` in each frame.
  void open_window(Body body) {
    body_ = std::move(body);
    const tag::TagClient gui = as("gui-sub");
    auto token = run(gui.token());
    ASSERT_TRUE(token);
    set_signal_bearer(*token);  // what the sign-in leaves for the dial
    frames_.emplace();
    recorder_.emplace(app().repaint);
    app().signal_url = signal_url_;
    app().tag_view.token = gui.token;
    app().tag_enabled = true;
    app().sign_in.with([](SignInState& s) { s.account_id = "gui-sub"; });
  }
  void TearDown() override {
    if (frames_) {
      reset_tag_state(app().tag_view);  // the subscription ends before the runtime goes
      recorder_.reset();
      frames_.reset();
    }
    set_signal_bearer(std::nullopt);
    TagHubTest::TearDown();
  }

  GuiApp& app() { return frames_->app(); }
  // One frame of the body, a second after the last.
  void frame() { frames_->run_frame_with(body_, std::chrono::seconds(1)); }
  // Whole frames, each after a job asked for one, until `done` holds (90 s at most).
  bool frames_until(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (std::chrono::steady_clock::now() < until) {
      const std::uint64_t seen = recorder_->posts();
      frame();
      if (done()) return true;
      recorder_->wait_for_post_after(seen, std::chrono::milliseconds(200));
    }
    return done();
  }

  std::optional<GuiFrames> frames_;
  std::optional<RepaintRecorder> recorder_;

 private:
  Body body_;
};

}  // namespace quarn::gui::testing
