// The handle claim window on headless frames of the whole frame loop, with the fake clock and a
// scripted tag service that records every request: when the window shows, the pause before a
// check, what each status draws, the suggestions, Escape and Later.

#include <gtest/gtest.h>

#include <GLFW/glfw3.h>
#include <fmt/core.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "gui/tags/claim_dialog.hpp"
#include "tests/support/gui/gui_frames.hpp"
#include "tests/support/http_stub.hpp"

namespace quarn::gui {
namespace {

using namespace std::chrono_literals;
using quarn::testing::HttpStub;
using quarn::testing::StubRequest;
using quarn::testing::StubResponse;
using testing::GuiFrames;
using testing::RepaintRecorder;

// Runs the claim window in the full frame loop against a stub tag service on the loopback address.
// Typing starts a 400 ms pause on the fake clock, after which the text is refused locally or sent
// as a check; the answer arrives from a job in real time, so tests step the fake clock around the
// pause and then call frames_until for the answer. open() has to come first, since the window
// needs the profile and the suggestions. The closing table judges claim_dialog_shows on bare
// states, without frames.
class ClaimDialog : public ::testing::Test {
 protected:
  ClaimDialog() : recorder_(f_.app().repaint) {
    GuiApp& a = f_.app();
    a.security_level = SecurityProfile::Standard;
    // Only the WebSocket url is given; the tag requests reach the same port under /tag/, not under
    // /ws.
    a.signal_url = fmt::format("ws://127.0.0.1:{}/ws", stub_.port());
    a.tag_view.token = []() -> boost::asio::awaitable<Result<std::string>> { co_return std::string("tok"); };
    a.tag_enabled = true;
    a.sign_in.with([](SignInState& s) { s.account_id = "acct"; });
  }
  void SetUp() override { ASSERT_TRUE(stub_.ok()); }
  // A destructor's body runs before the members are destroyed, so the state is reset while the app
  // and the stub still exist.
  ~ClaimDialog() override { reset_tag_state(state()); }

  GuiApp& app() { return f_.app(); }
  TagState& state() { return f_.app().tag_view; }
  bool shown() { return app().items.find("tag.claim_input") != nullptr; }
  const KitItem* item(std::string_view key) { return app().items.find(key); }

  // Frames, each after a job asked for one, until `done` holds (30 s at most).
  bool frames_until(const std::function<bool()>& done) {
    // Real time, not the fake clock: the jobs and the stub take real time to answer, however far
    // the frames move the fake one.
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
      // Read before the frame, so a post that arrives while the frame runs counts as new and ends
      // the wait below at once instead of costing its 200 ms.
      const std::uint64_t seen = recorder_.posts();
      f_.run_frame();
      if (done()) return true;
      recorder_.wait_for_post_after(seen, 200ms);
    }
    return done();
  }
  // The profile fetched, the window open and its suggestions in.
  void open() {
    // The stub counts the request before its answer is on screen, hence the second wait for the
    // button itself.
    ASSERT_TRUE(frames_until([&] { return shown() && stub_.count("/tag/suggest") == 1; }));
    ASSERT_TRUE(frames_until([&] { return item("@alice_2") != nullptr; }));
    f_.settle(3);  // the window grown by its suggestions and centred again
  }
  // Clicks the field and types `text` into it; the frame of the last character is the edit.
  void type(std::string_view text) {
    ASSERT_TRUE(f_.click("tag.claim_input"));
    f_.press(GLFW_KEY_A, true);  // all of it, so the typing replaces it
    f_.run_frame();
    f_.type(text);
    f_.run_frame();
  }
  std::vector<std::string> checks() const {
    std::vector<std::string> out;
    // Holds the queries of the whole test in order and is never emptied, so a test with several
    // cases compares against the count it took before.
    for (const StubRequest& r : stub_.requests())
      if (r.path == "/tag/check") out.push_back(r.query);
    return out;
  }
  bool status_is(const ClaimStatus& want) { return state().claim_status == want; }

