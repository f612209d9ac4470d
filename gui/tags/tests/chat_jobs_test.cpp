// The chat's jobs against a scripted tag service that records every request: what each sends, what
// it posts back for good, partial and malformed replies, and that the starters' messages reach the
// state through the frame's drain.

#include <gtest/gtest.h>

#include <fmt/core.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <mutex>
#include <string>

#include "gui/app/receive_start.hpp"
#include "gui/pages/tag_events.hpp"
#include "gui/tags/chat_logic.hpp"
#include "tests/support/gui/gui_frames.hpp"
#include "tests/support/http_stub.hpp"

namespace quarn::gui {
namespace {

using namespace std::chrono_literals;
using quarn::testing::HttpStub;
using quarn::testing::StubRequest;
using quarn::testing::StubResponse;
using testing::GuiFrames;

// Each test runs real job coroutines on the app's own runtime and sends them to the stub over
// loopback. Most tests await a job through run() and look at the message it returns; the last two
// call the starters instead and pump frames until the result shows up in the tag state.
class ChatJobs : public ::testing::Test {
 protected:
  ChatJobs() {
    // Stands in for a sign-in: the jobs await this for their token, and the "tok" it gives comes
    // back in the request as "Bearer tok".
    state().token = []() -> boost::asio::awaitable<Result<std::string>> { co_return std::string("tok"); };
    f_.app().signal_url = fmt::format("ws://127.0.0.1:{}/ws", stub_.port());
    state().account = "gui-sub";
  }
  void SetUp() override { ASSERT_TRUE(stub_.ok()); }

