// The QUIC engine: packets in and out of the datagram socket, connection demultiplexing by
// connection ID, timers, and the ngtcp2 callbacks that turn protocol events into stream, datagram
// and connection state for the tasks waiting on them.

#include "transport/detail/quic_engine.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/core.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "core/error_class.hpp"
#include "core/random.hpp"
#include "transport/tls_config.hpp"

namespace quarn::detail {

namespace asio = boost::asio;

namespace {

constexpr std::size_t BATCH_MAX = 64;
constexpr std::uint64_t TIMER_SLACK_NS = 2'000'000;
constexpr std::size_t RECV_BURST = 64;
constexpr std::size_t RECV_BLOCK_MIN = 4 * 1024;
constexpr std::size_t RECV_BLOCK_MAX = 64 * 1024;

std::uint64_t ns(std::chrono::nanoseconds d) { return static_cast<std::uint64_t>(d.count()); }

ConnState& state_of(void* user_data) { return *static_cast<ConnState*>(user_data); }

void hand_to_accept(ConnState& c, std::shared_ptr<StreamState> s) {
  if (s->bidi) {
    c.incoming_bi.push_back(std::move(s));
    c.accept_bi_wait.wake_all();
  } else {
    c.incoming_uni.push_back(std::move(s));
    c.accept_uni_wait.wake_all();
  }
}

// A peer's stream numbers of one kind rise by four from 0 (client bidirectional), 1 (server
// bidirectional), 2 and 3 (unidirectional).
std::int64_t& next_peer_id(ConnState& c, bool bidi) {
  std::int64_t& next = bidi ? c.next_peer_bi : c.next_peer_uni;
  if (next < 0) next = (bidi ? 0 : 2) + (c.is_server ? 0 : 1);
  return next;
}

// Hands the parked streams from `next` on to accept while they follow on without a gap.
void hand_on_parked(ConnState& c, std::int64_t& next) {
  for (auto it = c.parked.find(next); it != c.parked.end(); it = c.parked.find(next)) {
    hand_to_accept(c, std::move(it->second));
    c.parked.erase(it);
    next += 4;
  }
}

// The peer's new stream `id` is refused: it is told to stop at the next flush and keeps nothing
// here. The order of accept moves past it: the parked streams below it go to accept now, and a
// stream below it that has not come yet is refused when it does (it was opened before this one,
// with as little room).
void refuse_peer_stream(ConnState& c, std::int64_t id, std::int64_t& next) {
  c.to_refuse.push_back(id);
  if (id < next) return;
  for (auto it = c.parked.begin(); it != c.parked.end() && it->first < id;) {
    if ((it->first & 3) == (id & 3)) {
      hand_to_accept(c, std::move(it->second));
      it = c.parked.erase(it);
    } else {
      ++it;
    }
  }
  next = id + 4;
  hand_on_parked(c, next);
}

// The state of the peer's new stream `id`, handed to accept in the order the peer opened its
// streams; nullptr when it is refused.
std::shared_ptr<StreamState> remote_stream(ConnState& c, std::int64_t id) {
  const bool bidi = ngtcp2_is_bidi_stream(id);
  std::int64_t& next = next_peer_id(c, bidi);
  if (id < next || c.peer_streams_full(bidi)) {
    refuse_peer_stream(c, id, next);
    return nullptr;
  }
  auto s = c.add_stream(id, false);
  if (id != next) {
    c.parked[id] = s;
    return s;
  }
  hand_to_accept(c, s);
  next += 4;
  hand_on_parked(c, next);
  return s;
}

StreamState* stream_for_peer(ConnState& c, std::int64_t id) {
  if (StreamState* s = c.stream(id)) return s;
  if (ngtcp2_conn_is_local_stream(c.conn, id)) return nullptr;
  // Below the next in the peer's order and not here: refused, closed in the stack, or a send-only
  // stream its reader let go.
  if (id < next_peer_id(c, ngtcp2_is_bidi_stream(id))) return nullptr;
  return remote_stream(c, id).get();
}

int on_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t, const std::uint8_t* data,
                        std::size_t len, void* ud, void*) {
  ConnState& c = state_of(ud);
  StreamState* s = stream_for_peer(c, id);
  if (s == nullptr) {
    // A refused stream: nobody reads its bytes, which go back to the connection's window at once.
    if (len > 0 && !c.close_text) ngtcp2_conn_extend_max_offset(c.conn, len);
    return 0;
  }
  s->arrived_bytes += len;
  if (s->stopped) {
    c.consumed(id, len);
  } else if (len > 0) {
    if (s->received.empty() && s->reader_filled < s->reader_buf.size()) {
      const std::size_t n = std::min(len, s->reader_buf.size() - s->reader_filled);
      std::memcpy(s->reader_buf.data() + s->reader_filled, data, n);
      s->reader_filled += n;
      data += n;
      len -= n;
    }
    if (len > 0) s->received.append(data, len);
  }
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->fin_received = true;
  c.queue_reader_wake(*s);
  return 0;
}

int on_acked_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len, void* ud, void*) {
  ConnState& c = state_of(ud);
  StreamState* s = c.stream(id);
  if (s == nullptr) return 0;
  const std::uint64_t end = std::max(s->acked, offset + len);
  if (!s->window_released) c.buffered -= std::min(c.buffered, end - s->acked);
  s->acked = end;
  while (!s->chunks.empty() && s->chunks.front().offset + s->chunks.front().size <= s->acked &&
         s->chunks.front().full()) {
    SendChunk& front = s->chunks.front();
    if (front.data && c.spare_chunks.size() < ConnState::SPARE_CHUNKS_MAX) c.spare_chunks.push_back(std::move(front));
    s->chunks.pop_front();  // kept bytes go back to their owner here
  }
  if (c.buffered == 0) c.spare_chunks.clear();  // nothing in flight: the writers paused or finished
  // A fully acknowledged last chunk may still take appends; it goes once the stream ends.
  // Writers wait for room in the connection's send window and in their stream's. An acknowledgement
  // frees a packet or two; waking every writer for that costs each a thread hop and a turn at the
  // lock only to append a few kilobytes. They are woken once both windows have wake_room() free.
  // A waiter always has data in flight ahead of it, and the acknowledgement that leaves none finds
  // both windows empty, so no wait outlasts the data in flight (a closing connection wakes all).
  const std::uint64_t conn_used = c.buffered, stream_used = s->written - s->acked;
  if (conn_used + wake_room(c.transport.send_window) <= c.transport.send_window &&
      stream_used + wake_room(c.transport.stream_receive_window) <= c.transport.stream_receive_window) {
    c.send_space.wake_all();
  }
  return 0;
}

int on_stream_open(ngtcp2_conn*, std::int64_t id, void* ud) {
  ConnState& c = state_of(ud);
  if (c.stream(id) == nullptr) remote_stream(c, id);
  return 0;
}