  StubResponse answer(const StubRequest& r) {
    std::lock_guard lock(mu_);
    // An unclaimed profile lets the window open by itself; a claimed one would keep it shut.
    if (r.path == "/tag/me") return {200, R"({"claimed":false,"hasKey":false,"enabled":true})"};
    if (r.path == "/tag/suggest") return {200, R"({"suggestions":["alice_2","alice_x"]})"};
    if (r.path == "/tag/check") return check_(r);
    return {404, R"({"error":"not found"})"};
  }

  std::mutex mu_;
  std::function<StubResponse(const StubRequest&)> check_ = [](const StubRequest& r) {
    // Only the exact query tag=bob is taken; any other handle is available.
    return StubResponse{200, r.query == "tag=bob" ? R"({"available":false,"suggestions":["bob_1"]})" : R"({"available":true})"};
  };
  // Members are destroyed in reverse order: the recorder goes before the app whose repaint it was
  // given, and the stub before the mutex and the function its answers use.
  HttpStub stub_{[this](const StubRequest& r) { return answer(r); }};
  GuiFrames f_;
  RepaintRecorder recorder_;
};

TEST_F(ClaimDialog, WhatWasTypedIsCheckedAfterAPauseOrNeverReachesTheHub) {
  struct Case {
    const char* typed;
    ClaimStatus want;
    const char* query;  // the one check, or none
  };
  // The first text is trimmed, loses its @ and is lowered to alice. The refused ones have two
  // characters, thirty-three characters, a leading digit and an inner space. Blanks alone count as
  // nothing typed, so they end idle and not invalid.
  const std::vector<Case> cases = {
      {"  @Alice ", ClaimChecking{"alice"}, "tag=alice"},
      {"ab", ClaimInvalid{}, nullptr},
      {"abcdefghijklmnopqrstuvwxyzabcdefg", ClaimInvalid{}, nullptr},
      {"1abc", ClaimInvalid{}, nullptr},
      {"a b", ClaimInvalid{}, nullptr},
      {"   ", ClaimIdle{}, nullptr},
  };
  open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    const std::size_t before = checks().size();
    type(c.typed);
    // The edit itself drops the status left by the previous case; the new text is not judged yet.
    EXPECT_TRUE(status_is(ClaimIdle{}));
    // 390 ms lies inside the 400 ms pause and the 20 ms below pass its end. claim_edited_at is set
    // while the pause runs and cleared once the text is judged.
    f_.run_frame(390ms);
    EXPECT_TRUE(status_is(ClaimIdle{}));
    EXPECT_TRUE(state().claim_edited_at.has_value());
    f_.run_frame(20ms);
    EXPECT_TRUE(status_is(c.want));
    EXPECT_FALSE(state().claim_edited_at.has_value());
    const Rgba hint = claim_hint_colour(state().claim_status);
    if (std::holds_alternative<ClaimInvalid>(c.want)) EXPECT_EQ(hint, current_palette().warn);
    else EXPECT_NE(hint, current_palette().warn);
    if (c.query) {
      ASSERT_TRUE(frames_until([&] { return checks().size() > before; }));
      ASSERT_TRUE(frames_until([&] { return status_is(ClaimAvailable{"alice"}); }));
      EXPECT_EQ(checks().back(), c.query);
    }
    // Longer than a whole pause, so a second check of the same text, or a late one of a refused
    // text, would show in the count.
    f_.run_frame(500ms);
    EXPECT_EQ(checks().size(), before + (c.query ? 1 : 0));
  }
}

