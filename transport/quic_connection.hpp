#pragma once
// One established, pinned QUIC connection (the handle DataConn::quic_connection gives out) and its
// stream halves. The connection is closed with code 0 when its last handle goes; stream halves hold
// a handle, so a connection lives as long as any of its streams.
//
// Stream halves apply flow-control back-pressure: a write takes what the connection's send window
// (unacknowledged bytes) and the stream's buffer allow and waits while they are full; received data
// is credited back to the peer only as it is read.
//
// The DATAGRAM plane: send_datagram waits while the outgoing buffer (8 MiB) is full, and fails when
// the peer takes no datagrams, the datagram is larger than max_datagram_size, or the connection is
// lost; read_datagram gives the next datagram (the oldest are dropped beyond the 16 MiB receive buffer).
//
// Failures after the connection ended carry its close text: "closed" (closed here), "closed by peer:
// <code>[: <reason>]", "aborted by peer: <error>", "timed out", "reset by peer", or the handshake's;
// a peer's close reason that settles the transfer ("SAS not confirmed") also gives them its wire
// kind.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "transport/data_conn.hpp"
#include "transport/socket_address.hpp"

namespace quarn {

namespace detail {
struct ConnState;
struct StreamState;
}  // namespace detail

class QuicConnection;

// The QUIC sending half.
class QuicSendStream final : public DataStream {
 public:
  QuicSendStream(std::shared_ptr<QuicConnection> conn, std::shared_ptr<detail::StreamState> stream);
  // Finishes the stream when neither finish nor shutdown was called.
  ~QuicSendStream() override;

  boost::asio::awaitable<IoResult<std::size_t>> write(ByteView data) override;
  // Large writes are not copied: the stream sends from `data` and holds `kept` until those bytes
  // are acknowledged.
  boost::asio::awaitable<IoResult<std::size_t>> write_kept(ByteView data, std::shared_ptr<const void> kept) override;
  boost::asio::awaitable<IoResult<void>> flush() override;  // QUIC sends without flushing
  // Fails with kind not-connected and "closed stream" when already finished or reset.
  boost::asio::awaitable<IoResult<void>> shutdown() override;
  boost::asio::awaitable<IoResult<std::size_t>> write_vectored(std::span<const ByteView> buffers) override;
  bool is_write_vectored() const override { return false; }
  // Fails with kind other and "closed stream" when already finished or reset.
  boost::asio::awaitable<IoResult<void>> finish() override;
  // Abandons the stream: the peer's reads fail with `code`.
  void reset(std::uint64_t code);
  std::int64_t id() const;

 private:
  boost::asio::awaitable<IoResult<void>> end_stream(IoErrorKind kind_if_closed);
  std::shared_ptr<QuicConnection> conn_;
  std::shared_ptr<detail::StreamState> stream_;
};

// The QUIC receiving half.
class QuicRecvStream final : public DataRecvStream {
 public:
  QuicRecvStream(std::shared_ptr<QuicConnection> conn, std::shared_ptr<detail::StreamState> stream);
  // Tells the peer to stop sending when the stream was not read to its end.
  ~QuicRecvStream() override;

  boost::asio::awaitable<IoResult<std::size_t>> read(std::span<std::uint8_t> buffer) override;
  // Tells the peer to stop sending, hands the unread bytes back to the connection's window and ends
  // a pending read with ConnectionAborted; later bytes of the stream go straight back too.
  void give_up() override;
  std::string stall_report() const override;
  std::int64_t id() const;

 private:
  std::shared_ptr<QuicConnection> conn_;
  std::shared_ptr<detail::StreamState> stream_;
};

struct QuicBiStream {
  std::unique_ptr<QuicSendStream> send;
  std::unique_ptr<QuicRecvStream> recv;
};

struct QuicPathStats {
  std::uint64_t smoothed_rtt_ns = 0;
  std::uint64_t cwnd = 0;
  std::uint64_t bytes_in_flight = 0;
  std::size_t max_udp_payload = 0;
};

class QuicConnection : public std::enable_shared_from_this<QuicConnection> {
 public:
  explicit QuicConnection(std::shared_ptr<detail::ConnState> state);
  ~QuicConnection();
  QuicConnection(const QuicConnection&) = delete;
  QuicConnection& operator=(const QuicConnection&) = delete;

  // Waits while the peer's stream limit is reached. These and the datagram operations give way to
  // a cancellation of the awaiting task (ErrorKind::Cancelled), taking nothing.
  boost::asio::awaitable<Result<QuicBiStream>> open_bi();
  boost::asio::awaitable<Result<QuicBiStream>> accept_bi();
  boost::asio::awaitable<Result<std::unique_ptr<QuicSendStream>>> open_uni();
  boost::asio::awaitable<Result<std::unique_ptr<QuicRecvStream>>> accept_uni();

  boost::asio::awaitable<void> closed() const;
  // The close text once the connection has ended.
  std::optional<std::string> close_reason() const;
  // Once the connection has ended: the failure its calls give (the close text, and the wire kind
  // the peer's close reason names when it settles the transfer).
  std::optional<Error> close_error() const;
  // Closes with an application error code (a QUIC variable-length integer) and reason; no effect
  // once closed.
  void close(std::uint64_t code, ByteView reason);

  boost::asio::awaitable<Result<void>> send_datagram(ByteView data);
  boost::asio::awaitable<Result<std::vector<std::uint8_t>>> read_datagram();
  // Every datagram waiting, up to `max` (at least 1), once one is there: one wake-up for a burst
  // where read_datagram takes one each. When `wanted` says no as the reader wakes, it fails with
  // ErrorKind::Cancelled and takes nothing, so a reader that outlived its use leaves the datagrams
  // to the next one.
  boost::asio::awaitable<Result<std::vector<std::vector<std::uint8_t>>>> read_datagrams(
      std::size_t max, std::function<bool()> wanted = {});
  // One turn at the connection for many datagrams, where one each cost a hand-over with its packet
  // loop per datagram: queues the first ones of `data` that the outgoing buffer takes (waiting
  // while it is full) and gives their count, at least 1 for a non-empty `data`. A datagram too large
  // fails as in send_datagram when it comes first, and ends the run before it otherwise.
  boost::asio::awaitable<Result<std::size_t>> send_datagrams(std::span<const ByteView> data);
  // The same for datagrams the caller gives up: those taken are moved out of `data`, not copied.
  // With `ahead` they go before the datagrams that wait in the buffer without it (in their order
  // among those that came ahead), as a repair that answers a loss should not wait behind a queue
  // of first sendings.
  boost::asio::awaitable<Result<std::size_t>> send_datagrams(std::span<std::vector<std::uint8_t>> data,
                                                             bool ahead = false);
  // The largest datagram the peer and the path take now; nothing when the peer takes none.
  std::optional<std::size_t> max_datagram_size() const;

  // DER bytes of the certificates the peer presented, its own first.
  std::vector<std::vector<std::uint8_t>> peer_certificates() const;
  // RFC 5705 / RFC 8446 exporter of the connection's TLS session.
  Result<std::vector<std::uint8_t>> export_keying_material(std::string_view label, ByteView context,
                                                           std::size_t length) const;

  SocketAddress remote_address() const;
  QuicPathStats path_stats() const;

  const std::shared_ptr<detail::ConnState>& state() const { return state_; }

 private:
  QuicBiStream bi_halves(std::shared_ptr<detail::StreamState> s);
  std::shared_ptr<detail::ConnState> state_;
};

}  // namespace quarn