int on_stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code, void* ud, void*) {
  ConnState& c = state_of(ud);
  const bool refused = c.refused_open.erase(id) > 0;
  auto it = c.streams.find(id);
  if (it == c.streams.end()) {
    // A refused stream of the peer's, kept by nobody: its place goes back now that the stack has
    // let it go (a send-only one gave it back when it was refused).
    if (refused && ngtcp2_is_bidi_stream(id)) ngtcp2_conn_extend_max_streams_bidi(c.conn, 1);
    return 0;
  }
  std::shared_ptr<StreamState> s = it->second;
  c.streams.erase(it);
  s->closed_in_stack = true;
  const bool with_code = flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET;
  if (s->can_send && !s->send_error && !(s->fin_sent && s->acked == s->written)) {
    s->send_error = IoError{IoErrorKind::ConnectionReset,
                            with_code ? fmt::format("stream stopped by peer: error {}", code) : "closed stream"};
  }
  if (s->can_recv && !s->fin_received && !s->recv_error) {
    s->recv_error = IoError{IoErrorKind::ConnectionReset, fmt::format("stream reset by peer: error {}", code)};
  }
  c.release_send_window(*s);
  s->chunks.clear();
  s->in_ready = false;
  s->recv_wait.wake_all();
  c.send_space.wake_all();
  c.give_back_stream_place(*s);
  return 0;
}

int on_stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* ud, void*) {
  ConnState& c = state_of(ud);
  StreamState* s = stream_for_peer(c, id);
  if (s == nullptr || s->recv_error) return 0;
  s->recv_error = IoError{IoErrorKind::ConnectionReset, fmt::format("stream reset by peer: error {}", code)};
  // A stream whose first frame is the peer's reset is never created in the stack: it gives the
  // stream's place back itself and will send nothing on it, nor tell us of its close. The stream
  // still goes to accept in the peer's order, but as one the stack has closed, so our writes to it
  // fail at once instead of waiting in a queue that nothing sends.
  if (ngtcp2_conn_set_stream_user_data(c.conn, id, nullptr) == NGTCP2_ERR_STREAM_NOT_FOUND) {
    s->closed_in_stack = true;
    s->limit_given_back = true;
    if (s->can_send && !s->send_error) s->send_error = s->recv_error;
    c.streams.erase(id);  // accept's queue (or the parked ones) holds it
  }
  // A send-only stream of the peer's that the stack did create stays there until the connection
  // ends, and its close is never reported (ngtcp2 0.12), so nothing but its reader letting go gave
  // its place in the peer's limit back: never for a stream nobody accepted, and a peer that reset
  // such streams ran out of places and waited for good to open the next. Nothing more comes on it
  // now, so the place comes back with the reset.
  if (!s->bidi) c.give_back_stream_place(*s);
  // The peer abandoned the stream: what it sent and nobody read goes back to the connection's
  // window now. Handed back only when a reader let go, it never came back from a reader held
  // without reading, nor from a stream nobody accepted.
  const std::size_t unread = s->received.size() + s->reader_filled;
  s->received.clear();
  s->reader_buf = {};
  s->reader_filled = 0;
  s->stopped = true;
  if (unread > 0 && !c.close_text) ngtcp2_conn_extend_max_offset(c.conn, unread);
  s->recv_wait.wake_all();
  return 0;
}


int on_extend_max_streams_bidi(ngtcp2_conn*, std::uint64_t, void* ud) {
  state_of(ud).open_bi_wait.wake_all();
  return 0;
}

int on_extend_max_streams_uni(ngtcp2_conn*, std::uint64_t, void* ud) {
  state_of(ud).open_uni_wait.wake_all();
  return 0;
}

int on_extend_max_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* ud, void*) {
  ConnState& c = state_of(ud);
  if (StreamState* s = c.stream(id)) {
    s->blocked = false;
    c.mark_ready(*s);
  }
  return 0;
}

void on_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { random_bytes({dest, len}); }

int on_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void* ud) {
  ConnState& c = state_of(ud);
  std::uint8_t bytes[NGTCP2_MAX_CIDLEN];
  random_bytes({bytes, cidlen});
  ngtcp2_cid_init(cid, bytes, cidlen);
  if (ngtcp2_crypto_generate_stateless_reset_token(token, c.ep->reset_key.data(), c.ep->reset_key.size(), cid) != 0) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  if (auto self = c.self.lock()) c.ep->register_cid(*cid, self);
  return 0;
}

int on_remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
  ConnState& c = state_of(ud);
  c.ep->unregister_cid(*cid);
  std::erase(c.cids, cid_key(*cid));
  return 0;
}

int on_handshake_confirmed(ngtcp2_conn*, void* ud) {
  ConnState& c = state_of(ud);
  c.handshake_confirmed = true;
  c.state_wait.wake_all();
  return 0;
}

int on_handshake_completed(ngtcp2_conn*, void* ud) {
  ConnState& c = state_of(ud);
  c.handshake_done = true;
  c.state_wait.wake_all();
  if (c.is_server && !c.handed_out) {
    c.handed_out = true;
    if (auto self = c.self.lock()) c.ep->accepted.push_back(self);
    c.ep->accept_wait.wake_all();
  }
  return 0;
}

int on_recv_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t len, void* ud) {
  ConnState& c = state_of(ud);
  c.dgram_in.emplace_back(data, data + len);
  c.dgram_in_bytes += len;
  // Beyond the receive buffer the oldest datagrams give way.
  while (c.dgram_in_bytes > c.transport.datagram_receive_buffer && c.dgram_in.size() > 1) {
    c.dgram_in_bytes -= c.dgram_in.front().size();
    c.dgram_in.pop_front();
  }
  // Woken once for the burst by the flush, as the streams' readers are: per datagram, the reader
  // took a thread hop only to wait for the lock this burst holds.
  c.datagram_reader_to_wake = true;
  return 0;
}

int on_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* ud) {
  state_of(ud).stateless_reset = true;
  return 0;
}

int verify_peer(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  ConnState& c = state_of(ref->user_data);
  unsigned count = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
  if (certs == nullptr || count == 0 || !c.tls_config->verifier.verify({certs[0].data, certs[0].size})) {
    c.pin_failed = true;
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  return 0;
}

ngtcp2_callbacks make_callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.handshake_completed = on_handshake_completed;
  cb.handshake_confirmed = on_handshake_confirmed;
  cb.recv_stream_data = on_recv_stream_data;
  cb.acked_stream_data_offset = on_acked_stream_data;
  cb.stream_open = on_stream_open;
  cb.stream_close = on_stream_close;
  cb.stream_reset = on_stream_reset;
  cb.extend_max_local_streams_bidi = on_extend_max_streams_bidi;
  cb.extend_max_local_streams_uni = on_extend_max_streams_uni;
  cb.extend_max_stream_data = on_extend_max_stream_data;
  cb.rand = on_rand;
  cb.get_new_connection_id = on_new_connection_id;
  cb.remove_connection_id = on_remove_connection_id;
  cb.recv_datagram = on_recv_datagram;
  cb.recv_stateless_reset = on_stateless_reset;
  return cb;
}

