#pragma once
// The TLS side of core's HTTP clients once a handshake is done. Asio's TLS stream pushes every
// record through a 17 KiB buffer, a pair of BIOs and layers of composed operations, so each 16 KiB
// of a body cost a socket read or write, two copies and a trip through the executor. Here the TLS
// object reads from a buffer that takes up to 256 KiB of the socket at once (`RawInput`) and
// writes its records into a string of ours, which goes to the socket as one write.

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

namespace quarn::http::detail {

// The most one read takes off the socket before the records in it are deciphered.
inline constexpr std::size_t TLS_RAW_BUFFER = 256 << 10;

// The most one TLS record takes on the wire: its header, 16 KiB of data and what sealing adds.
inline constexpr std::size_t TLS_RECORD_ON_THE_WIRE = 5 + (16 << 10) + 256;

// The most a read that waits on the socket lets arrive before it is woken.
inline constexpr std::size_t RECEIVE_LOW_WATER_MAX = 128 << 10;

// A socket's receive low-water mark (SO_RCVLOWAT): a read that waits on the socket is woken once
// that many bytes are there, or the connection ends, or the system's buffer for it runs short,
// instead of for every segment a sender's pace brings. Only bytes the peer is certain to send may
// be waited for, such as the rest of a body of known length: anything else could wait forever.
class ReceiveLowWater {
 public:
  // Before a wait for `certain` bytes (0: for any byte): the mark at that many, at most
  // RECEIVE_LOW_WATER_MAX and a quarter of the socket's buffer, which the system grows to twice
  // the mark and would otherwise hold the window to.
  void before_wait(boost::asio::ip::tcp::socket& socket, std::size_t certain);
  // Whether a wait now lasts for more than one byte.
  bool raised() const { return current_ > 1; }

 private:
  int current_ = 1;
  int buffer_ = 0;  // the socket's receive buffer when last asked
};

// The bytes a reader took off the socket before the TLS object deciphers them, and how the
// socket's side ended once it has.
struct RawInput {
  std::unique_ptr<char[]> data = std::make_unique<char[]>(TLS_RAW_BUFFER);
  std::size_t size = 0;
  std::size_t pos = 0;
  bool eof = false;
  boost::system::error_code error;

  // Moves what is left to the front, so a read can fill the rest.
  void compact();

  // Of `certain` plain bytes the peer is sure to send, how many the socket is sure still to bring.
  // Each byte already taken off it deciphers to at most one plain byte, and a record never
  // deciphers to more than it carries: less what waits here and what the TLS object may hold of a
  // record it has begun (at most one).
  std::size_t still_to_come(std::size_t certain) const {
    const std::size_t held = size + TLS_RECORD_ON_THE_WIRE;
    return certain > held ? certain - held : 0;
  }
};

// Points the TLS object's output at `sealed` and its input at `input`, which starts with what the
// handshake read past its end and Asio's engine still holds. The object owns the BIOs from here
// on; false without memory.
bool take_over_tls(SSL* ssl, std::string& sealed, RawInput& input);

// What a TLS read that gave no bytes means, in the codes Asio's stream reports: the end of the
// stream after close_notify, a truncated stream, or the library's own reason.
boost::system::error_code tls_read_error(SSL* ssl, const RawInput& input);

// One TLS connection of the HTTP/1.1 client. Until the first read or write the handshaken stream
// is still whole (`stream()`): the one that chooses HTTP/2 goes to its session from there. After
// that it serves as an Asio stream for Beast's parser and serializer, and offers coroutine reads
// and writes for bodies. One read and one write at a time.
class TlsChannel {
 public:
  using Stream = boost::beast::ssl_stream<boost::beast::tcp_stream>;
  using executor_type = boost::asio::any_io_executor;

  explicit TlsChannel(Stream stream);
  TlsChannel(TlsChannel&&) noexcept;
  TlsChannel& operator=(TlsChannel&&) noexcept;
  ~TlsChannel();

  Stream& stream() { return *stream_; }
  SSL* native_handle() { return stream_->native_handle(); }
  boost::asio::ip::tcp::socket& socket() { return stream_->next_layer().socket(); }
  executor_type get_executor() { return stream_->get_executor(); }

  // Up to `size` deciphered bytes: at least one, or an error (asio::error::eof after the peer's
  // close_notify, ssl::error::stream_truncated for an end without it). `certain`: how many of them
  // the peer is sure to send (the rest of a body of known length); a wait on the socket lasts
  // until about that many have come.
  boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_some(char* out, std::size_t size,
                                                                                       std::size_t certain = 0);
  // Seals up to 256 KiB of `data` and sends the records; the plain bytes taken.
  boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> write_some(
      const boost::asio::const_buffer* data, std::size_t count);

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& b) {
          boost::asio::mutable_buffer first;
          for (auto it = boost::asio::buffer_sequence_begin(b); it != boost::asio::buffer_sequence_end(b); ++it)
            if (boost::asio::mutable_buffer m(*it); m.size() > 0) {
              first = m;
              break;
            }
          finish(read_some(static_cast<char*>(first.data()), first.size()), std::move(handler));
        },
        token, buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& b) {
          auto list = std::make_shared<std::vector<boost::asio::const_buffer>>();
          for (auto it = boost::asio::buffer_sequence_begin(b); it != boost::asio::buffer_sequence_end(b); ++it)
            list->emplace_back(*it);
          finish(keep_list(list), std::move(handler));
        },
        token, buffers);
  }

 private:
  struct State;

  boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> keep_list(
      std::shared_ptr<std::vector<boost::asio::const_buffer>> list);

  // Runs `op` on the channel's executor and hands its outcome to `handler` on the handler's own. The
  // handler's cancellation reaches the socket wait, as it would on Asio's own stream: otherwise a
  // caller that gave up (a timeout, a cancelled job) stayed held by its read until the socket closed.
  template <class Handler>
  void finish(boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> op, Handler handler) {
    auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler, get_executor()));
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    boost::asio::co_spawn(
        get_executor(), std::move(op),
        boost::asio::bind_cancellation_slot(
            slot, [handler = std::move(handler), work = std::move(work)](
                      std::exception_ptr failed, std::pair<boost::system::error_code, std::size_t> r) mutable {
              if (failed) r = {failure_code(failed), 0};
              auto ex = work.get_executor();
              work.reset();
              boost::asio::dispatch(ex,
                                    [handler = std::move(handler), r]() mutable { std::move(handler)(r.first, r.second); });
            }));
  }

  bool taken_over();
  // What a read or write that ended by an exception reports: a cancellation as such.
  static boost::system::error_code failure_code(const std::exception_ptr& failed);

  std::optional<Stream> stream_;
  std::unique_ptr<State> state_;
};

}  // namespace quarn::http::detail
