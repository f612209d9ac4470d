#pragma once
// One HTTP/2 connection of the streaming client, shared by every request to its origin. A reader
// task and the writes it starts move frames between the socket and libnghttp2 on the connection's
// strand; requests submit streams and wait for their answers from any executor. Received body
// bytes are given back to the flow-control window only when the caller takes them, so a slow
// reader holds the sender back instead of filling memory.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "core/async/doorbell.hpp"
#include "core/detail/h2_window.hpp"
#include "core/error.hpp"
#include "core/http.hpp"

namespace quarn::http::detail {

enum class H2WindowMode { Fixed, Adaptive };

// A request body none of whose waiting bytes the connection took for `limit` (kind Timeout).
Error send_stalled(std::chrono::milliseconds limit);

struct H2Request {
  std::string method;
  std::string authority;
  std::string path;
  std::vector<Header> headers;
  std::optional<std::uint64_t> content_length;
  bool has_body = false;
};

class H2Session;
struct H2StreamState;

// A submitted stream; dropping it before its end cancels the stream.
class H2Stream {
 public:
  H2Stream(std::shared_ptr<H2Session> session, std::shared_ptr<H2StreamState> state);
  H2Stream(const H2Stream&) = delete;
  H2Stream& operator=(const H2Stream&) = delete;
  ~H2Stream();

  // One piece of the request body; an empty piece ends it. Waits while the stream's send buffer
  // is full. With the session's stall limit, a body whose waiting bytes the connection takes none
  // of for that long (the peer grants no window, or stops reading) fails with send_stalled; the
  // session then takes no new streams and closes once its last one has ended.
  boost::asio::awaitable<Result<void>> write_body(std::string piece);
  // The answer's head (interim 1xx answers skipped); bounded as write_body while body bytes still
  // wait to be sent. On failure `refused` says the server
  // refused the stream unprocessed (a GOAWAY or REFUSED_STREAM: safe to send again anywhere), and
  // `nothing_came` that the connection failed before any answer byte of this stream.
  boost::asio::awaitable<Result<void>> read_head(unsigned& status, std::vector<Header>& headers, bool& refused,
                                                 bool& nothing_came);
  // The next body bytes into `out` (at most `limit`); empty once the body has ended. Waits until
  // `at_least` of them are there (at most `limit`), unless the body ends first or the windows
  // would not let that many come before some are read.
  boost::asio::awaitable<Result<void>> read_body(std::string& out, std::size_t limit, std::size_t at_least = 1);
  // The stream ended cleanly and every body byte was read.
  bool finished() const;

 private:
  // One wait on `bell`, cut short when the stall limit of the body bytes waiting here runs out;
  // fails once it has.
  boost::asio::awaitable<Result<void>> wait_sending(Doorbell& bell, std::string_view step);

  std::shared_ptr<H2Session> session_;
  std::shared_ptr<H2StreamState> state_;
};

class H2Session : public std::enable_shared_from_this<H2Session> {
 public:
  using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

  // Takes over a connection whose TLS handshake chose "h2", sends the preface and settings and
  // starts the reader and writer on `ex`.
  static Result<std::shared_ptr<H2Session>> start(TlsStream stream, H2WindowMode mode,
                                                  const boost::asio::any_io_executor& ex,
                                                  std::optional<std::chrono::milliseconds> stall_limit = {});
  ~H2Session();

  // Whether a new stream may start here (not closed, no GOAWAY).
  bool usable() const;
  Result<std::unique_ptr<H2Stream>> submit(const H2Request& request);
  // Closes the connection; streams in progress fail.
  void close();

  // The windows this side announced last.
  H2Windows windows() const;

  struct Impl;

 private:
  friend class H2Stream;
  // From any thread: the strand sends what the library has queued (one posted flush at a time).
  void wake_writer();
  explicit H2Session(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quarn::http::detail
