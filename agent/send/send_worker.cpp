// Data workers of the stream path: link windows, claiming and giving back chunks, the reserve,
// rescues and duplicates of overdue chunks, and the test hook that drops one subflow.

#include <algorithm>
#include <cmath>
#include <iostream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "agent/send/mc_heartbeat.hpp"
#include "agent/send/send_file.hpp"
#include "core/async/doorbell.hpp"
#include "core/blocking_pool.hpp"
#include "core/on_strand.hpp"
#include "core/runtime.hpp"

namespace quarn {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

constexpr std::uint64_t MAX_WINDOW = 32;
// Chunks link 0 may hold before its first rate: enough to fill a fast path for the second the
// first measurement takes, few enough that on a slow one each chunk still ends in seconds.
constexpr std::uint64_t OPENING_WINDOW = 4;
// A stream stops moving when a chunk it holds waits longer than four of its link's windows take,
// within these bounds (well inside the receiver's 90 s), while other chunks are acknowledged.
constexpr std::chrono::seconds OVERDUE_LEAST{15};
constexpr std::chrono::seconds OVERDUE_MOST{45};
constexpr std::chrono::nanoseconds UNMEASURED_OVERDUE = std::chrono::seconds(30);
// Acknowledgements of other chunks since a chunk was claimed that show the path moves without it.
constexpr std::uint64_t STUCK_ACKS = 2;
constexpr std::chrono::seconds IDLE_RETIRE{20};
constexpr std::chrono::seconds DUPLICATE_AFTER{3};

// One chunk preparation on the blocking pool; the worker awaits it later.
struct PrepJob {
  std::mutex mutex;
  std::optional<Result<PreparedChunk>> result;
  std::atomic<bool> cancelled{false};
  Doorbell bell;
};

std::shared_ptr<PrepJob> spawn_prepare_chunk(const std::shared_ptr<FileSendShared>& s, std::uint64_t index) {
  auto job = std::make_shared<PrepJob>();
  blocking_pool().post([job, s, index] {
    if (job->cancelled.load()) return;
    Result<PreparedChunk> r = fail(ErrorKind::Other, "chunk preparation failed");
    try {
      r = prepare_chunk(s->prepare, index);
    } catch (const std::exception& e) {
      r = fail(ErrorKind::Other, std::string("chunk preparation failed: ") + e.what());
    }
    {
      std::lock_guard lock(job->mutex);
      job->result = std::move(r);
    }
    job->bell.ring();
  });
  return job;
}

asio::awaitable<Result<PreparedChunk>> await_prepared(std::shared_ptr<PrepJob> job) {
  for (;;) {
    {
      std::lock_guard lock(job->mutex);
      if (job->result) co_return std::move(*job->result);
    }
    co_await job->bell.wait();
  }
}

struct Slot {
  std::uint64_t index = 0;
  std::shared_ptr<PrepJob> job;
};

// Until an acknowledgement or the file's end (s.wake moving past `seen`) may have changed what the
// worker can do, at most IDLE_POLL.
asio::awaitable<void> idle_wait(const std::shared_ptr<FileSendShared>& s, std::uint64_t seen) {
  auto bell = std::make_shared<Doorbell>();
  auto rung = s->wake.subscribe([bell](std::uint64_t) { bell->ring(); });
  if (s->wake.value() != seen) co_return;
  auto woken = bell->wait();
  auto slept = s->clock->sleep(IDLE_POLL);
  auto race = on_strand(std::move(woken) || std::move(slept));
  co_await std::move(race);
}

void debug_rates_line(const FileSendShared& s, const char* what, const std::string& rest) {
  if (s.notice) s.notice(fmt::format("[mc-debug] {}{}", what, rest));
}

std::string rates_text(const std::vector<LinkStat>& snapshot) {
  std::string out = "[";
  for (std::size_t i = 0; i < snapshot.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("{}", snapshot[i].rate);
  }
  return out + "]";
}

LinkStat& link_at(LinkTable& t, std::size_t link) {
  if (t.links.size() <= link) t.links.resize(link + 1);
  return t.links[link];
}

// Counts a data worker on its link for as long as it runs.
class WorkerOnLink {
 public:
  WorkerOnLink(FileSendShared& s, std::size_t link) : s_(s), link_(link) {
    std::lock_guard lock(s_.links->mutex);
    ++link_at(*s_.links, link_).workers;
  }
  ~WorkerOnLink() {
    std::lock_guard lock(s_.links->mutex);
    LinkStat& l = link_at(*s_.links, link_);
    if (l.workers > 0) --l.workers;
  }
  WorkerOnLink(const WorkerOnLink&) = delete;
  WorkerOnLink& operator=(const WorkerOnLink&) = delete;

