// The tag drain's cost in one frame: a reconnect's replay of 1,000 offers (each one looked for
// among the inbox's offers before it is kept) and 5,000 chat messages, all waiting on the tag
// channel when the frame starts, applied by the frame's drain; beside the empty frame of the same
// headless fixture. The goal is under 4 ms of processor time for the burst's frame.
// Then the same numbers of offers and messages live from a hub over a throw-away PostgreSQL
// cluster: the time from the first push to the end of the frame that has applied the last of them,
// the GUI's subscription feeding the frames, beside `quarn tag listen`'s inbox taking the same burst.
#include <benchmark/benchmark.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <spdlog/spdlog.h>

#include "bench/person_hub.hpp"
#include "core/runtime.hpp"
#include "gui/app/frame_update.hpp"
#include "gui/pages/tag_events.hpp"
#include "gui/tags/tag_subscription.hpp"
#include "signal-server/db/database.hpp"
#include "signal/bearer.hpp"
#include "signal/tag_inbox.hpp"
#include "tests/support/gui/gui_frames.hpp"
#include "tests/support/postgres.hpp"

using namespace quarn::gui;
namespace asio = boost::asio;
namespace ht = quarn::hub::testing;

namespace {

constexpr int OFFERS = 1'000;
constexpr int MESSAGES = 5'000;

std::vector<quarn::TagEvent> burst() {
  std::vector<quarn::TagEvent> events;
  events.reserve(OFFERS + MESSAGES);
  for (int i = 0; i < OFFERS; ++i)
    events.push_back({.kind = "offer",
                      .id = "0123456789abcdef0123456789ab" + std::to_string(10'000 + i),
                      .from = "sender" + std::to_string(i % 40),
                      .files = {{"holiday.mp4", 734003200}, {"notes.txt", 1200}},
                      .total_bytes = 734004400,
                      .key = "MCowBQYDK2VwAyEAGb9ECWmEzf6FQbrBZ9w7lshQhqowtrbLDFw4rXAxZuE=",
                      .expires_at = 1900604800,
                      .replay = true});
  for (int i = 0; i < MESSAGES; ++i)
    events.push_back({.kind = "message",
                      .id = "m" + std::to_string(i),
                      .from = "sender" + std::to_string(i % 40),
                      .body = "see you at the station at " + std::to_string(i % 24) + ":00",
                      .ts = 1800000000 + i,
                      .replay = true});
  return events;
}

void BM_EmptyFrame(benchmark::State& state) {
  testing::GuiFrames frames({1280, 940});
  frames.settle();
  for (auto _ : state) frames.run_frame();
}

// The drain's frame alone: the hand-over of what it applied, nothing drawn.
void BM_ReplayBurstFrame(benchmark::State& state) {
  testing::GuiFrames frames({1280, 940});
  GuiApp& app = frames.app();
  const std::vector<quarn::TagEvent> events = burst();
  std::size_t inbox = 0, messages = 0;
  for (auto _ : state) {
    state.PauseTiming();
    reset_tag_state(app.tag_view);
    for (const quarn::TagEvent& e : events) app.tag_view.job_tx.push(tag_msg::HubEvent{app.tag_view.generation, e});
    state.ResumeTiming();
    frames.run_frame_with([](GuiApp& a, Frame& f) { handle_tag_events(a, f); });
    inbox = app.tag_view.inbox.size();
    messages = app.tag_view.message_events.size();
  }
  state.counters["inbox"] = static_cast<double>(inbox);
  state.counters["messages"] = static_cast<double>(messages);
}

// The whole frame update with the burst waiting: every step, its panels drawn, the queues the
// drain filled consumed by the steps after it.
void BM_ReplayBurstFullFrame(benchmark::State& state) {
  testing::GuiFrames frames({1280, 940});
  GuiApp& app = frames.app();
  frames.settle();
  const std::vector<quarn::TagEvent> events = burst();
  for (auto _ : state) {
    state.PauseTiming();
    reset_tag_state(app.tag_view);
    for (const quarn::TagEvent& e : events) app.tag_view.job_tx.push(tag_msg::HubEvent{app.tag_view.generation, e});
    state.ResumeTiming();
    frames.run_frame();
  }
}

// ---- The same burst live, from the hub ----

// The hub over a throw-away cluster, bob's tag row in its store, and this process's sign-in bob's
// token, as both programs set it at start.
class LiveHub {
 public:
  LiveHub() {
    spdlog::set_level(spdlog::level::off);
    if (!cluster_.ok()) {
      error = cluster_.error();
      return;
    }
    const auto made = quarn::testing::run_command(
        {"psql", cluster_.url(), "-q", "-v", "ON_ERROR_STOP=1", "-c",
         std::string(quarn::hub::TAG_SCHEMA) +
             "; INSERT INTO tag_users (user_sub, tag, enabled, pubkey, created_at, updated_at) VALUES "
             "('bob-sub', 'bob', TRUE, 'key-bob', 1, 1)"});
    if (made.exit_code != 0) {
      error = "schema: " + made.output;
      return;
    }
    hub.emplace(clock_, jwks_, std::make_shared<quarn::hub::ConnectionPool>(cluster_.url(), quarn::hub::HUB_POOL_SIZE));
    signal = fmt::format("ws://127.0.0.1:{}/ws", hub->port);
    bearer = jwks_.k1.token(
        ht::header("RS256", "k1"), fmt::format(R"({{"iss":"{}","aud":"{}","exp":{},"sub":"bob-sub"}})", ht::ISSUER,
                                               ht::AUDIENCE, clock_.unix_now() + 86400));
    quarn::set_signal_bearer(bearer);
  }
  // False when the account's subscriptions did not reach `n` within 20 s.
  bool wait_subscribed(std::size_t n) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (hub->subscriptions("bob-sub") != n)
      if (std::chrono::steady_clock::now() > give_up) return false;
      else std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return true;
  }
  // The burst, each event pushed live; one the subscriber's queue has no room for is pushed again
  // until it fits, so none is lost and the burst goes as fast as the reader takes it.
  void push_burst(int round) {
    for (quarn::TagEvent e : burst()) {
      e.replay = false;
      e.id = fmt::format("{}-{}", round, e.id);
      while (hub->push("bob-sub", e) == 0) std::this_thread::yield();
    }
  }

  std::string error;
  std::string signal;
  std::string bearer;
  std::optional<quarn::bench::PersonHub> hub;

 private:
  quarn::testing::PostgresCluster cluster_;
  ht::ManualClock clock_;
  ht::JwksServer jwks_;
};

LiveHub* live_hub(benchmark::State& state) {
  static LiveHub h;
  if (!h.error.empty()) {
    state.SkipWithError(h.error.c_str());
    return nullptr;
  }
  return &h;
}

// The GUI's subscription on its own runtime posting to the app's tag channel; frames run one after
// another, each draining what has come, until one has applied every offer and message.
void BM_LiveBurstGui(benchmark::State& state) {
  LiveHub* h = live_hub(state);
  if (!h) return;
  testing::GuiFrames frames({1280, 940});
  GuiApp& app = frames.app();
  TagState& s = app.tag_view;
  quarn::set_signal_bearer(h->bearer);
  // A reset moves the stamp on, which ends a running subscription: done once, before it starts.
  reset_tag_state(s);
  quarn::Runtime rt(1);
  auto task = TagTask::spawn(rt.executor(), run_tag_subscription(s.job_tx, s.generation, s.shared_generation,
                                                                 h->signal, RepaintHandle{}));
  if (!h->wait_subscribed(1)) {
    task.abort();
    state.SkipWithError("the GUI's subscription did not reach the hub");
    return;
  }
  std::vector<double> millis;
  int round = 0;
  std::size_t frames_run = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    std::thread pusher([&, r = round++] { h->push_burst(r); });
    const auto give_up = t0 + std::chrono::seconds(60);
    while ((s.inbox.size() < OFFERS || s.message_events.size() < MESSAGES) && std::chrono::steady_clock::now() < give_up) {
      frames.run_frame_with([](GuiApp& a, Frame& f) { handle_tag_events(a, f); });
      ++frames_run;
    }
    const auto at = std::chrono::steady_clock::now();
    pusher.join();
    if (s.inbox.size() < OFFERS || s.message_events.size() < MESSAGES) {
      state.SkipWithError("the burst did not arrive whole");
      break;
    }
    millis.push_back(std::chrono::duration<double, std::milli>(at - t0).count());
  }
  task.abort();
  s.shared_generation->fetch_add(1);
  (void)h->wait_subscribed(0);
  if (millis.empty()) return;
  state.counters["burst_ms"] = millis.front();
  state.counters["frames"] = static_cast<double>(frames_run) / static_cast<double>(millis.size());
  state.counters["inbox"] = static_cast<double>(s.inbox.size());
  state.counters["messages"] = static_cast<double>(s.message_events.size());
}

