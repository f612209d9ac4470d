#pragma once
// Serving HTTP/1.1 on a bound listener. The route table is opaque here; handlers are written
// against detail/http.hpp, which carries Beast.

#include <chrono>
#include <memory>

#include "core/error.hpp"
#include "signal-server/http/listener.hpp"

namespace quarn {
class Runtime;
}

namespace quarn::hub {

struct Router;

// A table that answers every request with an empty 404.
std::shared_ptr<const Router> not_found_router();

struct ServeOptions {
  // How long a client has to send a request's header, the first one and each on a kept-alive
  // connection; handlers set their own limits after that.
  std::chrono::milliseconds header_timeout{std::chrono::seconds(60)};
};

// Serves the listener with the table until the server fails or the runtime stops; blocks the
// calling thread, which must not be one of the runtime's workers. Each accepted connection runs on
// its own strand, under the table's connection caps.
Result<void> serve_http(Runtime& rt, ListenSocket listener, std::shared_ptr<const Router> router,
                        ServeOptions options = {});

}  // namespace quarn::hub
