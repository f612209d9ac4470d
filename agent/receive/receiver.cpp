#include "agent/receive/receiver.hpp"

#include <sys/statvfs.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/core.h>

#include "agent/control/control_records.hpp"
#include "agent/fec/fec.hpp"
#include "agent/receive/control_break.hpp"
#include "agent/receive/receive.hpp"
#include "agent/receive/receive_tasks.hpp"
#include "agent/receive/stream_acceptor.hpp"
#include "core/async/queue.hpp"
#include "core/base64.hpp"
#include "core/display_text.hpp"
#include "core/integrity.hpp"
#include "core/json_writer.hpp"
#include "core/proto.hpp"
#include "core/runtime.hpp"

namespace quarn {

namespace asio = boost::asio;

namespace {

using Outcome = Result<std::filesystem::path>;

// The user paused: the file stops here and resumes in a later selection.
Outcome paused_outcome() { return fail(ErrorKind::Paused, "paused by client"); }

// What this side found wrong with the file, in the words it also sent the sender.
Error file_failure(const ProtoError& failure) {
  const ErrorKind kind = failure.code == CODE_IO_ERROR ? ErrorKind::Io
                         : failure.code == "test_interrupt" ? ErrorKind::Other
                                                            : ErrorKind::Invalid;
  Error error(kind, failure.code + ": " + failure.message);
  if (failure.code == CODE_HASH_MISMATCH) error.wire = WireErrorKind::HashMismatch;
  return error;
}

ByteView bytes_of(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

std::uint64_t chunk_length(const FileManifest& m, std::uint64_t index) {
  const std::uint64_t offset = index * m.chunk_size;
  if (offset >= m.size) return 0;
  return std::min(m.chunk_size, m.size - offset);
}

bool chunk_tree_geometry(const FileManifest& m) {
  return m.chunk_size >= 1024 && (m.chunk_size & (m.chunk_size - 1)) == 0 && m.chunk_count >= 2;
}


// Bytes the file system holding `folder` can still give this process; none when it cannot tell.
std::optional<std::uint64_t> free_bytes(const std::filesystem::path& folder) {
  struct statvfs st{};
  if (::statvfs(folder.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

// The partial file as the chunk writers see it, remembering whether the file system ran full: the
// error the file ends with then says how to finish it.
class SpaceWatchFile final : public PositionalFile {
 public:
  SpaceWatchFile(std::unique_ptr<PositionalFile> inner, std::filesystem::path folder,
                 std::shared_ptr<std::atomic<bool>> full)
      : inner_(std::move(inner)), folder_(std::move(folder)), full_(std::move(full)) {}
  Result<std::size_t> read_at(std::span<std::uint8_t> buf, std::uint64_t offset) const override {
    return inner_->read_at(buf, offset);
  }
  Result<std::size_t> write_at(std::span<const std::uint8_t> bytes, std::uint64_t offset) const override {
    return watch(inner_->write_at(bytes, offset), bytes.size());
  }
  Result<void> set_len(std::uint64_t len) override { return watch(inner_->set_len(len), 1); }
  Result<void> flush() override { return watch(inner_->flush(), 1); }
  Result<void> sync() override { return watch(inner_->sync(), 1); }

 private:
  // A step that failed while the file system had less room than it needed ran out of space.
  template <class T>
  Result<T> watch(Result<T> r, std::uint64_t needed) const {
    if (!r) {
      const std::optional<std::uint64_t> room = free_bytes(folder_);
      if (room && *room < needed) full_->store(true);
    }
    return r;
  }

  std::unique_ptr<PositionalFile> inner_;
  std::filesystem::path folder_;
  std::shared_ptr<std::atomic<bool>> full_;
};

// A line for the user through the receive's own notices (none: dropped).
void tell(const std::function<void(std::string_view)>& notice, const std::string& line) {
  if (notice) notice(line);
}

void flush_or_warn(ResumeJournal& journal, std::string_view situation, const std::function<void(std::string_view)>& notice) {
  if (auto r = journal.flush_resume_sidecar(); !r)
    tell(notice, fmt::format("[recv] journal flush ({}) failed — resume may lose progress: {}", situation,
                             escape_unsafe_chars(r.error().message)));
}

// What the per-file waits react to, in arrival order.
struct StreamArrived {
  std::unique_ptr<DataRecvStream> stream;
};
struct StreamsEnded {};     // the router's channel closed or the connection ended
struct Completed {};        // a worker raised the completion signal
struct Paused {};           // the user paused
struct WorkerEnded {};
struct TimedOut {
  std::uint64_t id = 0;
};
using Event = std::variant<StreamArrived, StreamsEnded, Completed, Paused, WorkerEnded, TimedOut>;
using EventQueue = detail::AsyncQueue<Event>;

asio::awaitable<Event> next_event(EventQueue& events) {
  for (;;) {
    if (auto e = events.try_pop()) co_return std::move(*e);
    co_await events.wait();
  }
}

// Watches the front end's pause queue for the length of one file. The watch runs on a strand of its
// own so that stop() can cancel its wait without racing it, and stop() waits until it has left,
// since the queue takes one waiter at a time.
class PauseWatch : public std::enable_shared_from_this<PauseWatch> {
 public:
  static std::shared_ptr<PauseWatch> start(const asio::any_io_executor& ex, std::shared_ptr<PauseQueue> pauses) {
    auto w = std::shared_ptr<PauseWatch>(new PauseWatch(ex));
    if (!pauses) {
      w->ended_ = true;
      w->exited_->push(true);
      return w;
    }
    asio::co_spawn(w->strand_, run(w, std::move(pauses)), asio::bind_cancellation_slot(w->cancel_.slot(), asio::detached));
    return w;
  }
  StopFlag& flag() { return flag_; }
  asio::awaitable<void> stop() {
    stopped_.store(true);
    // The watch may have ended by itself (a pause, or the front end gave up pausing) before this
    // step runs: then stop() does not wait for it, and there is no wait left to cancel. The step
    // keeps the watch alive, and it looks at `ended_` on the strand the watch runs on.
    asio::post(strand_, [self = shared_from_this()] {
      if (!self->ended_) self->cancel_.emit(asio::cancellation_type::terminal);
    });
    co_await exited_->wait();
  }

 private:
  explicit PauseWatch(const asio::any_io_executor& ex) : strand_(asio::make_strand(ex)) {}

  static asio::awaitable<void> run(std::shared_ptr<PauseWatch> self, std::shared_ptr<PauseQueue> pauses) {
    try {
      while (!self->stopped_.load()) {
        if (pauses->try_pop()) {
          self->flag_.set();
          break;
        }
        if (pauses->finished()) break;  // the front end gave up pausing
        co_await pauses->wait();
      }
    } catch (const std::exception&) {
      // Cancelled by stop().
    }
    self->ended_ = true;
    self->exited_->push(true);
  }

  asio::strand<asio::any_io_executor> strand_;
  asio::cancellation_signal cancel_;
  std::atomic<bool> stopped_{false};
  bool ended_ = false;  // on the strand: the watch has left its loop
  StopFlag flag_;
  std::shared_ptr<detail::AsyncQueue<bool>> exited_ = detail::AsyncQueue<bool>::create();
};

class JournalChunkStore final : public FecChunkStore {
 public:
  JournalChunkStore(std::shared_ptr<ResumeJournal> journal, std::shared_ptr<InFlight> in_flight)
      : journal_(std::move(journal)), in_flight_(std::move(in_flight)) {}
  bool is_done(std::uint64_t index) override { return journal_->is_chunk_done(index); }
  std::uint64_t done_count() override { return journal_->done_chunks(); }
  bool complete() override { return journal_->journal_complete(); }
  bool claim(std::uint64_t index) override { return claim_chunk(*journal_, *in_flight_, index); }
  void release(std::uint64_t index) override { release_chunk(*in_flight_, index); }

 private:
  std::shared_ptr<ResumeJournal> journal_;
  std::shared_ptr<InFlight> in_flight_;
};

// The state of one run_receiver call.
struct FileReceive {
  ReceiverArgs a;
  asio::any_io_executor ex;
  PathComponents components;
  std::chrono::steady_clock::time_point started;
  std::shared_ptr<ResumeJournal> journal;
  std::shared_ptr<PositionalFile> partial;
  std::shared_ptr<std::atomic<bool>> disk_full = std::make_shared<std::atomic<bool>>(false);
  std::uint64_t held_at_start = 0;  // bytes the journal held when the file began
  std::shared_ptr<const ChunkDestination> destination;
  std::shared_ptr<ReceivedCvs> cvs;
  std::shared_ptr<const std::vector<Hash32>> layer;  // only when it has one value per chunk
  std::shared_ptr<InFlight> in_flight = std::make_shared<InFlight>();
  std::shared_ptr<FileErrorSlot> first_failure = std::make_shared<FileErrorSlot>();
  std::shared_ptr<StopFlag> completion = std::make_shared<StopFlag>();
  std::int64_t stop_after = stop_after_chunks_from_env();
  std::shared_ptr<EventQueue> events = EventQueue::create();
  std::shared_ptr<std::atomic<int>> running = std::make_shared<std::atomic<int>>(0);
  std::uint64_t next_timer = 0;

  const FileManifest& m() const { return a.manifest; }

  // Views, not strings: g++ 12 may destroy a temporary inside a co_await expression twice.
  asio::awaitable<void> proto_error(std::string_view code, std::string_view message) {
    std::string c(code), text(message);
    auto control = a.control;
    co_await send_proto_error(std::move(control), std::move(c), std::move(text));
  }

  static std::optional<std::chrono::milliseconds> grace() { return std::chrono::milliseconds(WORKER_GRACE); }

  // Posts TimedOut{id} after `d` on the injected clock.
  std::uint64_t start_timer(std::chrono::milliseconds d) {
    const std::uint64_t id = ++next_timer;
    auto sleep = a.clock.sleep;
    auto events_ref = events;
    auto task = [](decltype(sleep) sleep, std::chrono::milliseconds d, std::shared_ptr<EventQueue> events,
                   std::uint64_t id) -> asio::awaitable<void> {
      co_await sleep(d);
      events->push(TimedOut{id});
    };
    asio::co_spawn(ex, task(std::move(sleep), d, std::move(events_ref), id), asio::detached);
    return id;
  }

  void start_worker(std::unique_ptr<DataRecvStream> stream) {
    FileStreamShared s;
    s.stream = std::move(stream);
    s.manifest = m();
    s.codec = a.codec;
    s.destination = destination;
    s.journal = journal;
    s.progress = a.progress;
    s.control_writer = a.control;
    s.received_cvs = cvs;
    s.expected_cvs = layer;
    s.in_flight = in_flight;
    s.file_error = first_failure;
    s.stop = completion;
    s.stop_after_chunks = stop_after;
    s.notice = a.notice;
    running->fetch_add(1);
    spawn_file_stream_task(ex, std::move(s), [running = running, events = events] {
      running->fetch_sub(1);
      events->push(WorkerEnded{});
    });
  }

  // Waits until every worker has ended or `grace` has passed (then raises the completion signal so
  // that the rest stop at their next frame, and leaves them: they hold their own references).
  asio::awaitable<void> join_workers(std::optional<std::chrono::milliseconds> grace, bool* paused = nullptr) {
    std::optional<std::uint64_t> timer;
    if (grace) timer = start_timer(*grace);
    while (running->load() > 0) {
      Event e = co_await next_event(*events);
      if (auto* t = std::get_if<TimedOut>(&e); t && timer && t->id == *timer) break;
      if (paused && std::holds_alternative<Paused>(e)) {
        *paused = true;
        co_return;
      }
      if (auto* s = std::get_if<StreamArrived>(&e)) s->stream.reset();
    }
    completion->set();
  }

  asio::awaitable<Outcome> run();
  asio::awaitable<std::optional<Outcome>> skip_complete();
  asio::awaitable<std::optional<Outcome>> open_file();
  asio::awaitable<std::vector<std::uint64_t>> seed();
  asio::awaitable<std::optional<Outcome>> send_resume_state(const std::vector<std::uint64_t>& seeded);
  // Nothing when the chunk phase ended normally; else the call's outcome.
  asio::awaitable<std::optional<Outcome>> chunk_phase(PauseWatch& pause);
  asio::awaitable<std::optional<Outcome>> fec_phase(PauseWatch& pause);
  asio::awaitable<std::optional<Outcome>> routed_phase(PauseWatch& pause);
  asio::awaitable<std::optional<Outcome>> direct_phase(PauseWatch& pause);
  asio::awaitable<Outcome> finish();
  std::string disk_full_remedy() const;
  asio::awaitable<Result<Hash32>> compute_root();
};

// A file an earlier run of this transfer stored whole: the sender hears that every chunk is here
// and that the file checked out, so it sends nothing, and the file stays as it is. Only with a file
// nonce, where data streams the sender still opens for it are told apart from the next file's.
asio::awaitable<std::optional<Outcome>> FileReceive::skip_complete() {
  if (!a.nonce) co_return std::nullopt;
  auto parts = destination_components(m());
  if (!parts) co_return std::nullopt;
  auto work = [sink = a.sink, parts = *parts, manifest = m()]() -> Result<std::optional<std::filesystem::path>> {
    return sink->complete_copy(parts, manifest);
  };
  auto op = spawn_blocking(std::move(work), "complete copy", ErrorKind::Other);
  auto found = co_await std::move(op);
  if (!found || !*found) co_return std::nullopt;
  components = std::move(*parts);

  std::vector<std::uint8_t> every((m().chunk_count + 7) / 8, 0);
  for (std::uint64_t i = 0; i < m().chunk_count; ++i) every[i / 8] |= static_cast<std::uint8_t>(0x80u >> (i % 8));
  auto wrote = co_await write_control_frame(*a.control, FRAME_RESUME_STATE, resume_state_body(every, {}));
  if (!wrote) co_return Outcome(std::unexpected(control_failure("send resume", wrote.error())));
  tell(a.notice, fmt::format("[receiver] {} is already complete here; not received again",
                             escape_unsafe_chars(m().rel_path.empty() ? m().name : m().rel_path)));
  if (a.progress) {
    a.progress->done_chunks += m().chunk_count;
    a.progress->done_bytes += m().size;
    a.progress->resumed_bytes += m().size;
  }
  std::string done = encode_done(Done{true, m().root_hash, ""});
  auto told = co_await write_control_frame(*a.control, FRAME_DONE, std::move(done));
  if (!told) co_return Outcome(std::unexpected(control_failure("send done", told.error())));
  co_return Outcome(std::move(**found));
}

asio::awaitable<std::optional<Outcome>> FileReceive::open_file() {
  auto components = destination_components(m());
  if (!components) co_return Outcome(std::unexpected(std::move(components.error())));
  this->components = std::move(*components);
  if (auto placed = a.sink->place(this->components, m().root_hash); !placed) {
    // A failure of this side: the sender is told, so it stops rather than offering the file again.
    const std::string why = "cannot place the file: " + placed.error().message;
    co_await proto_error(CODE_IO_ERROR, why);
    co_return Outcome(std::unexpected(std::move(placed.error())));
  }

  auto opened = a.sink->open_journal(this->components, m());
  if (!opened) {
    co_await proto_error(CODE_IO_ERROR, "cannot open resume journal");
    co_return Outcome(std::unexpected(std::move(opened.error()).context("resume load")));
  }
  journal = std::move(*opened);
  if (journal->restart_notice()) tell(a.notice, *journal->restart_notice());
  auto file = journal->done_chunks() >= 1 ? a.sink->open_partial(this->components)
                                          : a.sink->create_partial(this->components, m().size);
  if (!file) {
    co_await proto_error(CODE_IO_ERROR, "cannot open destination");
    co_return Outcome(std::unexpected(std::move(file.error()).context("create partial")));
  }
  partial = std::make_shared<SpaceWatchFile>(std::move(*file), journal->sidecar_path().parent_path(), disk_full);
  journal->set_pre_save([partial = partial]() { return partial->flush(); });
  // A sidecar from the start: when the disk fills before the first periodic save, the save made
  // on the way out overwrites it and needs no space the disk no longer has. A file of one chunk has
  // no progress to keep short of the whole file, so it goes without (one save fewer per small file).
  if (m().chunk_count >= 2) {
    if (auto reserved = journal->reserve_sidecar(); !reserved)
      tell(a.notice, fmt::format("[recv] could not start the resume journal of {}: {}", escape_unsafe_chars(m().name),
                                 reserved.error().message));
  }
  destination = std::make_shared<ChunkDestination>(ChunkDestination{partial, m()});
  co_return std::nullopt;
}

asio::awaitable<std::vector<std::uint64_t>> FileReceive::seed() {
  std::vector<std::uint64_t> seeded;
  if (!layer || !chunk_tree_geometry(m())) co_return seeded;
  // Only the destination the sink reserved counts as the local copy.
  const auto* lookup = dynamic_cast<const SinkLookup*>(a.sink.get());
  if (!lookup) co_return seeded;
  std::string key;
  for (const auto& c : components) key += (key.empty() ? "" : "/") + c;
  auto final_path = lookup->lookup(key);
  if (!final_path) co_return seeded;
  auto work = [path = *final_path, manifest = m(), layer = layer, journal = journal,
               partial = partial]() -> Result<std::vector<std::uint64_t>> {
    return seed_from_local_copy(path, manifest, *layer, *journal, *partial);
  };
  auto op = spawn_blocking(std::move(work));
  if (auto found = co_await std::move(op); found) seeded = std::move(*found);
  if (!seeded.empty())
    tell(a.notice, fmt::format("[receiver] content-addressed skip: seeded {}/{} chunk(s) of {} from a local copy",
                               seeded.size(), m().chunk_count, escape_unsafe_chars(m().name)));
  co_return seeded;
}

asio::awaitable<std::optional<Outcome>> FileReceive::send_resume_state(const std::vector<std::uint64_t>& seeded) {
  std::string body = resume_state_body(journal->have_bitmap_snapshot(), seeded);
  auto wrote = co_await write_control_frame(*a.control, FRAME_RESUME_STATE, std::move(body));
  if (!wrote) co_return Outcome(std::unexpected(control_failure("send resume", wrote.error())));
  const std::uint64_t d = journal->done_chunks();
  if (d >= 1) {
    tell(a.notice, fmt::format("[receiver] resuming {}: {}/{} chunks already present", escape_unsafe_chars(m().name), d,
                               m().chunk_count));
    std::uint64_t held = 0;
    for (std::uint64_t i = 0; i < m().chunk_count; ++i)
      if (journal->is_chunk_done(i)) held += chunk_length(m(), i);
    held_at_start = held;
    if (a.progress) {
      a.progress->done_chunks += d;
      a.progress->done_bytes += held;
      a.progress->resumed_bytes += held;
    }
  }
  co_return std::nullopt;
}

asio::awaitable<std::optional<Outcome>> FileReceive::fec_phase(PauseWatch& pause) {
  // The Hello check made sure of both.
  auto quic = a.conn->quic_connection();
  if (!quic || !a.nonce) co_return Outcome(fail(ErrorKind::Invalid, "fec: no QUIC connection or no file nonce"));
  FecReceiveArgs f;
  f.idle_timeout = chunk_timeout();
  f.manifest = m();
  f.nonce = *a.nonce;
  f.stop_after = stop_after > 0 ? static_cast<std::uint64_t>(stop_after) : 0;
  f.datagrams = quic_datagram_source(quic);
  f.store = std::make_shared<JournalChunkStore>(journal, in_flight);
  f.write_chunk = [partial = partial, cvs = cvs, journal = journal, chunk = m().chunk_size](
                      std::uint64_t index, std::vector<std::uint8_t> data) {
    return store_fec_chunk(index, data, chunk, *partial, cvs.get(), *journal);
  };
  f.send_control = [control = a.control](std::uint8_t kind, std::string body) -> asio::awaitable<void> {
    co_await write_control_frame(*control, kind, std::move(body));
  };
  f.meter = a.progress;
  // The pause flag rings this bell; closing it at the end of the file lets a waiter left behind go.
  auto bell = detail::AsyncQueue<bool>::create();
  auto rung = pause.flag().changed().subscribe([bell](std::uint64_t) { bell->push(true); });
  if (pause.flag().is_set()) bell->push(true);
  f.wait_pause = [bell]() -> asio::awaitable<void> {
    while (!bell->try_pop() && !bell->finished()) co_await bell->wait();
  };
  f.now = [] { return std::chrono::steady_clock::now(); };
  auto op = run_fec_receiver(std::move(f));
  FecReceiveResult r = co_await std::move(op);
  rung.reset();
  bell->close_producers();
  if (r.failure) first_failure->record(ProtoError{r.failure->code, r.failure->message});
  if (r.paused) {
    co_await proto_error(CODE_PAUSED, "paused by client");
    co_return paused_outcome();
  }
  co_return std::nullopt;
}

asio::awaitable<std::optional<Outcome>> FileReceive::routed_phase(PauseWatch& pause) {
  // Files go one after another, so a stream of another file is a finished file's late one (its
  // sender's worker had nothing left to send): it is dropped at once rather than parked, as a
  // parked stream would hold one of the carrier's live connections (64 over TLS) for the whole
  // file, and many small files in a row would fill them all.
  auto router = std::make_shared<StreamRouter>(0);
  auto channel = router->receiver_begin_file(*a.nonce);
  auto acceptor = StreamAcceptor::for_connection(ex, a.conn);
  acceptor->attach_router(router, [events = events] { events->push(StreamsEnded{}); });

  // Streams from the router's channel become events; the pump ends when the router stops.
  auto pump = [](std::unique_ptr<StreamChannel> channel, std::shared_ptr<EventQueue> events) -> asio::awaitable<void> {
    for (;;) {
      auto s = co_await channel->next();
      if (!s) break;
      if (!events->push(StreamArrived{std::move(s)})) break;
    }
    events->push(StreamsEnded{});
  };
  asio::co_spawn(ex, pump(std::move(channel), events), asio::detached);
  auto done_sub = completion->changed().subscribe([events = events](std::uint64_t) { events->push(Completed{}); });
  auto pause_sub = pause.flag().changed().subscribe([events = events](std::uint64_t) { events->push(Paused{}); });

  bool paused = pause.flag().is_set();
  // While no worker runs, a stream must come within the accept wait: the sender re-dials a lost
  // stream well inside it, so a longer silence means the connection is gone even when the carrier
  // cannot tell (a relay that died leaves the listener nothing to fail on).
  std::optional<std::uint64_t> idle_timer;
  if (running->load() == 0) idle_timer = start_timer(std::chrono::milliseconds(STREAM_ACCEPT_WAIT));
  while (!paused && !journal->journal_complete() && !completion->is_set()) {
    Event e = co_await next_event(*events);
    if (auto* s = std::get_if<StreamArrived>(&e)) {
      start_worker(std::move(s->stream));
      idle_timer.reset();
    } else if (std::holds_alternative<WorkerEnded>(e)) {
      if (running->load() == 0) idle_timer = start_timer(std::chrono::milliseconds(STREAM_ACCEPT_WAIT));
    } else if (auto* t = std::get_if<TimedOut>(&e); t && idle_timer && t->id == *idle_timer) {
      // What the carrier saw of the streams that never came names why they did not.
      std::string line = fmt::format("[recv] no data stream for {}s; giving up on this connection",
                                     static_cast<long long>(STREAM_ACCEPT_WAIT.count()));
      if (const std::string counted = a.conn->stream_counters(); !counted.empty()) line += " (" + counted + ")";
      tell(a.notice, line);
      break;
    } else if (std::holds_alternative<Paused>(e)) {
      paused = true;
    } else if (std::holds_alternative<StreamsEnded>(e) || std::holds_alternative<Completed>(e)) {
      break;
    }
  }
  // Off the router first, so that streams of the next file wait for it rather than land here.
  acceptor->detach();
  router->stop();
  completion->set();
  if (paused) co_await proto_error(CODE_PAUSED, "paused by client");
  co_await join_workers(grace());
  if (paused) co_return paused_outcome();
  co_return std::nullopt;
}

asio::awaitable<std::optional<Outcome>> FileReceive::direct_phase(PauseWatch& pause) {
  auto acceptor = StreamAcceptor::for_connection(ex, a.conn);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  acceptor->attach_direct([events = events](std::unique_ptr<DataRecvStream> s) { events->push(StreamArrived{std::move(s)}); },
                          [events = events, ended] {
                            ended->store(true);
                            events->push(StreamsEnded{});
                          });
  auto pause_sub = pause.flag().changed().subscribe([events = events](std::uint64_t) { events->push(Paused{}); });
  bool paused = pause.flag().is_set();
  std::optional<Error> accept_error;

  for (std::uint64_t accepted = 0; accepted < a.streams && !accept_error;) {
    const std::uint64_t timer = start_timer(std::chrono::milliseconds(STREAM_ACCEPT_WAIT));
    bool timed_out = false;
    for (;;) {
      Event e = co_await next_event(*events);
      if (auto* s = std::get_if<StreamArrived>(&e)) {
        start_worker(std::move(s->stream));
        ++accepted;
        break;
      }
      if (auto* t = std::get_if<TimedOut>(&e); t && t->id == timer) {
        timed_out = true;
        break;
      }
      if (std::holds_alternative<Paused>(e)) paused = true;
      if (std::holds_alternative<StreamsEnded>(e)) {
        accept_error = Error(ErrorKind::ConnectionLost, "accept data stream: connection closed");
        break;
      }
    }
    if (timed_out) break;
  }
  acceptor->detach();
  if (accept_error) {
    completion->set();
    co_return Outcome(std::unexpected(std::move(*accept_error)));
  }
  if (!paused) co_await join_workers(std::nullopt, &paused);
  if (!paused) co_return std::nullopt;
  co_await proto_error(CODE_PAUSED, "paused by client");
  co_await join_workers(grace());
  co_return paused_outcome();
}

asio::awaitable<std::optional<Outcome>> FileReceive::chunk_phase(PauseWatch& pause) {
  auto phase = a.fec ? fec_phase(pause) : a.nonce ? routed_phase(pause) : direct_phase(pause);
  std::optional<Outcome> ended = co_await std::move(phase);
  // Nothing reads the file's events from here on, while its timers keep the queue for up to the
  // accept wait: a stream that came late must not wait in it, holding its connection, until then.
  events->close_consumer();
  co_return ended;
}

asio::awaitable<Result<Hash32>> FileReceive::compute_root() {
  if (!cvs) {
    auto work = [sink = a.sink, components = components]() -> Result<Hash32> {
      auto root = sink->hash_partial(components);
      if (!root) return std::unexpected(std::move(root.error()).context("root hash"));
      return root;
    };
    auto op = spawn_blocking(std::move(work), "root hash", ErrorKind::Other);
    co_return co_await std::move(op);
  }
  std::vector<std::optional<Hash32>> table;
  {
    std::lock_guard lock(cvs->mu);
    table = cvs->cvs;
  }
  std::vector<std::uint64_t> missing;
  for (std::size_t i = 0; i < table.size(); ++i)
    if (!table[i]) missing.push_back(i);
  std::shared_ptr<const ChunkReader> reader;
  if (!missing.empty()) {
    auto reopened = a.sink->open_partial(components);
    if (!reopened) co_return std::unexpected(std::move(reopened.error()).context("root hash: reopen partial"));
    reader = std::make_shared<const ChunkReader>(std::move(*reopened), m());
  }
  auto work = [table = std::move(table), missing = std::move(missing), reader]() -> Result<Hash32> {
    auto root = rehash_received_file(table, missing, reader.get());
    if (!root) return std::unexpected(std::move(root.error()).context("root hash"));
    return root;
  };
  auto op = spawn_blocking(std::move(work), "cv root task", ErrorKind::Other);
  co_return co_await std::move(op);
}

asio::awaitable<Outcome> FileReceive::finish() {
  if (auto failure = first_failure->get()) {
    flush_or_warn(*journal, "error path", a.notice);
    co_await proto_error(failure->code, failure->message);
    Error error = file_failure(*failure);
    if (disk_full->load()) error.message += disk_full_remedy();
    co_return std::unexpected(std::move(error));
  }
  if (!journal->journal_complete()) {
    flush_or_warn(*journal, "incomplete", a.notice);
    co_await proto_error(CODE_IO_ERROR, "incomplete transfer");
    co_return std::unexpected(
        Error(ErrorKind::ConnectionLost, WireErrorKind::IncompleteTransfer, "incomplete transfer"));
  }
  flush_or_warn(*journal, "final", a.notice);
  if (auto synced = partial->flush(); !synced) co_return std::unexpected(std::move(synced.error()).context("sync"));

  const auto verify_start = std::chrono::steady_clock::now();
  auto root = co_await compute_root();
  if (a.progress)
    a.progress->verify_ns += static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - verify_start).count());
  if (!root) co_return std::unexpected(std::move(root.error()));

  if (!hash_eq(*root, m().root_hash)) {
    if (auto r = remove_file_if_present(journal->sidecar_path()); !r)
      tell(a.notice, fmt::format("[recv] could not drop the resume journal of an unverified file: {}",
                                 escape_unsafe_chars(r.error().message)));
    partial.reset();
    if (auto r = a.sink->discard_partial(components); !r)
      tell(a.notice, fmt::format("[recv] could not drop the unverified partial: {}", escape_unsafe_chars(r.error().message)));
    const std::string done = encode_done(Done{false, *root, "root hash mismatch"});
    const std::string error = encode_proto_error(ProtoError{std::string(CODE_HASH_MISMATCH), "whole-file root hash mismatch"});
    if (auto held = co_await acquire_control(*a.control); held && a.control->send) {
      co_await write_frame(*a.control->send, FRAME_DONE, bytes_of(done));
      if (!a.mismatch_answered) co_await write_frame(*a.control->send, FRAME_PROTO_ERROR, bytes_of(error));
    }
    co_return std::unexpected(Error(ErrorKind::Invalid, WireErrorKind::HashMismatch, "whole-file root hash mismatch"));
  }

  // The sidecar goes first: a failed rename then leaves a partial without stale resume state.
  (void)remove_file_if_present(journal->sidecar_path());
  auto final_path = a.sink->finalize(components);
  if (!final_path) co_return std::unexpected(std::move(final_path.error()).context("finalize"));
  std::string done = encode_done(Done{true, *root, ""});
  auto wrote = co_await write_control_frame(*a.control, FRAME_DONE, std::move(done));
  if (!wrote) co_return std::unexpected(control_failure("send done", wrote.error()));
  if (a.progress) {
    a.progress->last_file_bytes.store(m().size);
    a.progress->last_file_ms.store(static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count()));
  }
  co_return *final_path;
}

std::string FileReceive::disk_full_remedy() const {
  constexpr std::uint64_t MB = 1'000'000;
  std::uint64_t missing = 0;
  for (std::uint64_t i = 0; i < m().chunk_count; ++i)
    if (!journal->is_chunk_done(i)) missing += chunk_length(m(), i);
  // The selection's other files not yet received, for a front end that counts the whole selection.
  std::uint64_t others = 0;
  if (a.progress) {
    const std::uint64_t total = a.progress->total_bytes.load(), done = a.progress->done_bytes.load();
    const std::uint64_t this_file = m().size - std::min(held_at_start, m().size);
    if (total > done && total - done > this_file) others = total - done - this_file;
  }
  const std::filesystem::path folder = journal->sidecar_path().parent_path();
  const std::uint64_t needed = missing + others;
  const std::uint64_t available = free_bytes(folder).value_or(0);
  const std::uint64_t shortfall = std::max<std::uint64_t>(needed > available ? needed - available : 0, 1);
  // Decimal megabytes, as every size a person reads, rounded up so that freeing them is enough.
  return fmt::format(" \u2014 free {} MB on {} and run the same receive again to resume",
                     shortfall / MB + (shortfall % MB != 0), folder.string());
}

asio::awaitable<Outcome> FileReceive::run() {
  if (a.pauses)
    while (a.pauses->try_pop()) {
    }
  started = std::chrono::steady_clock::now();
  // A front end pauses only while a file moves: a pause with nothing running would stop whichever
  // file starts next.
  struct ActiveMark {
    ProgressMeter* meter;
    explicit ActiveMark(ProgressMeter* m) : meter(m) {
      if (meter) meter->active.store(1);
    }
    ~ActiveMark() {
      if (meter) meter->active.store(0);
    }
  } active_mark(a.progress ? &*a.progress : nullptr);

  if (auto skipped = co_await skip_complete()) co_return std::move(*skipped);
  if (auto ended = co_await open_file()) co_return std::move(*ended);
  // Named only once it has a place: a file the destination refuses never started.
  if (a.progress) store_label(*a.progress, m().rel_path.empty() ? m().name : m().rel_path);
  if (a.cv_layer && a.cv_layer->size() == m().chunk_count) layer = a.cv_layer;
  const std::vector<std::uint64_t> seeded = co_await seed();
  if (a.web_seed && a.cv_layer && a.web_seeds && chunk_tree_geometry(m())) {
    WebSeedPull pull{*a.web_seed, m(), a.cv_layer, journal, partial, a.progress, a.ejected};
    co_await a.web_seeds->pull(std::move(pull));
  }
  if (auto ended = co_await send_resume_state(seeded)) co_return std::move(*ended);
  if ((a.cv || layer) && chunk_tree_geometry(m())) cvs = std::make_shared<ReceivedCvs>(m().chunk_count);

  auto pause = PauseWatch::start(ex, a.pauses);
  std::optional<Outcome> ended = co_await chunk_phase(*pause);
  co_await pause->stop();
  completion->set();
  if (ended) {
    if (!*ended && ended->error().kind == ErrorKind::Paused) flush_or_warn(*journal, "pause", a.notice);
    co_return std::move(*ended);
  }
  co_return co_await finish();
}

}  // namespace

asio::awaitable<IoResult<void>> write_control_frame(SharedControlSend& control, std::uint8_t kind, std::string body) {
  auto held = co_await acquire_control(control);
  IoResult<void> wrote = io_fail(IoErrorKind::Other, "no control stream");
  const ByteView view = bytes_of(body);
  if (held && control.send) wrote = co_await write_frame(*control.send, kind, view);
  co_return wrote;
}

ReceiverClock steady_receiver_clock() {
  ReceiverClock c;
  c.sleep = [](std::chrono::milliseconds d) -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  };
  return c;
}

std::string resume_state_body(std::optional<std::vector<std::uint8_t>> bitmap, const std::vector<std::uint64_t>& seeded) {
  bool any = false;
  if (bitmap) {
    for (std::uint64_t i : seeded)
      if (i / 8 < bitmap->size()) (*bitmap)[i / 8] &= static_cast<std::uint8_t>(~(0x80u >> (i % 8)));
    any = std::any_of(bitmap->begin(), bitmap->end(), [](std::uint8_t b) { return b != 0; });
  }
  std::string out;
  json::Writer w(out);
  w.begin_object().key("haveBitmap");
  if (any) w.string(base64_encode(*bitmap));
  else w.null();
  w.end_object();
  return out;
}

Result<void> drop_partial_file(FileSink& sink, const FileManifest& manifest) {
  auto components = destination_components(manifest);
  if (!components) return std::unexpected(std::move(components.error()));
  if (auto journal = sink.open_journal(*components, manifest))
    if (auto removed = remove_file_if_present((*journal)->sidecar_path()); !removed) return removed;
  return sink.discard_partial(*components);
}

Result<PathComponents> destination_components(const FileManifest& manifest) {
  const std::string& path = manifest.rel_path.empty() ? manifest.name : manifest.rel_path;
  if (path.find('/') != std::string::npos) {
    auto parts = check_entry_path(path);
    if (!parts)
      return std::unexpected(
          Error(ErrorKind::Invalid, WireErrorKind::BadManifest, "bad_manifest: invalid relative path"));
    return PathComponents(parts->begin(), parts->end());
  }
  if (!valid_file_name(path))
    return std::unexpected(Error(ErrorKind::Invalid, WireErrorKind::BadManifest, "bad_manifest: invalid file name"));
  return PathComponents{path};
}

asio::awaitable<Result<std::filesystem::path>> run_receiver(ReceiverArgs args) {
  if (!args.clock.sleep) args.clock = steady_receiver_clock();
  auto ex = co_await asio::this_coro::executor;
  auto state = std::make_shared<FileReceive>();
  state->a = std::move(args);
  state->ex = ex;
  co_return co_await state->run();
}

void end_file_on_control_break(const DataConn& conn) {
  constexpr std::string_view why = "control stream broke";
  conn.close(0, ByteView(reinterpret_cast<const std::uint8_t*>(why.data()), why.size()));
}

}  // namespace quarn