 private:
  FileSendShared& s_;
  std::size_t link_;
};

void set_link_rate(FileSendShared& s, std::size_t link, double rate) {
  std::lock_guard lock(s.links->mutex);
  link_at(*s.links, link).rate = rate;
}

// Whether the transfer's pacer already owes a whole chunk to workers waiting for their turn: another
// chunk taken now would wait for all of theirs first, its stream silent meanwhile. Taken anyway,
// four 4 MiB chunks at 4 Mbit/s left the last stream silent for over 30 s; the wait counted as time
// in flight, so chunks were given up as stuck before they went out and taken again, each time
// adding its bytes to what the pacer owed.
bool pacer_owes_a_chunk(FileSendShared& s) {
  return s.progress && pace_owed(*s.progress, s.clock->now()) >= s.manifest.chunk_size;
}

// A chunk is on its way once its turn at the pacer comes: neither its wait for the turn nor the
// acknowledgements of the chunks that went before it count against it.
void stamp_going_out(FileSendShared& s, std::uint64_t chunk, std::uint64_t worker, SendInstant at) {
  std::lock_guard lock(s.in_flight_mutex);
  auto it = s.in_flight.find(chunk);
  if (it == s.in_flight.end() || it->second.worker != worker) return;
  it->second.sent_at = at;
  it->second.acks_at = s.acks.load();
}

// Removes the chunk's in-flight entry and, when there was one, gives its slot and the chunk back.
void give_back_if_in_flight(FileSendShared& s, std::uint64_t chunk) {
  std::optional<InFlightEntry> entry;
  {
    std::lock_guard lock(s.in_flight_mutex);
    auto it = s.in_flight.find(chunk);
    if (it == s.in_flight.end()) return;
    entry = it->second;
    s.in_flight.erase(it);
  }
  {
    std::lock_guard lock(s.links->mutex);
    LinkStat& l = link_at(*s.links, entry->link);
    if (l.in_flight > 0) --l.in_flight;
  }
  std::lock_guard lock(s.queue->mutex);
  s.queue->indices.push_front(chunk);
}

void drop_reserve(FileSendShared& s, std::optional<Slot>& reserve) {
  if (!reserve) return;
  reserve->job->cancelled.store(true);
  requeue_chunk(s, reserve->index);
  reserve.reset();
}

// The chunk as the stream sends it, without a copy: its buffer goes back to the pool once the
// stream no longer needs it (acknowledged, or the stream gone).
std::shared_ptr<const PreparedChunk> keep_for_stream(const FileSendShared& s, PreparedChunk p) {
  std::shared_ptr<ChunkBufferPool> pool = s.prepare.buffers;
  return std::shared_ptr<PreparedChunk>(new PreparedChunk(std::move(p)), [pool](PreparedChunk* c) {
    std::unique_ptr<PreparedChunk> owned(c);
    if (pool) pool->give(std::move(owned->data));
  });
}

asio::awaitable<IoResult<void>> write_chunk_frame(DataStream& out, const FileSendShared& s, std::uint64_t index,
                                                  std::shared_ptr<const PreparedChunk> p) {
  const std::span<const std::uint8_t> wire = p->wire();
  const ChunkHeader hdr = s.codec == Codec::None
                              ? encode_chunk_header(wire.size(), index, p->hash)
                              : encode_tagged_chunk_header(wire.size(), index, p->compressed.has_value(), p->hash);
  auto head = write_all(out, hdr.view());
  auto headed = co_await std::move(head);
  if (!headed) co_return std::unexpected(std::move(headed.error()));
  auto body = write_all_kept(out, wire, std::move(p));
  co_return co_await std::move(body);
}

// One copy of an overdue chunk on a fresh stream of another link.
asio::awaitable<void> rescue_send(std::shared_ptr<FileSendShared> s, RescuePick pick) {
  auto ex = co_await asio::this_coro::executor;
  bool delivered = false;
  auto job = spawn_prepare_chunk(s, pick.chunk);
  auto prepared = co_await await_prepared(job);
  if (prepared) {
    co_await pace(*s->progress, prepared->wire().size(), *s->clock);
    auto placed = co_await s->conn->open_bi_on(pick.target);
    if (placed) {
      bool ok = true;
      if (s->nonce) {
        auto tag = write_stream_tag(*placed->send, *s->nonce);
        ok = (co_await std::move(tag)).has_value();
      }
      // Named: g++ 12 destroys temporaries inside a co_await expression twice.
      auto writing = write_chunk_frame(*placed->send, *s, pick.chunk, keep_for_stream(*s, std::move(*prepared)));
      if (ok && (co_await std::move(writing)).has_value()) {
        delivered = true;
        auto fin = placed->send->finish();
        co_await std::move(fin);
      }
    }
  }
  std::lock_guard lock(s->links->mutex);
  link_at(*s->links, pick.target).rescue_busy = false;
  if (delivered && pick.holder_over_window) link_at(*s->links, pick.holder).rate /= 2;
  if (!delivered) link_at(*s->links, pick.target).rate = 0.0;
}

}  // namespace

