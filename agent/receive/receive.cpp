#include "agent/receive/receive.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <span>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/core.h>

#include "agent/catalog/catalog_offer.hpp"
#include "agent/control/control_records.hpp"
#include "core/async/change_signal.hpp"
#include "core/async/doorbell.hpp"
#include "core/async/queue.hpp"
#include "core/async/stop_flag.hpp"
#include "core/env.hpp"
#include "core/json_writer.hpp"
#include "core/runtime.hpp"
#include "signal/limits.hpp"

namespace quarn {

namespace asio = boost::asio;

namespace {

constexpr std::uint64_t RATE_MIN_NS = 50'000'000;
constexpr std::uint64_t RATE_MIN_BYTES = 8u << 20;
constexpr std::uint64_t RATE_SPACING_MS = 300;

const std::vector<std::string>& feature_words() {
  static const std::vector<std::string> words = {"redial", "zstd", "lz4", "cv", "cvlayer", "fec", "st-invite"};
  return words;
}

using FrameQueue = detail::AsyncQueue<IoResult<ChunkFrame>>;

// The stream as the frame reader sees it, adding up the bytes each read brings: a frame still on
// its way is progress to the stall watch.
struct CountedRead {
  DataRecvStream& stream;
  std::atomic<std::uint64_t>& bytes;
  asio::awaitable<IoResult<std::size_t>> read(std::span<std::uint8_t> buffer) {
    auto reading = stream.read(buffer);
    auto n = co_await std::move(reading);
    if (n && *n > 0) bytes.fetch_add(*n, std::memory_order_relaxed);
    co_return n;
  }
};

asio::awaitable<void> read_one_frame(std::shared_ptr<DataRecvStream> stream, std::shared_ptr<FrameQueue> out,
                                     bool tagged, std::uint32_t bound, std::vector<std::uint8_t> buffer,
                                     std::shared_ptr<Doorbell> arrived,
                                     std::shared_ptr<std::atomic<std::uint64_t>> bytes_read) {
  CountedRead counted{*stream, *bytes_read};
  auto reading = read_chunk_frame_into(counted, bound, tagged, std::move(buffer));
  std::optional<IoResult<ChunkFrame>> frame;
  frame.emplace(co_await std::move(reading));
  out->push(std::move(*frame));
  arrived->ring();
}

// The next frame, or nothing when a whole `timeout` went by without a byte of it, or when the
// file's stop flag went up. A slow path that keeps bringing bytes (a lossy, distant TCP lane can
// take longer than the timeout for one frame) is waited for. The read runs as its own task because stream reads cannot be cancelled: after a stall it
// ends with the stream, which the caller gives up; after a stop it goes on in the background (the sender ends
// its idle streams once it has the last acknowledgement), so the file need not wait for it.
// The frame, the deadline and the stop each ring one bell, and the wait looks at all three: every
// idle stream of a file waits here when the file ends, so the end costs each of them one wake-up.
asio::awaitable<std::optional<IoResult<ChunkFrame>>> read_frame_before(std::shared_ptr<DataRecvStream> stream,
                                                                       bool tagged, std::uint32_t bound,
                                                                       std::chrono::seconds timeout,
                                                                       std::vector<std::uint8_t> buffer,
                                                                       std::shared_ptr<StopFlag> stop) {
  auto ex = co_await asio::this_coro::executor;
  auto queue = FrameQueue::create();
  auto bell = std::make_shared<Doorbell>();
  auto bytes_read = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto reader = read_one_frame(stream, queue, tagged, bound, std::move(buffer), bell, bytes_read);
  asio::co_spawn(ex, std::move(reader), asio::detached);
  asio::steady_timer timer(ex);
  const auto arm = [&timer, &bell, timeout] {
    timer.expires_after(timeout);
    timer.async_wait([bell](const boost::system::error_code& ec) {
      if (!ec) bell->ring();
    });
  };
  arm();
  std::uint64_t bytes_at_arm = 0;
  std::optional<ChangeSignal::Subscription> stopping;
  if (stop) stopping.emplace(stop->changed().subscribe([bell](std::uint64_t) { bell->ring(); }));
  for (;;) {
    if (auto f = queue->try_pop()) co_return std::move(*f);
    if (stop && stop->is_set()) break;
    if (std::chrono::steady_clock::now() >= timer.expiry()) {
      const std::uint64_t now_read = bytes_read->load(std::memory_order_relaxed);
      if (now_read == bytes_at_arm) break;
      bytes_at_arm = now_read;
      arm();
    }
    if (!co_await bell->wait()) break;  // the task was cancelled
  }
  queue->close_consumer();
  co_return std::nullopt;
}

void record_error(FileStreamShared& s, std::string_view code, std::string message) {
  if (s.file_error) s.file_error->record(ProtoError{std::string(code), std::move(message)});
  if (s.stop) s.stop->set();
}

}  // namespace

std::vector<std::string> advertised_features(const std::vector<std::string>& disabled) {
  return drop_disabled_caps(feature_words(), disabled);
}

std::vector<std::string> advertised_features() { return advertised_features(disabled_caps()); }

bool FileErrorSlot::record(ProtoError error) {
  std::lock_guard lock(mu_);
  if (error_) return false;
  error_ = std::move(error);
  return true;
}

std::optional<ProtoError> FileErrorSlot::get() const {
  std::lock_guard lock(mu_);
  return error_;
}

bool claim_chunk(const ResumeJournal& journal, InFlight& in_flight, std::uint64_t index) {
  std::lock_guard lock(in_flight.mu);
  if (journal.is_chunk_done(index)) return false;
  return in_flight.indices.insert(index).second;
}

void release_chunk(InFlight& in_flight, std::uint64_t index) {
  std::lock_guard lock(in_flight.mu);
  in_flight.indices.erase(index);
}

std::int64_t stop_after_chunks_from_env() {
  const auto value = env_value("QUARN_TEST_STOP_AFTER_CHUNKS");
  if (!value || value->empty()) return 0;
  const char* v = value->c_str();
  char* end = nullptr;
  const long long n = std::strtoll(v, &end, 10);
  if (*end != '\0' || n < 1) return 0;
  return static_cast<std::int64_t>(n);
}

std::uint64_t process_mono_ms() {
  // The steady clock's own origin (boot on Linux) is fixed for the process's life, and far enough
  // back that the first report is never held back by the 300 ms spacing.
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

std::optional<std::int64_t> dw_rate_to_report(ProgressMeter& meter, std::uint64_t now_ms) {
  const std::uint64_t ns = meter.write_ns.load();
  const std::uint64_t bytes = meter.write_bytes.load();
  if (ns <= RATE_MIN_NS || bytes <= RATE_MIN_BYTES) return std::nullopt;
  const double rate = static_cast<double>(bytes) / (static_cast<double>(ns) / 1e9);
  std::uint64_t last = meter.write_report_ms.load();
  if (now_ms < last || now_ms - last < RATE_SPACING_MS) return std::nullopt;
  if (!meter.write_report_ms.compare_exchange_strong(last, now_ms)) return std::nullopt;
  if (std::isnan(rate)) return 0;
  if (rate >= static_cast<double>(std::numeric_limits<std::int64_t>::max()))
    return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(rate);
}

asio::awaitable<void> serve_file_stream(FileStreamShared s) {
  std::shared_ptr<DataRecvStream> stream(std::move(s.stream));
  if (s.stream_tag) {
    IoResult<StreamTag> tag = co_await read_exact_frame(*stream);
    if (!tag) co_return;
    if (*tag != *s.stream_tag) {
      record_error(s, CODE_BAD_FRAME, "stream tag mismatch");
      co_return;
    }
  }
  const std::chrono::seconds timeout = chunk_timeout();
  const std::uint64_t chunk_size = s.manifest.chunk_size;
  const std::uint32_t bound = chunk_size > std::numeric_limits<std::uint32_t>::max() ? 0 : static_cast<std::uint32_t>(chunk_size);
  const bool tagged = s.codec != 0;

  // The last frame's payload buffer, read into again by the next frame.
  std::vector<std::uint8_t> spare;
  for (;;) {
    auto reading = read_frame_before(stream, tagged, bound, timeout, std::move(spare), s.stop);
    std::optional<IoResult<ChunkFrame>> got = co_await std::move(reading);
    spare = {};
    if (!got) {
      if (s.stop && s.stop->is_set()) co_return;  // the file ended while this stream was idle
      if (s.notice) {
        s.notice(fmt::format("[recv] data stream stalled (no frame for {}s); dropping subflow",
                             static_cast<unsigned long long>(timeout.count())));
        // Where the bytes stopped (the sender, the path, the window or this reader) shows in the counters.
        if (const std::string report = stream->stall_report(); !report.empty())
          s.notice(fmt::format("[recv] stalled {}", report));
      }
      // The read left behind would take the next frame and throw it away while the sender waits
      // for its acknowledgement: the stream ends here, and the sender's next write on it fails.
      stream->give_up();
      co_return;
    }
    if (!*got) co_return;
    // The file ended (complete, failed or paused): leave the rest to the next attempt.
    if (s.stop && s.stop->is_set()) co_return;
    ChunkFrame frame = std::move(**got);
    const std::uint64_t index = frame.index;
    if (static_cast<std::int64_t>(index) < 0 ||
        static_cast<std::int64_t>(index) >= static_cast<std::int64_t>(s.manifest.chunk_count)) {
      record_error(s, CODE_BAD_FRAME, fmt::format("invalid frame index={}", index));
      co_return;
    }

    if (claim_chunk(*s.journal, *s.in_flight, index)) {
      const std::uint64_t expected =
          index + 1 == s.manifest.chunk_count ? s.manifest.size - index * chunk_size : chunk_size;
      CommitInput in;
      in.index = index;
      if (tagged) in.compressed = frame.compressed;
      in.hash = frame.digest;
      in.payload = std::move(frame.payload);
      in.codec = s.codec;
      in.chunk_size = chunk_size;
      in.expected_len = static_cast<std::size_t>(expected);
      in.destination = s.destination;
      in.journal = s.journal;
      in.received_cvs = s.received_cvs;
      in.expected_cvs = s.expected_cvs;
      // The payload's buffer comes back for the next frame, also from work that ended early.
      auto kept = std::make_shared<std::vector<std::uint8_t>>();
      auto work = [kept, in = std::move(in)]() mutable -> Result<std::expected<ChunkTimings, ProtoError>> {
        Result<std::expected<ChunkTimings, ProtoError>> committed(std::in_place, commit_chunk_keeping(in));
        *kept = std::move(in.payload);
        return committed;
      };
      auto op = spawn_blocking(std::move(work), "io task failed", ErrorKind::Io);
      auto ran = co_await std::move(op);
      release_chunk(*s.in_flight, index);
      spare = std::move(*kept);
      if (!ran) {
        record_error(s, CODE_IO_ERROR, std::move(ran.error().message));
        co_return;
      }
      auto& result = *ran;
      if (!result) {
        record_error(s, result.error().code, std::move(result.error().message));
        co_return;
      }
      if (auto& p = s.progress) {
        p->verify_ns += result->verify_ns;
        p->write_ns += result->write_ns;
        p->write_bytes += expected;
        p->done_chunks += 1;
        p->done_bytes += expected;
        p->session_bytes += expected;
        p->transferred_bytes += expected;
      }
      const std::uint64_t done = s.journal->done_chunks();
      if (s.journal->journal_complete() && s.stop) s.stop->set();
      if (s.stop_after_chunks >= 1 && done >= static_cast<std::uint64_t>(s.stop_after_chunks)) {
        record_error(s, "test_interrupt", "simulated interruption");
        co_return;
      }
    }

    if (spare.empty()) spare = std::move(frame.payload);  // held already: the frame's buffer is free
    Ack ack{index, s.journal->done_chunks(), std::nullopt};
    if (s.progress) ack.dw_bps = dw_rate_to_report(*s.progress, process_mono_ms());
    const std::string body = encode_ack(ack);
    const std::span<const std::uint8_t> view(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
    IoResult<void> wrote = io_fail(IoErrorKind::Other, "no control stream");
    if (auto held = co_await acquire_control(*s.control_writer); held && s.control_writer->send)
      wrote = co_await write_frame(*s.control_writer->send, FRAME_ACK, view);
    if (!wrote) co_return;
  }
}

void spawn_file_stream_task(const asio::any_io_executor& executor, FileStreamShared shared,
                            std::function<void()> on_end) {
  auto task = serve_file_stream(std::move(shared));
  asio::co_spawn(executor, std::move(task), [on_end = std::move(on_end)](std::exception_ptr) {
    if (on_end) on_end();
  });
}

}  // namespace quarn
