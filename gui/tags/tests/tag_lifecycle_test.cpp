// The frame's tag upkeep on headless frames with the fake clock: resets on account and hub changes,
// the profile fetch and its 15 s retry against a scripted tag service, the subscription started,
// kept and retired, and the guards the retirement clears.

#include <gtest/gtest.h>

#include <fmt/core.h>

#include <array>
#include <atomic>
#include <string>

#include "core/identity.hpp"
#include "gui/app/tag_upkeep.hpp"
#include "gui/pages/tag_events.hpp"
#include "gui/tags/tag_lifecycle.hpp"
#include "gui/tags/tests/tag_test_support.hpp"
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
using testing::StderrLines;

std::string ws_url(std::uint16_t port) { return fmt::format("ws://127.0.0.1:{}/ws", port); }

class TagLifecycle : public ::testing::Test {
 protected:
  TagLifecycle() : recorder_(app().repaint) {
    app().tag_view.token = []() -> boost::asio::awaitable<Result<std::string>> { co_return std::string("tok"); };
    app().signal_url = "ws://127.0.0.1:1/ws";  // nothing leaves the machine
  }

  GuiApp& app() { return f_.app(); }
  TagState& state() { return app().tag_view; }
  void sign_in(std::optional<std::string> account) {
    app().sign_in.with([&](SignInState& s) { s.account_id = std::move(account); });
  }
  // The frame's steps 17 and 18.
  void frame(std::chrono::milliseconds dt = 16ms) {
    f_.run_frame_with(
        [](GuiApp& a, Frame& fr) {
          tag_upkeep(a, fr);
          handle_tag_events(a, fr);
        },
        dt);
  }
  // Frames, each after a job asked for one, until `done` holds (60 s at most).
  template <class F>
  bool frames_until(F done) {
    for (int i = 0; i < 200; ++i) {
      const std::uint64_t seen = recorder_.posts();
      frame(0ms);
      if (done()) return true;
      recorder_.wait_for_post_after(seen, 300ms);
    }
    return done();
  }
  // A state whose handle is known and enabled, as after a profile answer.
  void claimed() {
    state().profile_loaded = true;
    state().my_tag = "ann";
    state().handle_enabled = true;
  }

  GuiFrames f_;
  RepaintRecorder recorder_;
};

TEST_F(TagLifecycle, ResultsOfAnEarlierAccountOrHubAreDropped) {
  sign_in("ann");
  frame();
  ASSERT_EQ(state().account, "ann");

  // Signed out while a contacts refresh runs: the late list stays out.
  state().contacts_refreshing = true;
  const std::uint64_t refresh_stamp = state().generation;
  sign_in(std::nullopt);
  frame();
  EXPECT_FALSE(state().contacts_refreshing);
  state().job_tx.push(tag_msg::ContactsLoaded{refresh_stamp, std::vector<ContactEntry>{{.tag = "bob"}}});
  frame();
  EXPECT_TRUE(state().contacts.empty());

  // Another hub: the client is built anew for it, and what the old hub's jobs report is dropped.
  sign_in("ann");
  frame();
  cached_tag_client(state(), app().signal_url);
  const std::uint64_t old_hub = state().generation;
  app().signal_url = "ws://127.0.0.1:2/ws";
  frame();
  EXPECT_NE(state().generation, old_hub);
  EXPECT_EQ(cached_tag_client(state(), app().signal_url).base, "http://127.0.0.1:2/tag");
  EXPECT_EQ(state().cached_client_url, "ws://127.0.0.1:2/ws");
  state().job_tx.push(tag_msg::Suggestions{old_hub, {"from the old hub"}});
  frame();
  EXPECT_TRUE(state().handle_suggestions.empty());

  // Two resets before anything answers: both older stamps are dropped.
  const std::uint64_t first = state().generation;
  reset_tag_state(state());
  const std::uint64_t second = state().generation;
  reset_tag_state(state());
  state().job_tx.push(tag_msg::Suggestions{first, {"first"}});
  state().job_tx.push(tag_msg::Suggestions{second, {"second"}});
  state().job_tx.push(tag_msg::Suggestions{state().generation, {"current"}});
  frame();
  EXPECT_EQ(state().handle_suggestions, (std::vector<std::string>{"current"}));
}

TEST_F(TagLifecycle, AnAccountChangeClearsTheIdentitySeed) {
  Ed25519Seed seed{};
  seed.fill(7);
  const Key32 own_key{};
  const std::string fingerprint(64, 'a');
  set_identity_seed(seed);
  ASSERT_TRUE(make_identity_proof("t#room", fingerprint, own_key).has_value());
  sign_in("bea");
  frame();
  EXPECT_FALSE(make_identity_proof("t#room", fingerprint, own_key).has_value());
}

TEST_F(TagLifecycle, AHubWithoutTheTagServiceIsAskedOnce) {
  HttpStub stub([](const StubRequest&) {
    return StubResponse{503, R"x({"error":"quarntag is not configured on this server (needs QUARN_PG)"})x"};
  });
  ASSERT_TRUE(stub.ok());
  app().signal_url = ws_url(stub.port());
  app().tag_enabled = true;
  sign_in("ann");
  ASSERT_TRUE(frames_until([&] { return state().profile_loaded; }));
  EXPECT_TRUE(state().tag_unsupported);
  EXPECT_EQ(state().my_tag, std::nullopt);
  f_.clock().advance(60s);
  frame();
  EXPECT_FALSE(state().subscription.has_value());
  EXPECT_FALSE(state().contacts_refreshing);
  EXPECT_EQ(stub.count("/tag/me"), 1u);
}

