#pragma once
// Serving HTTP/1.1 on a bound listener through core's server (core/httpd/server.hpp), its
// failures told to the hub's log. Handlers are written against detail/http.hpp.

#include <memory>

#include "core/error.hpp"
#include "core/httpd/server.hpp"
#include "signal-server/http/listener.hpp"

namespace quarn {
class Runtime;
}

namespace quarn::hub {

using httpd::not_found_router;
using httpd::Router;
using httpd::ServeOptions;

// Serves the listener with the table until the server fails or the runtime stops; blocks the
// calling thread, which must not be one of the runtime's workers. Each accepted connection runs on
// its own strand, under the table's connection caps. A handler's exception and a failed accept
// go to the log as errors.
Result<void> serve_http(Runtime& rt, ListenSocket listener, std::shared_ptr<const Router> router);
Result<void> serve_http(Runtime& rt, ListenSocket listener, std::shared_ptr<const Router> router,
                        ServeOptions options);

}  // namespace quarn::hub
