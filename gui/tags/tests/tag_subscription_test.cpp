// The hub tag-event subscription against the signalling tests' scripted hub: the back-off ladder
// (seen through the wait seam, never slept through), the capability check, the subscribe frame,
// events forwarded in order, reconnects, and the ways the job is retired.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/runtime.hpp"
#include "gui/tags/tag_subscription.hpp"
#include "signal/tests/test_hub.hpp"

namespace quarn::gui {
namespace {

using namespace std::chrono_literals;
using quarn::testing::HubFrame;
using quarn::testing::TestHub;

// The argument is spliced in as raw JSON, so pass a whole array with its brackets and quotes:
// `["chat"]` gives `"serverCaps":["chat"]`. Nothing is escaped or checked.
std::string limits_with(std::string_view caps) {
  return std::string(R"({"type":"limits","code":"","payload":{"plan":"free","serverCaps":)") + std::string(caps) + "}}";
}
std::string tag_event_frame(std::string_view payload) {
  return std::string(R"({"type":"tagEvent","code":"","payload":)") + std::string(payload) + "}";
}

// The back-off waits the job asked for, each held until the test lets it go.
class Ladder {
 public:
  // The callable keeps `this`, so the ladder must outlive the job that waits on it; TearDown ends
  // the job before the members go.
  BackoffWait seam() {
    return [this](std::chrono::seconds d) -> boost::asio::awaitable<void> {
      {
        // The lock covers only the push. Held over the `co_await` below, it would block the test
        // thread in `wait_for` and `asked`, and the coroutine might resume on another thread.
        std::lock_guard lock(mu_);
        asked_.push_back(d);
      }
      cv_.notify_all();
      auto gate = gate_.next();
      co_await std::move(gate);
    };
  }
  // Until the job has asked for `count` waits (30 s at most).
  bool wait_for(std::size_t count) {
    // `count` is the total since the start of the test, not since the last call, so a second wait
    // after a reconnect is `wait_for(2)`. The predicate also catches a wait recorded before this
    // call.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return asked_.size() >= count; });
  }
  std::vector<std::chrono::seconds> asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }
  // One push lets one wait through. A test may call this before the job has reached the gate,
  // which relies on the channel keeping the value.
  void release() { gate_.push(1); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::chrono::seconds> asked_;
  EventChannel<int> gate_;
};

class TagSubscription : public ::testing::Test {
 protected:
  TagSubscription() { current_->store(GEN); }
  // The job ends before the runtime goes: one left waiting where the runtime cannot destroy it (a
  // dial's own queue of connection attempts) would be left behind for good.
  void TearDown() override {
    // The stamp moves before the abort, so a job still running in between already finds itself
    // stale. `running` is read before the abort too, because afterwards it could no longer tell
    // whether there was an end to wait for.
    current_->store(GEN + 100);
    const bool running = !task_.finished();
    task_.abort();
    if (running) {
      EXPECT_TRUE(ended()) << "the job did not end when it was retired";
    }
  }

  // Call once per test: the end callback sets a promise, and setting it a second time would throw.
  void start() {
    TagSubscriptionOptions options;
    // A silent hub costs each attempt this long, so it is kept short. A test that wants a
    // subscription must send its limits within this time of connecting.
    options.inbox.limits_wait = 300ms;
    options.wait = ladder_.seam();
    auto job = run_tag_subscription(channel_.sender(), GEN, current_, hub_.url(), RepaintHandle{}, options);
    // The callback holds its own share of the promise instead of `this`, so it stays valid however
    // late the task runs it.
    auto ended = ended_;
    task_ = TagTask::spawn(rt_.executor(), std::move(job), [ended] { ended->set_value(); });
  }

  // The next message the job posted (30 s at most).
  std::optional<TagMsg> next_msg() {
    using namespace boost::asio::experimental::awaitable_operators;
    // Shared between this function and the detached coroutine, so neither depends on the other's
    // lifetime.
    auto got = std::make_shared<std::promise<std::optional<TagMsg>>>();
    auto future = got->get_future();
    auto wait = [](EventChannel<TagMsg>& ch, std::shared_ptr<std::promise<std::optional<TagMsg>>> p)
        -> boost::asio::awaitable<void> {
      boost::asio::steady_timer bound(co_await boost::asio::this_coro::executor, 30s);
      auto next = ch.next();
      auto expiry = bound.async_wait(boost::asio::use_awaitable);
      // Whichever finishes first cancels the other. Index 0 is the channel's message; index 1 is
      // the timer, reported as nullopt.
      auto race = std::move(next) || std::move(expiry);
      auto raced = co_await std::move(race);
      p->set_value(raced.index() == 0 ? std::get<0>(std::move(raced)) : std::nullopt);
    };
    // The `||` operator runs both waits as parallel operations that share state, so they need a
    // strand when several threads may serve the executor. The channel goes in by reference, which
    // holds because this function blocks until the coroutine has set its result.
    boost::asio::co_spawn(boost::asio::make_strand(rt_.executor()), wait(channel_, got), boost::asio::detached);
    future.wait();
    return future.get();
  }
  // 99 stands for no message in time. It matches none of the indices the tests expect, so the
  // comparison fails instead of an empty optional being read.
  std::size_t next_index() {
    auto m = next_msg();
    return m ? m->index() : 99;
  }
  // Waiting does not consume the future, so TearDown can ask again after a test already has.
  bool ended() { return ended_future_.wait_for(30s) == std::future_status::ready; }
  // A connection that got limits advertising tags and read the subscribe frame.
  std::unique_ptr<quarn::testing::HubConnection> subscribed() {
    // Returns null if no connection came, so callers check the result. HubConnected is taken off
    // the channel here, leaving the first event as the next message.
    auto conn = hub_.accept();
    if (!conn) return conn;
    conn->send_text(limits_with(R"(["tag","chat"])"));
    EXPECT_EQ(conn->read_text(), R"({"type":"tagSub","code":""})");
    auto m = next_msg();
    EXPECT_TRUE(m && std::holds_alternative<tag_msg::HubConnected>(*m));
    return conn;
  }