TEST_F(TagLifecycle, AFailingProfileFetchIsRetriedEveryFifteenSeconds) {
  StderrLines err;
  sign_in("ann");  // the hub on port 1 refuses every connection
  std::vector<TagInstant> starts;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE(attempt);
    frame();
    // This frame started a fetch. Whether it is still under way is not known: the refusal can come
    // back before the same frame takes the results in, so the start time is what tells.
    ASSERT_TRUE(state().profile_fetched_at.has_value());
    ASSERT_TRUE(starts.empty() || *state().profile_fetched_at > starts.back());
    starts.push_back(*state().profile_fetched_at);
    ASSERT_TRUE(frames_until([&] { return !state().profile_fetching; }));
    ASSERT_TRUE(err.wait_for(attempt));
    // Not before its time, however many frames come.
    f_.clock().advance(14s);
    frame();
    EXPECT_FALSE(state().profile_fetching);
    EXPECT_EQ(state().profile_fetched_at, starts.back());
    f_.clock().advance(1s);
  }
  for (std::size_t i = 1; i < starts.size(); ++i) EXPECT_GE(starts[i] - starts[i - 1], 15s);
  const auto lines = err.lines();
  ASSERT_EQ(lines.size(), 3u);
  for (const std::string& line : lines) EXPECT_TRUE(line.starts_with("[tag] profile fetch failed: network")) << line;
}

TEST_F(TagLifecycle, TheSwitchStopsAndRestartsTheSubscription) {
  sign_in("ann");
  frame();
  claimed();
  app().tag_enabled = true;
  frame();
  ASSERT_TRUE(state().subscription.has_value());
  const std::uint64_t first = state().generation;
  state().inbox = {TagEvent{.kind = "offer", .id = "o1", .from = "bob"}, TagEvent{.kind = "contactRequest", .from = "cy"}};
  state().unseen_offers = 1;
  app().receive_badge = 1;
  app().incoming_offers.push_back({.id = "o1"});

  app().tag_enabled = false;
  frame();
  EXPECT_FALSE(state().subscription.has_value());
  EXPECT_GT(state().generation, first);
  EXPECT_EQ(testing::event_ids(state().inbox), "contactRequest::cy,");
  EXPECT_EQ(state().unseen_offers, 0u);
  EXPECT_EQ(app().receive_badge, 0u);
  EXPECT_TRUE(app().incoming_offers.empty());

  const std::uint64_t stopped = state().generation;
  app().tag_enabled = true;
  frame();
  ASSERT_TRUE(state().subscription.has_value());
  EXPECT_EQ(state().generation, stopped);  // the new one carries the current, higher stamp
  EXPECT_GT(state().generation, first);
  // Kept while the conditions hold.
  frame();
  EXPECT_EQ(state().generation, stopped);
}

TEST_F(TagLifecycle, AProfileAnswerAsksForTheFrameThatOpensTheSubscription) {
  sign_in("ann");
  app().tag_enabled = true;
  frame();  // the profile job starts
  // Its answer arrives after this frame's upkeep: the drain applies it and must ask for the next
  // frame, which opens the subscription; an idle window gets no other.
  state().job_tx.push(tag_msg::ProfileLoaded{
      state().generation, tag::TagProfile{.claimed = true, .tag = "ann", .has_key = true, .enabled = true}});
  const std::uint64_t seen = recorder_.posts();
  frame();
  EXPECT_TRUE(state().profile_loaded);
  EXPECT_FALSE(state().subscription.has_value());
  EXPECT_GT(recorder_.posts(), seen);
  frame();
  EXPECT_TRUE(state().subscription.has_value());

  // Switched off between frames: the drain of nothing still asks, so the subscription is stopped.
  app().tag_enabled = false;
  const std::uint64_t running = recorder_.posts();
  f_.run_frame_with([](GuiApp& a, Frame& fr) { handle_tag_events(a, fr); });
  EXPECT_GT(recorder_.posts(), running);
  frame();
  EXPECT_FALSE(state().subscription.has_value());
}

TEST_F(TagLifecycle, RetiringClearsTheGuardsOfDroppedResults) {
  sign_in("ann");
  frame();
  claimed();
  app().tag_enabled = true;
  frame();
  ASSERT_TRUE(state().subscription.has_value());
  state().contacts_refreshing = true;
  state().lookup_running = true;
  state().claim_status = ClaimChecking{"ann2"};
  state().claim_input = "ann2";
  state().suggestions_requested = true;
  app().chat.conversations["bob"].loading = true;
  const std::uint64_t in_flight = state().generation;

  state().handle_enabled = false;  // the hub turned the handle off
  frame();
  EXPECT_FALSE(state().subscription.has_value());
  EXPECT_FALSE(state().contacts_refreshing);
  EXPECT_FALSE(state().lookup_running);
  EXPECT_EQ(state().claim_status, ClaimStatus(ClaimIdle{}));
  EXPECT_EQ(state().claim_input, "ann2");
  EXPECT_TRUE(state().suggestions_requested);
  EXPECT_FALSE(app().chat.conversations["bob"].loading);
  // The results those guards waited for are stale now; the next refresh may start at once.
  state().job_tx.push(tag_msg::ContactsLoaded{in_flight, std::vector<ContactEntry>{{.tag = "late"}}});
  frame();
  EXPECT_TRUE(state().contacts.empty());
  EXPECT_FALSE(state().contacts_refreshed_at.has_value());
}

}  // namespace
}  // namespace quarn::gui
