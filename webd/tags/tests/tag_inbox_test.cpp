// The tag inbox against a scripted hub that greets each connection with the limits the test sets
// and pushes tag events to subscribed connections: its back-off ladder on a gated test clock, the
// one line of a run of failures, the up and down records, its end when the generation moves, and
// what the events change here before they reach the page.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/clock.hpp"
#include "core/runtime.hpp"
#include "tests/support/stub_hub.hpp"
#include "webd/state/session_registry.hpp"
#include "webd/tags/tag_inbox.hpp"
#include "webd/tags/tests/tag_api_fixture.hpp"

namespace quarn::webd::tagtest {
namespace {

using quarn::testing::StubHub;
using std::chrono::milliseconds;

// Each sleep is recorded, then waits until the test lets that many sleeps pass.
class GatedClock final : public Clock {
 public:
  std::chrono::system_clock::time_point wall_now() override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point mono_now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(milliseconds d) override {
    std::unique_lock lock(mu_);
    sleeps_.push_back(d);
    const std::size_t n = sleeps_.size();
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_ >= n || open_; });
  }
  // Waits (bounded) until `n` sleeps began.
  bool wait_sleeps(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return sleeps_.size() >= n; });
  }
  void release_one() {
    std::lock_guard lock(mu_);
    ++released_;
    cv_.notify_all();
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  std::vector<milliseconds> sleeps() {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<milliseconds> sleeps_;
  std::size_t released_ = 0;
  bool open_ = false;
};

class TagInboxTask : public TagApiTest {
 protected:
  void SetUp() override {
    TagApiTest::SetUp();
    if (IsSkipped()) return;
    start_daemon(hub_.url());
    events_.emplace(state().sessions->events.subscribe());
  }
  void TearDown() override {
    if (inbox_) {
      state().tag->generation.fetch_add(1);
      inbox_->abort();
    }
    clock_.open();
    if (inbox_)
      for (int i = 0; i < 2000 && !inbox_->finished(); ++i) std::this_thread::sleep_for(10ms);
    events_.reset();
    TagApiTest::TearDown();
  }
  // The hub's greeting is waited for as long as a loaded machine may take to send it, unless the
  // test is about a hub that sends none.
  void start_inbox(milliseconds limits_wait = std::chrono::seconds(30)) {
    TagInboxSeams seams;
    seams.limits_wait = limits_wait;
    // The ladder waits on the test's clock; the rest of the process keeps the system's.
    seams.wait = [this](milliseconds d) -> boost::asio::awaitable<void> {
      std::function<Result<void>()> sleep = [this, d]() -> Result<void> {
        clock_.sleep_for(d);
        return {};
      };
      auto sleeping = spawn_blocking(std::move(sleep), "inbox wait", ErrorKind::Other);
      (void)co_await std::move(sleeping);
    };
    inbox_ = SessionTask::spawn(rt_.executor(), run_tag_inbox(state(), state().tag->generation.load(), seams));
  }
  // The next Tag record for the page, none within the bound.
  std::optional<TagEvent> next_tag(std::chrono::seconds bound = std::chrono::seconds(20)) {
    const auto give_up = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < give_up) {
      auto next = boost::asio::co_spawn(rt_.executor(), events_->next(), boost::asio::use_future);
      if (next.wait_until(give_up) != std::future_status::ready) return std::nullopt;
      auto e = next.get();
      if (!e) return std::nullopt;
      if (const auto* t = std::get_if<TagEvent>(&*e)) {
        texts_.push_back(encode_ws_event(*e));
        return *t;
      }
    }
    return std::nullopt;
  }
  std::size_t inbox_lines() { return watch_->lines_with("[tag] inbox: "); }
  bool inbox_up() {
    std::lock_guard lock(state().tag->info_lock);
    return state().tag->info.inbox_up;
  }
  void stage(const std::string& id, const std::string& to) {
    std::lock_guard lock(state().tag->info_lock);
    state().tag->info.staged_offers[id] = StagedOffer{to, new_shared_catalog()};
  }
  bool staged(const std::string& id) {
    std::lock_guard lock(state().tag->info_lock);
    return state().tag->info.staged_offers.contains(id);
  }

  GatedClock clock_;
  StubHub hub_;
  std::optional<Broadcast<WsEvent>::Receiver> events_;
  std::shared_ptr<SessionTask> inbox_;
  std::vector<std::string> texts_;
};

