/*
 * Starts a small Python HTTP server under another uid and sets the port only once it has come up.
 * Without root, setpriv or python3 nothing is started and the port stays 0, which ok() reports as
 * a failure.
 */
#include "tests/support/daemon/foreign_listener.hpp"

#include <chrono>

#include "tests/support/ports.hpp"

namespace quarn::testing {

namespace {

// Each line is flushed before the 401 goes out, so a client that has its answer finds the request
// in the log.
constexpr const char* LISTENER = R"(
import sys, http.server
class H(http.server.BaseHTTPRequestHandler):
    def answer(self):
        print("GOT", self.path, "token=" + str(self.headers.get("x-quarn-token")), flush=True)
        self.send_response(401)
        self.send_header("Content-Length", "0")
        self.end_headers()
    do_GET = do_POST = do_HEAD = answer
    def log_message(self, *args):
        pass
http.server.HTTPServer(("127.0.0.1", int(sys.argv[1])), H).serve_forever()
)";

}  // namespace

std::string ForeignListener::unavailable_reason() {
  if (!running_as_root()) return "a listener of another user needs root";
  for (const char* program : {"setpriv", "python3"})
    if (!have_program(program)) return std::string(program) + " is not installed";
  return {};
}

ForeignListener::ForeignListener() : log_(dir_.path() + "/requests.log") {
  if (!unavailable_reason().empty()) return;
  std::uint16_t port = 0;
  if (start_on_free_port(
          child_, port,
          [&](std::uint16_t p) {
            // With -c, sys.argv[0] is "-c" itself, so the port is sys.argv[1].
            return ChildProcess({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3",
                                 "-c", LISTENER, std::to_string(p)},
                                log_);
          },
          std::chrono::seconds(60)))
    port_ = port;
}

}  // namespace quarn::testing
