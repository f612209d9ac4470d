#include "agent/send/send.hpp"

#include <algorithm>
#include <atomic>
#include <array>
#include <cmath>
#include <limits>
#include <set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <openssl/rand.h>

#include "agent/catalog/catalog_offer.hpp"
#include "agent/control/control_reads.hpp"
#include "agent/control/control_records.hpp"
#include "agent/loop/ticker.hpp"
#include "agent/send/send_file.hpp"
#include "agent/send/send_tasks.hpp"
#include "agent/send/sender_loop.hpp"
#include "agent/session/sas.hpp"
#include "core/async/doorbell.hpp"
#include "core/async/event_channel.hpp"
#include "core/digest.hpp"
#include "core/error_class.hpp"
#include "core/on_strand.hpp"
#include "core/proto.hpp"
#include "signal/limits.hpp"
#include "signal/message.hpp"
#include "transport/frame.hpp"

#ifndef QUARN_PLAN_PAGE_URL
#define QUARN_PLAN_PAGE_URL "https://quarn.app/plans"
#endif

namespace quarn {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

ByteView bytes_of(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

bool has_word(const std::vector<std::string>& words, std::string_view w) {
  return std::find(words.begin(), words.end(), w) != words.end();
}

struct HubCaps final : DisabledCapsSource {
  std::vector<std::string> disabled_caps() const override { return ::quarn::disabled_caps(); }
};

// The sender loop's events; the watch ticks and the control reads push them from their own tasks.
using SenderChannel = EventChannel<SenderEvent>;

// A task aborted when the guard goes, however the session ends.
class AbortOnExit {
 public:
  AbortOnExit(asio::strand<asio::any_io_executor> strand, std::shared_ptr<asio::cancellation_signal> signal)
      : strand_(std::move(strand)), signal_(std::move(signal)) {}
  AbortOnExit(const AbortOnExit&) = delete;
  AbortOnExit& operator=(const AbortOnExit&) = delete;
  ~AbortOnExit() {
    if (signal_) asio::post(strand_, [s = signal_] { s->emit(asio::cancellation_type::terminal); });
  }

 private:
  asio::strand<asio::any_io_executor> strand_;
  std::shared_ptr<asio::cancellation_signal> signal_;
};

asio::awaitable<void> run_hook(std::function<asio::awaitable<void>(std::string, std::shared_ptr<const DataConn>,
                                                                   std::shared_ptr<SharedCatalog>)>
                                   hook,
                               std::string id, std::shared_ptr<const DataConn> conn,
                               std::shared_ptr<SharedCatalog> catalog) {
  co_await hook(std::move(id), std::move(conn), std::move(catalog));
}

asio::awaitable<void> run_writer(
    std::function<asio::awaitable<void>(BiStream, std::uint64_t, std::shared_ptr<ProgressMeter>)> writer,
    BiStream stream, std::uint64_t share, std::shared_ptr<ProgressMeter> progress, std::shared_ptr<ChangeSignal> done) {
  if (writer) co_await writer(std::move(stream), share, std::move(progress));
  done->bump();
}

struct ReadyFile {
  FileManifest manifest;
  std::shared_ptr<const ChunkReader> source;
  std::shared_ptr<const std::vector<Hash32>> cvs;
};

std::optional<ReadyFile> look_at_entry(const SharedCatalog& catalog, std::size_t index, bool& gone) {
  std::lock_guard lock(catalog.entries_mutex);
  gone = index >= catalog.catalog_entries.size();
  if (gone) return std::nullopt;
  if (const auto* h = std::get_if<HashedEntry>(&catalog.catalog_entries[index]))
    return ReadyFile{h->manifest, h->reader, h->cvs};
  return std::nullopt;
}

// The entry once it is hashed, waiting on the catalog's change signal up to `wait`.
asio::awaitable<std::optional<ReadyFile>> wait_ready(std::shared_ptr<SharedCatalog> catalog, std::size_t index,
                                                     std::chrono::milliseconds wait) {
  auto ex = co_await asio::this_coro::executor;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto bell = std::make_shared<Doorbell>();
  // Subscribed before the first look, so a change between a look and the wait still wakes us.
  auto sub = catalog->change_signal.subscribe([bell](std::uint64_t) { bell->ring(); });
  asio::steady_timer timer(ex);
  for (;;) {
    bool gone = false;
    if (auto ready = look_at_entry(*catalog, index, gone)) co_return ready;
    if (gone || std::chrono::steady_clock::now() >= deadline) co_return std::nullopt;
    timer.expires_at(deadline);
    auto changed = bell->wait();
    auto expired = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto race = on_strand(std::move(changed) || std::move(expired));
    auto which = co_await std::move(race);
    if (which.index() == 1) {
      bool gone_now = false;
      co_return look_at_entry(*catalog, index, gone_now);
    }
  }
}

// What a selection asks for: its files in order, their totals and the size of the offer it was
// read against. Read in place under the catalog's lock: a receiver that asks for one file at a time
// makes one selection per file, and a copy of every entry for each would cost the offer's size per
// file.
struct SelectionSize {
  std::optional<std::vector<std::uint64_t>> order;
  std::size_t offered = 0;
  std::uint64_t chunks = 0;
  std::uint64_t bytes = 0;
};

SelectionSize selection_size(const SharedCatalog& catalog, const Select& select) {
  std::lock_guard lock(catalog.entries_mutex);
  SelectionSize out;
  out.offered = catalog.catalog_entries.size();
  out.order = selection_order(select.all, select.indices, out.offered);
  if (!out.order) return out;
  for (std::uint64_t i : *out.order) {
    const CatalogEntry& e = catalog.catalog_entries[i];
    if (const auto* h = std::get_if<HashedEntry>(&e)) {
      out.chunks += h->manifest.chunk_count;
      out.bytes += h->manifest.size;
      continue;
    }
    const std::uint64_t size = std::get<PendingEntry>(e).size;
    out.chunks += chunk_count_for(size, chunk_size_for(size));
    out.bytes += size;
  }
  return out;
}

// The session state of one run_sender call.
struct Sender {
  SenderArgs args;
  std::shared_ptr<const DataConn> conn;
  std::string transfer_id;
  std::uint32_t streams = DEFAULT_STREAM_COUNT;
  std::shared_ptr<DataStream> control_send;
  std::shared_ptr<DataRecvStream> control_recv;
  std::shared_ptr<ControlReads> control_reads;  // taken in turns by this loop and each file's supervision
  std::shared_ptr<LinkTable> links = std::make_shared<LinkTable>();
  // Whether the receiver's last selection is not yet delivered whole (moving, paused or waiting for a
  // file): a cancel tells the receiver only then; once it has all it asked for there is no transfer
  // to cancel, and the stop ends the control stream as a sender that is done does.
  std::shared_ptr<std::atomic<bool>> sending = std::make_shared<std::atomic<bool>>(false);

  ProgressMeter& meter() { return *args.progress; }

  // Takes a pending invitation request.
  WatchFacts look_at_watch(const SenderLoopState& state) {
    WatchFacts w;
    w.invite_requested = args.flags->invite_requested.exchange(false);
    w.peer_st_invite = meter().peer_st_invite.load();
    if (!w.invite_requested && !state.note_sent && w.peer_st_invite) w.own_ip = own_pub_ip(meter());
    return w;
  }

  asio::awaitable<IoResult<void>> write_control(std::uint8_t kind, std::string body) {
    const ByteView view = bytes_of(body);
    co_return co_await write_frame(*control_send, kind, view);
  }

  // Success to go on waiting, else the failure that ends the call.
  asio::awaitable<Result<void>> run_batch(const Select& select) {
    const auto features = drop_disabled_caps(select.features, disabled_caps());
    const NegotiatedOptions opts =
        negotiate_options(features, args.codec_preference, fec_switch_from_env(), args.session.relayed);
    meter().peer_st_invite.store(opts.st_invite);
    // A receiver that takes the chaining-value layer gets each file's, where the hashing made one.
    const bool cv_layer = std::find(features.begin(), features.end(), CAP_CVLAYER) != features.end();

    const SelectionSize sized = selection_size(*args.catalog, select);
    const auto& order = sized.order;
    if (!order) co_return Result<void>{};

    clear_progress(meter());
    meter().total_chunks.store(sized.chunks);
    meter().total_bytes.store(sized.bytes);
    sending->store(true);
    bool complete = true;
    auto batch = std::make_shared<BatchList>();

    for (std::uint64_t index : *order) {
      auto ready = co_await wait_ready(args.catalog, index, args.ready_wait);
      if (!ready) {
        complete = false;
        continue;
      }
      FileSend file;
      file.manifest = std::move(ready->manifest);
      file.source = std::move(ready->source);
      file.index = index;
      file.streams = streams;
      file.transfer_id = transfer_id;
      file.codec = opts.codec;
      file.level = args.level_preset;
      file.redial = opts.redial;
      file.cv = opts.cv;
      file.fec = opts.fec;
      file.conn = conn;
      file.control_send = control_send.get();
      file.control_recv = control_recv.get();
      file.control_reader = control_recv;
      file.control_reads = control_reads;
      file.links = links;
      file.progress = args.progress;
      file.batch = batch;
      if (cv_layer) file.chunk_cvs = std::move(ready->cvs);
      Result<void> sent = co_await args.hooks.send_file(std::move(file));
      if (sent) continue;
      if (batch_waits_for_peer(sent.error(), args.session.peer_mobile)) {
        complete = false;
        break;
      }
      co_return sent;
    }
    if (complete && !order->empty() && order->size() == sized.offered) args.flags->catalog_sends.fetch_add(1);
    if (complete && !order->empty()) {
      args.flags->selections_done.fetch_add(1);
      if (args.delivered) args.delivered->fetch_add(1);
    }
    sending->store(!complete);
    clear_progress(meter());
    co_return Result<void>{};
  }

  asio::awaitable<void> run_speed_test(const SpeedTest& request) {
    const SpeedTestPlan plan = plan_speed_test(request.size, request.streams);
    clear_progress(meter());
    meter().total_chunks.store(0);
    meter().total_bytes.store(plan.size);
    meter().speedtest_running.store(true);
    meter().speedtest_cancel.store(false);
    const auto start = std::chrono::steady_clock::now();

    auto ex = co_await asio::this_coro::executor;
    auto done = std::make_shared<ChangeSignal>();  // counts the writers that ended
    bool failed = false;
    std::size_t started = 0;
    for (std::uint64_t share : plan.shares) {
      Result<BiStream> stream = co_await conn->open_bi();
      if (!stream) {
        failed = true;
        break;
      }
      asio::co_spawn(ex, run_writer(args.hooks.speed_test_writer, std::move(*stream), share, args.progress, done),
                     asio::detached);
      ++started;
    }
    if (!failed) {
      for (std::uint64_t ended = 0; (ended = done->value()) < started;) co_await done->async_wait_change(ended);
      const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (secs > 0.05) {
        const double rate = static_cast<double>(plan.size) / secs;
        const double top = static_cast<double>(std::numeric_limits<std::int64_t>::max());
        meter().speedtest_bps.store(rate >= top ? std::numeric_limits<std::int64_t>::max()
                                                : static_cast<std::int64_t>(rate));
      }
    }
    meter().speedtest_running.store(false);
    clear_progress(meter());
  }

  // One pass of the loop: the action of one step carried out. Some result ends the loop.
  struct Carry {
    Sender& self;
    asio::awaitable<std::optional<Result<void>>> operator()(const KeepWaiting&) const { co_return std::nullopt; }
    asio::awaitable<std::optional<Result<void>>> operator()(const SendInvite&) const {
      auto r = co_await self.write_control(FRAME_ST_INVITE, "{}");
      if (!r) co_return Result<void>{};  // a failed write ends the session normally
      co_return std::nullopt;
    }
    asio::awaitable<std::optional<Result<void>>> operator()(const SendAddressNote& note) const {
      auto r = co_await self.write_control(FRAME_PEER_INFO, encode_pub_ip(note.address));
      if (!r) co_return Result<void>{};
      co_return std::nullopt;
    }
    asio::awaitable<std::optional<Result<void>>> operator()(const RunBatch& batch) const {
      auto ended = co_await self.run_batch(batch.select);
      if (!ended) co_return std::move(ended);
      co_return std::nullopt;
    }
    asio::awaitable<std::optional<Result<void>>> operator()(const RunSpeedTest& test) const {
      co_await self.run_speed_test(test.request);
      co_return std::nullopt;
    }
    asio::awaitable<std::optional<Result<void>>> operator()(const NotePeerAddress& peer) const {
      set_peer_pub_ip(self.meter(), peer.address);
      co_return std::nullopt;
    }
    asio::awaitable<std::optional<Result<void>>> operator()(const EndCall& end) const { co_return end.result; }
  };

  asio::awaitable<Result<void>> run_loop(SenderChannel& channel, Ticker<SenderEvent>& ticks) {
    auto ex = co_await asio::this_coro::executor;
    auto start_read = [&] { control_reads->request(ex, taker_into(channel)); };
    start_read();
    SenderLoopState state;
    // The watch is looked at once at the start, and again at once after every step that did something.
    std::optional<SenderEvent> look = SenderEvent(WatchTick{});
    for (;;) {
      std::optional<SenderEvent> event = std::exchange(look, std::nullopt);
      if (!event) {
        auto waiting = channel.next();
        event = co_await std::move(waiting);
        if (!event) event = SenderCancelled{};
        else if (std::holds_alternative<WatchTick>(*event)) ticks.taken();
      }
      const WatchFacts watch = std::holds_alternative<WatchTick>(*event) ? look_at_watch(state) : WatchFacts{};
      SenderStep step = sender_step(state, std::move(*event), watch);
      Carry carry{*this};  // named: the action's coroutine refers to it until it is done
      auto carried = std::visit(carry, step.action);
      if (auto ended = co_await std::move(carried)) co_return std::move(*ended);
      if (step.read_next) start_read();
      if (step.look_again) look = WatchTick{};
    }
  }

  asio::awaitable<Result<void>> serve() {
    auto ex = co_await asio::this_coro::executor;
    SenderChannel channel;
    Ticker<SenderEvent> ticks(ex, system_pace_clock(), LOCAL_WATCH_PERIOD, channel.sender(), WatchTick{});
    Result<void> ended = co_await run_loop(channel, ticks);
    end_turn(*control_reads, channel);
    co_await ticks.stop();
    if (!ended) co_return ended;
    co_await control_send->finish();
    co_return Result<void>{};
  }
};

}  // namespace

std::string new_transfer_id() {
  std::array<std::uint8_t, 16> raw{};
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
    // OpenSSL's generator only fails when it cannot seed; there is no safe id without it.
    std::abort();
  }
  return hex_encode(raw);
}