std::string gnutls_alert_text(std::uint8_t alert) {
  const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
  return name ? name : fmt::format("alert {}", alert);
}

struct PeerClose {
  std::string text;
  std::optional<WireErrorKind> kind;  // what an application close's reason names, when it settles
};

PeerClose peer_close(ngtcp2_conn* conn) {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_conn_get_connection_close_error(conn, &ccerr);
  const std::string reason(reinterpret_cast<const char*>(ccerr.reason), ccerr.reason ? ccerr.reasonlen : 0);
  const std::string tail = reason.empty() ? "" : ": " + reason;
  if (ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
    return {fmt::format("closed by peer: {}{}", ccerr.error_code, tail), settling_close_kind(reason)};
  }
  if ((ccerr.error_code & 0xff00) == NGTCP2_CRYPTO_ERROR) {
    return {fmt::format("aborted by peer: TLS alert: {}{}", gnutls_alert_text(ccerr.error_code & 0xff), tail), {}};
  }
  return {fmt::format("aborted by peer: transport error 0x{:x}{}", ccerr.error_code, tail), {}};
}

// Sets up the GnuTLS session of a connection. Gives GnuTLS's text on failure.
std::optional<std::string> setup_tls(ConnState& c) {
  const QuicTls& cfg = *c.tls_config;
  const unsigned flags =
      (c.is_server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_END_OF_EARLY_DATA | GNUTLS_NO_TICKETS;
  if (int rc = gnutls_init(&c.tls, flags); rc < 0) return gnutls_strerror(rc);
  const int configured = c.is_server ? ngtcp2_crypto_gnutls_configure_server_session(c.tls)
                                     : ngtcp2_crypto_gnutls_configure_client_session(c.tls);
  if (configured != 0) return "quic tls set-up failed";
  if (int rc = gnutls_priority_set(c.tls, cfg.priority); rc < 0) return gnutls_strerror(rc);
  if (int rc = gnutls_credentials_set(c.tls, GNUTLS_CRD_CERTIFICATE, cfg.credentials); rc < 0) {
    return gnutls_strerror(rc);
  }
  const gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(c.alpn.data()), static_cast<unsigned>(c.alpn.size())};
  if (int rc = gnutls_alpn_set_protocols(c.tls, &alpn, 1, GNUTLS_ALPN_MANDATORY); rc < 0) return gnutls_strerror(rc);
  if (c.is_server) {
    gnutls_certificate_server_set_request(c.tls, c.verify_peer ? GNUTLS_CERT_REQUIRE : GNUTLS_CERT_IGNORE);
  } else if (int rc = gnutls_server_name_set(c.tls, GNUTLS_NAME_DNS, c.server_name.data(), c.server_name.size());
             rc < 0) {
    return gnutls_strerror(rc);
  }
  if (c.verify_peer) gnutls_session_set_verify_function(c.tls, verify_peer);
  c.conn_ref.get_conn = get_conn_of;
  c.conn_ref.user_data = &c;
  gnutls_session_set_ptr(c.tls, &c.conn_ref);
  ngtcp2_conn_set_tls_native_handle(c.conn, c.tls);
  return std::nullopt;
}

ngtcp2_cid random_cid(std::size_t len) {
  std::uint8_t bytes[NGTCP2_MAX_CIDLEN];
  random_bytes({bytes, len});
  ngtcp2_cid cid;
  ngtcp2_cid_init(&cid, bytes, len);
  return cid;
}

}  // namespace

void RecvBuffer::append(const std::uint8_t* data, std::size_t len) {
  bytes_ += len;
  while (len > 0) {
    if (blocks_.empty() || blocks_.back().size == blocks_.back().capacity) {
      // Blocks grow from RECV_BLOCK_MIN while the stream keeps bytes unread, to RECV_BLOCK_MAX.
      const std::size_t cap =
          blocks_.empty() ? RECV_BLOCK_MIN : std::min(RECV_BLOCK_MAX, blocks_.back().capacity * 2);
      Block b;
      if (spare_.data && spare_.capacity >= cap) {
        b = std::move(spare_);
        b.size = 0;
      } else {
        b.data = std::make_unique_for_overwrite<std::uint8_t[]>(cap);
        b.capacity = cap;
      }
      blocks_.push_back(std::move(b));
    }
    Block& back = blocks_.back();
    const std::size_t n = std::min(len, back.capacity - back.size);
    std::memcpy(back.data.get() + back.size, data, n);
    back.size += n;
    data += n;
    len -= n;
  }
}

std::size_t RecvBuffer::read(std::span<std::uint8_t> out) {
  std::size_t n = 0;
  while (n < out.size() && !blocks_.empty()) {
    Block& front = blocks_.front();
    const std::size_t take = std::min(out.size() - n, front.size - head_);
    std::memcpy(out.data() + n, front.data.get() + head_, take);
    n += take;
    head_ += take;
    if (head_ < front.size) break;
    // The last block may still take appends: it stays, emptied.
    head_ = 0;
    if (blocks_.size() == 1) {
      front.size = 0;
      break;
    }
    if (!spare_.data || front.capacity > spare_.capacity) spare_ = std::move(front);
    blocks_.pop_front();
  }
  bytes_ -= n;
  return n;
}

void RecvBuffer::clear() {
  blocks_.clear();
  head_ = 0;
  bytes_ = 0;
  spare_ = Block{};
}

void WaitList::wake_all() {
  if (waiters.empty()) {  // most wake-ups (a packet's data, an acknowledgement) find nobody waiting
    ++generation;
    return;
  }
  if (HeldWakes* held = HeldWakes::current()) {
    held->hold(take());
    return;
  }
  for (auto& w : take()) w();
}

namespace {
thread_local HeldWakes* t_held_wakes = nullptr;
}  // namespace

HeldWakes::HeldWakes() : outer_(t_held_wakes) { t_held_wakes = this; }

HeldWakes::~HeldWakes() {
  t_held_wakes = outer_;
  // One at a time, each destroyed before the next is called: what one frees may wake others.
  for (std::size_t i = 0; i < held_.size(); ++i) {
    WaitList::Waiter w = std::move(held_[i]);
    w();
  }
}

HeldWakes* HeldWakes::current() { return t_held_wakes; }

void HeldWakes::hold(std::vector<WaitList::Waiter> woken) {
  for (auto& w : woken) held_.push_back(std::move(w));
}

std::vector<WaitList::Waiter> WaitList::take() {
  ++generation;
  std::vector<Waiter> list = std::move(waiters);
  waiters.clear();
  return list;
}

