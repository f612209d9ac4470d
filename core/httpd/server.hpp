#pragma once
// Serving HTTP/1.1 on a bound listening socket: every accepted connection on its own strand, under
// connection caps, with a time limit on each request's header and a lingering close. Include only
// from translation units that use Beast anyway.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "core/error.hpp"
#include "core/httpd/exchange.hpp"
#include "core/unique_fd.hpp"

namespace quarn {
class Runtime;
}

namespace quarn::httpd {

// Caps on the TCP connections the server holds, counted from the accept on (0: no cap).
struct ConnectionCaps {
  std::uint32_t max_total = 0;
  std::uint32_t max_per_addr = 0;
  // Peers that name their clients in forwarding headers (trusted proxies): only the total counts
  // them here; their clients are counted by the handlers, which see the headers. The address is
  // the peer's, ::ffff:a.b.c.d given as a.b.c.d.
  std::function<bool(const boost::asio::ip::address& peer)> names_its_clients;
  // Answers the first request of a connection over a cap; the connection closes after it. Empty:
  // a plain 503.
  HttpHandler over_capacity;
  // Overload: connections accepted whose task has not yet started on the runtime, per task thread
  // (0: no bound). They are the serving threads' backlog of new work; past the runtime's workers
  // times this many, a new connection is shed at once by the accepting thread, before any request
  // of it is read: it gets `overload_text` as a 503 with Retry-After and a close, and costs the
  // serving threads nothing. Connections already admitted are served as before.
  std::uint32_t waiting_per_thread = 0;
  std::uint32_t overload_retry_after = 1;  // seconds
  std::string overload_text = "server busy, try again";
};

struct Router {
  HttpHandler handler;
  ConnectionCaps caps;
};

// A table that answers every request with an empty 404.
std::shared_ptr<const Router> not_found_router();

struct ServeOptions {
  // How long a client has to send a request's header, the first one and each on a kept-alive
  // connection; handlers set their own limits after that.
  std::chrono::milliseconds header_timeout{std::chrono::seconds(60)};
  // Where a handler's exception ("http handler failed") and a failed accept ("accept failed") are
  // told, with the error's text; nothing is told when empty.
  std::function<void(std::string_view event, std::string_view error)> report;
};

// Serves the listening socket with the router until the server fails or the runtime stops; blocks
// the calling thread, which must not be one of the runtime's workers. The calling thread accepts:
// it takes connections off the listen queue as they come, whatever the runtime is busy with, and
// hands each to the runtime (or sheds it, see ConnectionCaps).
Result<void> serve_http(Runtime& rt, UniqueFd listener, std::shared_ptr<const Router> router,
                        ServeOptions options = {});

}  // namespace quarn::httpd