std::uint64_t link_window(std::size_t link, double rate, std::uint64_t chunk_size) {
  // Link 0 (or a link carrying every worker) starts wider and never drops below two chunks, one
  // on the wire while the other's acknowledgement comes back.
  const double least = link == 0 ? static_cast<double>(OPENING_WINDOW) : 1.0;
  if (!(rate > 0.0)) return static_cast<std::uint64_t>(least);
  const double w = std::ceil(rate * 3.0 / static_cast<double>(std::max<std::uint64_t>(chunk_size, 1)));
  if (std::isnan(w)) return static_cast<std::uint64_t>(least);
  return static_cast<std::uint64_t>(std::clamp(w, link == 0 ? 2.0 : 1.0, static_cast<double>(MAX_WINDOW)));
}

bool sole_worker_link(const std::vector<LinkStat>& links, std::size_t link) {
  if (link >= links.size() || links[link].workers == 0) return false;
  for (std::size_t i = 0; i < links.size(); ++i)
    if (i != link && links[i].workers > 0) return false;
  return true;
}

std::uint64_t window_on(const std::vector<LinkStat>& links, std::size_t link, std::uint64_t chunk_size) {
  const double rate = link < links.size() ? links[link].rate : 0.0;
  return link_window(sole_worker_link(links, link) ? 0 : link, rate, chunk_size);
}

bool may_take_chunk(FileSendShared& s, std::size_t link) {
  if (pacer_owes_a_chunk(s)) return false;
  const double chunk = static_cast<double>(s.manifest.chunk_size);
  std::uint64_t in_flight = 0;
  double rate = 0, total = 0, best = 0;
  {
    std::lock_guard lock(s.links->mutex);
    if (link == 0 || sole_worker_link(s.links->links, link)) {
      const LinkStat& l = link_at(*s.links, link);
      return l.in_flight < window_on(s.links->links, link, s.manifest.chunk_size);
    }
    const LinkStat& l = link_at(*s.links, link);
    in_flight = l.in_flight;
    rate = l.rate;
    for (const LinkStat& other : s.links->links) {
      total += other.rate;
      best = std::max(best, other.rate);
    }
  }
  const double remaining = static_cast<double>(s.remaining_count());
  if (!(rate > 0.0)) {
    if (in_flight > 0) return false;
    if (!(total > 0.0)) return true;
    {
      std::lock_guard lock(s.in_flight_mutex);
      if (s.in_flight.empty()) return true;
    }
    double left = remaining * chunk;
    if (s.progress) {
      const std::uint64_t t = s.progress->total_bytes.load();
      const std::uint64_t d = s.progress->done_bytes.load();
      left = std::max(left, t > d ? static_cast<double>(t - d) : 0.0);
    }
    return left / total > 3.0;
  }
  if (in_flight >= link_window(link, rate, s.manifest.chunk_size)) return false;
  if (!(best > rate)) return true;
  total = std::max(total, 1.0);
  return (remaining * chunk / total) * 0.25 >= chunk / rate;
}

bool claim_chunk_slot(FileSendShared& s, std::size_t link, std::uint64_t chunk, std::uint64_t worker) {
  bool taken = false;
  {
    std::lock_guard lock(s.links->mutex);
    LinkStat& l = link_at(*s.links, link);
    if (l.in_flight < window_on(s.links->links, link, s.manifest.chunk_size)) {
      ++l.in_flight;
      taken = true;
    }
  }
  if (taken) {
    const SendInstant now = s.clock->now();
    std::lock_guard lock(s.in_flight_mutex);
    s.in_flight.insert_or_assign(chunk, InFlightEntry{now, link, false, worker, s.acks.load()});
    return true;
  }
  std::lock_guard lock(s.queue->mutex);
  s.queue->indices.push_front(chunk);
  return false;
}