TEST_F(TagInboxTask, AHubWithoutTheTagServiceIsRetriedSilentlyAlongTheLadder) {
  hub_.set_connect_frames({StubHub::limits_frame({"chat"})});
  start_inbox();
  for (std::size_t n = 1; n <= 6; ++n) {
    ASSERT_TRUE(clock_.wait_sleeps(n)) << n;
    auto down = next_tag();
    ASSERT_TRUE(down) << n;
    EXPECT_EQ(down->event, "inbox");
    EXPECT_EQ(down->up, std::optional<bool>(false));
    clock_.release_one();
  }
  ASSERT_TRUE(clock_.wait_sleeps(7));
  const std::vector<milliseconds> ladder = {1000ms, 2000ms, 5000ms, 15000ms, 30000ms, 30000ms, 30000ms};
  EXPECT_EQ(clock_.sleeps(), ladder);
  EXPECT_EQ(inbox_lines(), 1u);
  EXPECT_EQ(watch_->lines_with(R"([tag] inbox: no tag capability: the signaling server does not advertise "tag")"), 1u);
  EXPECT_EQ(hub_.connections_taken(), 7u);
  EXPECT_EQ(hub_.subscriptions(), 0u);
  EXPECT_FALSE(inbox_up());
  for (const auto& t : texts_) EXPECT_EQ(t, R"({"kind":"Tag","event":"inbox","up":false})") << t;
}

// The inbox's waits are its own: another wait of the process on the app clock meanwhile (a
// keyring poll, a cloud retry) is neither one of the ladder's steps nor let go by the inbox's.
TEST_F(TagInboxTask, AnotherWaitInTheProcessIsNoStepOfTheLadder) {
  hub_.set_connect_frames({StubHub::limits_frame({"chat"})});
  start_inbox();
  ASSERT_TRUE(clock_.wait_sleeps(1));
  std::atomic<bool> other_done{false};
  std::thread other([&] {
    app_clock().sleep_for(5ms);
    other_done = true;
  });
  const auto join_other = [&] {
    clock_.open();
    other.join();
  };
  // The other wait has ended, or is waiting on the test's clock.
  for (int i = 0; i < 6000 && !other_done && clock_.sleeps().size() < 2; ++i) std::this_thread::sleep_for(10ms);
  for (std::size_t n = 1; n <= 3; ++n) {
    if (!clock_.wait_sleeps(n)) break;
    clock_.release_one();
  }
  const bool fourth = clock_.wait_sleeps(4);
  const std::vector<milliseconds> sleeps = clock_.sleeps();
  join_other();
  ASSERT_TRUE(fourth);
  EXPECT_EQ(sleeps, (std::vector<milliseconds>{1000ms, 2000ms, 5000ms, 15000ms}));
  EXPECT_TRUE(other_done);
}

TEST_F(TagInboxTask, AHubThatSendsNoLimitsIsAnOlderOne) {
  start_inbox(300ms);
  ASSERT_TRUE(clock_.wait_sleeps(1));
  EXPECT_EQ(watch_->lines_with("[tag] inbox: no tag capability: the signaling server sent no connect-time limits "
                               "(an older or anonymous server)"),
            1u);
  EXPECT_EQ(hub_.subscriptions(), 0u);
}

