#pragma once
// Internals of the QUIC endpoint: the state behind QuicEndpoint, QuicConnection and the stream
// halves, shared by quic_engine.cpp (packets, timers, ngtcp2 callbacks) and quic_connection.cpp (the
// operations tasks call). One mutex per endpoint guards everything below it, ngtcp2 included.

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "transport/detail/quic_tls.hpp"
#include "transport/io_error.hpp"
#include "transport/quic_config.hpp"
#include "transport/socket_address.hpp"
#include "transport/udp_socket.hpp"

namespace quarn::detail {

// Tasks waiting for a change. A waiter notes the generation under the lock, and waking bumps it, so
// a change between the check and the suspension is never missed.
struct WaitList {
  using Waiter = std::move_only_function<void()>;  // resumes one waiting task
  std::uint64_t generation = 0;
  std::vector<Waiter> waiters;
  void wake_all();
  // Wakes as wake_all does, but hands the waiters back to be called once the lock is let go: a
  // waiter whose runtime is gone is destroyed where it is called, and what that frees may need the
  // same lock.
  [[nodiscard]] std::vector<Waiter> take();
};

// While one lives, the wake-ups made on its thread are held and made when it goes. Made before the
// lock is taken, it goes after the lock is let go: a waiter whose context has been shut down is
// destroyed where it is called, and its task may hold the last reference to something whose
// destructor takes the same lock (a bond closing its subflows).
class HeldWakes {
 public:
  HeldWakes();
  ~HeldWakes();
  HeldWakes(const HeldWakes&) = delete;
  HeldWakes& operator=(const HeldWakes&) = delete;
  // The innermost one of this thread, or null.
  static HeldWakes* current();
  void hold(std::vector<WaitList::Waiter> woken);

 private:
  HeldWakes* outer_;
  std::vector<WaitList::Waiter> held_;
};

// Suspends until `list` has been woken since `seen`. `mu` is the list's guard (not held by the caller).
boost::asio::awaitable<void> wait_change(std::mutex& mu, WaitList& list, std::uint64_t seen);

// As wait_change, but ends early when the awaiting task is cancelled: true when woken, false when
// cancelled. Nothing is consumed by a cancelled wait.
boost::asio::awaitable<bool> wait_change_or_cancel(std::mutex& mu, WaitList& list, std::uint64_t seen);

// Runs `attempt` under `mu` until it gives a value, waiting on `list` between tries. `attempt` is
// taken by value: the caller's frame keeps what it refers to alive while this waits.
template <class R, class Attempt>
boost::asio::awaitable<R> retry_until(std::mutex& mu, WaitList& list, Attempt attempt) {
  for (;;) {
    std::uint64_t seen;
    {
      std::lock_guard lock(mu);
      std::optional<R> r = attempt();
      if (r) co_return std::move(*r);
      seen = list.generation;
    }
    co_await wait_change(mu, list, seen);
  }
}

// As retry_until, but gives nothing once the awaiting task is cancelled between tries.
template <class R, class Attempt>
boost::asio::awaitable<std::optional<R>> retry_until_cancelled(std::mutex& mu, WaitList& list, Attempt attempt) {
  for (;;) {
    std::uint64_t seen;
    {
      std::lock_guard lock(mu);
      std::optional<R> r = attempt();
      if (r) co_return std::move(r);
      seen = list.generation;
    }
    if (!co_await wait_change_or_cancel(mu, list, seen)) co_return std::nullopt;
  }
}

// The free part of a send window that wakes its writers: a quarter of it, at most 1 MiB. A woken
// writer that finds less than this free waits again rather than take a sliver.
inline std::uint64_t wake_room(std::uint64_t window) { return std::min<std::uint64_t>(window / 4, 1u << 20); }

// Stream bytes waiting for their acknowledgement: a buffer of the stream's own that writes copy
// into, or the caller's bytes, kept as they are (`kept` holds them) until acknowledged.
struct SendChunk {
  std::unique_ptr<std::uint8_t[]> data;  // own buffer; null for kept bytes
  std::shared_ptr<const void> kept;
  const std::uint8_t* bytes = nullptr;  // data.get(), or the kept bytes
  std::size_t size = 0;
  std::size_t capacity = 0;
  std::uint64_t offset = 0;  // stream offset of bytes[0]
  bool sealed = false;       // takes no more bytes: kept bytes follow it
  bool full() const { return sealed || size == capacity; }
};

// Stream bytes received and not yet read. Packets' data append to the last block (most packets of
// a bulk stream then cost a copy, not an allocation); the reader takes from the first. A drained
// block is kept for the next.
class RecvBuffer {
 public:
  std::size_t size() const { return bytes_; }
  bool empty() const { return bytes_ == 0; }
  void append(const std::uint8_t* data, std::size_t len);
  // Moves up to `out.size()` bytes to `out`; gives how many.
  std::size_t read(std::span<std::uint8_t> out);
  void clear();