// `quarn tag listen`'s inbox, opened as the command opens it, until it has handed over the burst's
// last event.
void BM_LiveBurstCliListener(benchmark::State& state) {
  LiveHub* h = live_hub(state);
  if (!h) return;
  quarn::Runtime rt(1);
  auto opened = quarn::bench::run_on(rt, [](std::string signal) -> asio::awaitable<std::shared_ptr<quarn::TagInbox>> {
    auto opening = quarn::open_tag_inbox(std::move(signal));
    auto inbox = co_await std::move(opening);
    if (!inbox) co_return nullptr;
    co_return std::make_shared<quarn::TagInbox>(std::move(*inbox));
  }(h->signal));
  if (!opened || !*opened) {
    state.SkipWithError("the inbox did not open");
    return;
  }
  auto inbox = std::move(*opened);
  if (!h->wait_subscribed(1)) {
    state.SkipWithError("the listener's subscription did not reach the hub");
    return;
  }
  std::vector<double> millis;
  int round = 100;
  for (auto _ : state) {
    auto all = asio::co_spawn(rt.executor(), [](std::shared_ptr<quarn::TagInbox> in) -> asio::awaitable<bool> {
      for (int n = 0; n < OFFERS + MESSAGES; ++n) {
        auto next = quarn::next_inbox_event(*in);
        auto e = co_await std::move(next);
        if (!e) co_return false;
      }
      co_return true;
    }(inbox), asio::use_future);
    const auto t0 = std::chrono::steady_clock::now();
    std::thread pusher([&, r = round++] { h->push_burst(r); });
    const bool whole = all.wait_for(std::chrono::seconds(60)) == std::future_status::ready && all.get();
    const auto at = std::chrono::steady_clock::now();
    pusher.join();
    if (!whole) {
      state.SkipWithError("the burst did not arrive whole");
      break;
    }
    millis.push_back(std::chrono::duration<double, std::milli>(at - t0).count());
  }
  inbox.reset();
  if (!millis.empty()) state.counters["burst_ms"] = millis.front();
}

}  // namespace

BENCHMARK(BM_EmptyFrame)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();
BENCHMARK(BM_ReplayBurstFrame)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(BM_ReplayBurstFullFrame)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(BM_LiveBurstGui)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LiveBurstCliListener)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
