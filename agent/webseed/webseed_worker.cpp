#include "agent/webseed/webseed_worker.hpp"

#include <algorithm>
#include <span>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "agent/sink/sink.hpp"
#include "core/integrity.hpp"
#include "core/runtime.hpp"

namespace quarn {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::size_t LATENCY_CAPACITY = 64;
constexpr std::size_t LATENCY_MIN_SAMPLES = 4;
constexpr std::uint64_t SLOW_FLOOR_MS = 5000;
constexpr std::uint32_t WORKER_TROUBLE_LIMIT = 3;

struct Attempt {
  enum class Kind { Success, Retryable, Fatal, TimedOut };
  Kind kind = Kind::Success;
  std::string text;
  std::string body;
};

// Client errors may quote the request; a presigned URL's query is a credential, so neither the URL
// nor its path and query may reach a failure text.
std::string without_url(std::string text, const std::string& url) {
  auto erase_all = [&text](std::string_view needle) {
    if (needle.size() < 2) return;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at)) text.erase(at, needle.size());
  };
  erase_all(url);
  if (auto parts = http::split_url(url)) erase_all(parts->target);
  return text;
}

bool retryable_status(unsigned status) {
  return status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

asio::awaitable<Attempt> fetch_range(std::shared_ptr<PullContext> pull, std::uint64_t offset, std::uint64_t length,
                                     milliseconds limit) {
  http::Request request;
  request.url = pull->url;
  request.headers.push_back({"Range", range_header_value(offset, length)});
  request.timeout = limit;
  std::function<Result<http::Response>()> send = [client = pull->client, request = std::move(request)] {
    return client->send(request);
  };
  auto sent = co_await spawn_blocking(std::move(send));
  Attempt a;
  if (!sent) {
    if (sent.error().kind == ErrorKind::Timeout) {
      a.kind = Attempt::Kind::TimedOut;
      a.text = fmt::format("no complete answer within {} s", RANGE_BUDGET.count());
      co_return a;
    }
    a.kind = http::is_connect_failure(sent.error()) ? Attempt::Kind::Fatal : Attempt::Kind::Retryable;
    a.text = "request failed: " + without_url(sent.error().message, pull->url);
    co_return a;
  }
  const http::Response& r = *sent;
  if (r.status != 206) {
    const bool retry = retryable_status(r.status);
    a.kind = retry ? Attempt::Kind::Retryable : Attempt::Kind::Fatal;
    a.text = "http " + http::status_text(r.status) + (retry ? "" : " (not a usable Range server)");
  } else if (r.body_over_limit || r.body.size() > length) {
    a.kind = Attempt::Kind::Fatal;
    a.text = "body exceeds the requested range";
  } else if (r.body_error) {
    a.kind = Attempt::Kind::Retryable;
    a.text = "read failed mid-body: " + without_url(*r.body_error, pull->url);
  } else if (r.body.size() < length) {
    a.kind = Attempt::Kind::Retryable;
    a.text = fmt::format("short body {}/{}", r.body.size(), length);
  } else {
    a.body = std::move(sent->body);
  }
  co_return a;
}

milliseconds time_left(Clock::time_point now, Clock::time_point until) {
  if (until <= now) return milliseconds(0);
  return std::chrono::ceil<milliseconds>(until - now);
}

bool deadline_passed(const PullContext& pull, Clock::time_point now) {
  return pull.pull_deadline && now >= *pull.pull_deadline;
}

void record_deadline(PullContext& pull) { keep_first_webseed_error(pull, {SeedFailure::Kind::DeadlineReached, {}}); }

void store_io_failure(PullContext& pull, Error failure) {
  {
    std::lock_guard lock(pull.io_mu);
    pull.io_failure = std::move(failure);
  }
  pull.stop.store(true);
}

bool verified(const PullContext& pull, std::uint64_t index, const std::string& bytes) {
  if (!pull.cv_layer || index >= pull.cv_layer->size()) return false;
  const auto view = std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  auto cv = chunk_cv(view, index, pull.chunk_size);
  return cv && hash_eq(*cv, (*pull.cv_layer)[index]);
}

// Writes and marks the chunk on the blocking pool; false when the write step failed (recorded).
asio::awaitable<bool> store_chunk(std::shared_ptr<PullContext> pull, std::uint64_t index, std::string bytes) {
  auto work = [pull, index, bytes = std::move(bytes)] {
    const auto view = std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    return write_web_seed_chunk(index, view, pull->chunk_size, *pull->destination, *pull->journal);
  };
  auto op = spawn_blocking(std::move(work), "web-seed io task", ErrorKind::Io);
  auto stored = co_await std::move(op);
  if (!stored) {
    store_io_failure(*pull, std::move(stored.error()));
    co_return false;
  }
  pull->pulled.fetch_add(1);
  co_return true;
}

}  // namespace

WebSeedClock steady_web_seed_clock() {
  WebSeedClock c;
  c.now = [] { return Clock::now(); };
  c.sleep = [](milliseconds d) -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  };
  return c;
}

std::shared_ptr<LatencyWindow> new_u64_queue() { return std::make_shared<LatencyWindow>(); }