 private:
  struct Block {
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t capacity = 0;
    std::size_t size = 0;
  };
  std::deque<Block> blocks_;
  std::size_t head_ = 0;   // bytes of blocks_.front() already read
  std::size_t bytes_ = 0;  // unread bytes, all blocks
  Block spare_;
};

struct StreamState {
  std::int64_t id = -1;
  bool local = false;
  bool bidi = false;

  // Sending side. ngtcp2 keeps pointers into the chunks until the bytes are acknowledged.
  bool can_send = false;
  std::deque<SendChunk> chunks;
  std::uint64_t written = 0;  // bytes accepted from the writer
  std::uint64_t sent = 0;     // bytes handed to ngtcp2
  std::uint64_t acked = 0;    // bytes acknowledged by the peer (a prefix)
  bool fin_requested = false;
  bool fin_sent = false;
  bool reset = false;
  bool in_ready = false;
  bool blocked = false;  // waiting for the peer's stream credit
  // The unacknowledged bytes no longer count in the connection's send window: the stream was
  // reset, by us or at the peer's request, and they will never be acknowledged.
  bool window_released = false;
  std::optional<IoError> send_error;

  // Receiving side.
  bool can_recv = false;
  RecvBuffer received;
  // The buffer of a reader waiting for data, and how much of it packets have filled since: in-order
  // data goes straight there, not through `received`, while that is empty. Set and cleared by
  // the read under the lock.
  std::span<std::uint8_t> reader_buf;
  std::size_t reader_filled = 0;
  bool fin_received = false;
  bool read_to_end = false;
  // What a stall report tells: bytes the stack handed over, and bytes the reader took.
  std::uint64_t arrived_bytes = 0;
  std::uint64_t read_bytes = 0;
  bool stopped = false;
  std::optional<IoError> recv_error;

  bool closed_in_stack = false;
  bool limit_given_back = false;  // a peer's stream whose place in its stream limit was given back
  bool reader_wake_queued = false;  // listed in its connection's readers_to_wake
  WaitList recv_wait;
};

struct EndpointState;

// Datagrams waiting to be sent, oldest first, except that those pushed `ahead` go before all the
// others, in the order they came.
struct DatagramQueue {
  std::deque<std::vector<std::uint8_t>> items;
  std::size_t ahead = 0;  // the first ones of items, pushed ahead
  std::size_t bytes = 0;

  bool empty() const { return items.empty(); }
  const std::vector<std::uint8_t>& front() const { return items.front(); }
  // Whether `size` more bytes fit in `limit` (one datagram always does, into an empty queue).
  bool fits(std::size_t size, std::size_t limit) const { return items.empty() || bytes + size <= limit; }
  void push(std::vector<std::uint8_t> d, bool first = false) {
    bytes += d.size();
    if (first) {
      items.insert(items.begin() + static_cast<std::ptrdiff_t>(ahead), std::move(d));
      ++ahead;
    } else {
      items.push_back(std::move(d));
    }
  }
  void pop() {
    bytes -= items.front().size();
    items.pop_front();
    if (ahead > 0) --ahead;
  }
};

struct ConnState {
  // GnuTLS's session pointer points here: ngtcp2's crypto glue expects this member first.
  ngtcp2_crypto_conn_ref conn_ref{};

  std::weak_ptr<ConnState> self;
  std::shared_ptr<EndpointState> ep;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  std::shared_ptr<const QuicTls> tls_config;
  QuicTransportConfig transport;
  bool is_server = false;
  std::string alpn;
  std::string server_name;  // a client's SNI
  std::string pin_mismatch_text{PIN_MISMATCH_TEXT};  // a client's words for a refused pin
  bool verify_peer = true;           // present and pin the peer's certificate
  std::shared_ptr<void> admission;   // what the endpoint's admission hook handed out, held until the end

  SocketAddress local;
  SocketAddress remote;
  std::vector<std::string> cids;  // keys registered in the endpoint's table

  bool handshake_done = false;
  // The peer has confirmed the handshake (for a client: the server accepted its certificate).
  bool handshake_confirmed = false;
  bool handed_out = false;  // given to accept(), or connect() is waiting for it
  bool pin_failed = false;
  bool stateless_reset = false;
  std::optional<std::string> close_text;  // set once the connection has ended
  // The wire kind the peer's close reason names when it settles the transfer (read as it arrived).
  std::optional<WireErrorKind> close_kind;