TEST_F(ClaimDialog, TypingOnWithinThePauseChecksOnceFourHundredMillisecondsAfterTheLastKey) {
  open();
  type("alice");
  f_.run_frame(300ms);
  EXPECT_TRUE(status_is(ClaimIdle{}));
  ASSERT_TRUE(f_.click("tag.claim_input"));  // the caret at the end: the x goes after alice
  f_.press(GLFW_KEY_END);
  f_.run_frame();
  f_.type("x");
  f_.run_frame();
  const TagInstant typed_x = *state().claim_edited_at;
  // The step asks for the frame at which the pause ends.
  f_.clock().advance(16ms);
  // A fresh handle, so the deadline read from it was asked for by this call and not by the app's
  // own frames.
  const RepaintHandle handle;
  claim_dialog_prepare(state(), TagJobSite{app().runtime->executor(), handle}, app().signal_url);
  EXPECT_EQ(handle.deadline(), typed_x + 400ms);
  // 16 + 383 = 399 ms; the next millisecond makes 400, and the check starts at exactly that point,
  // not one frame later.
  f_.run_frame(383ms);  // 399 ms after the x
  EXPECT_TRUE(status_is(ClaimIdle{}));
  f_.run_frame(1ms);
  EXPECT_TRUE(status_is(ClaimChecking{"alicex"}));
  ASSERT_TRUE(frames_until([&] { return status_is(ClaimAvailable{"alicex"}); }));
  // Had the first pause run on, alice would have been asked 100 ms after the 300 ms step; the x
  // started the pause afresh.
  EXPECT_EQ(checks(), (std::vector<std::string>{"tag=alicex"}));
}

TEST_F(ClaimDialog, AnEditAfterAvailableDisablesClaimAtOnce) {
  open();
  type("alice");
  f_.run_frame(400ms);
  ASSERT_TRUE(frames_until([&] { return status_is(ClaimAvailable{"alice"}); }));
  // One more frame, so that the items read below are drawn from the status just reached.
  f_.run_frame();
  ASSERT_TRUE(item("tag.claim_cta"));
  EXPECT_TRUE(item("tag.claim_cta")->enabled);
  EXPECT_TRUE(app().items.has_text("\u2713 Available"));
  // This names the same handle once lowered, yet the status still falls back to idle: every edit
  // here voids the earlier answer until a new check.
  type("Alice");
  EXPECT_TRUE(status_is(ClaimIdle{}));
  EXPECT_FALSE(item("tag.claim_cta")->enabled);
  // The Claim button carries a handle only while the field still names the available one.
  EXPECT_EQ(claimable_handle("alice", ClaimAvailable{"alice"}), "alice");
  EXPECT_EQ(claimable_handle("@Alice", ClaimAvailable{"alice"}), "alice");
  EXPECT_EQ(claimable_handle("alicex", ClaimAvailable{"alice"}), std::nullopt);
  EXPECT_EQ(claimable_handle("alice", ClaimChecking{"alice"}), std::nullopt);
}

TEST_F(ClaimDialog, ASuggestionIsCheckedAtOnceEvenWithAPauseRunning) {
  open();
  type("bob");
  ASSERT_TRUE(state().claim_edited_at.has_value());
  ASSERT_TRUE(f_.click("@alice_2"));
  EXPECT_EQ(state().claim_input, "alice_2");
  EXPECT_FALSE(state().claim_edited_at.has_value());
  EXPECT_TRUE(status_is(ClaimChecking{"alice_2"}));
  ASSERT_TRUE(frames_until([&] { return status_is(ClaimAvailable{"alice_2"}); }));
  // Outlasts the pause that bob had started. A list with alice_2 alone shows that the pick
  // cancelled it.
  f_.run_frame(500ms);
  EXPECT_EQ(checks(), (std::vector<std::string>{"tag=alice_2"}));
}

TEST_F(ClaimDialog, ATakenHandleShowsTheHubsSuggestions) {
  open();
  type("bob");
  f_.run_frame(400ms);
  ASSERT_TRUE(frames_until([&] { return status_is(ClaimTaken{"bob", {"bob_1"}}); }));
  f_.run_frame();
  EXPECT_TRUE(app().items.has_text("@bob \u2014 Already taken"));
  EXPECT_TRUE(item("@bob_1"));
  EXPECT_FALSE(item("@alice_2"));  // the taken answer's list stands in for the fetched one
  EXPECT_FALSE(item("tag.claim_cta")->enabled);
}

