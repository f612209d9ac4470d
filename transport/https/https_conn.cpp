/*
 * Runs one logical connection over several TLS connections: a control connection first, then one
 * per further stream. https_connect builds the dialing side, which opens streams from a warm pool
 * or by a new dial; https_accept_control builds the listening side, which receives them through
 * channels. The control connection stays parked until the first open_bi_any or accept_bi takes it
 * as its stream, and a watch coroutine peeks at it meanwhile. The watch and the taken receiving
 * half report the peer's close to a shared latch, which closed and close_error read. Where both
 * are needed, control_mu_ is locked before the watch's mutex.
 */
#include "transport/https/https_conn.hpp"

#include <array>
#include <functional>
#include <variant>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/core.h>

#include "core/runtime.hpp"
#include "transport/https/close_record.hpp"
#include "transport/https/dial.hpp"
#include "transport/https/lanes.hpp"
#include "transport/tls_config.hpp"

namespace quarn {

namespace asio = boost::asio;

// A latch rather than a plain watch: a close with nobody waiting is remembered, so a later closed
// completes too.
struct HttpsConn::ClosedLatch {
  std::mutex mutex;
  bool set = false;
  std::optional<Error> peer_close;  // how the peer ended it, when it did so first
  detail::WaiterList waiters;

  void fire() {
    // Declared before the lock and so destroyed after it: what the wakeups do on destruction
    // happens with the mutex free. fire_by_peer keeps the same order.
    detail::Wakeups woken;
    std::lock_guard lock(mutex);
    set = true;
    waiters.wake_all(woken);
  }
  void fire_by_peer(Error why) {
    detail::Wakeups woken;
    std::lock_guard lock(mutex);
    // The first close wins: after a local close the peer's reason is dropped, and a second peer
    // close does not replace the first.
    if (!set) peer_close = std::move(why);
    set = true;
    waiters.wake_all(woken);
  }
};

// The watch of a parked control connection. `watching` is cleared (under `mutex`) once its halves
// are taken or the connection is closed or destroyed; a look at the connection is made under the
// same lock, so none starts after the halves have gone to a reader.
struct HttpsConn::ControlWatch {
  // The watch coroutine runs on this strand too, so the signal is not emitted while the coroutine
  // is using its slot on another thread.
  explicit ControlWatch(boost::asio::any_io_executor ex) : strand(asio::make_strand(std::move(ex))) {}
  std::mutex mutex;
  bool watching = true;
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal stop;  // emitted on the strand
};

namespace {

// The control connection's receiving half once taken: a close record at its start (the peer closed
// before it used the connection) ends the connection with the peer's reason.
class ControlRecvHalf final : public DataRecvStream {
 public:
  using Ended = std::function<void(const Error&)>;
  ControlRecvHalf(std::unique_ptr<DataRecvStream> inner, Ended ended) : inner_(std::move(inner)), ended_(std::move(ended)) {}