TEST_F(TagInboxTask, ASubscriptionRestartsTheLadderAndADropRedialsAfterOneSecond) {
  hub_.set_connect_frames({StubHub::limits_frame({"chat"})});
  start_inbox();
  for (std::size_t n = 1; n <= 5; ++n) {
    ASSERT_TRUE(clock_.wait_sleeps(n));
    if (n < 5) clock_.release_one();
  }
  hub_.set_connect_frames({StubHub::limits_frame({"tag", "chat"})});
  clock_.release_one();
  ASSERT_TRUE(hub_.wait_for_subscriptions(1));
  std::optional<TagEvent> up;
  while ((up = next_tag()) && up->up != std::optional<bool>(true)) {
  }
  ASSERT_TRUE(up);
  EXPECT_EQ(up->caps, (std::vector<std::string>{"tag", "chat"}));
  EXPECT_EQ(texts_.back(), R"({"kind":"Tag","event":"inbox","up":true,"caps":["tag","chat"]})");
  EXPECT_TRUE(inbox_up());
  {
    std::lock_guard lock(state().tag->info_lock);
    EXPECT_EQ(state().tag->info.hub_caps, (std::vector<std::string>{"tag", "chat"}));
  }
  EXPECT_EQ(hub_.close_subscribers(), 1u);
  ASSERT_TRUE(clock_.wait_sleeps(6));
  EXPECT_EQ(clock_.sleeps().back(), 1000ms);
  EXPECT_FALSE(inbox_up());
  clock_.release_one();
  ASSERT_TRUE(hub_.wait_for_subscriptions(2));
  EXPECT_EQ(inbox_lines(), 1u);
}

TEST_F(TagInboxTask, AGenerationMovedDuringTheWaitEndsItWithoutADial) {
  hub_.set_connect_frames({StubHub::limits_frame({"chat"})});
  start_inbox();
  ASSERT_TRUE(clock_.wait_sleeps(1));
  const std::size_t dials = hub_.connections_taken();
  state().tag->generation.fetch_add(1);
  clock_.release_one();
  for (int i = 0; i < 2000 && !inbox_->finished(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(inbox_->finished());
  EXPECT_EQ(hub_.connections_taken(), dials);
}

TEST_F(TagInboxTask, EventsReachThePageWithoutTheirRoomAndAnAcceptedOfferStartsOneSend) {
  hub_.set_connect_frames({StubHub::limits_frame({"tag"})});
  stage("o1", "carl");
  stage("o2", "carl");
  start_inbox();
  ASSERT_TRUE(hub_.wait_for_subscriptions(1));
  ASSERT_TRUE(next_tag());  // up
  const auto push = [&](const std::string& payload) {
    EXPECT_EQ(hub_.push_tag_event(payload), 1u);
    return next_tag();
  };

  // Made elsewhere, or without a room: forwarded, nothing started, the entry kept.
  auto e = push(R"({"kind":"offerAccepted","id":"zz","room":"t#elsewhere"})");
  ASSERT_TRUE(e);
  EXPECT_EQ(texts_.back(), R"({"kind":"Tag","event":"offerAccepted","id":"zz"})");
  e = push(R"({"kind":"offerAccepted","id":"o1","room":""})");
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->transfer_id.empty());
  EXPECT_TRUE(staged("o1"));
  e = push(R"({"kind":"offerDeclined","id":"o2"})");
  ASSERT_TRUE(e);
  EXPECT_FALSE(staged("o2"));
  e = push(R"({"kind":"offer","id":"i1","from":"dora","files":[["a",1]],"totalBytes":1,"room":"t#never","ts":3})");
  ASSERT_TRUE(e);
  EXPECT_EQ(texts_.back(),
            R"({"kind":"Tag","event":"offer","id":"i1","from":"dora","files":[{"n":"a","s":1}],"totalBytes":1,"ts":3})");
  EXPECT_EQ(state().sessions->entries.size(), 0u);

  // This daemon's offer: its send starts under the transfer id the page gets, once.
  e = push(R"({"kind":"offerAccepted","id":"o1","room":"t#given"})");
  ASSERT_TRUE(e);
  ASSERT_EQ(e->transfer_id.size(), 32u);
  EXPECT_EQ(texts_.back().find("t#given"), std::string::npos);
  EXPECT_FALSE(staged("o1"));
  auto entry = run(session_entry(state(), e->transfer_id));
  ASSERT_TRUE(entry);
  EXPECT_TRUE(entry->catalog && entry->task);
  {
    auto guard = run(state().tag->lock.lock());
    EXPECT_EQ(state().tag->expected_peer["t#given"], "carl");
  }
  e = push(R"({"kind":"offerAccepted","id":"o1","room":"t#given"})");
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->transfer_id.empty());
  EXPECT_TRUE(hub_.wait_for_joins(1));
  EXPECT_EQ(hub_.joins().size(), 1u);
  EXPECT_EQ(hub_.joins()[0].code, "t#given");
}

}  // namespace
}  // namespace quarn::webd::tagtest