asio::awaitable<void> wait_change(std::mutex& mu, WaitList& list, std::uint64_t seen) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&mu, &list, seen](auto handler) {
        auto ex = asio::get_associated_executor(handler);
        WaitList::Waiter resume = [h = std::move(handler), ex]() mutable { asio::post(ex, std::move(h)); };
        std::unique_lock lock(mu);
        if (list.generation != seen) {
          lock.unlock();
          resume();
          return;
        }
        list.waiters.push_back(std::move(resume));
      },
      asio::use_awaitable);
}

asio::awaitable<bool> wait_change_or_cancel(std::mutex& mu, WaitList& list, std::uint64_t seen) {
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(
      [&mu, &list, seen](auto handler) {
        // The wake-up (any thread, under the lock) and the cancellation (the canceller's thread) race
        // for the one handler; whoever takes it first completes the wait.
        using Handler = decltype(handler);
        struct Pending {
          std::atomic<bool> taken{false};
          std::optional<Handler> waiting;
        };
        auto ex = asio::get_associated_executor(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto pending = std::make_shared<Pending>();
        pending->waiting.emplace(std::move(handler));
        auto finish = [pending, ex](bool woken) {
          if (pending->taken.exchange(true)) return;
          asio::post(ex, [h = std::move(*pending->waiting), woken]() mutable { std::move(h)(woken); });
        };
        if (slot.is_connected()) {
          slot.assign([finish](asio::cancellation_type type) {
            if (type != asio::cancellation_type::none) finish(false);
          });
        }
        std::unique_lock lock(mu);
        if (list.generation != seen) {
          lock.unlock();
          finish(true);
          return;
        }
        list.waiters.push_back([finish]() { finish(true); });
      },
      asio::use_awaitable);
}

std::string cid_key(const ngtcp2_cid& cid) { return std::string(reinterpret_cast<const char*>(cid.data), cid.datalen); }

std::uint64_t now_ns() { return ns(std::chrono::steady_clock::now().time_since_epoch()); }

ngtcp2_conn* get_conn_of(ngtcp2_crypto_conn_ref* ref) { return static_cast<ConnState*>(ref->user_data)->conn; }

// "bbr" runs the stack's BBR: it paces at the rate it measured and leaves random loss to recovery.
// The stack's BBRv2 cuts rate and window by 30 % after each round that lost over 2 %: at 2-10 %
// random loss it sank to its four-packet floor and stayed (one loss a round is 25 % there). "bbr3"
// keeps BBRv2, whose model reacts to loss the same way.
ngtcp2_cc_algo congestion_algorithm(CongestionControl cc) {
  switch (cc) {
    case CongestionControl::Cubic: return NGTCP2_CC_ALGO_CUBIC;
    case CongestionControl::Bbr3: return NGTCP2_CC_ALGO_BBR2;
    case CongestionControl::Bbr: break;
  }
  return NGTCP2_CC_ALGO_BBR;
}

void apply_transport_config(const QuicTransportConfig& t, ngtcp2_settings& s, ngtcp2_transport_params& p) {
  ngtcp2_settings_default(&s);
  s.initial_ts = now_ns();
  s.cc_algo = congestion_algorithm(t.congestion);
  s.initial_rtt = ns(t.initial_rtt);
  s.no_pmtud = t.mtu_discovery ? 0 : 1;
  s.max_tx_udp_payload_size = t.mtu_discovery ? t.mtu_discovery->upper_bound : t.initial_mtu;
  // Without discovery a size above the minimum is one the link is known to carry: used from the start.
  s.no_tx_udp_payload_size_shaping = !t.mtu_discovery && t.initial_mtu > QUIC_MIN_MTU ? 1 : 0;
  s.ack_thresh = t.ack_eliciting_threshold;
  s.handshake_timeout = ns(t.idle_timeout);

  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = t.stream_receive_window;
  p.initial_max_stream_data_bidi_remote = t.stream_receive_window;
  p.initial_max_stream_data_uni = t.stream_receive_window;
  p.initial_max_data = t.receive_window;
  p.initial_max_streams_bidi = t.max_concurrent_bidi_streams;
  p.initial_max_streams_uni = t.max_concurrent_uni_streams;
  p.max_idle_timeout = ns(t.idle_timeout);
  p.max_udp_payload_size = QUIC_MAX_UDP_PAYLOAD;
  p.max_datagram_frame_size = t.datagram_receive_buffer > 0 ? 65535 : 0;
  p.active_connection_id_limit = 4;
}

// ---- ConnState ----

ConnState::~ConnState() {
  if (conn) ngtcp2_conn_del(conn);
  if (tls) gnutls_deinit(tls);
}

StreamState* ConnState::stream(std::int64_t id) {
  auto it = streams.find(id);
  return it == streams.end() ? nullptr : it->second.get();
}

std::shared_ptr<StreamState> ConnState::add_stream(std::int64_t id, bool local_side) {
  auto s = std::make_shared<StreamState>();
  s->id = id;
  s->local = local_side;
  s->bidi = ngtcp2_is_bidi_stream(id);
  s->can_send = s->bidi || local_side;
  s->can_recv = s->bidi || !local_side;
  streams[id] = s;
  return s;
}

void ConnState::mark_ready(StreamState& s) {
  if (s.in_ready || s.closed_in_stack || s.blocked) return;
  if (s.sent == s.written && !(s.fin_requested && !s.fin_sent)) return;
  s.in_ready = true;
  ready.push_back(s.id);
}

void ConnState::consumed(std::int64_t id, std::size_t n) {
  if (close_text || n == 0) return;
  const StreamState* s = stream(id);
  if (s != nullptr && !s->closed_in_stack) ngtcp2_conn_extend_max_stream_offset(conn, id, n);
  ngtcp2_conn_extend_max_offset(conn, n);
}

void ConnState::stream_gone_from_stack(StreamState& s) {
  s.closed_in_stack = true;
  s.in_ready = false;
  if (s.can_send && !s.send_error && !(s.fin_sent && s.acked == s.written)) {
    s.send_error = IoError{IoErrorKind::ConnectionReset, "closed stream"};
  }
  release_send_window(s);
  s.chunks.clear();
  s.recv_wait.wake_all();
}

void ConnState::release_send_window(StreamState& s) {
  if (!s.window_released) {
    s.window_released = true;
    buffered -= std::min(buffered, s.written - s.acked);
  }
  send_space.wake_all();
}

// ngtcp2 0.12 does not report a peer's STOP_SENDING. A stream with data to send gets the reset it
// answers with from its next write, but one waiting for the peer's stream credit would never try
// again, and its writers would wait for good. After each burst from the peer, which may have
// carried the request, such a stream tries once more: the stack refuses it again, or reports it
// reset.
void ConnState::recheck_blocked() {
  if (blocked_ids.empty()) return;
  std::vector<std::int64_t> ids;
  ids.swap(blocked_ids);
  for (const std::int64_t id : ids) {
    StreamState* s = stream(id);
    if (s == nullptr || !s->blocked) continue;
    s->blocked = false;
    mark_ready(*s);
  }
}

bool ConnState::give_back_stream_place(StreamState& s) {
  if (s.local || s.limit_given_back) return false;
  s.limit_given_back = true;
  if (s.bidi) ngtcp2_conn_extend_max_streams_bidi(conn, 1);
  else ngtcp2_conn_extend_max_streams_uni(conn, 1);
  return true;
}

// The stack bounds the peer's streams by the limit we gave, but two things let a peer go past it.
// The stack gives a place back by itself for a stream whose first frame was its reset; and each
// packet that opens with a datagram raises the peer's limit of send-only streams by one, the frame
// the stack probes for (see flush()). A peer that opens all those streams and never has them
// accepted would make us keep each one. So we keep no more of the peer's streams of a kind waiting
// for accept than our limit of them, and no more send-only ones holding a place in that limit: a
// stream past that is refused, and an honest peer learns so from a reset of its writes.
bool ConnState::peer_streams_full(bool bidi) const {
  const std::uint64_t limit = bidi ? transport.max_concurrent_bidi_streams : transport.max_concurrent_uni_streams;
  const auto of_kind = [bidi](std::int64_t id) { return ngtcp2_is_bidi_stream(id) == bidi; };
  std::uint64_t waiting = bidi ? incoming_bi.size() : incoming_uni.size();
  for (const auto& entry : parked) waiting += of_kind(entry.first) ? 1 : 0;
  if (waiting >= limit) return true;
  if (bidi) return false;
  std::uint64_t held = 0;
  for (const auto& [id, s] : streams) held += !s->local && !s->bidi && !s->limit_given_back ? 1 : 0;
  return held >= limit;
}

void ConnState::stop_refused() {
  if (to_refuse.empty() || close_text) return;
  for (const std::int64_t id : to_refuse) {
    // A stream whose first frame was the peer's reset, or which the peer has finished since, is no
    // longer in the stack: there is nothing to stop.
    if (ngtcp2_conn_set_stream_user_data(conn, id, nullptr) == NGTCP2_ERR_STREAM_NOT_FOUND) continue;
    if (ngtcp2_is_bidi_stream(id)) {
      ngtcp2_conn_shutdown_stream(conn, id, 0);
    } else {
      ngtcp2_conn_shutdown_stream_read(conn, id, 0);
      // The stack never lets it go, so never gives its place back: we do, as we keep nothing of it.
      ngtcp2_conn_extend_max_streams_uni(conn, 1);
    }
    refused_open.insert(id);
  }
  to_refuse.clear();
  // Each costs the stack a stream's state until the stream ends there: for a bidirectional stream
  // once the peer answers the stop with its reset, for a send-only one (ngtcp2 0.12) only with the
  // connection. Past a bound the connection ends, before that count can grow with the datagrams we
  // send; an honest peer, which opens no more streams than it needs, never comes near it.
  const std::uint64_t places = transport.max_concurrent_bidi_streams + transport.max_concurrent_uni_streams;
  if (refused_open.size() <= REFUSED_PER_PLACE * std::max<std::uint64_t>(places, 4)) return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_set_transport_error(&ccerr, NGTCP2_STREAM_LIMIT_ERROR, nullptr, 0);
  send_close(ccerr);
  end(fmt::format("the peer kept {} refused streams open", refused_open.size()));
}

ngtcp2_path ConnState::path(const SocketAddress& from, const SocketAddress& arrived_at) {
  const SocketAddress& here = is_server && !arrived_at.empty() ? arrived_at : local;
  ngtcp2_path p{};
  p.local.addr = const_cast<sockaddr*>(here.data());
  p.local.addrlen = here.size();
  p.remote.addr = const_cast<sockaddr*>(from.data());
  p.remote.addrlen = from.size();
  return p;
}

void ConnState::queue_reader_wake(StreamState& s) {
  if (s.reader_wake_queued) return;
  s.reader_wake_queued = true;
  readers_to_wake.push_back(s.id);
}

void ConnState::wake_readers() {
  // A stream no longer in the table was closed in the stack, which woke its reader then.
  for (const std::int64_t id : readers_to_wake) {
    if (StreamState* s = stream(id)) {
      s->reader_wake_queued = false;
      s->recv_wait.wake_all();
    }
  }
  readers_to_wake.clear();
  if (datagram_reader_to_wake) {
    datagram_reader_to_wake = false;
    dgram_recv_wait.wake_all();
  }
}

void ConnState::wake_everything() {
  for (WaitList* w : {&state_wait, &send_space, &open_bi_wait, &open_uni_wait, &accept_bi_wait, &accept_uni_wait,
                      &dgram_send_wait, &dgram_recv_wait}) {
    w->wake_all();
  }
  for (auto& [id, s] : streams) s->recv_wait.wake_all();
}

void ConnState::end(std::string text) {
  if (close_text) return;
  close_text = std::move(text);
  // Nothing is sent any more: what the streams held for sending goes now, so kept bytes go back to
  // their owners while the stream halves may still be held.
  for (auto& entry : streams) entry.second->chunks.clear();
  spare_chunks.clear();
  wake_everything();
  if (timer) timer->cancel();
  if (is_server && !handed_out) {
    handed_out = true;
    if (auto me = self.lock()) ep->accepted.push_back(me);
    ep->accept_wait.wake_all();
  }
  ep->retire(*this);
}

Error ConnState::closed_error() const {
  Error e(ErrorKind::Closed, close_text.value_or("closed"));
  e.wire = close_kind;
  return e;
}

IoError ConnState::closed_io_error() const {
  return IoError{IoErrorKind::ConnectionAborted, close_text.value_or("closed"), close_kind};
}

void ConnState::send_close(const ngtcp2_connection_close_error& ccerr) {
  if (ngtcp2_conn_is_in_closing_period(conn) || ngtcp2_conn_is_in_draining_period(conn)) return;
  std::uint8_t buf[NGTCP2_MAX_UDP_PAYLOAD_SIZE * 2];
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, buf, sizeof buf, &ccerr, now_ns());
  if (n > 0) ep->send_on(ps.path, {buf, static_cast<std::size_t>(n)}, static_cast<std::size_t>(n));
}

