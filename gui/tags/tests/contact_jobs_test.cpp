// The contact refresh and the contact actions against a scripted tag service that records every
// request: what the refresh lists, when it is due (whole seconds on the frames' fake clock, from the
// previous answer), and what each action sends and leaves behind.

#include <gtest/gtest.h>

#include <fmt/core.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "gui/pages/tag_events.hpp"
#include "gui/tags/contact_jobs.hpp"
#include "gui/tags/tag_dispatch.hpp"
#include "gui/tags/tests/tag_test_support.hpp"
#include "tag/pins.hpp"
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

class ContactJobs : public ::testing::Test {
 protected:
  ContactJobs() : recorder_(f_.app().repaint) {
    f_.app().tag_view.token = []() -> boost::asio::awaitable<Result<std::string>> { co_return std::string("tok"); };
    f_.app().signal_url = fmt::format("ws://127.0.0.1:{}/ws", stub_.port());
    state().account = "gui-sub";
  }
  void SetUp() override { ASSERT_TRUE(stub_.ok()); }

  TagState& state() { return f_.app().tag_view; }
  TagJobSite site() { return TagJobSite{f_.app().runtime->executor(), f_.app().repaint}; }
  void reply(unsigned status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  // One frame `dt` after the last: the drain, then the page's poll. A refresh the poll starts is
  // still running when the frame ends however soon its answer comes (a frame thread held up between
  // a poll and a drain would otherwise see it answered within the frame that started it).
  void frame(std::chrono::milliseconds dt = 16ms, std::chrono::seconds interval = 15s) {
    f_.run_frame_with(
        [&](GuiApp& a, Frame& fr) {
          handle_tag_events(a, fr);
          poll_tag_updates(a.tag_view, site(), a.signal_url, interval);
        },
        dt);
  }
  // Drains frames (the clock standing still) until `done` holds (30 s at most).
  bool drain_until(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!done() && std::chrono::steady_clock::now() < until) {
      const std::uint64_t seen = recorder_.posts();
      f_.run_frame_with([](GuiApp& a, Frame& fr) { handle_tag_events(a, fr); }, 0ms);
      if (!done()) recorder_.wait_for_post_after(seen, 100ms);
    }
    return done();
  }
  bool answered() {
    return drain_until([&] { return !state().contacts_refreshing; });
  }
  std::size_t lists() const { return stub_.count("/tag/contacts"); }

  std::mutex mu_;
  unsigned status_ = 200;
  std::string body_ = "[]";
  HttpStub stub_{[this](const StubRequest&) {
    std::lock_guard lock(mu_);
    return StubResponse{status_, body_};
  }};
  GuiFrames f_;
  RepaintRecorder recorder_;
};

TEST_F(ContactJobs, TheRefreshListsKnownStatesInReplyOrder) {
  reply(200, R"([{"tag":"bob","state":"trusted","online":true,"since":7,"pubkey":"k"},
                 {"tag":"eve","state":"blocked"},
                 {"tag":"cy","state":"pending_in"},
                 {"tag":"dan","state":"pendingOut"}])");
  frame();
  EXPECT_TRUE(state().contacts_refreshing);
  ASSERT_TRUE(answered());
  ASSERT_EQ(state().contacts.size(), 3u);
  EXPECT_EQ(state().contacts[0], (ContactEntry{.since = 7, .tag = "bob", .pubkey = "k", .online = true, .state = CONTACT_TRUSTED}));
  EXPECT_EQ(state().contacts[1].tag, "cy");
  EXPECT_EQ(state().contacts[1].state, CONTACT_PENDING_IN);
  EXPECT_EQ(state().contacts[2].state, CONTACT_PENDING_OUT);
  const auto req = stub_.requests().at(0);
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.target, "/tag/contacts");
  EXPECT_EQ(req.headers.at("authorization"), "Bearer tok");
  EXPECT_EQ(state().contacts_refreshed_at, f_.clock().mono_now());
}

TEST_F(ContactJobs, ABadAnswerKeepsTheListAndTheNextAttemptComesOneIntervalLater) {
  reply(200, R"([{"tag":"bob","state":"trusted"}])");
  frame();
  ASSERT_TRUE(answered());
  ASSERT_EQ(state().contacts.size(), 1u);

  StderrLines err;
  reply(200, R"({"tag":"bob"})");
  frame(15s);
  ASSERT_TRUE(state().contacts_refreshing);
  ASSERT_TRUE(answered());
  EXPECT_EQ(lists(), 2u);
  ASSERT_TRUE(err.wait_for(1));
  EXPECT_TRUE(err.lines()[0].starts_with("[tag] contacts fetch failed: bad response: ")) << err.lines()[0];
  EXPECT_EQ(state().contacts.size(), 1u);

  frame(14999ms);
  EXPECT_FALSE(state().contacts_refreshing);
  frame(1ms);
  EXPECT_TRUE(state().contacts_refreshing);
  ASSERT_TRUE(answered());
  EXPECT_EQ(lists(), 3u);
}

// The pinned keys come with each refresh, read off the frame's thread: a pin recorded meanwhile
// shows after the next answer, whether the list itself arrived or not.
TEST_F(ContactJobs, ThePinnedKeysArriveWithEachRefresh) {
  ASSERT_TRUE(tag::record_tag_pin("ann", "k1", true));
  frame();
  ASSERT_TRUE(answered());
  ASSERT_EQ(state().pins.size(), 1u);
  EXPECT_EQ(state().pins[0].tag, "ann");

  ASSERT_TRUE(tag::record_tag_pin("bo", "k2", false));
  reply(500, "down");
  frame(15s);
  EXPECT_EQ(state().pins.size(), 1u) << "the poll itself reads nothing";
  ASSERT_TRUE(answered());
  EXPECT_EQ(state().pins.size(), 2u);
}

