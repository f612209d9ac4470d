// One direction of a speed test: a worker task per stream, a rate sampler task, and the rates.

#include <algorithm>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "agent/speedtest/speedtest_stream.hpp"
#include "agent/speedtest/speedtest_wait.hpp"
#include "core/json.hpp"
#include "transport/quic_connection.hpp"
#include "transport/quic_endpoint.hpp"

namespace quarn {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using speedtest_detail::Pending;

namespace {

// Used twice in a row on a refusal: once for the status byte and again as the whole budget for
// reading the reason, so a slow refusal can take close to 20 s to come back.
constexpr auto STATUS_LIMIT = 10s;
// Bounds how long the download loop goes without looking at `cancel`, not how long a read may
// take; a wait that expires leaves its read running.
constexpr auto DOWN_READ_LIMIT = 300ms;
// Lets data still on its way be counted after the end time. With `secs` 10 a download loop may run
// to 13 s after the common start, plus at most one read wait.
constexpr auto DOWN_GRACE = 3s;
constexpr auto ACK_WAIT = 5s;
constexpr auto SAMPLE_EVERY = 100ms;
// Caps the refusal body. An object cut off here no longer parses, so its reason falls back to
// "refused".
constexpr std::size_t REFUSAL_MAX = 512;

// What a worker needs; moved into its task.
struct WorkerInput {
  bool upload = false;
  std::uint64_t secs = 0;
  // The same instant for every worker of a direction, fixed before any of them starts.
  Clock::time_point end;
  std::shared_ptr<SpeedtestCounters> counters;
  // Position in the plane's list of links, which is also the index into the per-link counters.
  std::size_t link = 0;
  std::shared_ptr<SpeedtestProgress> progress;
};

using WorkerResult = Result<void>;

// Takes both pointers by value so that the coroutine frame owns them: a read left running after
// its caller stopped waiting still has a live stream and buffer.
asio::awaitable<IoResult<std::size_t>> read_some(std::shared_ptr<DataRecvStream> in,
                                                 std::shared_ptr<std::vector<std::uint8_t>> buffer) {
  co_return co_await in->read(*buffer);
}

// The refusal's reason: the `error` text of the JSON object the hub sent, else "refused".
asio::awaitable<std::string> refusal_reason(std::shared_ptr<DataRecvStream> in) {
  auto buffer = std::make_shared<std::vector<std::uint8_t>>(REFUSAL_MAX);
  std::string body;
  const auto give_up = Clock::now() + STATUS_LIMIT;
  // One deadline covers all the reads, and each wait gets only the time that remains, so a hub
  // sending single bytes cannot stretch the total.
  while (body.size() < REFUSAL_MAX && Clock::now() < give_up) {
    buffer->resize(REFUSAL_MAX - body.size());
    auto read = read_some(in, buffer);
    auto got = co_await speedtest_detail::within(give_up - Clock::now(), std::move(read));
    // Timeout, read error and end of stream all end the loop, and whatever has arrived is still
    // parsed. Leaving on a timeout also means that the buffer is not resized under a read that may
    // still be using it.
    if (!got || !*got || **got == 0) break;
    body.append(reinterpret_cast<const char*>(buffer->data()), **got);
  }
  auto v = json::parse(body);
  if (v) {
    if (const auto* obj = v->as_object()) {
      if (const auto* e = obj->find("error"); e && e->as_string()) co_return *e->as_string();
    }
  }
  co_return "refused";
}

// The status byte, then the refusal or nothing.
asio::awaitable<WorkerResult> read_status(std::shared_ptr<DataRecvStream> in) {
  auto buffer = std::make_shared<std::vector<std::uint8_t>>(1);
  auto read = read_some(in, buffer);
  auto got = co_await speedtest_detail::within(STATUS_LIMIT, std::move(read));
  if (!got) co_return fail(ErrorKind::Timeout, "status: timeout");
  if (!*got) co_return std::unexpected(to_error(got->error()).context("status"));
  // A read of zero bytes means that the stream ended before any status came.
  if (**got == 0) co_return fail(ErrorKind::Closed, "status: early eof");
  // Only 1 means accepted; any other value is taken as a refusal with a JSON body behind it.
  if ((*buffer)[0] == 1) co_return WorkerResult{};
  auto reading = refusal_reason(in);
  std::string reason = co_await std::move(reading);
  co_return fail(ErrorKind::Conflict, "server refused: " + reason);
}

// Counts bytes as they arrive and throws them away. Once the hub has accepted, an error and a
// normal end look the same here: the loop stops and the worker still counts as succeeded.
asio::awaitable<void> download(SpeedtestStream& s, const WorkerInput& in) {
  auto buffer = std::make_shared<std::vector<std::uint8_t>>(SPEEDTEST_PIECE);
  const auto ex = co_await asio::this_coro::executor;
  const auto limit = in.end + DOWN_GRACE;
  // A read that outlived its limit is waited on again, never started twice.
  std::shared_ptr<Pending<IoResult<std::size_t>>> pending;
  for (;;) {
    if (in.progress->cancel.load() || Clock::now() >= limit) co_return;
    if (!pending) pending = speedtest_detail::start(ex, read_some(s.recv, buffer));
    auto got = co_await pending->wait_for(DOWN_READ_LIMIT);
    if (!got) continue;
    // Cleared only when the read has completed, since the next one writes into the same buffer.
    pending.reset();
    if (!*got || !**got || ***got == 0) co_return;
    in.counters->add(in.link, ***got);
  }
}

asio::awaitable<bool> ack_reader(std::shared_ptr<DataRecvStream> recv, std::shared_ptr<SpeedtestCounters> counters,
                                 std::size_t link) {
  auto reading = read_speedtest_acks(std::move(recv), std::move(counters), link);
  co_await std::move(reading);
  co_return true;
}

// Sends filler until the end time but counts none of it here: a write may only have reached a
// local buffer, so the totals grow from the hub's acknowledgements. The reader therefore starts
// before the first write and runs beside it.
asio::awaitable<void> upload(SpeedtestStream& s, const WorkerInput& in) {
  const auto ex = co_await asio::this_coro::executor;
  auto acks = speedtest_detail::start(ex, ack_reader(s.recv, in.counters, in.link));
  const auto block = garbage_payload();
  std::size_t at = 0;
  bool writing = true;
  while (writing && Clock::now() < in.end && !in.progress->cancel.load()) {
    auto piece = block.subspan(at, std::min(SPEEDTEST_PIECE, block.size() - at));
    while (!piece.empty()) {
      auto n = co_await s.send->write(piece);
      if (!n || *n == 0) {
        writing = false;
        break;
      }
      // A write may take only part of the piece; the rest is offered again before moving on.
      piece = piece.subspan(*n);
    }
    at += SPEEDTEST_PIECE;
    if (at >= block.size()) at = 0;
  }
  (void)co_await s.send->finish();
  // A reader still waiting after this is left to end at its own limit.
  (void)co_await acks->wait_for(ACK_WAIT);
}

// The part both planes share. It takes the result of opening, so a failed dial passes through
// unchanged, and it keeps the stream in its own frame while `upload` or `download` works on a
// reference to it.
asio::awaitable<WorkerResult> measure(Result<SpeedtestStream> opened, WorkerInput in) {
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  SpeedtestStream s = std::move(*opened);
  auto status = read_status(s.recv);
  if (auto accepted = co_await std::move(status); !accepted) co_return accepted;
  if (in.upload) {
    co_await upload(s, in);
  } else {
    co_await download(s, in);
  }
  co_return WorkerResult{};
}

asio::awaitable<WorkerResult> speedtest_stream_worker(std::shared_ptr<QuicConnection> conn, WorkerInput in) {
  auto opening = open_quic_test_stream(std::move(conn), in.upload ? "up" : "down", in.secs);
  auto opened = co_await std::move(opening);
  auto measuring = measure(std::move(opened), std::move(in));
  co_return co_await std::move(measuring);
}

asio::awaitable<WorkerResult> speedtest_tls_worker(SpeedtestTlsPlane plane, std::optional<SpeedtestLink> link,
                                                   WorkerInput in) {
  auto opening = open_tls_test_stream(plane.address, plane.pin, plane.server_name, plane.cipher,
                                      in.upload ? "up" : "down", in.secs, std::move(link));
  auto opened = co_await std::move(opening);
  auto measuring = measure(std::move(opened), std::move(in));
  co_return co_await std::move(measuring);
}

asio::awaitable<double> speedtest_rate_sampler(std::shared_ptr<SpeedtestCounters> counters,
                                               std::shared_ptr<SpeedtestProgress> progress,
                                               std::shared_ptr<std::atomic<bool>> stop, std::size_t window) {
  SpeedtestRateWindow w(window);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    if (auto rate = w.sample(Clock::now(), counters->total.load())) {
      {
        // The lock covers just the store; the report below runs after it is released, so a
        // callback may take the mutex itself.
        std::lock_guard lock(progress->mutex);
        progress->live_bps = *rate;
      }
      jobs::Progress sample;
      sample.bytes_per_sec = *rate;
      report_speedtest_stage(*progress, sample);
    }
    // Looked at after sampling, so the bytes counted up to the stop still get into the peak.
    if (stop->load()) co_return w.peak();
    timer.expires_after(SAMPLE_EVERY);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace

// The minimum span is three quarters of the window at 100 ms a sample: 450 ms for 6 samples, 1200
// ms for 16. Room for one more is reserved because `sample` appends before it drops the oldest.
SpeedtestRateWindow::SpeedtestRateWindow(std::size_t window)
    : window_(window), min_span_(std::chrono::milliseconds(75 * static_cast<std::int64_t>(window))) {
  samples_.reserve(window + 1);
}

// Rate between the oldest kept sample and this one, in bytes per second. With 0 bytes at 0 ms and
// 5,000,000 at 500 ms it gives 10,000,000. There is no rate while the span is too short or nothing
// has arrived, and the second check also keeps the unsigned subtraction from wrapping.
std::optional<double> SpeedtestRateWindow::sample(Clock::time_point at, std::uint64_t bytes) {
  samples_.emplace_back(at, bytes);
  if (samples_.size() > window_) samples_.erase(samples_.begin());
  const auto& [first_at, first_bytes] = samples_.front();
  const auto span = at - first_at;
  if (bytes <= first_bytes || span < min_span_) return std::nullopt;
  const double rate = static_cast<double>(bytes - first_bytes) / std::chrono::duration<double>(span).count();
  peak_ = std::max(peak_, rate);
  return rate;
}

std::size_t speedtest_window(bool upload, std::size_t links) { return upload || links > 1 ? 16 : 6; }

asio::awaitable<Result<SpeedtestDirectionResult>> run_speedtest_direction(
    std::uint64_t secs, const SpeedtestPlane& plane, std::shared_ptr<SpeedtestProgress> progress, bool upload) {
  const auto ex = co_await asio::this_coro::executor;
  const auto* quic = std::get_if<SpeedtestQuicPlane>(&plane);
  const auto* tls = std::get_if<SpeedtestTlsPlane>(&plane);
  // QUIC counts the links asked for, not those that connected, because connections keep their
  // position in that list. An empty TLS list still needs one counter for the unbound route.
  const std::size_t n = std::max<std::size_t>(1, quic ? quic->links.size() : tls->links.size());
  QuicLinkConns conns;
  // QUIC connects before the clock starts, so this time is not measured. TLS workers dial inside
  // their tasks, and their connecting uses up part of `secs`.
  if (quic) {
    auto connecting = connect_quic_links(quic->address, quic->links, quic->config, progress);
    auto made = co_await std::move(connecting);
    if (!made) co_return std::unexpected(std::move(made.error()));
    conns = std::move(*made);
  }
  auto counters = std::make_shared<SpeedtestCounters>(n);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto sampler = speedtest_detail::start(ex, speedtest_rate_sampler(counters, progress, stop, speedtest_window(upload, n)));

  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(secs);
  auto input = [&](std::size_t link) { return WorkerInput{upload, secs, end, counters, link, progress}; };
  std::vector<std::shared_ptr<Pending<WorkerResult>>> workers;
  if (quic) {
    for (const auto& [conn, link] : conns.conns) {
      workers.push_back(speedtest_detail::start(ex, speedtest_stream_worker(conn, input(link))));
    }
  } else {
    for (std::uint32_t i = 0; i < tls->streams; ++i) {
      const std::size_t link = speedtest_stream_link(i, tls->links.size());
      std::optional<SpeedtestLink> chosen;
      if (!tls->links.empty()) chosen = tls->links[link];
      workers.push_back(speedtest_detail::start(ex, speedtest_tls_worker(*tls, std::move(chosen), input(link))));
    }
  }

  std::size_t succeeded = 0;
  std::optional<Error> first_error;
  // Joins every worker, so the slowest decides the elapsed time. The error kept is the first in
  // worker order, not in time.
  for (auto& w : workers) {
    auto done = co_await w->wait();
    if (!done) {
      if (!first_error) first_error = std::move(done.error()).context("task");
    } else if (!*done) {
      if (!first_error) first_error = std::move(done->error());
    } else {
      ++succeeded;
    }
  }
  // Taken before waiting for the sampler, whose last pause would otherwise count; the floor avoids
  // a division by zero.
  const double elapsed = std::max(0.001, std::chrono::duration<double>(Clock::now() - start).count());
  stop->store(true);
  auto sampled = co_await sampler->wait();
  const double peak = sampled ? *sampled : 0.0;
  if (quic) close_connections_done(conns);
  // Cancelling wins over both errors and finished numbers.
  if (progress->cancel.load()) co_return speedtest_cancelled();
  // One successful stream is enough for a result; the errors of the others are then dropped.
  if (succeeded == 0) co_return std::unexpected(first_error.value_or(Error(ErrorKind::Unreachable, "all streams failed")));

  SpeedtestDirectionResult out;
  // The best windowed rate, or the plain average when no window gave a rate.
  out.bps = peak > 0 ? peak : static_cast<double>(counters->total.load()) / elapsed;
  // Time past `secs` is left out: 50,000,000 bytes with `secs` 10 and 12 s elapsed give 5,000,000
  // per second. These are averages, so their sum can differ from `bps`.
  const double per_link_secs = std::max(0.001, std::min(elapsed, static_cast<double>(secs)));
  for (const auto& c : counters->per_link) out.link_bps.push_back(static_cast<double>(c.load()) / per_link_secs);
  co_return out;
}

}  // namespace quarn