  asio::awaitable<IoResult<std::size_t>> read(std::span<std::uint8_t> buffer) override {
    if (closed_) co_return std::unexpected(*closed_);
    // An empty buffer says nothing about the first byte, so at_start_ stays as it is. Past the
    // start, a 0 byte is ordinary data and goes through.
    if (!at_start_ || buffer.empty()) co_return co_await inner_->read(buffer);
    auto n = co_await inner_->read(buffer);
    if (!n || *n == 0 || buffer[0] != CLOSE_RECORD_MARK) {
      at_start_ = false;
      co_return n;
    }
    // The caller's buffer may be smaller than the record, so the bytes move to a vector that can
    // grow.
    std::vector<std::uint8_t> record(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
    co_return std::unexpected(co_await finish_record(std::move(record)));
  }
  void give_up() override { inner_->give_up(); }
  std::string stall_report() const override { return inner_->stall_report(); }

 private:
  // A record with code 0 and reason "bye" takes 10 bytes. If the first read gave 4, the parser
  // asks for 7, then for 10, and the loop ends with "closed by peer: 0: bye". If the stream fails
  // or ends before that, why keeps the plain text it starts with.
  asio::awaitable<IoError> finish_record(std::vector<std::uint8_t> record) {
    Error why = peer_closed_error();
    for (;;) {
      auto parsed = parse_close_record(record);
      if (auto* done = std::get_if<Error>(&parsed)) {
        why = std::move(*done);
        break;
      }
      const std::size_t have = record.size();
      // Sized to what is needed so that the read cannot go past the record, then cut back to what
      // came: after a short read the zeros left over would be parsed as received bytes.
      record.resize(std::get<CloseRecordIncomplete>(parsed).need);
      auto more = co_await inner_->read(std::span<std::uint8_t>(record).subspan(have));
      if (!more || *more == 0) break;
      record.resize(have + *more);
    }
    // The latch is told before the read fails, so a caller that sees the error can already ask
    // close_error for the reason.
    ended_(why);
    closed_ = IoError{IoErrorKind::ConnectionAborted, why.message, why.wire};
    co_return *closed_;
  }

  std::unique_ptr<DataRecvStream> inner_;
  Ended ended_;
  bool at_start_ = true;
  std::optional<IoError> closed_;
};

using CloseRecordBuffer = std::array<std::uint8_t, CLOSE_RECORD_HEADER + CLOSE_REASON_LIMIT>;

// One look at a parked control connection, taking no byte from it: the peer's end, when it came.
// Before the peer's first byte that is its close record, its close notification or the cut
// connection; once the peer has begun its side of the session (bytes that are no record, left
// for the reader that takes the halves), only its hang-up, asked of the socket.
std::optional<Error> peer_end_seen(TlsStream& link, CloseRecordBuffer& buffer, bool& session_begun) {
  // The flag belongs to the caller and stays set: bytes still waiting after the peer has begun are
  // session data and are not parsed as a record.
  if (!session_begun) {
    auto peeked = link.peek_now(buffer);
    // An error or a count of 0 is the end, no value means nothing has come yet, and a positive
    // count is judged by its first byte.
    if (!peeked || (*peeked && **peeked == 0)) return peer_closed_error();
    if (!*peeked) return std::nullopt;
    // The buffer holds 7 + 1024 = 1031 bytes, the longest record, so one peek can show a whole
    // one.
    if (buffer[0] == CLOSE_RECORD_MARK) {
      auto parsed = parse_close_record(std::span<const std::uint8_t>(buffer.data(), **peeked));
      // A record arrives whole: one cut short is the peer's end all the same.
      if (auto* why = std::get_if<Error>(&parsed)) return std::move(*why);
      return peer_closed_error();
    }
    session_begun = true;
  }
  if (link.peer_hung_up()) return peer_closed_error();
  return std::nullopt;
}

// Looks at the parked control connection each time it has something new to read, until its
// halves are taken or the connection ends, and fires the latch with the peer's end.
template <class Watch, class Latch>
asio::awaitable<void> watch_parked_control(std::shared_ptr<Watch> watch, std::shared_ptr<TlsStream> link,
                                           std::shared_ptr<Latch> latch) {
  // With throwing off, the cancellation from stop_watching does not surface as an exception at a
  // co_await; the loop leaves through the watching flag or a false from wait_readable.
  co_await asio::this_coro::throw_if_cancelled(false);
  CloseRecordBuffer buffer{};
  bool session_begun = false;
  // The first look comes before the first wait, so an end that arrived before the watch began is
  // seen.
  for (;;) {
    std::optional<Error> ended;
    {
      std::lock_guard lock(watch->mutex);
      if (!watch->watching) co_return;
      ended = peer_end_seen(*link, buffer, session_begun);
      // With the flag cleared, a later stop_watching returns early, as there is nothing left to
      // cancel.
      if (ended) watch->watching = false;
    }
    if (ended) {
      latch->fire_by_peer(std::move(*ended));
      co_return;
    }
    if (!co_await link->wait_readable()) co_return;
  }
}

}  // namespace

// Index 0 is the control connection's, which https_connect dials with it. The 16-bit counter
// wraps: after 65535 it yields 0, which is skipped, and the caller gets 1.
std::uint16_t draw_bi_index(std::atomic<std::uint16_t>& counter) {
  std::uint16_t i = counter.fetch_add(1, std::memory_order_relaxed);
  if (i == 0) i = counter.fetch_add(1, std::memory_order_relaxed);
  return i;
}

HttpsConn::HttpsConn(std::string fingerprint, SasKeyingMaterial sas, BiStream control,
                     std::shared_ptr<TlsStream> link, std::optional<SocketAddress> peer_addr,
                     std::unique_ptr<DialerParts> dialer)
    : fingerprint_(std::move(fingerprint)),
      peer_addr_(std::move(peer_addr)),
      closed_(std::make_shared<ClosedLatch>()),
      sas_(sas),
      control_(std::move(control)),
      dialer_(std::move(dialer)) {
  // Needs closed_, which the initializers have set by now: the watch receives its own reference to
  // the latch.
  watch_control(std::move(link));
  for (const LocalInterface& lane : dialer_->lanes) {
    std::string label = lane_label(lane);
    bool seen = false;
    // Lanes with the same label share one counter, since halves_on_lane looks it up by label:
    // labels a, b, a give two entries.
    for (const auto& c : lane_counters_) seen = seen || c.first == label;
    if (!seen) lane_counters_.emplace_back(std::move(label), std::make_shared<std::atomic<std::uint64_t>>(0));
  }
}

HttpsConn::HttpsConn(std::string fingerprint, SasKeyingMaterial sas, BiStream control,
                     std::shared_ptr<TlsStream> link, std::optional<SocketAddress> peer_addr,
                     ListenerTaskGuard tasks, std::unique_ptr<ListenerParts> listener)
    : fingerprint_(std::move(fingerprint)),
      tasks_(std::move(tasks)),
      peer_addr_(std::move(peer_addr)),
      closed_(std::make_shared<ClosedLatch>()),
      sas_(sas),
      control_(std::move(control)),
      listener_(std::move(listener)) {
  // No lane counters are made on this side, so subflows returns an empty list here.
  watch_control(std::move(link));
}

HttpsConn::~HttpsConn() {
  // Firing last completes the waits still pending in closed, which hold the latch themselves and
  // can outlive this object.
  stop_watching();
  tasks_.stop();
  closed_->fire();
}

void HttpsConn::watch_control(std::shared_ptr<TlsStream> link) {
  // Without a link there is no watch and control_link_ stays null: take_control then hands out the
  // receiving half unwrapped, and close writes no record.
  if (!link) return;
  control_link_ = link;
  watch_ = std::make_shared<ControlWatch>(link->executor());
  // The coroutine gets the watch, the link and the latch but not this, so it does not keep the
  // connection alive and may outlast it. The copy in the completion handler keeps the cancellation
  // slot alive until the coroutine is done.
  asio::co_spawn(watch_->strand, watch_parked_control(watch_, std::move(link), closed_),
                 asio::bind_cancellation_slot(watch_->stop.slot(), [keep = watch_](std::exception_ptr) {}));
}

void HttpsConn::stop_watching() const {
  if (!watch_) return;
  {
    // Looks are made under this mutex, so after this block none is running and none will start. A
    // second call finds the flag cleared and does nothing.
    std::lock_guard lock(watch_->mutex);
    if (!watch_->watching) return;
    watch_->watching = false;
  }
  // The flag alone would leave a coroutine suspended in wait_readable, holding the link until more
  // arrived; the signal ends that wait.
  asio::post(watch_->strand, [watch = watch_] { watch->stop.emit(asio::cancellation_type::terminal); });
}

std::optional<BiStream> HttpsConn::take_control() const {
  std::lock_guard lock(control_mu_);
  std::optional<BiStream> out = std::move(control_);
  // Moving from an optional leaves it engaged, so without the reset the next caller would get
  // moved-from halves, and close would still see a parked connection.
  control_.reset();
  if (!out) return out;
  stop_watching();
  if (control_link_) {
    // The callback holds the latch rather than this, so the half may be read after the connection
    // object is gone.
    out->recv = std::make_unique<ControlRecvHalf>(std::move(out->recv),
                                                  [latch = closed_](const Error& why) { latch->fire_by_peer(why); });
  }
  return out;
}

// Just the sending half is counted. A stream with no label, or with one that has no counter, is
// returned unwrapped.
BiStream HttpsConn::halves_on_lane(std::shared_ptr<TlsStream> stream, const std::optional<std::string>& label) const {
  BiStream bi = make_tls_halves(std::move(stream));
  if (!label) return bi;
  for (const auto& [name, counter] : lane_counters_) {
    if (name == *label) {
      bi.send = std::make_unique<CountedStream>(std::move(bi.send), counter);
      break;
    }
  }
  return bi;
}

// A member coroutine holds a plain this, so the caller must keep the connection alive until it
// completes.
asio::awaitable<Result<std::shared_ptr<TlsStream>>> HttpsConn::dial(
    std::optional<std::pair<std::size_t, LocalInterface>> lane, std::uint8_t kind, std::uint16_t index) const {
  const DialerParts& d = *dialer_;
  // Counted before the attempt, so dials includes the failures. Connections made for the warm pool
  // do not pass through here and are not counted.
  ++d.counters->dials;
  Result<std::shared_ptr<TlsStream>> stream = fail(ErrorKind::Other, "no connection");
  if (d.via_relay) {
    stream = co_await dial_relay_stream_conn(d.target, d.tls_config, d.server_name, d.token, kind, index,
                                             d.timings.relay_dial_limit);
  } else {
    std::optional<LocalInterface> bound;
    bool small = false;
    if (lane) {
      bound = lane->second;
      // Slot 0 and unbound streams keep the usual send buffer; higher slots ask for the small one.
      small = lane->first != 0;
    }
    stream = co_await dial_stream_conn(d.target, d.tls_config, d.server_name, d.token, bound, kind, index, small,
                                       d.timings.direct_dial_limit);
  }
  if (!stream) d.counters->dial_failed(stream.error().message);
  co_return stream;
}

std::string HttpsConn::stream_counters() const {
  if (dialer_) return dialer_->counters->dialer_text();
  if (listener_ && listener_->counters) return listener_->counters->listener_text();
  return {};
}

asio::awaitable<Result<PlacedBiStream>> HttpsConn::open_bi_any() const {
  // The control connection serves as the first stream, on either side, and is placed at slot 0.
  // take_control gives it to a single caller; later ones go on to the pool or a dial.
  if (auto control = take_control()) co_return PlacedBiStream{std::move(control->send), std::move(control->recv), 0};
  if (!dialer_) co_return fail(ErrorKind::Invalid, "https: open_bi is not supported on the listener (receiver) side");
  const DialerParts& d = *dialer_;
  // One index serves the whole call: if the pooled connection fails at its preamble, the dial
  // below uses the same index.
  const std::uint16_t index = draw_bi_index(d.next_bi_index);

  if (!d.via_relay) {
    // Anything the peer sent to a connection that has not written its preamble means it is gone.
    if (auto pooled = d.warm_pool->claim(); pooled && !pooled->stream->peer_activity()) {
      // A pooled connection has its handshake done but no preamble yet, so its kind and index are
      // settled here. If sending fails, the error is dropped and a new dial takes over.
      auto sent = co_await send_preamble(*pooled->stream, KIND_BIDI, index, d.token);
      if (sent) {
        ++d.counters->from_warm_pool;
        const std::size_t slot = lane_index_of(d.lanes, pooled->label);
        BiStream bi = halves_on_lane(std::move(pooled->stream), pooled->label);
        co_return PlacedBiStream{std::move(bi.send), std::move(bi.recv), slot};
      }
    }
  }
  auto lane = choose_lane(d.lanes, d.next_lane, d.via_relay);
  auto stream = co_await dial(lane, KIND_BIDI, index);
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  std::optional<std::string> label;
  if (lane) label = lane_label(lane->second);
  BiStream bi = halves_on_lane(std::move(*stream), label);
  co_return PlacedBiStream{std::move(bi.send), std::move(bi.recv), lane ? lane->first : 0};
}

asio::awaitable<Result<BiStream>> HttpsConn::open_bi() const {
  auto placed = co_await open_bi_any();
  if (!placed) co_return std::unexpected(std::move(placed.error()));
  co_return BiStream{std::move(placed->send), std::move(placed->recv)};
}

asio::awaitable<Result<PlacedBiStream>> HttpsConn::open_bi_on(std::size_t slot) const {
  if (!dialer_) co_return fail(ErrorKind::Invalid, "https: open_bi_on is not supported on the listener (receiver) side");
  const DialerParts& d = *dialer_;
  // Unlike open_bi_any, this tries neither the parked control connection nor the pool, so the
  // stream is dialed on the very lane asked for.
  if (d.via_relay || slot >= d.lanes.size())
    co_return fail(ErrorKind::Other, fmt::format("https: no bonded interface at slot {}", slot));
  const std::uint16_t index = draw_bi_index(d.next_bi_index);
  auto lane = std::optional(std::pair{slot, d.lanes[slot]});
  auto stream = co_await dial(lane, KIND_BIDI, index);
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  BiStream bi = halves_on_lane(std::move(*stream), lane_label(d.lanes[slot]));
  co_return PlacedBiStream{std::move(bi.send), std::move(bi.recv), slot};
}

asio::awaitable<Result<std::unique_ptr<DataStream>>> HttpsConn::open_uni() const {
  if (!dialer_) co_return fail(ErrorKind::Invalid, "https: open_uni is not supported on the listener (receiver) side");
  // Unidirectional streams have their own counter and no reserved index, so 0 is used like the
  // others. They are dialed without a lane and appear in no lane counter.
  const std::uint16_t index = dialer_->next_uni_index.fetch_add(1, std::memory_order_relaxed);
  auto stream = co_await dial(std::nullopt, KIND_UNI, index);
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  co_return make_tls_send_half(std::move(*stream));
}

asio::awaitable<Result<BiStream>> HttpsConn::accept_bi() const {
  if (auto control = take_control()) co_return std::move(*control);
  if (!listener_) co_return fail(ErrorKind::Invalid, "https: accept_bi is not supported on the dialer (sender) side");
  auto item = co_await listener_->bi_incoming.receive();
  if (!item) co_return fail(ErrorKind::Closed, "https: connection closed");
  co_return std::move(*item);
}

asio::awaitable<Result<std::unique_ptr<DataRecvStream>>> HttpsConn::accept_uni() const {
  if (!listener_) co_return fail(ErrorKind::Invalid, "https: accept_uni is not supported on the dialer (sender) side");
  auto item = co_await listener_->uni_incoming.receive();
  if (!item) co_return fail(ErrorKind::Closed, "https: connection closed");
  co_return std::move(*item);
}

asio::awaitable<void> HttpsConn::closed() const {
  // The copy keeps the latch alive if the connection is destroyed during the wait; the destructor
  // then fires it.
  auto latch = closed_;
  for (;;) {
    {
      std::lock_guard lock(latch->mutex);
      if (latch->set) co_return;
    }
    const bool woken = co_await detail::wait_for(latch, &ClosedLatch::waiters, [raw = latch.get()] { return raw->set; });
    if (!woken) co_return;
  }
}

void HttpsConn::close(std::uint32_t code, ByteView reason) const {
  {
    // The peer has not read this side's control connection yet either: it learns why from it.
    std::lock_guard lock(control_mu_);
    // A record is recognised at the start of the control stream alone, so it is written only while
    // the halves are still parked. Holding control_mu_ keeps take_control from handing them out
    // meanwhile.
    if (control_ && control_link_) {
      // Stopped before the link is ended, or the watch could report this side's own close as the
      // peer's.
      stop_watching();
      const auto record = encode_close_record(
          code, std::string_view(reinterpret_cast<const char*>(reason.data()), reason.size()));
      control_link_->end_now(ByteView(record));
    }
  }
  closed_->fire();
}

void HttpsConn::close_silently() const {
  // Unlike close, this writes no record to a parked control connection and does not end its link.
  stop_watching();
  closed_->fire();
}

std::optional<Error> HttpsConn::close_error() const {
  // Empty while the connection is open, and also when this side closed first.
  std::lock_guard lock(closed_->mutex);
  return closed_->peer_close;
}

std::vector<SubflowInfo> HttpsConn::subflows() const {
  std::vector<SubflowInfo> out;
  out.reserve(lane_counters_.size());
  for (const auto& [label, counter] : lane_counters_) out.push_back(SubflowInfo{label, counter->load()});
  return out;
}

std::size_t HttpsConn::subflow_count() const {
  if (!dialer_ || dialer_->via_relay) return 1;
  // Counts lanes, not distinct labels, so it can exceed the length of the subflows list; with no
  // lanes the unbound path counts as 1.
  return std::max<std::size_t>(1, dialer_->lanes.size());
}

std::size_t HttpsConn::warm_pool_size() const { return dialer_ ? dialer_->warm_pool->size() : 0; }

namespace {

// Runs detached and may outlast the connection, so it owns its arguments and shares the pool. It
// stops after TLS: the preamble waits until a stream claims the connection.
asio::awaitable<void> warm_dial(std::shared_ptr<WarmPool> pool, SocketAddress target, TlsContext config,
                                std::string server_name, std::optional<std::pair<std::size_t, LocalInterface>> lane,
                                std::chrono::milliseconds limit) {
  std::optional<LocalInterface> bound;
  std::optional<std::string> label;
  bool small = false;
  if (lane) {
    bound = lane->second;
    label = lane_label(lane->second);
    small = lane->first != 0;
  }
  auto stream = co_await dial_tls_stream(target, bound, small, config, std::move(server_name), limit);
  if (!stream) co_return;  // silent: open_bi_any dials on demand
  pool->add(std::move(label), std::move(*stream));
}

}  // namespace

std::size_t HttpsConn::top_up_warm_pool(std::uint32_t count) const {
  if (!dialer_ || dialer_->via_relay) return 0;
  const DialerParts& d = *dialer_;
  // With 1 pooled connection left, a count of 3 and a cap no lower than that, two dials start and
  // 2 is returned at once, before they have finished.
  std::size_t m = d.warm_pool->prune();
  const std::size_t goal = std::min<std::size_t>(count, WARM_POOL_MAX);
  std::size_t started = 0;
  for (; m < goal; ++m, ++started) {
    // Draws on the same next_lane counter as open_bi_any, so warm and on-demand dials share one
    // sequence.
    auto lane = choose_lane(d.lanes, d.next_lane, false);
    asio::co_spawn(asio::make_strand(d.executor),
                   warm_dial(d.warm_pool, d.target, d.tls_config, d.server_name, std::move(lane), d.timings.direct_dial_limit),
                   asio::detached);
  }
  return started;
}

void HttpsConn::prepare_lanes(std::uint32_t count) const { (void)top_up_warm_pool(count); }

asio::awaitable<Result<std::shared_ptr<HttpsConn>>> https_connect(std::vector<LocalInterface> lanes,
                                                                  SocketAddress target, const TlsIdentity& identity,
                                                                  std::string peer_fp, PairingToken token,
                                                                  bool via_relay, HttpsDialOptions options) {
  auto config = tls_client_config(identity, peer_fp, build_crypto_provider(options.cipher));
  if (!config) co_return std::unexpected(std::move(config.error()));
  const std::string server_name(PEER_SERVER_NAME);

  Result<std::shared_ptr<TlsStream>> control = fail(ErrorKind::Other, "no connection");
  if (via_relay) {
    control = co_await dial_relay_stream_conn(target, *config, server_name, token, KIND_BIDI, 0,
                                              options.timings.relay_dial_limit);
  } else {
    std::optional<LocalInterface> first;
    if (!lanes.empty()) first = lanes.front();
    control = co_await dial_stream_conn(target, *config, server_name, token, first, KIND_BIDI, 0, false,
                                        options.timings.direct_dial_limit);
  }
  if (!control) co_return std::unexpected(std::move(control.error()));
  auto keying = (*control)->export_keying();
  if (!keying) co_return fail(ErrorKind::Io, "export keying material failed");

  auto parts = std::make_unique<HttpsConn::DialerParts>();
  parts->lanes = std::move(lanes);
  parts->target = target;
  parts->server_name = server_name;
  parts->tls_config = *config;
  parts->warm_pool = std::make_shared<WarmPool>(options.clock, options.timings.pool_freshness);
  parts->token = token;
  // The control connection was dialed on the first lane, so with two or more lanes the counter
  // starts at 1. The size is read from parts because lanes has been moved from.
  parts->next_lane.store(parts->lanes.size() >= 2 ? 1 : 0);
  parts->via_relay = via_relay;
  parts->executor = co_await asio::this_coro::executor;
  parts->timings = options.timings;
  // Its streams ride TLS lanes of their own, one TCP connection each: they spread over cores.
  widen_task_threads(parts->executor);
  std::optional<SocketAddress> peer;
  // Through the relay, target is the relay's address and not the peer's, so the peer's stays
  // unset.
  if (!via_relay) peer = target;
  // Copied beforehand because the call below moves *control into the halves, and the order in
  // which its arguments are evaluated is not fixed.
  std::shared_ptr<TlsStream> link = *control;
  co_return std::make_shared<HttpsConn>(std::move(peer_fp), *keying, make_tls_halves(std::move(*control)),
                                        std::move(link), std::move(peer), std::move(parts));
}

asio::awaitable<Result<std::shared_ptr<HttpsConn>>> https_accept_control(ChannelReceiver<ControlHandOver> control,
                                                                         ChannelReceiver<BiStream> bi,
                                                                         ChannelReceiver<UniHandOver> uni,
                                                                         ListenerTaskGuard tasks, std::string peer_fp,
                                                                         bool store_peer_addr,
                                                                         std::shared_ptr<HttpsStreamCounters> counters) {
  auto first = co_await control.receive();
  if (!first) {
    // On success the guard moves into the HttpsConn, whose destructor stops the tasks; here no
    // such object will exist, so they are stopped directly.
    tasks.stop();
    co_return fail(ErrorKind::Closed, "https: control connection never arrived");
  }
  control.reset();  // later control connections get the "pairing phase ended" line
  widen_task_threads(co_await asio::this_coro::executor);
  auto parts = std::make_unique<HttpsConn::ListenerParts>();
  parts->bi_incoming = std::move(bi);
  parts->uni_incoming = std::move(uni);
  parts->counters = std::move(counters);
  std::optional<SocketAddress> peer;
  if (store_peer_addr) peer = first->peer_addr;
  co_return std::make_shared<HttpsConn>(std::move(peer_fp), first->keying, std::move(first->halves),
                                        std::move(first->link), std::move(peer), std::move(tasks), std::move(parts));
}

}  // namespace quarn