bool record_range_latency(LatencyWindow& window, std::uint64_t elapsed_ms) {
  std::lock_guard lock(window.mu);
  bool slow = false;
  const std::size_t n = window.ms.size();
  if (n >= LATENCY_MIN_SAMPLES) {
    std::vector<std::uint64_t> sorted(window.ms.begin(), window.ms.end());
    std::sort(sorted.begin(), sorted.end());
    const std::uint64_t median = sorted[n / 2];
    const std::uint64_t four = median > UINT64_MAX / 4 ? UINT64_MAX : median * 4;
    slow = elapsed_ms > std::max(four, SLOW_FLOOR_MS);
  }
  if (n >= LATENCY_CAPACITY) window.ms.pop_front();
  window.ms.push_back(elapsed_ms);
  return slow;
}

void keep_first_webseed_error(PullContext& pull, SeedFailure failure) {
  {
    std::lock_guard lock(pull.failure_mu);
    if (!pull.first_failure) pull.first_failure = std::move(failure);
  }
  pull.stop.store(true);
}

std::string range_header_value(std::uint64_t offset, std::uint64_t length) {
  return fmt::format("bytes={}-{}", offset, offset + length - 1);
}

asio::awaitable<void> web_seed_worker(std::shared_ptr<PullContext> pull) {
  PullContext& p = *pull;
  std::uint32_t consecutive = 0;
  for (;;) {
    if (p.stop.load()) co_return;
    std::uint64_t index = 0;
    {
      std::lock_guard lock(p.queue_mu);
      if (p.queue.empty()) co_return;
      index = p.queue.front();
      p.queue.pop_front();
    }
    if (p.journal->is_chunk_done(index)) continue;
    std::uint64_t offset = 0, length = 0;
    if (index < p.chunk_count) {
      offset = index * p.chunk_size;
      if (index + 1 < p.chunk_count) length = p.chunk_size;
      else if (p.file_size > offset) length = p.file_size - offset;
    }
    if (length == 0) {
      (void)p.journal->mark_chunk_done(index);
      continue;
    }

    std::uint32_t retries = 0;
    const auto range_deadline = p.clock.now() + RANGE_BUDGET;
    std::string bytes;
    Clock::time_point started;
    for (;;) {
      const auto now = p.clock.now();
      if (deadline_passed(p, now)) {
        record_deadline(p);
        co_return;
      }
      milliseconds limit = time_left(now, range_deadline);
      if (p.pull_deadline) limit = std::min(limit, time_left(now, *p.pull_deadline));
      started = now;
      Attempt a = co_await fetch_range(pull, offset, length, limit);
      if (a.kind == Attempt::Kind::Success) {
        bytes = std::move(a.body);
        break;
      }
      if (a.kind == Attempt::Kind::TimedOut && deadline_passed(p, p.clock.now())) {
        record_deadline(p);
        co_return;
      }
      if (a.kind == Attempt::Kind::Fatal) {
        keep_first_webseed_error(p, {SeedFailure::Kind::Failed, fmt::format("chunk {}: {}", index, a.text)});
        co_return;
      }
      if (p.stop.load()) co_return;
      const auto after = p.clock.now();
      if (deadline_passed(p, after)) {
        record_deadline(p);
        co_return;
      }
      std::string_view reason;
      if (retries >= RANGE_RETRIES) {
        reason = "retries exhausted";
      } else {
        const milliseconds backoff = RANGE_BACKOFFS[retries];
        if (time_left(after, range_deadline) <= backoff) {
          reason = "range budget spent";
        } else if (p.pull_deadline && time_left(after, *p.pull_deadline) <= backoff) {
          record_deadline(p);
          co_return;
        } else {
          co_await p.clock.sleep(backoff);
          ++retries;
          continue;
        }
      }
      keep_first_webseed_error(
          p, {SeedFailure::Kind::Failed, fmt::format("chunk {}: {} ({} after {} retries)", index, a.text, reason, retries)});
      co_return;
    }

    const auto elapsed = p.clock.now() - started;
    const auto elapsed_ms =
        elapsed.count() <= 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<milliseconds>(elapsed).count());
    const bool slow = record_range_latency(*p.latency, elapsed_ms);

    if (!verified(p, index, bytes)) {
      keep_first_webseed_error(
          p, {SeedFailure::Kind::HashMismatch,
              fmt::format("web-seed served chunk {} failing its authenticated hash — ejecting seed", index)});
      co_return;
    }
    const bool stored = co_await store_chunk(pull, index, std::move(bytes));
    if (!stored) co_return;

    if (retries > 0 || slow) {
      ++consecutive;
      const std::uint32_t across = p.seed_trouble.fetch_add(1) + 1;
      if (consecutive >= WORKER_TROUBLE_LIMIT || across >= p.trouble_limit) {
        keep_first_webseed_error(
            p, {SeedFailure::Kind::Failed,
                fmt::format("degraded seed: {} consecutive troubled range(s) on one worker, {} across the seed (last: "
                            "chunk {}, {} retries, slow={})",
                            consecutive, across, index, retries, slow ? "true" : "false")});
        co_return;
      }
    } else {
      consecutive = 0;
      p.seed_trouble.store(0);
    }
  }
}

Result<void> write_web_seed_chunk(std::uint64_t index, std::span<const std::uint8_t> bytes, std::uint64_t chunk_size,
                                  const PositionalFile& partial, ResumeJournal& journal) {
  if (auto w = write_all_at(partial, bytes, index * chunk_size); !w)
    return fail(ErrorKind::Io, fmt::format("web-seed write chunk {}: {}", index, w.error().message));
  if (auto m = journal.mark_chunk_done(index); !m)
    return fail(ErrorKind::Io, fmt::format("web-seed journal mark {}: {}", index, m.error().message));
  return {};
}

}  // namespace quarn