void requeue_chunk(FileSendShared& s, std::uint64_t chunk) {
  std::optional<InFlightEntry> entry;
  {
    std::lock_guard lock(s.in_flight_mutex);
    auto it = s.in_flight.find(chunk);
    if (it != s.in_flight.end()) {
      entry = it->second;
      s.in_flight.erase(it);
    }
  }
  if (entry) {
    std::lock_guard lock(s.links->mutex);
    LinkStat& l = link_at(*s.links, entry->link);
    if (l.in_flight > 0) --l.in_flight;
  }
  std::lock_guard lock(s.queue->mutex);
  s.queue->indices.push_front(chunk);
}

std::optional<std::uint64_t> take_front(FileSendShared& s) {
  std::lock_guard lock(s.queue->mutex);
  if (s.queue->indices.empty()) return std::nullopt;
  const std::uint64_t i = s.queue->indices.front();
  s.queue->indices.pop_front();
  return i;
}

std::chrono::nanoseconds stall_timeout(const AckClock& clock) {
  if (!clock.seen) return 12s;
  const double secs = std::clamp(3.0 * clock.ack_gap, 3.0, 120.0);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(secs * 1e9));
}

bool rescue_turn(FileSendShared& s, SendInstant now) {
  std::lock_guard lock(s.rescue_mutex);
  if (now - s.rescue_clock <= RESCUE_SPACING) return false;
  s.rescue_clock = now;
  return true;
}

bool take_turn(FileSendShared& s, std::size_t link, std::uint64_t worker) {
  std::lock_guard lock(s.turn_mutex);
  if (s.turns.size() <= link) s.turns.resize(link + 1);
  auto& waiting = s.turns[link];
  if (std::find(waiting.begin(), waiting.end(), worker) == waiting.end()) waiting.push_back(worker);
  return waiting.front() == worker;
}

void leave_turn(FileSendShared& s, std::size_t link, std::uint64_t worker) {
  std::lock_guard lock(s.turn_mutex);
  if (s.turns.size() <= link) return;
  auto& waiting = s.turns[link];
  waiting.erase(std::remove(waiting.begin(), waiting.end(), worker), waiting.end());
}

bool others_waiting(FileSendShared& s, std::size_t link, std::uint64_t worker) {
  std::lock_guard lock(s.turn_mutex);
  if (s.turns.size() <= link) return false;
  for (std::uint64_t w : s.turns[link])
    if (w != worker) return true;
  return false;
}

bool kill_hook_fires(FileSendShared& s) {
  const std::uint64_t n = s.kill_count.fetch_add(1) + 1;
  if (s.kill_after < 1 || n < s.kill_after) return false;
  return !s.kill_mark.exchange(true);
}

std::optional<std::chrono::nanoseconds> overdue_after(const std::vector<LinkStat>& snapshot, std::size_t link,
                                                      std::uint64_t chunk_size) {
  if (link >= snapshot.size() || !(snapshot[link].rate > 0)) return std::nullopt;
  const double in_flight = static_cast<double>(std::max<std::uint64_t>(snapshot[link].in_flight, 1));
  const double secs = 4.0 * in_flight * static_cast<double>(chunk_size) / snapshot[link].rate;
  if (std::isnan(secs)) return std::nullopt;
  const double bounded = std::clamp(secs, static_cast<double>(OVERDUE_LEAST.count()),
                                    static_cast<double>(OVERDUE_MOST.count()));
  return std::chrono::nanoseconds(static_cast<std::int64_t>(bounded * 1e9));
}