  static constexpr std::uint64_t GEN = 41;
  // Declared first and so destroyed last: the hub, the channel and the ladder go while the runtime
  // still exists, which is why the job must have ended by then.
  Runtime rt_{2};
  TestHub hub_;
  EventChannel<TagMsg> channel_;
  std::shared_ptr<std::atomic<std::uint64_t>> current_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  Ladder ladder_;
  std::shared_ptr<std::promise<void>> ended_ = std::make_shared<std::promise<void>>();
  // Must follow `ended_`, whose future it takes during member initialization.
  std::future<void> ended_future_ = ended_->get_future();
  TagTask task_;
};

// Positions of the alternatives in `TagMsg`; inserting or reordering alternatives before them
// shifts these numbers.
constexpr std::size_t CONNECTED = 5, EVENT = 6, DISCONNECTED = 7;

TEST_F(TagSubscription, AHubWithoutLimitsIsRetriedDownTheLadder) {
  start();
  // The second 30 s shows that the ladder stays on its last step. Accepted upgrades without limits
  // do not reset it.
  const std::vector<std::chrono::seconds> want = {1s, 2s, 5s, 15s, 30s, 30s};
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    auto conn = hub_.accept();  // answers the upgrade, never sends limits
    ASSERT_TRUE(conn);
    auto m = next_msg();
    ASSERT_TRUE(m && std::holds_alternative<tag_msg::HubDisconnected>(*m));
    EXPECT_EQ(tag_msg_stamp(*m), GEN);
    ASSERT_TRUE(ladder_.wait_for(i + 1));
    ladder_.release();
  }
  EXPECT_EQ(ladder_.asked(), want);
}

TEST_F(TagSubscription, OnlyTheExactTagCapabilitySubscribes) {
  start();
  for (const char* caps : {R"(["chat"])", R"(["tags"])", R"(["Tag"])"}) {
    SCOPED_TRACE(caps);
    auto conn = hub_.accept();
    ASSERT_TRUE(conn);
    conn->send_text(limits_with(caps));
    EXPECT_EQ(next_index(), DISCONNECTED);
    // The first frame read after the limits is the close, so no tagSub came before it.
    EXPECT_EQ(conn->read().kind, HubFrame::Kind::Close);  // nothing subscribed
    ladder_.release();
  }
}

TEST_F(TagSubscription, SubscribesAndForwardsEventsInOrderThenReconnects) {
  start();
  auto conn = hub_.accept();
  ASSERT_TRUE(conn);
  conn->send_text(limits_with(R"(["tag","chat"])"));
  EXPECT_EQ(conn->read_text(), R"({"type":"tagSub","code":""})");
  auto connected = next_msg();
  ASSERT_TRUE(connected && std::holds_alternative<tag_msg::HubConnected>(*connected));
  EXPECT_EQ(std::get<tag_msg::HubConnected>(*connected).caps, (std::vector<std::string>{"tag", "chat"}));
  EXPECT_EQ(tag_msg_stamp(*connected), GEN);

  // Events are compared whole, so fields left out here must come back with their defaults, such as
  // `replay` false for the message.
  const std::vector<TagEvent> events = {
      {.kind = "offer", .id = "o1", .from = "ann", .files = {{"a.txt", 3}}, .total_bytes = 3, .replay = true},
      {.kind = "contactRequest", .from = "bob", .replay = true},
      {.kind = "message", .id = "m1", .from = "ann", .body = "hi"},
  };
  conn->send_text(tag_event_frame(R"({"kind":"offer","id":"o1","from":"ann","files":[{"n":"a.txt","s":3}],"totalBytes":3,"replay":true})"));
  conn->send_text(tag_event_frame(R"({"kind":"contactRequest","from":"bob","replay":true})"));
  // Were this forwarded, the loop below would meet it where it expects m1.
  conn->send_text(R"({"type":"stats","code":"","payload":{}})");  // not a tag event: passed over
  conn->send_text(tag_event_frame(R"({"kind":"message","id":"m1","from":"ann","body":"hi"})"));
  for (const TagEvent& want : events) {
    auto m = next_msg();
    ASSERT_TRUE(m && std::holds_alternative<tag_msg::HubEvent>(*m));
    EXPECT_EQ(std::get<tag_msg::HubEvent>(*m).event, want);
    EXPECT_EQ(tag_msg_stamp(*m), GEN);
  }

  // The connection drops after it held: 1 s, then a new subscription.
  conn->close();
  EXPECT_EQ(next_index(), DISCONNECTED);
  ASSERT_TRUE(ladder_.wait_for(1));
  EXPECT_EQ(ladder_.asked(), (std::vector<std::chrono::seconds>{1s}));
  ladder_.release();
  auto again = subscribed();
  ASSERT_TRUE(again);
  again->close();
  EXPECT_EQ(next_index(), DISCONNECTED);
  ASSERT_TRUE(ladder_.wait_for(2));
  // The waits are now 1 s and 1 s, not 1 s and 2 s: a connection that subscribed puts the ladder
  // back to its first step.
  EXPECT_EQ(ladder_.asked().back(), 1s);
}

// Records the hub gets wrong are passed over; the subscription holds and the next good event is
// forwarded.
TEST_F(TagSubscription, BadEventRecordsArePassedOver) {
  start();
  auto conn = subscribed();
  ASSERT_TRUE(conn);
  for (const char* bad : {R"({"type":"tagEvent","code":"","payload":{"kind":5,"id":"x"}})",
                          R"({"type":"tagEvent","code":"","payload":"offer"})",
                          R"({"type":"tagEvent","code":"","payload":{"kind":"offer","totalBytes":"many"}})",
                          R"({"type":"tagEvent","code":""})", R"({"type":"tagEvent",)", "\x01not json"})
    conn->send_text(bad);
  // Serves as the end marker. Frames arrive in order, so getting this one as the very next message
  // shows that the bad ones caused neither an event nor a disconnect.
  conn->send_text(tag_event_frame(R"({"kind":"offer","id":"good","from":"ann"})"));
  auto m = next_msg();
  ASSERT_TRUE(m && std::holds_alternative<tag_msg::HubEvent>(*m)) << (m ? m->index() : 99);
  EXPECT_EQ(std::get<tag_msg::HubEvent>(*m).event.id, "good");
  EXPECT_FALSE(channel_.try_next().has_value());
}

TEST_F(TagSubscription, RetiredDuringTheLongWaitItEndsAtOnce) {
  start();
  for (std::size_t i = 0; i < 5; ++i) {
    auto conn = hub_.accept();
    ASSERT_TRUE(conn);
    conn->send_text(limits_with(R"(["chat"])"));
    EXPECT_EQ(next_index(), DISCONNECTED);
    ASSERT_TRUE(ladder_.wait_for(i + 1));
    // Four releases for five failures: the waits run 1, 2, 5, 15 and 30 s, and the job is left
    // standing in the fifth.
    if (i < 4) ladder_.release();
  }
  ASSERT_EQ(ladder_.asked().back(), 30s);
  current_->store(GEN + 1);
  task_.abort();
  ASSERT_TRUE(ended());
  EXPECT_TRUE(task_.finished());
  EXPECT_FALSE(channel_.try_next().has_value());  // nothing posted; an ended job dials nothing
}

TEST_F(TagSubscription, RetiredWhileSubscribedNothingMoreIsForwarded) {
  start();
  auto conn = subscribed();
  ASSERT_TRUE(conn);
  current_->store(GEN + 1);
  task_.abort();
  ASSERT_TRUE(ended());
  // Sent only once the job has ended, so the event cannot race with the retirement.
  conn->send_text(tag_event_frame(R"({"kind":"offer","id":"late","from":"ann"})"));
  // The job's side of the connection went with it.
  const HubFrame::Kind last = conn->read().kind;
  EXPECT_TRUE(last == HubFrame::Kind::Close || last == HubFrame::Kind::End);
  EXPECT_FALSE(channel_.try_next().has_value());
}

TEST_F(TagSubscription, AMovedGenerationEndsTheJobAtItsNextCheck) {
  start();
  auto conn = subscribed();
  ASSERT_TRUE(conn);
  current_->store(GEN + 1);  // no abort
  // Moving the generation does not wake a job that is waiting for a frame; this event does, and
  // the stamp is checked before anything is forwarded.
  conn->send_text(tag_event_frame(R"({"kind":"offer","id":"o9","from":"ann"})"));
  ASSERT_TRUE(ended());
  EXPECT_FALSE(channel_.try_next().has_value());  // the event was not forwarded
}

TEST_F(TagSubscription, AMovedGenerationDuringAWaitDialsNoMore) {
  start();
  auto conn = hub_.accept();
  ASSERT_TRUE(conn);
  conn->send_text(limits_with(R"(["chat"])"));
  EXPECT_EQ(next_index(), DISCONNECTED);
  ASSERT_TRUE(ladder_.wait_for(1));
  // Must come before the release, or the job could wake with its generation still current and dial
  // again.
  current_->store(GEN + 1);
  ladder_.release();
  ASSERT_TRUE(ended());
  EXPECT_FALSE(channel_.try_next().has_value());
}

}  // namespace
}  // namespace quarn::gui