// The interval counts whole seconds: 59.9 s after the answer a 60 s caller waits.
TEST_F(ContactJobs, DueOnlyAfterWholeSecondsOfTheInterval) {
  frame(16ms, 60s);
  ASSERT_TRUE(answered());
  frame(59900ms, 60s);
  EXPECT_EQ(lists(), 1u);
  EXPECT_FALSE(state().contacts_refreshing);
  frame(100ms, 60s);
  EXPECT_TRUE(state().contacts_refreshing);
  ASSERT_TRUE(answered());
  EXPECT_EQ(lists(), 2u);
}

TEST_F(ContactJobs, NothingIsAskedSignedOutOrWithoutTheTagService) {
  state().account.reset();
  frame();
  frame(1000s);
  state().account = "gui-sub";
  state().tag_unsupported = true;
  frame(1000s);
  EXPECT_FALSE(state().contacts_refreshing);
  EXPECT_EQ(lists(), 0u);
}

// A page kept open for 40 s after an answer, a frame every 100 ms, each answer in before the next
// frame: at most two further requests.
TEST_F(ContactJobs, APageOpenFortySecondsAsksAtMostTwiceMore) {
  frame();
  ASSERT_TRUE(answered());
  for (int i = 0; i < 400; ++i) {
    frame(100ms);
    if (state().contacts_refreshing) {
      ASSERT_TRUE(answered());
    }
  }
  EXPECT_EQ(lists(), 3u);
}

// The peer's acceptance while a refresh runs makes the list due, but no second request starts until
// the running one answers; its answer then stamps the list as fresh.
TEST_F(ContactJobs, AnAcceptanceDuringARefreshStartsNoSecondJob) {
  frame();
  ASSERT_TRUE(state().contacts_refreshing);
  apply_hub_event(state(), TagEvent{.kind = "contactAccepted", .from = "bob"});
  EXPECT_FALSE(state().contacts_refreshed_at.has_value());
  f_.run_frame_with([&](GuiApp& a, Frame&) { poll_tag_updates(a.tag_view, site(), a.signal_url, 15s); });
  ASSERT_TRUE(answered());
  EXPECT_EQ(lists(), 1u);
  frame(14s);
  EXPECT_EQ(lists(), 1u);
  frame(1s);
  ASSERT_TRUE(answered());
  EXPECT_EQ(lists(), 2u);
}

TEST_F(ContactJobs, EachActionSendsItsRequest) {
  struct Case {
    ContactVerb verb;
    std::string peer;
    std::string method;
    std::string target;
    std::string body;
  };
  const std::vector<Case> cases = {
      {ContactVerb::Request, "alice_1", "POST", "/tag/contacts/request", R"({"tag":"alice_1"})"},
      {ContactVerb::Accept, "bob", "POST", "/tag/contacts/accept", R"({"tag":"bob"})"},
      {ContactVerb::Decline, "cy", "POST", "/tag/contacts/decline", R"({"tag":"cy"})"},
      {ContactVerb::Remove, "dan", "DELETE", "/tag/contacts/dan", ""},
      // The hub's handles go in unchanged; anything but letters, digits and "-._~" is encoded.
      {ContactVerb::Remove, "a%b.c/é", "DELETE", "/tag/contacts/a%25b.c%2F%C3%A9", ""},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    start_contact_action(state(), site(), f_.app().signal_url, c.verb, c.peer);
    ASSERT_TRUE(drain_until([&] { return stub_.requests().size() == i + 1 && !state().contacts_refreshed_at; })) << c.peer;
    const StubRequest r = stub_.requests().back();
    EXPECT_EQ(r.method, c.method) << c.peer;
    EXPECT_EQ(r.target, c.target) << c.peer;
    EXPECT_EQ(r.body, c.body) << c.peer;
    EXPECT_EQ(r.headers.at("authorization"), "Bearer tok");
  }
  EXPECT_TRUE(f_.app().tag_notices.empty());
}

TEST_F(ContactJobs, AnAcceptClearsEveryRequestOfThePeerAndAFailedDeclineKeepsIt) {
  for (const char* id : {"1", "2"}) state().inbox.push_back(TagEvent{.kind = "contactRequest", .id = id, .from = "bob"});
  state().inbox.push_back(TagEvent{.kind = "contactRequest", .id = "3", .from = "cy"});
  state().contacts_refreshed_at = f_.clock().mono_now();

  reply(404, R"({"error":"not found"})");
  start_contact_action(state(), site(), f_.app().signal_url, ContactVerb::Decline, "cy");
  ASSERT_TRUE(drain_until([&] { return !f_.app().tag_notices.empty(); }));
  EXPECT_EQ(f_.app().tag_notices, std::vector<std::string>{"@cy: not found"});
  EXPECT_EQ(testing::event_ids(state().inbox), "contactRequest:1:bob,contactRequest:2:bob,contactRequest:3:cy,");
  EXPECT_TRUE(state().contacts_refreshed_at.has_value());

  reply(200, "{}");
  start_contact_action(state(), site(), f_.app().signal_url, ContactVerb::Accept, "bob");
  ASSERT_TRUE(drain_until([&] { return !state().contacts_refreshed_at; }));
  EXPECT_EQ(testing::event_ids(state().inbox), "contactRequest:3:cy,");
}

}  // namespace
}  // namespace quarn::gui