void ConnState::fail(int liberr) {
  if (close_text) return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  switch (liberr) {
    case NGTCP2_ERR_DRAINING:
    case NGTCP2_ERR_CLOSING: {
      if (stateless_reset) {
        end("reset by peer");
        return;
      }
      PeerClose closed = peer_close(conn);
      close_kind = closed.kind;
      end(std::move(closed.text));
      return;
    }
    case NGTCP2_ERR_IDLE_CLOSE:
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
      end("timed out");
      return;
    case NGTCP2_ERR_DROP_CONN:
      end("connection dropped");
      return;
    case NGTCP2_ERR_CRYPTO: {
      const std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn);
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
      send_close(ccerr);
      end(pin_failed ? fmt::format("TLS handshake failed: {}", pin_mismatch_text)
                     : fmt::format("TLS handshake failed: {}", gnutls_alert_text(alert)));
      return;
    }
    default:
      ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
      send_close(ccerr);
      end(ngtcp2_strerror(liberr));
  }
}

void ConnState::close_local(std::uint64_t code, std::span<const std::uint8_t> reason, std::string text) {
  if (close_text) return;
  // What was written before the close leaves before it, even while its flush is still on its way
  // to the strand.
  if (flush_queued) flush();
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_set_application_error(&ccerr, code, reason.data(), reason.size());
  send_close(ccerr);
  end(std::move(text));
}

