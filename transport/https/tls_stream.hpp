#pragma once
// One TCP+TLS connection of the TLS-over-TCP carrier, driven on the process runtime, and the stream
// halves made from it. OpenSSL runs straight on the non-blocking socket; each call into it holds the
// stream's lock for that call only, never across a wait, so one task can write while another reads.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "transport/data_conn.hpp"
#include "transport/https/tcp.hpp"
#include "transport/io_error.hpp"
#include "transport/sas.hpp"
#include "transport/socket_address.hpp"
#include "transport/tls_config.hpp"

namespace quarn {

class TlsStream {
 public:
  enum class Role { Client, Server };

  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  // Runs the TLS handshake on a connected socket. A client sends `server_name` as SNI when given.
  // Errors are the TLS layer's words (the pin failure reads PIN_MISMATCH_TEXT).
  static boost::asio::awaitable<Result<std::shared_ptr<TlsStream>>> handshake(
      TcpSocket socket, const TlsContext& ctx, Role role, std::optional<std::string> server_name);

  // One TLS read; 0 at the orderly end of the stream.
  boost::asio::awaitable<IoResult<std::size_t>> read(std::span<std::uint8_t> buffer);
  // One TLS write; bytes accepted (at least one record's worth unless `data` is empty).
  boost::asio::awaitable<IoResult<std::size_t>> write(ByteView data);
  // Writes all of `data`; a write that accepts nothing fails as "write zero".
  boost::asio::awaitable<IoResult<void>> write_all(ByteView data);
  // Records go to the socket as they are written: nothing is ever buffered here.
  boost::asio::awaitable<IoResult<void>> flush();
  // Close notification, then the TCP sending direction is shut; "not connected" counts as success.
  boost::asio::awaitable<IoResult<void>> shutdown();
  // Ends the connection at once, from any thread: waiting reads and writes end, and the close is a
  // reset, so the peer's next write fails rather than goes to a reader that is no longer there.
  void abort();

  // Application bytes the peer sent, copied into `buffer` and left unread for the next read; never
  // waits. Nothing when none has come yet, 0 at the peer's close notification, an error when the
  // connection was cut. Records that carry no application data are taken on the way.
  IoResult<std::optional<std::size_t>> peek_now(std::span<std::uint8_t> buffer);
  // Waits until the socket has something to read; false when the wait was cancelled or failed.
  boost::asio::awaitable<bool> wait_readable();
  // Writes `last` and the close notification if the socket takes them at once (never waits), then
  // shuts the TCP sending direction.
  void end_now(ByteView last);
  boost::asio::any_io_executor executor() const;

  // The security-code keying material of this session.
  Result<SasKey32> export_keying();
  // The TCP peer address as the system reports it.
  std::optional<SocketAddress> peer_address() const;
  int fd() const;
  // True when the peer has sent anything or closed: a connection that should be silent (one pooled
  // before its preamble) is then no longer usable.
  bool peer_activity() const;
  // True once the peer has shut its sending direction or the connection broke, whatever is still
  // unread: the socket is asked, no byte is taken.
  bool peer_hung_up() const;

 private:
  struct Impl;
  explicit TlsStream(std::unique_ptr<Impl> impl);
  // `error` with what the kernel saw of the connection when it ended it for silence.
  IoError with_silence(IoError error) const;
  std::unique_ptr<Impl> impl_;
};

// The two halves of a connection, sharing it. `hold` lives as long as either half (the listener's
// live-connection permit).
BiStream make_tls_halves(std::shared_ptr<TlsStream> stream, std::shared_ptr<void> hold = nullptr);
std::unique_ptr<DataRecvStream> make_tls_recv_half(std::shared_ptr<TlsStream> stream);
std::unique_ptr<DataStream> make_tls_send_half(std::shared_ptr<TlsStream> stream);

}  // namespace quarn