std::vector<std::uint64_t> abandon_stuck_streams(FileSendShared& s, SendInstant now) {
  std::vector<LinkStat> snapshot;
  {
    std::lock_guard lock(s.links->mutex);
    snapshot = s.links->links;
  }
  const std::uint64_t acks = s.acks.load();
  std::vector<std::uint64_t> stuck;
  std::vector<std::pair<std::uint64_t, std::size_t>> given_back;  // chunk, link
  {
    std::lock_guard lock(s.in_flight_mutex);
    for (const auto& [index, e] : s.in_flight) {
      if (e.worker == NO_WORKER || acks < e.acks_at + STUCK_ACKS) continue;
      const auto after = overdue_after(snapshot, e.link, s.manifest.chunk_size).value_or(UNMEASURED_OVERDUE);
      if (now - e.sent_at > after && std::find(stuck.begin(), stuck.end(), e.worker) == stuck.end())
        stuck.push_back(e.worker);
    }
    for (auto it = s.in_flight.begin(); it != s.in_flight.end();) {
      if (it->second.worker != NO_WORKER && std::find(stuck.begin(), stuck.end(), it->second.worker) != stuck.end()) {
        given_back.emplace_back(it->first, it->second.link);
        it = s.in_flight.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (stuck.empty()) return stuck;
  {
    std::lock_guard lock(s.links->mutex);
    for (const auto& [chunk, link] : given_back) {
      LinkStat& l = link_at(*s.links, link);
      if (l.in_flight > 0) --l.in_flight;
    }
  }
  {
    std::lock_guard lock(s.queue->mutex);
    // Oldest first at the front.
    std::sort(given_back.begin(), given_back.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
    for (const auto& [chunk, link] : given_back) s.queue->indices.push_front(chunk);
  }
  {
    std::lock_guard lock(s.abandoned_mutex);
    s.abandoned.insert(s.abandoned.end(), stuck.begin(), stuck.end());
  }
  s.wake.bump();
  return stuck;
}

bool abandoned(FileSendShared& s, std::uint64_t worker) {
  std::lock_guard lock(s.abandoned_mutex);
  return std::find(s.abandoned.begin(), s.abandoned.end(), worker) != s.abandoned.end();
}

std::optional<RescuePick> pick_rescue(FileSendShared& s, const std::vector<LinkStat>& snapshot, SendInstant now) {
  const double chunk = static_cast<double>(s.manifest.chunk_size);
  std::lock_guard lock(s.in_flight_mutex);
  std::optional<RescuePick> best;
  SendInstant best_at{};
  for (const auto& [index, e] : s.in_flight) {
    std::chrono::duration<double> expected = 3s;
    if (e.link < snapshot.size() && snapshot[e.link].rate > 0) {
      const double in_flight = static_cast<double>(std::max<std::uint64_t>(snapshot[e.link].in_flight, 1));
      expected = std::chrono::duration<double>(
          std::max(3.0, std::min(2.0 * in_flight * chunk / snapshot[e.link].rate, 30.0)));
    }
    if (!(now - e.sent_at > expected)) continue;
    std::optional<std::size_t> target;
    for (std::size_t t = 0; t < snapshot.size(); ++t) {
      if (t == e.link || snapshot[t].rescue_busy) continue;
      if (t != 0 && !(snapshot[t].rate > 0)) continue;
      if (!target || snapshot[t].rate > snapshot[*target].rate) target = t;
    }
    if (!target) continue;
    if (!best || e.sent_at < best_at || (e.sent_at == best_at && index < best->chunk)) {
      best_at = e.sent_at;
      RescuePick p;
      p.chunk = index;
      p.holder = e.link;
      p.target = *target;
      if (e.link != 0 && e.link < snapshot.size())
        p.holder_over_window =
            snapshot[e.link].in_flight > window_on(snapshot, e.link, s.manifest.chunk_size);
      best = p;
    }
  }
  if (best) s.in_flight[best->chunk] = InFlightEntry{now, best->holder, true, NO_WORKER, 0};
  return best;
}

std::optional<std::uint64_t> pick_duplicate(FileSendShared& s, SendInstant now) {
  std::lock_guard lock(s.in_flight_mutex);
  std::optional<std::uint64_t> best;
  SendInstant best_at{};
  for (const auto& [index, e] : s.in_flight) {
    if (!(now - e.sent_at > DUPLICATE_AFTER)) continue;
    if (!best || e.sent_at < best_at || (e.sent_at == best_at && index < *best)) {
      best = index;
      best_at = e.sent_at;
    }
  }
  if (best) {
    InFlightEntry& e = s.in_flight[*best];
    e.sent_at = now;
    e.duplicate = true;
    e.worker = NO_WORKER;
  }
  return best;
}

namespace {

// A stream error that is the whole subflow's: its connection closed (or the hook's made-up loss).
bool subflow_gone(const IoError& e) { return e.kind == IoErrorKind::ConnectionAborted; }

// Counts the worker among the file's running ones until it ends (unless it retired, which
// uncounted it already).
struct LiveWorker {
  FileSendShared& s;
  bool retired = false;
  explicit LiveWorker(FileSendShared& shared) : s(shared) { s.live_workers.fetch_add(1); }
  ~LiveWorker() {
    if (!retired) s.live_workers.fetch_sub(1);
  }
};

bool queue_waiting(FileSendShared& s) {
  std::lock_guard lock(s.queue->mutex);
  return !s.queue->indices.empty();
}

// Uncounts one running worker unless it is the last.
bool retire_one(FileSendShared& s) {
  std::uint32_t n = s.live_workers.load();
  while (n > 1)
    if (s.live_workers.compare_exchange_weak(n, n - 1)) return true;
  return false;
}

// Leaves the link's turn queue however the worker ends.
struct TurnHolder {
  FileSendShared& s;
  std::size_t link;
  std::uint64_t id;
  ~TurnHolder() { leave_turn(s, link, id); }
};

}  // namespace

asio::awaitable<WorkerOutcome> run_data_worker(std::shared_ptr<FileSendShared> s) {
  auto ex = co_await asio::this_coro::executor;
  auto placed = co_await s->conn->open_bi_any();
  if (!placed) co_return WorkerOutcome{WorkerEnd::SubflowLost, 0};
  const std::size_t link = placed->slot;
  const std::uint64_t id = s->worker_ids.fetch_add(1);
  WorkerOnLink on_link(*s, link);
  TurnHolder turn{*s, link, id};
  std::unique_ptr<DataStream> out = std::move(placed->send);
  if (s->nonce) {
    auto tag = write_stream_tag(*out, *s->nonce);
    auto tagged = co_await std::move(tag);
    if (!tagged) co_return WorkerOutcome{subflow_gone(tagged.error()) ? WorkerEnd::SubflowLost : WorkerEnd::StreamLost, link};
  }
  LiveWorker live(*s);
  bool& retired = live.retired;
  std::optional<SendInstant> idle_since;
  std::optional<Slot> current;
  std::optional<Slot> reserve;
  // Chunks this stream carried that may still wait for their acknowledgement: a stream that fails
  // gives them back, so none waits for a copy that will never arrive.
  std::vector<std::uint64_t> carried;

  auto lose_stream = [&]() {
    give_back_if_in_flight(*s, current->index);
    for (std::uint64_t c : carried) give_back_if_in_flight(*s, c);
    set_link_rate(*s, link, 0.0);
    drop_reserve(*s, reserve);
  };
  auto forget_acknowledged = [&]() {
    if (carried.size() < 64) return;
    std::lock_guard lock(s->in_flight_mutex);
    std::erase_if(carried, [&](std::uint64_t c) { return !s->in_flight.contains(c); });
  };

  for (;;) {
    const std::uint64_t seen = s->wake.value();
    if (s->halt.load()) {
      drop_reserve(*s, reserve);
      co_return WorkerOutcome{WorkerEnd::Done, link};
    }
    if (abandoned(*s, id)) {
      // Its chunks went back to the queue with the verdict; the replacement is on its way.
      if (reserve) reserve->job->cancelled.store(true);
      co_return WorkerOutcome{WorkerEnd::Abandoned, link};
    }
    current.reset();
    if (reserve) {
      current = std::move(reserve);
      reserve.reset();
    } else if (take_turn(*s, link, id) && may_take_chunk(*s, link)) {
      // The worker of the link that waited longest takes the chunk, so every stream carries frames
      // in turn and none sits idle long enough for the receiver to give it up.
      if (auto next = take_front(*s)) {
        if (!claim_chunk_slot(*s, link, *next, id)) continue;
        leave_turn(*s, link, id);
        current = Slot{*next, spawn_prepare_chunk(s, *next)};
      }
    }

    if (!current) {
      // Idle: finish when nothing is unacknowledged, otherwise look for an overdue chunk.
      if (s->remaining_count() < 1) {
        auto fin = out->finish();
        co_await std::move(fin);
        co_return WorkerOutcome{WorkerEnd::Done, link};
      }
      const SendInstant now = s->clock->now();
      if (!idle_since) idle_since = now;
      AckClock ack;
      {
        std::lock_guard lock(s->ack_mutex);
        ack = s->ack;
      }
      // More streams than the windows keep busy: one left without a chunk this long while chunks
      // wait and acknowledgements come ends its stream, before the receiver gives it up as
      // stalled; another worker stays. Near the end, and while the path stalls, idle workers stay
      // for the copies of overdue chunks.
      const bool moving = !(now - ack.last_ack > stall_timeout(ack));
      if (now - *idle_since > IDLE_RETIRE && moving && queue_waiting(*s) && retire_one(*s)) {
        retired = true;
        auto fin = out->finish();
        co_await std::move(fin);
        co_return WorkerOutcome{WorkerEnd::Done, link};
      }
      std::vector<LinkStat> snapshot;
      {
        std::lock_guard lock(s->links->mutex);
        snapshot = s->links->links;
      }
      if (!(now - ack.last_ack > stall_timeout(ack)) || pacer_owes_a_chunk(*s) || !rescue_turn(*s, now)) {
        co_await idle_wait(s, seen);
        continue;
      }
      // A copy may keep this worker busy a while: the next in turn takes the queue's chunks.
      leave_turn(*s, link, id);
      if (s->nonce) {
        if (auto pick = pick_rescue(*s, snapshot, now)) {
          {
            std::lock_guard lock(s->links->mutex);
            link_at(*s->links, pick->target).rescue_busy = true;
          }
          if (s->debug)
            debug_rates_line(*s, "rescue", fmt::format(" chunk={} holder={} target={} rates={}", pick->chunk, pick->holder,
                                                   pick->target, rates_text(snapshot)));
          co_await rescue_send(s, *pick);
          continue;
        }
      }
      if (auto dup = pick_duplicate(*s, now)) {
        if (s->debug) {
          std::size_t holder = 0;
          {
            std::lock_guard lock(s->in_flight_mutex);
            if (auto it = s->in_flight.find(*dup); it != s->in_flight.end()) holder = it->second.link;
          }
          debug_rates_line(*s, "fallback-dup", fmt::format(" chunk={} holder={} via-link={} rates={}", *dup, holder, link,
                                                       rates_text(snapshot)));
        }
        current = Slot{*dup, spawn_prepare_chunk(s, *dup)};
      } else {
        co_await idle_wait(s, seen);
        continue;
      }
    }

    idle_since.reset();
    // Keep one chunk in reserve so its preparation overlaps this chunk's send, unless another
    // worker of the link waits for its turn.
    if (!reserve && !others_waiting(*s, link, id) && may_take_chunk(*s, link)) {
      if (auto next = take_front(*s)) {
        if (claim_chunk_slot(*s, link, *next, id)) reserve = Slot{*next, spawn_prepare_chunk(s, *next)};
      }
    }
    Result<PreparedChunk> prepared = co_await await_prepared(current->job);
    if (!prepared) {
      {
        std::lock_guard lock(s->error_mutex);
        if (!s->prepare_error)
          s->prepare_error = prepared.error().context(fmt::format("read chunk {}", current->index));
      }
      requeue_chunk(*s, current->index);
      drop_reserve(*s, reserve);
      co_return WorkerOutcome{WorkerEnd::Done, link};
    }
    if (s->halt.load()) continue;
    const std::uint64_t wire_len = prepared->wire().size();
    const auto turn = pace_reserve(*s->progress, wire_len, s->clock->now());
    if (turn > std::chrono::nanoseconds::zero()) {
      stamp_going_out(*s, current->index, id, s->clock->now() + turn);
      co_await s->clock->sleep(turn);
      stamp_going_out(*s, current->index, id, s->clock->now());
    }
    if (kill_hook_fires(*s)) {
      lose_stream();
      co_return WorkerOutcome{WorkerEnd::SubflowLost, link};
    }
    const auto t0 = std::chrono::steady_clock::now();
    auto writing = write_chunk_frame(*out, *s, current->index, keep_for_stream(*s, std::move(*prepared)));
    auto wrote = co_await std::move(writing);
    if (!wrote) {
      lose_stream();
      co_return WorkerOutcome{subflow_gone(wrote.error()) ? WorkerEnd::SubflowLost : WorkerEnd::StreamLost, link};
    }
    carried.push_back(current->index);
    forget_acknowledged();
    const auto spent = std::chrono::steady_clock::now() - t0;
    s->progress->send_ns.fetch_add(
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(spent).count()));
    s->progress->send_bytes.fetch_add(wire_len);
  }
}

}  // namespace quarn
