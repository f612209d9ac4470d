// The operations tasks call on a QUIC connection and its stream halves. Each takes the endpoint's
// lock, acts on ngtcp2, flushes, and when it cannot progress waits for the matching change.

#include "transport/quic_connection.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/core.h>
#include <gnutls/gnutls.h>

#include "transport/detail/quic_engine.hpp"

namespace quarn {

namespace asio = boost::asio;
using detail::ConnState;
using detail::StreamState;
using detail::wait_change;

namespace {

constexpr std::size_t CHUNK_MIN = 64 * 1024;
constexpr std::size_t CHUNK_MAX = 1024 * 1024;
constexpr std::size_t KEPT_MIN = 64 * 1024;
constexpr std::string_view CLOSED_STREAM = "closed stream";

std::unexpected<Error> conn_error(const ConnState& c) { return std::unexpected(c.closed_error()); }

// A chunk for at least `want` bytes: a spare one when one is large enough, else a new one.
detail::SendChunk new_chunk(ConnState& c, std::size_t want) {
  const std::size_t capacity = std::clamp(want, CHUNK_MIN, CHUNK_MAX);
  for (auto it = c.spare_chunks.begin(); it != c.spare_chunks.end(); ++it) {
    if (it->capacity < capacity) continue;
    detail::SendChunk ch = std::move(*it);
    c.spare_chunks.erase(it);
    ch.size = 0;
    ch.sealed = false;
    return ch;
  }
  detail::SendChunk ch;
  ch.capacity = capacity;
  ch.data = std::make_unique_for_overwrite<std::uint8_t[]>(ch.capacity);
  ch.bytes = ch.data.get();
  return ch;
}

// Copies `data` behind the stream's last chunk, in chunks that never move once ngtcp2 saw them.
void append(ConnState& c, StreamState& s, ByteView data) {
  while (!data.empty()) {
    if (s.chunks.empty() || s.chunks.back().full()) {
      detail::SendChunk ch = new_chunk(c, data.size());
      ch.offset = s.written;
      s.chunks.push_back(std::move(ch));
    }
    detail::SendChunk& back = s.chunks.back();
    const std::size_t n = std::min(data.size(), back.capacity - back.size);
    std::memcpy(back.data.get() + back.size, data.data(), n);  // never a kept chunk: those are full
    back.size += n;
    s.written += n;
    data = data.subspan(n);
  }
}

// Puts the caller's bytes behind the stream's last chunk as they are; `kept` holds them until
// they are acknowledged. A partly filled own chunk before them takes nothing more.
void append_kept(StreamState& s, ByteView data, std::shared_ptr<const void> kept) {
  if (!s.chunks.empty()) s.chunks.back().sealed = true;
  detail::SendChunk ch;
  ch.kept = std::move(kept);
  ch.bytes = data.data();
  ch.size = ch.capacity = data.size();
  ch.offset = s.written;
  s.chunks.push_back(std::move(ch));
  s.written += data.size();
}

std::uint64_t room(std::uint64_t limit, std::uint64_t used) { return used >= limit ? 0 : limit - used; }

}  // namespace

// ---- QuicConnection ----

QuicConnection::QuicConnection(std::shared_ptr<ConnState> state) : state_(std::move(state)) {}

namespace {

// Runs `attempt` until it gives a result, as retry_until, but gives way when the awaiting task is
// cancelled (a race lost to a timer or to another event): the failure then has ErrorKind::Cancelled
// and nothing was taken.
template <class T, class Attempt>
asio::awaitable<Result<T>> until_ready(std::mutex& mu, detail::WaitList& list, Attempt attempt, std::string_view what) {
  auto op = detail::retry_until_cancelled<Result<T>>(mu, list, std::move(attempt));
  std::optional<Result<T>> r = co_await std::move(op);
  if (!r) co_return fail(ErrorKind::Cancelled, fmt::format("quic {}: cancelled", what));
  co_return std::move(*r);
}

}  // namespace

QuicConnection::~QuicConnection() { close(0, {}); }

void QuicConnection::close(std::uint64_t code, ByteView reason) {
  std::lock_guard lock(state_->ep->mu);
  state_->close_local(code, reason, "closed");
}

std::optional<std::string> QuicConnection::close_reason() const {
  std::lock_guard lock(state_->ep->mu);
  return state_->close_text;
}

std::optional<Error> QuicConnection::close_error() const {
  std::lock_guard lock(state_->ep->mu);
  if (!state_->close_text) return std::nullopt;
  return state_->closed_error();
}

// Ends early when the awaiting task is cancelled (a lost race), leaving the connection as it is.
asio::awaitable<void> QuicConnection::closed() const {
  ConnState& c = *state_;
  auto ended = [&c]() -> std::optional<bool> { return c.close_text ? std::optional<bool>(true) : std::nullopt; };
  auto op = detail::retry_until_cancelled<bool>(c.ep->mu, c.state_wait, ended);
  co_await std::move(op);
}

asio::awaitable<Result<QuicBiStream>> QuicConnection::open_bi() {
  ConnState& c = *state_;
  auto attempt = [&]() -> std::optional<Result<QuicBiStream>> {
    if (c.close_text) return conn_error(c);
    std::int64_t id = -1;
    const int rv = ngtcp2_conn_open_bidi_stream(c.conn, &id, nullptr);
    if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return std::nullopt;
    if (rv != 0) return fail(ErrorKind::Other, ngtcp2_strerror(rv));
    return bi_halves(c.add_stream(id, true));
  };
  auto op = until_ready<QuicBiStream>(c.ep->mu, c.open_bi_wait, attempt, "open stream");
  co_return co_await std::move(op);
}

asio::awaitable<Result<std::unique_ptr<QuicSendStream>>> QuicConnection::open_uni() {
  ConnState& c = *state_;
  auto attempt = [&]() -> std::optional<Result<std::unique_ptr<QuicSendStream>>> {
    if (c.close_text) return conn_error(c);
    std::int64_t id = -1;
    const int rv = ngtcp2_conn_open_uni_stream(c.conn, &id, nullptr);
    if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return std::nullopt;
    if (rv != 0) return fail(ErrorKind::Other, ngtcp2_strerror(rv));
    return std::make_unique<QuicSendStream>(shared_from_this(), c.add_stream(id, true));
  };
  auto op = until_ready<std::unique_ptr<QuicSendStream>>(c.ep->mu, c.open_uni_wait, attempt, "open stream");
  co_return co_await std::move(op);
}

asio::awaitable<Result<QuicBiStream>> QuicConnection::accept_bi() {
  ConnState& c = *state_;
  auto attempt = [&]() -> std::optional<Result<QuicBiStream>> {
    if (c.close_text) return conn_error(c);
    if (c.incoming_bi.empty()) return std::nullopt;
    auto s = std::move(c.incoming_bi.front());
    c.incoming_bi.pop_front();
    return bi_halves(std::move(s));
  };
  auto op = until_ready<QuicBiStream>(c.ep->mu, c.accept_bi_wait, attempt, "accept stream");
  co_return co_await std::move(op);
}

asio::awaitable<Result<std::unique_ptr<QuicRecvStream>>> QuicConnection::accept_uni() {
  ConnState& c = *state_;
  auto attempt = [&]() -> std::optional<Result<std::unique_ptr<QuicRecvStream>>> {
    if (c.close_text) return conn_error(c);
    if (c.incoming_uni.empty()) return std::nullopt;
    auto s = std::move(c.incoming_uni.front());
    c.incoming_uni.pop_front();
    return std::make_unique<QuicRecvStream>(shared_from_this(), std::move(s));
  };
  auto op = until_ready<std::unique_ptr<QuicRecvStream>>(c.ep->mu, c.accept_uni_wait, attempt, "accept stream");
  co_return co_await std::move(op);
}

QuicBiStream QuicConnection::bi_halves(std::shared_ptr<StreamState> s) {
  return QuicBiStream{std::make_unique<QuicSendStream>(shared_from_this(), s),
                      std::make_unique<QuicRecvStream>(shared_from_this(), s)};
}

namespace {

std::optional<std::size_t> max_datagram_locked(ConnState& c) {
  const ngtcp2_transport_params* rp = ngtcp2_conn_get_remote_transport_params(c.conn);
  if (rp == nullptr || rp->max_datagram_frame_size == 0) return std::nullopt;
  // Short header (flags, connection ID, packet number of up to 4 bytes), AEAD tag, frame type and length.
  const std::size_t overhead = 1 + ngtcp2_conn_get_dcid(c.conn)->datalen + 4 + 16 + 1 + 2;
  const std::size_t path_max = ngtcp2_conn_get_path_max_tx_udp_payload_size(c.conn);
  const std::size_t by_path = path_max > overhead ? path_max - overhead : 0;
  const std::size_t by_frame = rp->max_datagram_frame_size > 5 ? rp->max_datagram_frame_size - 5 : 0;
  return std::min(by_path, by_frame);
}

}  // namespace

std::optional<std::size_t> QuicConnection::max_datagram_size() const {
  std::lock_guard lock(state_->ep->mu);
  return max_datagram_locked(*state_);
}

asio::awaitable<Result<void>> QuicConnection::send_datagram(ByteView data) {
  ConnState& c = *state_;
  auto attempt = [&]() -> std::optional<Result<void>> {
    if (c.close_text) return conn_error(c);
    const auto max = max_datagram_locked(c);
    if (!max) return fail(ErrorKind::Other, "datagrams not supported by peer");
    if (data.size() > *max) return fail(ErrorKind::Other, "datagram too large");
    if (!c.dgram_out.fits(data.size(), c.transport.datagram_send_buffer)) return std::nullopt;
    c.dgram_out.push({data.begin(), data.end()});
    c.flush_soon();
    return Result<void>{};
  };
  auto op = until_ready<void>(c.ep->mu, c.dgram_send_wait, attempt, "send datagram");
  co_return co_await std::move(op);
}

asio::awaitable<Result<std::size_t>> QuicConnection::send_datagrams(std::span<const ByteView> data) {
  ConnState& c = *state_;
  auto attempt = [&]() -> std::optional<Result<std::size_t>> {
    if (c.close_text) return conn_error(c);
    const auto max = max_datagram_locked(c);
    if (!max) return fail(ErrorKind::Other, "datagrams not supported by peer");
    std::size_t taken = 0;
    for (const ByteView& d : data) {
      if (d.size() > *max) {
        if (taken > 0) break;  // the caller learns of it at its next call
        return fail(ErrorKind::Other, "datagram too large");
      }
      if (!c.dgram_out.fits(d.size(), c.transport.datagram_send_buffer)) break;
      c.dgram_out.push({d.begin(), d.end()});
      ++taken;
    }
    if (taken == 0 && !data.empty()) return std::nullopt;
    if (taken > 0) c.flush_soon();
    return taken;
  };
  auto op = until_ready<std::size_t>(c.ep->mu, c.dgram_send_wait, attempt, "send datagram");
  co_return co_await std::move(op);
}

asio::awaitable<Result<std::size_t>> QuicConnection::send_datagrams(std::span<std::vector<std::uint8_t>> data,
                                                                   bool ahead) {
  ConnState& c = *state_;
  auto attempt = [&]() -> std::optional<Result<std::size_t>> {
    if (c.close_text) return conn_error(c);
    const auto max = max_datagram_locked(c);
    if (!max) return fail(ErrorKind::Other, "datagrams not supported by peer");
    std::size_t taken = 0;
    for (auto& d : data) {
      if (d.size() > *max) {
        if (taken > 0) break;  // the caller learns of it at its next call
        return fail(ErrorKind::Other, "datagram too large");
      }
      if (!c.dgram_out.fits(d.size(), c.transport.datagram_send_buffer)) break;
      c.dgram_out.push(std::move(d), ahead);
      ++taken;
    }
    if (taken == 0 && !data.empty()) return std::nullopt;
    if (taken > 0) c.flush_soon();
    return taken;
  };
  auto op = until_ready<std::size_t>(c.ep->mu, c.dgram_send_wait, attempt, "send datagram");
  co_return co_await std::move(op);
}

asio::awaitable<Result<std::vector<std::uint8_t>>> QuicConnection::read_datagram() {
  ConnState& c = *state_;
  auto attempt = [&]() -> std::optional<Result<std::vector<std::uint8_t>>> {
    if (!c.dgram_in.empty()) {
      std::vector<std::uint8_t> out = std::move(c.dgram_in.front());
      c.dgram_in.pop_front();
      c.dgram_in_bytes -= out.size();
      return out;
    }
    if (c.close_text) return conn_error(c);
    return std::nullopt;
  };
  auto op = until_ready<std::vector<std::uint8_t>>(c.ep->mu, c.dgram_recv_wait, attempt, "read datagram");
  co_return co_await std::move(op);
}

asio::awaitable<Result<std::vector<std::vector<std::uint8_t>>>> QuicConnection::read_datagrams(
    std::size_t max, std::function<bool()> wanted) {
  using Batch = std::vector<std::vector<std::uint8_t>>;
  ConnState& c = *state_;
  max = std::max<std::size_t>(max, 1);
  auto attempt = [&]() -> std::optional<Result<Batch>> {
    if (wanted && !wanted()) return fail(ErrorKind::Cancelled, "quic read datagram: the reader is no longer wanted");
    if (!c.dgram_in.empty()) {
      Batch out;
      const std::size_t n = std::min(max, c.dgram_in.size());
      out.reserve(n);
      for (std::size_t i = 0; i < n; ++i) {
        c.dgram_in_bytes -= c.dgram_in.front().size();
        out.push_back(std::move(c.dgram_in.front()));
        c.dgram_in.pop_front();
      }
      return out;
    }
    if (c.close_text) return conn_error(c);
    return std::nullopt;
  };
  auto op = until_ready<Batch>(c.ep->mu, c.dgram_recv_wait, attempt, "read datagram");
  co_return co_await std::move(op);
}

std::vector<std::vector<std::uint8_t>> QuicConnection::peer_certificates() const {
  std::lock_guard lock(state_->ep->mu);
  std::vector<std::vector<std::uint8_t>> out;
  unsigned count = 0;
  const gnutls_datum_t* certs = state_->tls ? gnutls_certificate_get_peers(state_->tls, &count) : nullptr;
  for (unsigned i = 0; certs != nullptr && i < count; ++i) out.emplace_back(certs[i].data, certs[i].data + certs[i].size);
  return out;
}

Result<std::vector<std::uint8_t>> QuicConnection::export_keying_material(std::string_view label, ByteView context,
                                                                         std::size_t length) const {
  std::lock_guard lock(state_->ep->mu);
  if (!state_->handshake_done || state_->tls == nullptr) return fail(ErrorKind::Other, "export keying material failed");
  std::vector<std::uint8_t> out(length);
  const int rc = gnutls_prf_rfc5705(state_->tls, label.size(), label.data(), context.size(),
                                    reinterpret_cast<const char*>(context.data()), length,
                                    reinterpret_cast<char*>(out.data()));
  if (rc < 0) return fail(ErrorKind::Other, "export keying material failed");
  return out;
}

SocketAddress QuicConnection::remote_address() const {
  std::lock_guard lock(state_->ep->mu);
  return state_->remote;
}

QuicPathStats QuicConnection::path_stats() const {
  std::lock_guard lock(state_->ep->mu);
  ngtcp2_conn_stat st;
  ngtcp2_conn_get_conn_stat(state_->conn, &st);
  return {st.smoothed_rtt, st.cwnd, st.bytes_in_flight, ngtcp2_conn_get_path_max_tx_udp_payload_size(state_->conn)};
}

// ---- QuicSendStream ----

QuicSendStream::QuicSendStream(std::shared_ptr<QuicConnection> conn, std::shared_ptr<StreamState> stream)
    : conn_(std::move(conn)), stream_(std::move(stream)) {}

QuicSendStream::~QuicSendStream() {
  ConnState& c = *conn_->state();
  std::lock_guard lock(c.ep->mu);
  StreamState& s = *stream_;
  if (c.close_text || s.fin_requested || s.reset || s.closed_in_stack || s.send_error) return;
  s.fin_requested = true;
  c.mark_ready(s);
  c.flush_soon();
}

std::int64_t QuicSendStream::id() const { return stream_->id; }

asio::awaitable<IoResult<std::size_t>> QuicSendStream::write(ByteView data) { return write_kept(data, nullptr); }

// Below KEPT_MIN bytes a copy costs less than a chunk of their own.
asio::awaitable<IoResult<std::size_t>> QuicSendStream::write_kept(ByteView data, std::shared_ptr<const void> kept) {
  if (data.size() < KEPT_MIN) kept.reset();
  ConnState& c = *conn_->state();
  StreamState& s = *stream_;
  auto attempt = [&]() -> std::optional<IoResult<std::size_t>> {
    if (s.send_error) return std::unexpected(*s.send_error);
    if (c.close_text) return std::unexpected(c.closed_io_error());
    if (s.fin_requested || s.reset) return io_fail(IoErrorKind::NotConnected, std::string(CLOSED_STREAM));
    if (data.empty()) return std::size_t{0};
    const std::uint64_t conn_room = room(c.transport.send_window, c.buffered);
    const std::uint64_t stream_room = room(c.transport.stream_receive_window, s.written - s.acked);
    const std::uint64_t n = std::min<std::uint64_t>({data.size(), conn_room, stream_room});
    if (n == 0) return std::nullopt;
    // Writers are woken together once a window has wake_room() free; the first takes it. The rest
    // would each append a few kilobytes per turn at the lock, so they wait for the next wake-up,
    // which comes as surely as it did for a full window: what fills it is in flight.
    if (n < data.size() && (conn_room < detail::wake_room(c.transport.send_window) ||
                            stream_room < detail::wake_room(c.transport.stream_receive_window))) {
      return std::nullopt;
    }
    if (kept) {
      append_kept(s, data.first(n), kept);
    } else {
      append(c, s, data.first(n));
    }
    c.buffered += n;
    c.mark_ready(s);
    c.flush_soon();
    return static_cast<std::size_t>(n);
  };
  auto op = detail::retry_until<IoResult<std::size_t>>(c.ep->mu, c.send_space, attempt);
  co_return co_await std::move(op);
}

asio::awaitable<IoResult<void>> QuicSendStream::flush() { co_return IoResult<void>{}; }

asio::awaitable<IoResult<std::size_t>> QuicSendStream::write_vectored(std::span<const ByteView> buffers) {
  const ByteView first = first_non_empty(buffers);
  co_return co_await write(first);
}

asio::awaitable<IoResult<void>> QuicSendStream::end_stream(IoErrorKind kind_if_closed) {
  ConnState& c = *conn_->state();
  StreamState& s = *stream_;
  std::lock_guard lock(c.ep->mu);
  if (s.fin_requested || s.reset) co_return io_fail(kind_if_closed, std::string(CLOSED_STREAM));
  if (s.send_error) co_return std::unexpected(*s.send_error);
  if (c.close_text) co_return std::unexpected(c.closed_io_error());
  s.fin_requested = true;
  c.mark_ready(s);
  c.flush_soon();
  co_return IoResult<void>{};
}

asio::awaitable<IoResult<void>> QuicSendStream::shutdown() { return end_stream(IoErrorKind::NotConnected); }
asio::awaitable<IoResult<void>> QuicSendStream::finish() { return end_stream(IoErrorKind::Other); }

void QuicSendStream::reset(std::uint64_t code) {
  ConnState& c = *conn_->state();
  std::lock_guard lock(c.ep->mu);
  StreamState& s = *stream_;
  if (c.close_text || s.reset || s.closed_in_stack) return;
  s.reset = true;
  ngtcp2_conn_shutdown_stream_write(c.conn, s.id, code);
  c.release_send_window(s);  // what is unacknowledged now never will be
  c.flush_soon();
}

// ---- QuicRecvStream ----

QuicRecvStream::QuicRecvStream(std::shared_ptr<QuicConnection> conn, std::shared_ptr<StreamState> stream)
    : conn_(std::move(conn)), stream_(std::move(stream)) {}

namespace {

// The reader lets the stream go before its end. Unread bytes still count against the connection's
// window: they go back, also when the peer reset the stream after sending them (the stack hands
// back only what never came), and the peer is told to stop. Whether the peer needs telling.
bool stop_reading(ConnState& c, StreamState& s) {
  const std::size_t unread = s.received.size() + s.reader_filled;
  s.received.clear();
  s.reader_buf = {};
  s.reader_filled = 0;
  s.stopped = true;
  if (unread > 0) ngtcp2_conn_extend_max_offset(c.conn, unread);
  if (!s.recv_error && !s.closed_in_stack) ngtcp2_conn_shutdown_stream_read(c.conn, s.id, 0);
  return unread > 0 || !s.recv_error;
}

}  // namespace

QuicRecvStream::~QuicRecvStream() {
  ConnState& c = *conn_->state();
  std::lock_guard lock(c.ep->mu);
  StreamState& s = *stream_;
  if (c.close_text) return;
  // The stack does not close a stream the peer opened to send only once its end was read, so its
  // place in the peer's stream limit never came back through the close, and the peer's next
  // stream past the limit waited for good. The place is given back when the reader lets it go
  // (unless the close gave it already).
  bool tell_peer = !s.bidi && c.give_back_stream_place(s);
  if (!s.read_to_end && !s.stopped) tell_peer = stop_reading(c, s) || tell_peer;
  // Nor does it ever tell us of that close (ngtcp2 0.12 keeps such a stream until the connection
  // ends), so the stream's state stayed in our table for good, one entry per chunk or probe the
  // peer sent. Once the reader lets go nothing here wants it: what still comes for it is handled
  // as for a stream closed in the stack (bytes straight back to the window, a reset ignored).
  if (!s.bidi && !s.local) {
    if (auto it = c.streams.find(s.id); it != c.streams.end() && it->second == stream_) c.streams.erase(it);
  }
  if (tell_peer) c.flush_soon();
}

// A reader that gave up on a stalled stream leaves its read pending: that read would take the next
// frame and throw it away while the sender waits for its acknowledgement, and the unread bytes
// would hold the connection's window for good.
void QuicRecvStream::give_up() {
  ConnState& c = *conn_->state();
  std::lock_guard lock(c.ep->mu);
  StreamState& s = *stream_;
  if (c.close_text || s.read_to_end || s.stopped) return;
  const bool tell_peer = stop_reading(c, s);
  if (!s.recv_error) s.recv_error = IoError{IoErrorKind::ConnectionAborted, "stream given up by its reader"};
  s.recv_wait.wake_all();
  if (tell_peer) c.flush_soon();
}

std::int64_t QuicRecvStream::id() const { return stream_->id; }

std::string QuicRecvStream::stall_report() const {
  ConnState& c = *conn_->state();
  std::lock_guard lock(c.ep->mu);
  const StreamState& s = *stream_;
  const std::size_t unread = s.received.size() + s.reader_filled;
  std::string text = fmt::format("quic stream {}: {} bytes arrived, {} read, {} unread, {}, {}", s.id, s.arrived_bytes,
                                 s.read_bytes, unread, s.reader_buf.empty() ? "no read waiting" : "a read waiting",
                                 s.fin_received ? "its end arrived" : "no end yet");
  if (s.recv_error) text += fmt::format(", failed: {}", s.recv_error->message);
  if (c.close_text) return text + fmt::format("; connection ended: {}", *c.close_text);
  ngtcp2_conn_stat st;
  ngtcp2_conn_get_conn_stat(c.conn, &st);
  return text + fmt::format("; connection: rtt {:.1f} ms, {} bytes in flight, window {}, {} bytes to send left in "
                            "the peer's credit, {} streams to send",
                            static_cast<double>(st.smoothed_rtt) / 1e6, st.bytes_in_flight, st.cwnd,
                            ngtcp2_conn_get_max_data_left(c.conn), c.ready.size());
}

asio::awaitable<IoResult<std::size_t>> QuicRecvStream::read(std::span<std::uint8_t> buffer) {
  ConnState& c = *conn_->state();
  StreamState& s = *stream_;
  auto attempt = [&]() -> std::optional<IoResult<std::size_t>> {
    // Bytes packets put in `buffer` while this read waited come first, then what is buffered.
    // (A second read while one waits never registers its buffer: it takes the buffered bytes.)
    const bool mine = s.reader_buf.data() == buffer.data() && s.reader_buf.size() == buffer.size();
    const std::size_t direct = mine ? s.reader_filled : 0;
    if (mine) {
      s.reader_buf = {};
      s.reader_filled = 0;
    }
    if (direct > 0 || !s.received.empty()) {
      const std::size_t n = direct + s.received.read(buffer.subspan(direct));
      s.read_bytes += n;
      c.consumed(s.id, n);
      c.flush_soon();
      return n;
    }
    if (s.recv_error) return std::unexpected(*s.recv_error);
    if (s.fin_received) {
      s.read_to_end = true;
      return std::size_t{0};
    }
    if (c.close_text) return std::unexpected(c.closed_io_error());
    if (buffer.empty()) return std::size_t{0};
    if (s.reader_buf.empty()) s.reader_buf = buffer;  // until this read's next attempt, once woken
    return std::nullopt;
  };
  auto op = detail::retry_until<IoResult<std::size_t>>(c.ep->mu, s.recv_wait, attempt);
  co_return co_await std::move(op);
}

}  // namespace quarn