  std::map<std::int64_t, std::shared_ptr<StreamState>> streams;
  std::deque<std::int64_t> ready;  // streams with data or a FIN to send, in turn
  std::vector<std::int64_t> blocked_ids;  // streams that were waiting for the peer's stream credit
  std::deque<std::shared_ptr<StreamState>> incoming_bi, incoming_uni;
  // Peer streams are handed to accept in the order the peer opened them: one whose first packet
  // overtook a lower-numbered stream's waits here until that one has arrived.
  std::map<std::int64_t, std::shared_ptr<StreamState>> parked;
  std::int64_t next_peer_bi = -1, next_peer_uni = -1;  // -1: not yet known
  // Peer streams refused since the last flush, which tells the peer to stop them; and those told
  // that the stack still keeps. A peer may keep REFUSED_PER_PLACE of them open for each place in our
  // stream limits; past that the connection ends (see stop_refused()).
  std::vector<std::int64_t> to_refuse;
  std::set<std::int64_t> refused_open;
  static constexpr std::uint64_t REFUSED_PER_PLACE = 16;
  std::uint64_t buffered = 0;  // written but unacknowledged stream bytes, all streams
  // Acknowledged send chunks kept for the next writes (at most SPARE_CHUNKS_MAX, none once
  // everything written is acknowledged): a fresh chunk of a megabyte costs the allocator a mapping
  // and the first write to it a page fault per page.
  std::vector<SendChunk> spare_chunks;
  static constexpr std::size_t SPARE_CHUNKS_MAX = 4;

  // Streams that received data during the current burst of datagrams: their readers are woken
  // once when the burst ends (still under the lock), not once per packet.
  std::vector<std::int64_t> readers_to_wake;
  bool datagram_reader_to_wake = false;  // datagrams came in this burst

  DatagramQueue dgram_out;
  std::deque<std::vector<std::uint8_t>> dgram_in;
  std::size_t dgram_in_bytes = 0;

  WaitList state_wait;      // handshake finished, connection ended
  WaitList send_space;      // acknowledgements, stream credit
  WaitList open_bi_wait, open_uni_wait, accept_bi_wait, accept_uni_wait;
  WaitList dgram_send_wait, dgram_recv_wait;

  std::unique_ptr<boost::asio::steady_timer> timer;
  std::uint64_t timer_expiry = UINT64_MAX;  // what the pending wait is for (UINT64_MAX: none)
  // When the pacer lets the next burst go after one cut at its size (0: none was): a later flush
  // may send what accrued since.
  std::uint64_t paced_at = 0;
  bool want_flush = false;  // a flush was skipped while the socket was full
  bool flush_queued = false;  // a flush_soon() turn is on its way to the strand
  bool counted = false;     // counted in the endpoint's live connections

  ~ConnState();

  // Records the end of the connection, wakes every waiter and leaves the endpoint's tables. Caller holds the lock.
  void end(std::string text);
  // The failure of a call on the ended connection: its close text, and the peer's kind with it.
  Error closed_error() const;
  IoError closed_io_error() const;
  // Ends the connection after an ngtcp2 error, telling the peer when the error is ours.
  void fail(int liberr);
  // Sends CONNECTION_CLOSE with `ccerr`.
  void send_close(const ngtcp2_connection_close_error& ccerr);
  // Arms the timer for the stack's next expiry. Caller holds the lock.
  void arm_timer();
  // The timer's firing: handles what is due, or waits again when nothing is yet. Takes the lock.
  void on_timer();
  // The path of a datagram from `from`. A server's connection on a socket that reports where each
  // datagram arrived (`arrived_at`) sees that address as the local side; others see `local`.
  ngtcp2_path path(const SocketAddress& from, const SocketAddress& arrived_at = {});
  // Closes with CONNECTION_CLOSE carrying an application error (once).
  void close_local(std::uint64_t code, std::span<const std::uint8_t> reason, std::string text);
  // Writes what ngtcp2 has to send, then re-arms the timer. Caller holds the lock.
  void flush();
  // flush() on the endpoint's strand: at once when called there, else by one queued turn there that
  // later callers join, so a writer on another thread never writes packets itself. Caller holds the lock.
  void flush_soon();
  // Notes that `s` has new data for its reader; wake_readers() wakes it. Caller holds the lock.
  void queue_reader_wake(StreamState& s);
  // Wakes the readers of the streams queued since the last call. Caller holds the lock.
  void wake_readers();
  // Wakes every waiter; used when the connection ends.
  void wake_everything();
  StreamState* stream(std::int64_t id);
  std::shared_ptr<StreamState> add_stream(std::int64_t id, bool local);
  void mark_ready(StreamState& s);
  // Credits `n` read bytes back to the peer.
  void consumed(std::int64_t id, std::size_t n);
  // A stream the stack no longer knows: its unacknowledged bytes leave the send window and its
  // writers fail. Caller holds the lock.
  void stream_gone_from_stack(StreamState& s);
  // Takes a reset stream's unacknowledged bytes out of the send window (once) and wakes the
  // writers. Caller holds the lock.
  void release_send_window(StreamState& s);
  // Gives each stream waiting for the peer's stream credit another try at the next flush. Caller
  // holds the lock.
  void recheck_blocked();
  // Gives the peer back the place a stream it opened took in its stream limit, once: true when
  // this call gave it.
  bool give_back_stream_place(StreamState& s);
  // Whether the peer's next new stream of this kind is refused: as many of its streams of the kind
  // as our limit allows already wait for accept, or (send-only streams) hold a place in that limit.
  // Caller holds the lock.
  bool peer_streams_full(bool bidi) const;
  // Tells the peer to stop the streams refused since the last call, and ends the connection when
  // the peer leaves too many refused streams open. Caller holds the lock.
  void stop_refused();
};

struct PendingSend {
  SocketAddress to;
  SocketAddress from;
  std::vector<std::uint8_t> bytes;
  std::size_t segment = 0;
};

struct CidHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view key) const noexcept { return std::hash<std::string_view>{}(key); }
};