void ConnState::arm_timer() {
  if (close_text || !timer) return;
  const std::uint64_t expiry = ngtcp2_conn_get_expiry(conn);
  // Re-armed when the expiry moves earlier, or later by the slack or more. The pacing and loss
  // deadlines move a little later with most flushes, and a re-arm each time (cancel, new wait,
  // timer update) costs more than the firing a moment early now and then, which finds nothing due
  // and waits again. (Never re-arming for a later deadline cost a wake-up for nearly every firing.)
  if (expiry == timer_expiry) return;
  if (timer_expiry != UINT64_MAX && expiry != UINT64_MAX && expiry > timer_expiry &&
      expiry - timer_expiry < TIMER_SLACK_NS)
    return;
  timer_expiry = expiry;
  if (expiry == UINT64_MAX) {
    timer->cancel();
    return;
  }
  timer->expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(expiry)));
  timer->async_wait([weak = self](const boost::system::error_code& ec) {
    if (ec == asio::error::operation_aborted) return;
    if (auto c = weak.lock()) c->on_timer();
  });
}

void ConnState::on_timer() {
  std::lock_guard lock(ep->mu);
  timer_expiry = UINT64_MAX;
  if (close_text) return;
  const std::uint64_t ts = now_ns();
  if (ngtcp2_conn_get_expiry(conn) > ts) {
    // A firing that was already on its way when the expiry moved later.
    arm_timer();
    return;
  }
  if (int rv = ngtcp2_conn_handle_expiry(conn, ts); rv != 0) {
    fail(rv);
    return;
  }
  flush();
}

void ConnState::flush_soon() {
  if (ep->strand.running_in_this_thread()) {
    flush();
    return;
  }
  if (flush_queued) return;
  auto me = self.lock();
  if (!me) {
    flush();
    return;
  }
  flush_queued = true;
  asio::post(ep->strand, [me = std::move(me)] {
    std::lock_guard lock(me->ep->mu);
    me->flush_queued = false;
    me->flush();
  });
}