  TagState& state() { return f_.app().tag_view; }
  // The stamp is read when job() is called, so a job made before bump_tag_generation carries the
  // older generation.
  TagJob job() { return TagJob{cached_tag_client(state(), f_.app().signal_url), state().generation}; }
  void reply(unsigned status, std::string body) {
    // The stub's handler takes the same mutex, so a request sees a status and body that belong
    // together.
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  // Blocks the test thread on the future until the job ends, so the executor has to be driven by
  // other threads; calling this from one of them could wait forever. An exception thrown in the
  // job is rethrown here by get().
  TagMsg run(boost::asio::awaitable<TagMsg> op) {
    return boost::asio::co_spawn(f_.app().runtime->executor(), std::move(op), boost::asio::use_future).get();
  }
  // Needs at least one recorded request, since back() on an empty list is undefined. It returns a
  // copy, so a later request does not change what a test holds.
  StubRequest last() const { return stub_.requests().back(); }

  std::mutex mu_;
  unsigned status_ = 200;
  std::string body_ = "{}";
  // Declared after mu_, status_ and body_ because the handler reads all three: they exist before
  // the stub can answer and outlive it on destruction.
  HttpStub stub_{[this](const StubRequest&) {
    std::lock_guard lock(mu_);
    return StubResponse{status_, body_};
  }};
  GuiFrames f_;
};

TEST_F(ChatJobs, HistoryPagesAskByPeerAndCursor) {
  // The second entry carries only an id and a body, to pin down the defaults for what is left out:
  // number 0, incoming, time 0.
  reply(200, R"({"messages":[{"id":"m2","seq":2,"dir":"out","body":"b","ts":20},{"id":"m1","body":"a"}]})");
  auto first = std::get<tag_msg::MessagesLoaded>(run(load_messages_job(job(), "bob", std::nullopt)));
  EXPECT_EQ(last().method, "GET");
  EXPECT_EQ(last().target, "/tag/messages?peer=bob");
  EXPECT_EQ(last().headers.at("authorization"), "Bearer tok");
  // No cursor is reported as 0, while a real one is reported as its value, as with 120 below.
  EXPECT_EQ(first.before, 0u);
  EXPECT_EQ(first.peer, "bob");
  ASSERT_TRUE(first.result) << tag::format_tag_error(first.result.error());
  ASSERT_EQ(first.result->size(), 2u);
  EXPECT_EQ((*first.result)[0], (tag::ChatMessage{"m2", 2, true, "b", 20}));
  EXPECT_EQ((*first.result)[1], (tag::ChatMessage{"m1", 0, false, "a", 0})) << "seq, dir and ts absent";

  // The peer holds a space, "&" and "=". Unescaped, the "&x=1" part would read as a query
  // parameter of its own; escaped, the whole name stays in peer and before follows it.
  auto older = std::get<tag_msg::MessagesLoaded>(run(load_messages_job(job(), "b o&x=1", 120)));
  EXPECT_EQ(last().target, "/tag/messages?peer=b%20o%26x%3D1&before=120");
  EXPECT_EQ(older.before, 120u);
  EXPECT_EQ(older.peer, "b o&x=1") << "carried as given";

  // An empty list is a good reply, distinct from an error.
  reply(200, R"({"messages":[]})");
  auto empty = std::get<tag_msg::MessagesLoaded>(run(load_messages_job(job(), "bob", std::nullopt)));
  ASSERT_TRUE(empty.result);
  EXPECT_TRUE(empty.result->empty());
}

TEST_F(ChatJobs, MalformedAndRefusedRepliesArriveAsTheirErrors) {
  const struct {
    const char* label;
    unsigned status;
    std::string body;
    // A prefix for the malformed replies, whose text goes on with detail after "bad response: ",
    // and the whole text for the refusal.
    std::string starts;
  } cases[] = {
      {"entry without id", 200, R"({"messages":[{"body":"a"}]})", "bad response: "},
      {"not a record", 200, R"("nope")", "bad response: "},
      {"hub's own text", 400, R"({"error":"peer is not a contact"})", "peer is not a contact"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    reply(c.status, c.body);
    auto page = std::get<tag_msg::MessagesLoaded>(run(load_messages_job(job(), "bob", std::nullopt)));
    ASSERT_FALSE(page.result);
    const std::string text = tag::format_tag_error(page.result.error());
    EXPECT_TRUE(text.starts_with(c.starts)) << text;
    // A refusal has to show the hub's words with nothing put before or after them.
    if (c.status == 400) {
      EXPECT_EQ(text, c.starts);
    }
  }
}

TEST_F(ChatJobs, SendingPostsToAndBodyAndMatchesTheLocalId) {
  // No ts in the reply: the send still succeeds and its time becomes 0.
  reply(200, R"({"id":"hub-1"})");
  auto sent = std::get<tag_msg::MessageSent>(run(send_chat_message_job(job(), "bob", "hi \"there\"", "tmp-4")));
  EXPECT_EQ(last().method, "POST");
  EXPECT_EQ(last().target, "/tag/messages");
  // Compared as raw text, so the order of the keys and the escaping of the inner quotes are part
  // of the check.
  EXPECT_EQ(last().body, R"({"to":"bob","body":"hi \"there\""})");
  EXPECT_EQ(sent.local_id, "tmp-4");
  EXPECT_EQ(sent.peer, "bob");
  ASSERT_TRUE(sent.result) << "an id without ts is a sent message";
  EXPECT_EQ(*sent.result, (tag::SentMessage{"hub-1", 0}));

  reply(400, R"({"error":"message too long"})");
  auto refused = std::get<tag_msg::MessageSent>(run(send_chat_message_job(job(), "bob", "x", "tmp-5")));
  ASSERT_FALSE(refused.result);
  EXPECT_EQ(tag::format_tag_error(refused.result.error()), "message too long");
  // Status 200 is not enough: without an id there is nothing to replace the local id with, so the
  // reply counts as malformed.
  reply(200, R"({"ts":5})");
  auto odd = std::get<tag_msg::MessageSent>(run(send_chat_message_job(job(), "bob", "x", "tmp-6")));
  ASSERT_FALSE(odd.result);
  EXPECT_TRUE(tag::format_tag_error(odd.result.error()).starts_with("bad response: "));
}

TEST_F(ChatJobs, AcceptingAnOfferNeedsARoom) {
  reply(200, R"({"room":"t#abc"})");
  // The space in the offer id is escaped in the path, yet the message carries the id back
  // unescaped, so it can be matched with the offer.
  auto ok = std::get<tag_msg::OfferAccepted>(run(accept_offer_job(job(), "of 1", "bob", true)));
  EXPECT_EQ(last().target, "/tag/offers/of%201/accept");
  EXPECT_EQ(last().body, R"({"alsoTrust":true})");
  ASSERT_TRUE(ok.result);
  EXPECT_EQ(*ok.result, (tag::AcceptResult{"t#abc", false}));
  EXPECT_EQ(ok.offer_id, "of 1");
  EXPECT_EQ(ok.sender, "bob");

  // The reverse of the reply above: senderOnline may be missing and reads as false, but a missing
  // room is an error, and its text must name the field.
  reply(200, R"({"senderOnline":true})");
  auto bad = std::get<tag_msg::OfferAccepted>(run(accept_offer_job(job(), "of2", "bob", false)));
  ASSERT_FALSE(bad.result);
  const std::string text = tag::format_tag_error(bad.result.error());
  EXPECT_TRUE(text.starts_with("bad response: ")) << text;
  EXPECT_NE(text.find("room"), std::string::npos) << text;
}

TEST_F(ChatJobs, StartedJobsReachTheStateThroughTheDrain) {
  reply(200, R"({"messages":[{"id":"m1","seq":1,"body":"a","ts":3}]})");
  const TagJobSite site{f_.app().runtime->executor(), f_.app().repaint};
  // The starter hands back no result, so the page can only be seen by running frames until the
  // drain has put it into history_results.
  spawn_load_messages(state(), site, f_.app().signal_url, "bob", std::nullopt);
  ASSERT_TRUE(testing::frames_until_posted(
      f_.app().repaint, [&] { f_.run_frame_with([](GuiApp& a, Frame& fr) { handle_tag_events(a, fr); }); },
      [&] { return !state().history_results.empty(); }));
  EXPECT_EQ(state().history_results[0].peer, "bob");

  // A result of an older account's stamp is dropped.
  reply(200, R"({"id":"hub-2","ts":4})");
  // Read before the start, so that the wait below can tell this job's frame request from earlier
  // ones.
  const std::uint64_t asked = f_.app().repaint.requests();
  start_send_message(state(), site, f_.app().signal_url, "bob", "x", "tmp-1");
  // Has to come after the start: the job already holds the old generation, so its result no longer
  // matches the state when it arrives.
  bump_tag_generation(state());
  // The job pushes its message before it asks for a frame.
  ASSERT_TRUE(testing::frames_until_posted(
      f_.app().repaint, [&] { f_.run_frame_with([](GuiApp& a, Frame& fr) { handle_tag_events(a, fr); }); },
      [&] { return f_.app().repaint.requests() > asked; }));
  // One more drain, for a message posted after the last frame of the wait had already drained.
  f_.run_frame_with([](GuiApp& a, Frame& fr) { handle_tag_events(a, fr); });
  // The history GET and the send's POST. This shows that the send did reach the service, so the
  // empty send_results below means its result was dropped and not that it was never made.
  EXPECT_EQ(stub_.count("/tag/messages"), 2u);
  EXPECT_TRUE(state().send_results.empty());
}

TEST_F(ChatJobs, AnOfferAcceptedFromThePageBringsItsRoomToTheFrame) {
  reply(200, R"({"room":"t#r1","senderOnline":true})");
  f_.app().save_dir = "/tmp";
  accept_offer(f_.app(), records::IncomingOffer{.id = "of9", .from = "carl", .files = {}, .total_bytes = 1}, true);
  ASSERT_TRUE(testing::frames_until_posted(
      f_.app().repaint, [&] { f_.run_frame_with([](GuiApp& a, Frame& fr) { handle_tag_events(a, fr); }); },
      [&] { return state().accept_outcome.has_value(); }));
  EXPECT_EQ(last().target, "/tag/offers/of9/accept");
  EXPECT_EQ(last().body, R"({"alsoTrust":true})");
  // The id and sender come from the offer that was passed in, as the reply holds neither.
  EXPECT_EQ(state().accept_outcome->offer_id, "of9");
  EXPECT_EQ(state().accept_outcome->sender, "carl");
  ASSERT_TRUE(state().accept_outcome->result);
  EXPECT_EQ(state().accept_outcome->result->room, "t#r1");
}

}  // namespace
}  // namespace quarn::gui
