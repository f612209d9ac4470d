#include "agent/receive/receive_speedtest.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/loop/ticker.hpp"
#include "agent/receive/stream_acceptor.hpp"
#include "core/async/event_channel.hpp"
#include "core/async/queue.hpp"
#include "core/on_strand.hpp"

namespace quarn {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

void PeakWindow::add(Instant at, std::uint64_t bytes) {
  samples_.emplace_back(at, bytes);
  if (samples_.size() == 7) samples_.pop_front();
  const auto& [first_at, first_bytes] = samples_.front();
  if (bytes <= first_bytes || at < first_at) return;
  const double span = std::chrono::duration<double>(at - first_at).count();
  if (span < 0.4) return;
  peak_ = std::max(peak_, static_cast<double>(bytes - first_bytes) / span);
}

std::int64_t speed_test_result(double peak, std::uint64_t total, double elapsed_secs) {
  double rate = 0.0;
  if (peak > 0.0) rate = peak;
  else if (elapsed_secs > 0.0) rate = static_cast<double>(total) / elapsed_secs;
  if (std::isnan(rate)) return 0;
  constexpr double top = static_cast<double>(std::numeric_limits<std::int64_t>::max());
  constexpr double bottom = static_cast<double>(std::numeric_limits<std::int64_t>::min());
  if (rate >= top) return std::numeric_limits<std::int64_t>::max();
  if (rate <= bottom) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(rate);
}

namespace {

using Bell = detail::AsyncQueue<bool>;

// A task whose result is collected later; a task that failed gives none.
template <class T>
struct Joinable {
  std::mutex mu;
  bool done = false;
  std::optional<T> value;
  std::shared_ptr<Bell> bell = Bell::create();
};

template <class T>
std::shared_ptr<Joinable<T>> spawn_joinable(const asio::any_io_executor& ex, asio::awaitable<T> task) {
  auto j = std::make_shared<Joinable<T>>();
  asio::co_spawn(ex, std::move(task), [j](std::exception_ptr e, T value) {
    {
      std::lock_guard lock(j->mu);
      if (!e) j->value = std::move(value);
      j->done = true;
    }
    j->bell->push(true);
  });
  return j;
}

template <class T>
asio::awaitable<std::optional<T>> join(std::shared_ptr<Joinable<T>> j) {
  for (;;) {
    {
      std::lock_guard lock(j->mu);
      if (j->done) co_return j->value;
    }
    co_await j->bell->wait();
  }
}

// A test stream with its buffer, owned by the read in flight as much as by the reader, so a read
// that outlives a reader that stopped still has both.
struct TestStream {
  std::unique_ptr<DataRecvStream> stream;
  std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(SPEED_TEST_READ_BUFFER);
};

using DrainChannel = EventChannel<DrainEvent>;

asio::awaitable<void> read_once(std::shared_ptr<TestStream> t, DrainChannel::Sender tx) {
  IoResult<std::size_t> n = co_await t->stream->read(t->buffer);
  tx.push(DrainRead{std::move(n)});
}

// Streams handed over by the acceptor; null marks the end of the connection.
using StreamQueue = detail::AsyncQueue<std::unique_ptr<DataRecvStream>>;

// The next stream, or null after `limit` without one or once the connection has ended.
asio::awaitable<std::unique_ptr<DataRecvStream>> next_stream(std::shared_ptr<StreamQueue> queue, PaceClock& clock,
                                                            std::chrono::nanoseconds limit) {
  const auto deadline = clock.now() + limit;
  for (;;) {
    if (auto s = queue->try_pop()) co_return std::move(*s);
    const auto now = clock.now();
    if (now >= deadline) co_return nullptr;
    auto rung = queue->wait();
    auto slept = clock.sleep(deadline - now);
    auto race = on_strand(std::move(rung) || std::move(slept));
    auto first = co_await std::move(race);
    if (first.index() == 1) {
      if (auto s = queue->try_pop()) co_return std::move(*s);
      co_return nullptr;
    }
  }
}

}  // namespace

DrainStep drain_step(DrainState& state, const DrainEvent& event, bool cancel) {
  DrainStep step;
  if (cancel || std::holds_alternative<DrainCancelled>(event)) {
    step.done = true;
    return step;
  }
  if (const auto* read = std::get_if<DrainRead>(&event)) {
    state.reading = false;
    if (!read->n || *read->n == 0) {
      step.done = true;
      return step;
    }
    step.counted = *read->n;
    state.total += *read->n;
  }
  if (!state.reading) step.read_next = state.reading = true;
  return step;
}

asio::awaitable<std::uint64_t> drain_speedtest_stream(std::unique_ptr<DataRecvStream> stream,
                                                      std::shared_ptr<std::atomic<std::uint64_t>> counter,
                                                      std::shared_ptr<ProgressMeter> progress,
                                                      std::shared_ptr<std::atomic<bool>> stopped, PaceClock& clock) {
  auto ex = co_await asio::this_coro::executor;
  auto test = std::make_shared<TestStream>();
  test->stream = std::move(stream);
  DrainChannel channel;
  Ticker<DrainEvent> ticks(ex, clock, SPEED_TEST_READ_WAIT, channel.sender(), DrainTick{});
  DrainState state;
  std::optional<DrainEvent> event = DrainEvent(DrainTick{});  // the flag is looked at before the first read
  for (;;) {
    if (!event) {
      auto waiting = channel.next();
      event = co_await std::move(waiting);
      if (!event) event = DrainCancelled{};
      else if (std::holds_alternative<DrainTick>(*event)) ticks.taken();
    }
    if (progress->speedtest_cancel.load()) stopped->store(true);
    const DrainStep step = drain_step(state, *event, stopped->load());
    event.reset();
    if (step.counted > 0) {
      counter->fetch_add(step.counted);
      progress->done_bytes.fetch_add(step.counted);
      progress->transferred_bytes.fetch_add(step.counted);
    }
    if (step.done) break;
    if (step.read_next) asio::co_spawn(ex, read_once(test, channel.sender()), asio::detached);
  }
  co_await ticks.stop();
  co_return state.total;
}

asio::awaitable<double> sample_peak_rate(std::shared_ptr<std::atomic<std::uint64_t>> counter,
                                         std::shared_ptr<std::atomic<bool>> stop, PaceClock& clock) {
  PeakWindow window;
  for (;;) {
    window.add(clock.now(), counter->load());
    if (stop->load()) co_return window.peak();
    co_await clock.sleep(PEAK_SAMPLE_PERIOD);
  }
}

asio::awaitable<void> drive_receive_phase(std::shared_ptr<const DataConn> conn, std::uint64_t size,
                                          std::uint64_t streams, std::shared_ptr<ProgressMeter> progress) {
  co_await drive_receive_phase(std::move(conn), size, streams, std::move(progress), system_pace_clock());
}

namespace {

asio::awaitable<void> run_phase(std::shared_ptr<const DataConn> conn, std::uint64_t size, std::uint64_t streams,
                                std::shared_ptr<ProgressMeter> progress, PaceClock& clock) {
  auto ex = co_await asio::this_coro::executor;
  const std::uint64_t n = streams == 0 ? 1 : std::min(streams, SPEED_TEST_RECV_MAX_STREAMS);
  ProgressMeter& meter = *progress;
  clear_progress(meter);
  // A stop asked for before the phase began is this phase's: the flag is lowered when it ends.
  meter.total_bytes.store(size);
  meter.speedtest_running.store(true);
  const auto start = clock.now();

  // A stop, once seen, holds for the rest of this run, also when the next run's start lowers the
  // record's flag before this run has let all its streams go.
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  const auto stop_seen = [&meter, stopped] {
    if (meter.speedtest_cancel.load()) stopped->store(true);
    return stopped->load();
  };
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto sampler = spawn_joinable(ex, sample_peak_rate(counter, stop, clock));

  // The connection's one acceptor hands the streams over, so no accept of ours is left pending
  // for the next file's streams when the test ends.
  auto queue = StreamQueue::create();
  auto acceptor = StreamAcceptor::for_connection(ex, conn);
  acceptor->attach_direct([queue](std::unique_ptr<DataRecvStream> s) { queue->push(std::move(s)); },
                          [queue] { queue->push(nullptr); });
  // Every stream the sender opens for this run is taken, also once the run is stopped: one left
  // waiting would be taken by the next run or file for its own, and its unread bytes would hold the
  // connection's window. A stream taken after the stop is let go at once, which resets the sender's
  // writes on it, so the sender's run ends and it reads the next request.
  std::vector<std::shared_ptr<Joinable<std::uint64_t>>> readers;
  for (std::uint64_t i = 0; i < n; ++i) {
    std::unique_ptr<DataRecvStream> stream = co_await next_stream(queue, clock, SPEED_TEST_ACCEPT_WAIT);
    if (!stream) break;
    if (stop_seen()) continue;
    readers.push_back(spawn_joinable(ex, drain_speedtest_stream(std::move(stream), counter, progress, stopped, clock)));
  }
  acceptor->detach();
  queue->close_consumer();
  std::uint64_t total = 0;
  for (auto& r : readers) {
    std::optional<std::uint64_t> read = co_await join(r);
    total += read.value_or(0);
  }
  const double elapsed = std::chrono::duration<double>(clock.now() - start).count();
  stop->store(true);
  std::optional<double> sampled = co_await join(sampler);
  const double peak = sampled.value_or(0.0);
  if (!stop_seen()) meter.speedtest_bps.store(speed_test_result(peak, total, elapsed));
  meter.speedtest_cancel.store(false);
  meter.speedtest_running.store(false);
}

}  // namespace

asio::awaitable<void> drive_receive_phase(std::shared_ptr<const DataConn> conn, std::uint64_t size,
                                          std::uint64_t streams, std::shared_ptr<ProgressMeter> progress,
                                          PaceClock& clock) {
  // The phase and its readers share one strand: the races between a wake-up and a time limit run
  // their two branches there, so a branch's completion never meets the other's cancellation.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto body = run_phase(std::move(conn), size, streams, std::move(progress), clock);
  auto op = on_strand(strand, std::move(body));
  co_await std::move(op);
}

}  // namespace quarn