void ConnState::flush() {
  wake_readers();  // whatever handed the stack packets ends with a flush
  if (close_text || conn == nullptr) return;
  stop_refused();
  if (close_text) return;
  if (ep->tx_pending) {
    if (!want_flush) {
      want_flush = true;
      ep->flush_later.push_back(self);
    }
    return;
  }
  const std::uint64_t ts = now_ns();
  // The buffer each packet may fill is the ceiling (a path-MTU probe needs it), but the stack writes
  // packets of the path's confirmed size: the burst counts those, or a raised ceiling shrinks it.
  const std::size_t max_payload = ngtcp2_conn_get_max_tx_udp_payload_size(conn);
  const std::size_t path_payload =
      std::clamp<std::size_t>(ngtcp2_conn_get_path_max_tx_udp_payload_size(conn), 1, max_payload);
  std::size_t quantum = ngtcp2_conn_get_send_quantum(conn);
  ngtcp2_conn_stat st;
  ngtcp2_conn_get_conn_stat(conn, &st);
  // A burst that leaves after the pacer's time for it (a timer firing late, the strand busy) may
  // also take what the pacer would have let go since then, so the rate holds however late the
  // wake-up; still at most BATCH_MAX packets, and the window limits it as ever.
  if (paced_at != 0 && ts > paced_at && st.pacing_rate > 0) {
    const double owed = static_cast<double>(ts - paced_at) * st.pacing_rate;
    quantum += static_cast<std::size_t>(std::min<double>(owed, double(BATCH_MAX * path_payload)));
  }
  paced_at = 0;
  const std::size_t burst = std::clamp<std::size_t>(quantum / path_payload, 1, BATCH_MAX);
  std::size_t burst_bytes = 0;
  const std::size_t batch_max = transport.segmentation_offload ? std::min(BATCH_MAX, ep->socket->max_segments()) : 1;

  // Datagrams fill what the congestion window leaves; each packet that opens with one carries a
  // frame the stack probes for (below), so a lost flight of them is found as stream packets are.
  std::uint64_t dgram_budget = dgram_out.empty() ? 0 : ngtcp2_conn_get_cwnd_left(conn);

  std::uint8_t* buf = ep->tx_buf.data();
  std::size_t batch_len = 0, batch_cnt = 0, segment = 0, packets = 0;
  // The path the stack wrote the batch's packets for: one batch goes to one peer address, from one
  // local address.
  ngtcp2_path_storage batch_ps;
  ngtcp2_path_storage_zero(&batch_ps);
  const auto send_batch = [&] {
    if (batch_len > 0) ep->send_on(batch_ps.path, {buf, batch_len}, segment);
    batch_len = batch_cnt = 0;
  };

  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  bool datagram_turn = true;
  bool packet_open = false;  // the last write left its packet open for more frames
  while (packets < burst && !ep->tx_pending) {
    std::uint8_t* dest = buf + batch_len;
    ngtcp2_ssize nwrite = 0;
    if (!dgram_out.empty() && dgram_budget > 0 && (datagram_turn || ready.empty())) {
      int accepted = 0;
      // ngtcp2 0.12 arms its probe timeout only for packets with retransmittable frames: a flight
      // of DATAGRAM-only packets whose tail (or whose acknowledgements) were lost is never probed,
      // stays counted in flight, and once it fills the window nothing more leaves, for good. A
      // packet that opens with a datagram therefore also carries a one-stream raise of the peer's
      // unidirectional limit, a frame the stack probes for and which means nothing else here.
      // (Leaving a third of the window free for such a frame instead held datagrams to two thirds
      // of the window under loss.)
      if (!packet_open) ngtcp2_conn_extend_max_streams_uni(conn, 1);
      const ngtcp2_vec v{const_cast<std::uint8_t*>(dgram_out.front().data()), dgram_out.front().size()};
      nwrite = ngtcp2_conn_writev_datagram(conn, &ps.path, &pi, dest, max_payload, &accepted,
                                           NGTCP2_WRITE_DATAGRAM_FLAG_MORE, 0, &v, 1, ts);
      const bool refused = nwrite == NGTCP2_ERR_INVALID_STATE || nwrite == NGTCP2_ERR_INVALID_ARGUMENT;
      if (accepted || refused) {
        dgram_out.pop();
        dgram_send_wait.wake_all();
      }
      datagram_turn = false;
      if (!refused) packet_open = nwrite == NGTCP2_ERR_WRITE_MORE;
      if (nwrite == NGTCP2_ERR_WRITE_MORE || refused) continue;
      dgram_budget -= std::min<std::uint64_t>(dgram_budget, nwrite > 0 ? static_cast<std::uint64_t>(nwrite) : 0);
    } else if (!ready.empty()) {
      datagram_turn = true;
      const std::int64_t id = ready.front();
      ready.pop_front();
      StreamState* s = stream(id);
      if (s == nullptr) continue;
      s->in_ready = false;
      // The unsent bytes, from the first chunk that still holds some.
      std::array<ngtcp2_vec, 16> vecs{};
      std::size_t nv = 0;
      std::uint64_t total = 0;
      auto it = std::partition_point(s->chunks.begin(), s->chunks.end(),
                                     [&](const SendChunk& ch) { return ch.offset + ch.size <= s->sent; });
      for (; it != s->chunks.end() && nv < vecs.size(); ++it) {
        const std::uint64_t start = std::max(it->offset, s->sent);
        const std::uint64_t len = it->offset + it->size - start;
        if (len == 0) continue;
        vecs[nv++] = {const_cast<std::uint8_t*>(it->bytes) + (start - it->offset), len};
        total += len;
      }
      const bool fin = s->fin_requested && !s->fin_sent && s->sent + total == s->written;
      if (total == 0 && !fin) continue;
      std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE | (fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0);
      ngtcp2_ssize ndatalen = -1;
      nwrite = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, dest, max_payload, &ndatalen, flags, id, vecs.data(), nv,
                                         ts);
      packet_open = nwrite == NGTCP2_ERR_WRITE_MORE;
      if (ndatalen >= 0) {
        s->sent += static_cast<std::uint64_t>(ndatalen);
        if (fin && static_cast<std::uint64_t>(ndatalen) == total) s->fin_sent = true;
      }
      if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        s->blocked = true;
        blocked_ids.push_back(id);
        continue;
      }
      if (nwrite == NGTCP2_ERR_STREAM_SHUT_WR) {
        // The peer stopped reading (STOP_SENDING) and the stack answered with a reset: later writes
        // fail instead of piling up where nothing will send them, and what waits unacknowledged
        // never will be, so it leaves the send window.
        if (!s->send_error && !s->fin_sent) {
          s->send_error = IoError{IoErrorKind::ConnectionReset, "stream stopped by peer"};
        }
        release_send_window(*s);
        continue;
      }
      if (nwrite == NGTCP2_ERR_STREAM_NOT_FOUND) {
        // The stack no longer has the stream: what waits on it will never be sent, so it leaves
        // the send window and the writers learn it.
        stream_gone_from_stack(*s);
        continue;
      }
      mark_ready(*s);  // back of the queue: streams take turns
      if (nwrite == NGTCP2_ERR_WRITE_MORE) continue;
    } else {
      nwrite = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, dest, max_payload, nullptr, 0, -1, nullptr, 0, ts);
      packet_open = false;
    }

    if (nwrite < 0) {
      send_batch();
      fail(static_cast<int>(nwrite));
      return;
    }
    if (nwrite == 0) break;
    const auto n = static_cast<std::size_t>(nwrite);
    ++packets;
    burst_bytes += n;
    if (batch_cnt == 0) {
      segment = n;
    } else if (n > segment || !ngtcp2_path_eq(&batch_ps.path, &ps.path)) {
      // A larger packet (a path-MTU probe) or one for another path cannot join the batch: send the
      // batch, then start anew.
      ep->send_on(batch_ps.path, {buf, batch_len}, segment);
      std::memmove(buf, buf + batch_len, n);
      batch_len = 0;
      batch_cnt = 0;
      segment = n;
    }
    if (batch_cnt == 0) ngtcp2_path_copy(&batch_ps.path, &ps.path);
    batch_len += n;
    ++batch_cnt;
    if (n < segment || batch_cnt >= batch_max) send_batch();
  }
  send_batch();
  ngtcp2_conn_update_pkt_tx_time(conn, ts);
  // A burst cut at its size: the pacer's time for the next one, as the stack spaces it.
  if (packets == burst && st.pacing_rate > 0)
    paced_at = ts + static_cast<std::uint64_t>(static_cast<double>(burst_bytes) / st.pacing_rate);
  if (ep->tx_pending && !want_flush) {
    want_flush = true;
    ep->flush_later.push_back(self);
  }
  arm_timer();
}

// ---- EndpointState ----

void EndpointState::start() {
  std::lock_guard lock(mu);
  if (!closed) arm_read();
}

void EndpointState::arm_read() {
  // A socket made on the strand is ready there already; another (a relayed or ICE-managed one)
  // hands over to it.
  socket->wait_readable([self = shared_from_this()](std::error_code ec) {
    if (ec) return;
    asio::dispatch(self->strand, [self] { self->on_readable(); });
  });
}

void EndpointState::on_readable() {
  std::vector<std::shared_ptr<ConnState>> touched;
  {
    std::lock_guard lock(mu);
    if (closed) return;
    // Up to RECV_BURST datagrams, counting each one of a coalesced run.
    for (std::size_t got = 0; got < RECV_BURST;) {
      auto r = socket->try_receive(rx_buf);
      if (!r) break;
      const std::size_t seg = r->segment > 0 ? r->segment : r->size;
      std::size_t off = 0;
      do {
        const std::size_t n = std::min(seg, r->size - off);
        handle_datagram({rx_buf.data() + off, n}, *r, touched);
        off += n;
        ++got;
      } while (off < r->size && !closed);
      if (closed) break;
    }
    // Each reader is woken once for the burst, by the flush: per packet, eight streams' readers
    // each took a thread hop only to wait for the lock this burst holds.
    for (auto& c : touched) {
      c->recheck_blocked();
      c->flush();
    }
    // Re-armed under the lock: the socket object is not safe to use from two threads, and the last
    // connection's end closes it from whichever thread retires that connection.
    if (!closed) arm_read();
  }
  touched.clear();  // connections may end here, outside the lock
}

void EndpointState::handle_datagram(std::span<const std::uint8_t> data, const DatagramSocket::Received& got,
                                    std::vector<std::shared_ptr<ConnState>>& touched) {
  ngtcp2_version_cid vc;
  if (ngtcp2_pkt_decode_version_cid(&vc, data.data(), data.size(), SCID_LEN) != 0) return;
  std::shared_ptr<ConnState> c;
  auto it = by_cid.find(std::string_view(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen));
  if (it != by_cid.end()) {
    c = it->second;
  } else if (server && handles > 0) {
    // Without a handle nobody can accept: new attempts are ignored while the last connections close.
    c = accept_initial(data, got);
  }
  if (!c || c->close_text) return;
  ngtcp2_path path = c->path(got.from, got.to);
  ngtcp2_pkt_info pi{};
  if (int rv = ngtcp2_conn_read_pkt(c->conn, &path, &pi, data.data(), data.size(), now_ns()); rv != 0) {
    c->fail(rv);
    if (std::find(touched.begin(), touched.end(), c) == touched.end()) touched.push_back(c);
    return;
  }
  if (std::find(touched.begin(), touched.end(), c) == touched.end()) touched.push_back(c);
}