TEST_F(ClaimDialog, WhileClaimingNothingButEscapeAnswersAndEscapeDismisses) {
  open();
  // Set by hand with no claim job behind it, so no answer can end the status while the test looks
  // at it.
  state().claim_status = ClaimClaiming{};
  f_.run_frame();
  ASSERT_TRUE(item("tag.later"));
  EXPECT_FALSE(item("tag.later")->enabled);
  EXPECT_FALSE(item("tag.claim_cta")->enabled);
  EXPECT_TRUE(app().items.has_text("Checking\u2026"));
  EXPECT_TRUE(app().dialog_in_front);
  f_.press(GLFW_KEY_ESCAPE);
  f_.run_frame();
  EXPECT_TRUE(state().claim_prompt_dismissed);
  EXPECT_FALSE(state().claim_dialog_requested);
  // The frame that handles Escape may already have drawn the window, so its absence is read from
  // the next one.
  f_.run_frame();
  EXPECT_FALSE(shown());
  EXPECT_FALSE(app().dialog_in_front);
  // The menu entry still opens it.
  state().claim_status = ClaimFailed{"network: refused"};
  // An explicit request outweighs the earlier dismissal, which stays set.
  state().claim_dialog_requested = true;
  f_.run_frame();
  EXPECT_TRUE(shown());
  ASSERT_TRUE(f_.click("tag.later"));
  f_.run_frame();
  EXPECT_FALSE(shown());
  EXPECT_FALSE(state().claim_dialog_requested);
}

TEST_F(ClaimDialog, SuggestionsAreFetchedOncePerStateWithoutABase) {
  open();
  // Each frame could fetch again; five of them, a second apart, must add no request.
  for (int i = 0; i < 5; ++i) f_.run_frame(1s);
  auto suggests = [&] {
    std::vector<std::string> out;
    for (const StubRequest& r : stub_.requests())
      if (r.path == "/tag/suggest") out.push_back(r.target);
    return out;
  };
  EXPECT_EQ(suggests(), (std::vector<std::string>{"/tag/suggest"}));
  EXPECT_EQ(state().handle_suggestions, (std::vector<std::string>{"alice_2", "alice_x"}));
  reset_tag_state(state());  // a new state: the profile again, then one more fetch
  ASSERT_TRUE(frames_until([&] { return suggests().size() == 2; }));
  for (int i = 0; i < 3; ++i) f_.run_frame(1s);
  EXPECT_EQ(suggests(), (std::vector<std::string>{"/tag/suggest", "/tag/suggest"}));
}

TEST(ClaimDialogShows, OnlyForAnAccountWithoutAHandleThatAskedOrDidNotDismiss) {
  struct Case {
    const char* name;
    std::function<void(TagState&)> set;
    bool shows;
  };
  // Each row alters a state that would show. Asking for the window outweighs a dismissal or a
  // switch that is off, but not a missing tag service.
  const std::vector<Case> cases = {
      {"switch on", [](TagState&) {}, true},
      {"signed out", [](TagState& s) { s.account.reset(); }, false},
      {"profile not known", [](TagState& s) { s.profile_loaded = false; }, false},
      {"no tag service", [](TagState& s) { s.tag_unsupported = true; }, false},
      {"no tag service, asked for", [](TagState& s) { s.tag_unsupported = s.claim_dialog_requested = true; }, false},
      {"claimed without a handle", [](TagState& s) { s.tag_claimed = true; }, false},
      {"a handle held", [](TagState& s) { s.my_tag = "ann"; }, false},
      {"dismissed", [](TagState& s) { s.claim_prompt_dismissed = true; }, false},
      {"dismissed, asked for", [](TagState& s) { s.claim_prompt_dismissed = s.claim_dialog_requested = true; }, true},
      {"switch off", [](TagState& s) { s.tag_switch_on = false; }, false},
      {"switch off, asked for", [](TagState& s) { s.tag_switch_on = false, s.claim_dialog_requested = true; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TagState s;
    s.account = "acct";
    s.profile_loaded = s.tag_switch_on = true;
    // Applied after the common values, so a row can take one of them back, as "signed out" does
    // with the account.
    c.set(s);
    EXPECT_EQ(claim_dialog_shows(s), c.shows);
  }
}

}  // namespace
}  // namespace quarn::gui
