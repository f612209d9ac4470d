#pragma once
// The streaming HTTP(S) client: requests run as coroutines on the caller's executor (the program's
// runtime), connections are kept alive in a pool per origin, request bodies come from memory or
// from an async producer, and an answer's head arrives before its body, which is then read as a
// stream of chunks. It adds no headers of its own beyond Host and the body's framing, follows no
// redirects, uses no proxy and sets no time limits but an optional connect limit and a bound on a
// request body that stops moving. Targets go out byte for byte as given (no dot-segment or "//"
// clean-up), so a signed path is the path sent.
//
// Safe for concurrent use. Dropping a request or an unfinished answer closes its connection.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "core/error.hpp"
#include "core/http.hpp"

namespace quarn::http {

// HTTP/2 on https origins: off (ALPN offers "http/1.1" only), or offered beside HTTP/1.1 with
// fixed flow-control windows (2 MiB per stream, 8 MiB per connection) or with windows that start
// at 65,535 bytes and follow the measured bandwidth-delay product (up to 16 MiB and 64 MiB). Plain
// http is always HTTP/1.1. An origin that chose HTTP/2 gets one connection that its requests share.
enum class Http2 { Off, Fixed, Adaptive };

struct StreamClientOptions {
  // Connections are bound to this local address; only peers of its family are tried.
  std::optional<boost::asio::ip::address> local_address;
  std::optional<std::chrono::milliseconds> connect_timeout;  // connecting and the TLS handshake
  // The longest a request body may wait with none of its bytes taken by the connection (a peer
  // that stops reading, or over HTTP/2 stops granting window): past it the request fails with kind
  // Timeout and its connection is not used again. Unset: it waits as long as the peer holds it.
  std::optional<std::chrono::milliseconds> stall_limit = std::chrono::seconds(120);
  std::optional<PinnedHost> pin;
  std::vector<std::string> extra_root_pems;  // trusted beside the system's roots
  std::size_t buffer_bytes = 256 * 1024;     // largest chunk read or written at once
  std::size_t idle_per_origin = 16;
  Http2 http2 = Http2::Off;
};

// The next piece of a streamed request body; an empty piece ends the body.
using BodySource = std::function<boost::asio::awaitable<Result<std::string>>()>;

struct StreamRequest {
  std::string method = "GET";
  std::string url;                   // http:// or https://; its authority is the Host value
  std::vector<Header> headers;       // sent in this order, after Host
  std::optional<std::string> body;   // in memory: Content-Length, can be sent again
  BodySource source;                 // streamed: Content-Length when `source_length`, else chunked
  std::optional<std::uint64_t> source_length;
  // A fresh `source` from the start, for a request that must go again (a connection that closed
  // under it without an answer). Without it a streamed request is never sent twice.
  std::function<BodySource()> source_again;
};

class StreamResponse {
 public:
  StreamResponse();
  StreamResponse(StreamResponse&&) noexcept;
  StreamResponse& operator=(StreamResponse&&) noexcept;
  ~StreamResponse();

  unsigned status = 0;
  unsigned version = 11;  // 10, 11 or 20
  std::vector<Header> headers;
  std::optional<std::string> header(std::string_view name) const;

  // The next piece of the body, at most the client's buffer size; empty once the body has ended.
  boost::asio::awaitable<Result<std::string>> next_chunk();
  // The same into `out`, reusing its storage: a loop over a large body allocates once. Over HTTP/2,
  // `at_least` bytes (at most the buffer size) are waited for unless the body ends first or the
  // flow-control windows would hold them back: a reader that gathers large pieces anyway is
  // woken once for them, not for every record that comes.
  boost::asio::awaitable<Result<void>> read_chunk(std::string& out, std::size_t at_least = 1);
  // The same into `size` bytes at `out` (at most the client's buffer size of them), giving how many
  // came: a caller gathering a large body in one buffer of its own copies nothing. 0 once the body
  // has ended (or when `size` is 0).
  boost::asio::awaitable<Result<std::size_t>> read_into(char* out, std::size_t size);
  // The rest of the body; fails (kind Invalid) past `limit` bytes.
  boost::asio::awaitable<Result<std::string>> read_all(std::size_t limit = 32 * 1024 * 1024);
  bool finished() const;

  struct State;

 private:
  friend class StreamClient;
  std::unique_ptr<State> state_;
};

class StreamClient {
 public:
  // Fails with "http client: " + the cause when the TLS context or an extra root cannot be set up.
  static Result<StreamClient> create(StreamClientOptions options = {});

  // Sends the request and gives the answer's head, whatever its status. Failures name the step
  // ("resolve h: ...", "connect h:443: ...", "TLS handshake with h: ...", "send: ...",
  // "receive: ..."); those before anything was sent have kind Unreachable. A request that fails on
  // a reused connection before any answer byte goes once more on a fresh connection when its
  // method is idempotent and its body can be sent again.
  boost::asio::awaitable<Result<StreamResponse>> send(StreamRequest request) const;

  const StreamClientOptions& options() const;
  // Connections waiting in the pool, over all origins.
  std::size_t idle_connections() const;
  // Connections this client has opened so far (HTTP/1.1 and HTTP/2).
  std::size_t connections_opened() const;

  struct Impl;

 private:
  explicit StreamClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace quarn::http