std::shared_ptr<ConnState> EndpointState::accept_initial(std::span<const std::uint8_t> data,
                                                         const DatagramSocket::Received& got) {
  const SocketAddress& from = got.from;
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data.data(), data.size()) != 0) return nullptr;
  std::shared_ptr<void> admission;
  if (server->admit) {
    admission = server->admit(from);
    if (!admission) {
      refuse_initial(hd, got);
      return nullptr;
    }
  }
  auto c = std::make_shared<ConnState>();
  c->admission = std::move(admission);
  c->alpn = server->alpn;
  c->verify_peer = server->require_client_certificate;
  c->self = c;
  c->ep = shared_from_this();
  c->is_server = true;
  c->tls_config = server->tls;
  c->transport = server->transport;
  // On a socket bound to the any-address the connection lives on the address the client reached.
  c->local = got.to.empty() ? local : got.to;
  c->remote = from;

  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  apply_transport_config(c->transport, settings, params);
  params.original_dcid = hd.dcid;
  const ngtcp2_cid scid = random_cid(SCID_LEN);
  params.stateless_reset_token_present = 1;
  if (ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, reset_key.data(), reset_key.size(),
                                                   &scid) != 0) {
    return nullptr;
  }
  const ngtcp2_callbacks cb = make_callbacks(true);
  ngtcp2_path path = c->path(from);
  if (ngtcp2_conn_server_new(&c->conn, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params, nullptr,
                             c.get()) != 0) {
    return nullptr;
  }
  if (setup_tls(*c)) return nullptr;
  ngtcp2_conn_set_keep_alive_timeout(c->conn, ns(c->transport.keep_alive_interval));
  c->timer = std::make_unique<asio::steady_timer>(ex);
  register_cid(scid, c);
  register_cid(hd.dcid, c);
  c->counted = true;
  ++live_conns;
  return c;
}

Result<std::shared_ptr<ConnState>> EndpointState::dial(const SocketAddress& peer, const QuicClientConfig& config) {
  if (closed) return fail(ErrorKind::Closed, "endpoint closed");
  auto c = std::make_shared<ConnState>();
  c->self = c;
  c->ep = shared_from_this();
  c->is_server = false;
  c->handed_out = true;
  c->alpn = config.alpn;
  c->server_name = config.server_name;
  c->pin_mismatch_text = config.pin_mismatch_text;
  c->tls_config = config.tls;
  c->transport = config.transport;
  c->local = local;
  c->remote = peer.for_socket_family(local.family());

  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  apply_transport_config(c->transport, settings, params);
  const ngtcp2_cid dcid = random_cid(18);
  const ngtcp2_cid scid = random_cid(SCID_LEN);
  const ngtcp2_callbacks cb = make_callbacks(false);
  ngtcp2_path path = c->path(c->remote);
  if (int rv = ngtcp2_conn_client_new(&c->conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params,
                                      nullptr, c.get());
      rv != 0) {
    return fail(ErrorKind::Other, ngtcp2_strerror(rv));
  }
  if (auto err = setup_tls(*c)) return fail(ErrorKind::Other, *err);
  ngtcp2_conn_set_keep_alive_timeout(c->conn, ns(c->transport.keep_alive_interval));
  c->timer = std::make_unique<asio::steady_timer>(ex);
  register_cid(scid, c);
  c->counted = true;
  ++live_conns;
  c->flush_soon();  // the client Initial goes out now, not on the first timer
  return c;
}

void EndpointState::refuse_initial(const ngtcp2_pkt_hd& hd, const DatagramSocket::Received& got) {
  std::uint8_t buf[NGTCP2_MAX_UDP_PAYLOAD_SIZE];
  const ngtcp2_ssize n = ngtcp2_crypto_write_connection_close(buf, sizeof buf, hd.version, &hd.scid, &hd.dcid,
                                                              NGTCP2_CONNECTION_REFUSED, nullptr, 0);
  if (n > 0) send(got.from, got.to, {buf, static_cast<std::size_t>(n)}, static_cast<std::size_t>(n));
}

void EndpointState::register_cid(const ngtcp2_cid& cid, const std::shared_ptr<ConnState>& c) {
  std::string key = cid_key(cid);
  by_cid[key] = c;
  c->cids.push_back(std::move(key));
}

void EndpointState::unregister_cid(const ngtcp2_cid& cid) { by_cid.erase(cid_key(cid)); }

void EndpointState::retire(ConnState& c) {
  for (const std::string& key : c.cids) {
    auto it = by_cid.find(key);
    if (it != by_cid.end() && it->second.get() == &c) by_cid.erase(it);
  }
  c.cids.clear();
  if (c.counted) {
    c.counted = false;
    --live_conns;
  }
  c.admission.reset();
  maybe_close_socket();
}

void EndpointState::maybe_close_socket() {
  if (closed || handles > 0 || live_conns > 0) return;
  closed = true;
  socket->close();
  accept_wait.wake_all();
}

void EndpointState::send_on(const ngtcp2_path& path, std::span<const std::uint8_t> bytes, std::size_t segment) {
  const SocketAddress to(path.remote.addr, path.remote.addrlen);
  const SocketAddress from(path.local.addr, path.local.addrlen);
  send(to, from, bytes, segment);
}

void EndpointState::send(const SocketAddress& to, const SocketAddress& from, std::span<const std::uint8_t> bytes,
                         std::size_t segment) {
  if (closed || tx_pending) return;
  const std::error_code ec = socket->try_send(to, from, bytes, segment);
  if (ec != std::errc::operation_would_block) return;  // other failures are losses QUIC recovers from
  tx_pending = PendingSend{to, from, std::vector<std::uint8_t>(bytes.begin(), bytes.end()), segment};
  socket->wait_writable([self = shared_from_this()](std::error_code wait_ec) {
    if (!wait_ec) asio::dispatch(self->strand, [self] { self->on_writable(); });
  });
}

void EndpointState::on_writable() {
  std::lock_guard lock(mu);
  if (closed || !tx_pending) return;
  PendingSend pending = std::move(*tx_pending);
  tx_pending.reset();
  send(pending.to, pending.from, pending.bytes, pending.segment);
  if (tx_pending) return;
  auto later = std::move(flush_later);
  flush_later.clear();
  for (auto& weak : later) {
    if (auto c = weak.lock()) {
      c->want_flush = false;
      c->flush();
    }
  }
}

}  // namespace quarn::detail