struct EndpointState : std::enable_shared_from_this<EndpointState> {
  explicit EndpointState(boost::asio::strand<boost::asio::any_io_executor> s) : strand(std::move(s)), ex(strand) {}

  // Every packet of the endpoint is read, written and timed on this strand, so one connection's
  // packets never pass between threads and the lock below is rarely contended.
  boost::asio::strand<boost::asio::any_io_executor> strand;
  boost::asio::any_io_executor ex;  // the strand, for the timers
  std::unique_ptr<DatagramSocket> socket;
  std::shared_ptr<const QuicServerConfig> server;
  std::array<std::uint8_t, 32> reset_key{};
  SocketAddress local;

  std::mutex mu;
  // Looked up by a view of each datagram's destination ID: a key of our 16 bytes is past the
  // short-string buffer, and a string per datagram cost an allocation.
  std::unordered_map<std::string, std::shared_ptr<ConnState>, CidHash, std::equal_to<>> by_cid;
  std::size_t live_conns = 0;
  std::size_t handles = 0;
  bool closed = false;

  std::deque<std::shared_ptr<ConnState>> accepted;  // finished or failed incoming handshakes
  WaitList accept_wait;

  std::vector<std::uint8_t> rx_buf;
  std::vector<std::uint8_t> tx_buf;
  std::optional<PendingSend> tx_pending;  // what the full socket did not take yet
  std::vector<std::weak_ptr<ConnState>> flush_later;

  // Starts reading the socket. Caller does not hold the lock.
  void start();
  // Waits for the socket to become readable. Caller holds the lock and has checked `closed`.
  void arm_read();
  // Sends one batch of packets of `segment` bytes each (the last may be shorter) from local address
  // `from` (empty: the system's choice). Caller holds the lock.
  void send(const SocketAddress& to, const SocketAddress& from, std::span<const std::uint8_t> bytes,
            std::size_t segment);
  // Sends packets the stack wrote for `path`. Caller holds the lock.
  void send_on(const ngtcp2_path& path, std::span<const std::uint8_t> bytes, std::size_t segment);
  void register_cid(const ngtcp2_cid& cid, const std::shared_ptr<ConnState>& c);
  void unregister_cid(const ngtcp2_cid& cid);
  // Removes a connection that has ended from the tables; closes the socket when nothing is left.
  void retire(ConnState& c);
  void maybe_close_socket();

  // Creates and registers a client connection and sends its Initial. Caller holds the lock.
  Result<std::shared_ptr<ConnState>> dial(const SocketAddress& peer, const QuicClientConfig& config);

 private:
  void on_readable();
  void handle_datagram(std::span<const std::uint8_t> data, const DatagramSocket::Received& got,
                       std::vector<std::shared_ptr<ConnState>>& touched);
  std::shared_ptr<ConnState> accept_initial(std::span<const std::uint8_t> data, const DatagramSocket::Received& got);
  // Answers a client's first Initial with CONNECTION_REFUSED, keeping no state.
  void refuse_initial(const ngtcp2_pkt_hd& hd, const DatagramSocket::Received& got);
  void on_writable();
};

inline constexpr std::size_t SCID_LEN = 16;

// The stack's controller for a configured one.
ngtcp2_cc_algo congestion_algorithm(CongestionControl cc);
// The settings table as ngtcp2 0.12 takes it (what it has knobs for).
void apply_transport_config(const QuicTransportConfig& t, ngtcp2_settings& settings, ngtcp2_transport_params& params);

std::string cid_key(const ngtcp2_cid& cid);
std::uint64_t now_ns();
ngtcp2_conn* get_conn_of(ngtcp2_crypto_conn_ref* ref);

}  // namespace quarn::detail