NegotiatedOptions negotiate_options(const std::vector<std::string>& features, std::uint8_t codec_preference,
                                    bool fec_switch, bool relayed) {
  NegotiatedOptions o;
  o.redial = has_word(features, "redial");
  o.cv = has_word(features, "cv");
  o.fec = fec_switch && !relayed && has_word(features, "fec");
  o.st_invite = has_word(features, "st-invite");
  if (codec_preference == 0) o.codec = 0;
  else if (codec_preference == 2) o.codec = has_word(features, "lz4") ? 2 : 0;
  else o.codec = has_word(features, "zstd") ? codec_preference : 0;
  return o;
}

std::optional<std::vector<std::uint64_t>> selection_order(bool all, const std::vector<std::int64_t>& indices,
                                                          std::size_t n) {
  std::vector<std::uint64_t> order;
  if (all) {
    order.resize(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = i;
    return order;
  }
  std::set<std::uint64_t> taken;
  for (std::int64_t i : indices) {
    if (i < 0 || static_cast<std::uint64_t>(i) >= n) return std::nullopt;
    taken.insert(static_cast<std::uint64_t>(i));
  }
  order.assign(taken.begin(), taken.end());
  return order;
}

SpeedTestPlan plan_speed_test(std::int64_t size, std::int64_t streams) {
  SpeedTestPlan p;
  p.size = static_cast<std::uint64_t>(std::clamp<std::int64_t>(size, 0, static_cast<std::int64_t>(SPEED_TEST_MAX_BYTES)));
  const auto n = static_cast<std::uint64_t>(std::clamp<std::int64_t>(streams, 1, SPEED_TEST_MAX_STREAMS));
  const std::uint64_t share = p.size / n;
  p.shares.assign(n, share);
  p.shares.back() = p.size - share * (n - 1);
  return p;
}

bool batch_waits_for_peer(const Error& failure, bool peer_mobile) {
  return failure.kind == ErrorKind::Paused || (peer_mobile && is_connection_failure(failure));
}

boost::asio::awaitable<Result<void>> run_sender(SenderArgs args) {
  if (!args.flags) args.flags = std::make_shared<SenderFlags>();
  const SenderSession& session = args.session;

  SasPrompt prompt;
  prompt.sas = session.sas;
  prompt.peer_fingerprint = session.peer_fingerprint;
  prompt.room_code = args.room_code;
  prompt.identity_binding = session.identity_binding;
  prompt.role = session.role;
  prompt.relayed = session.relayed ? 1 : 0;
  prompt.peer_require_verify = session.peer_require_verify ? 1 : 0;
  prompt.transport_kind = session.transport_kind;
  auto confirming =
      args.confirm ? args.confirm(std::move(prompt)) : confirm_sas_via(std::move(prompt), args.security, {});
  auto confirm_op = confirm_while_open(std::move(confirming), session.conn.get());
  auto confirmed = co_await std::move(confirm_op);
  if (!confirmed) co_return std::unexpected(std::move(confirmed.error()));
  if (!*confirmed) {
    constexpr std::string_view reason = "SAS not confirmed";
    session.conn->close(0, bytes_of(reason));
    const std::string text = sas_abort_message(session.role, static_cast<bool>(args.confirm));
    co_return std::unexpected(Error(ErrorKind::Invalid, WireErrorKind::SasRejected, text));
  }

  {
    std::vector<std::string> notices;
    apply_plan_size_limit(*args.catalog, notices);
    if (!notices.empty()) queue_notices(*args.progress, notices);
  }

  Sender s{std::move(args)};
  fill_default_sender_hooks(s.args.hooks);
  s.conn = s.args.session.conn;
  s.streams = stream_count_from_env();
  s.transfer_id = new_transfer_id();

  Result<BiStream> control = co_await s.conn->open_bi();
  if (!control) co_return std::unexpected(std::move(control.error()));
  s.control_send = std::move(control->send);
  s.control_recv = std::shared_ptr<DataRecvStream>(std::move(control->recv));
  s.control_reads = std::make_shared<ControlReads>(s.control_recv);
  // A cancel of the job reaches the receiver on the control stream, as one whole frame, while a
  // selection is not yet delivered whole; after that the control stream's end ends the session.
  std::shared_ptr<void> published;
  if (s.args.publish_control)
    published = s.args.publish_control([control = s.control_send, sending = s.sending](ProtoError e) -> asio::awaitable<bool> {
      if (!sending->load()) {
        // The end a sender gives when it is done: the receiver reads the control stream's end on
        // every carrier, where a bare close of a TLS-over-TCP lane may reach it late.
        (void)co_await control->finish();
        co_return true;
      }
      const std::string body = encode_proto_error(e);
      auto writing = write_frame(*control, FRAME_PROTO_ERROR, bytes_of(body));
      (void)co_await std::move(writing);
      co_return true;
    });

  const std::vector<FileManifest> files = snapshot_file_entries(*s.args.catalog);
  const std::vector<std::string> dirs = clone_shared_list(*s.args.catalog);
  std::string first = build_catalog(s.transfer_id, files, dirs, HubCaps{}, catalog_web_seeds(*s.args.catalog));
  auto written = co_await s.write_control(FRAME_CATALOG, std::move(first));
  if (!written) co_return std::unexpected(control_failure("send catalog", written.error()));

  auto ex = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(ex);
  std::shared_ptr<asio::cancellation_signal> abort_signal;
  if (s.args.hooks.catalog_updates) {
    abort_signal = std::make_shared<asio::cancellation_signal>();
    // The completion holds the signal: it must outlive every operation bound to its slot.
    asio::co_spawn(strand, run_hook(s.args.hooks.catalog_updates, s.transfer_id, s.conn, s.args.catalog),
                   asio::bind_cancellation_slot(abort_signal->slot(), [keep = abort_signal](std::exception_ptr) {}));
  }
  AbortOnExit abort_updates(strand, abort_signal);
  co_return co_await s.serve();
}

}  // namespace quarn
