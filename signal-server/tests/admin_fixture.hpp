/*
 * Runs a hub with the admin routes on a loopback port inside the test process and talks to it with
 * hand-written HTTP/1.1 requests. AdminHub binds a port, builds the shared HubState and serves it
 * from a thread of its own until it is destroyed. Its requests and those of the free function
 * send_request go to that port, and parse_answer splits the raw reply into an Answer. The state is
 * public, so a test can put data into the hub or inspect it while the server is running.
 */
#pragma once
// An in-process hub serving the admin routes and /geo over loopback, raw HTTP requests against it,
// and a capture of the hub's structured log events.

#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "core/runtime.hpp"
#include "signal-server/admin/detail/admin_routes.hpp"
#include "signal-server/http/detail/reply.hpp"
#include "signal-server/http/http_server.hpp"
#include "signal-server/state/hub_state.hpp"
#include "signal-server/tests/hub_child.hpp"
#include "signal-server/tests/log_capture.hpp"
#include "signal-server/tests/route_server.hpp"

namespace quarn::hub::testing {

// The two content type checks search for lower-case text and so depend on parse_answer having
// lowered the head.
struct Answer {
  int status = 0;
  std::string head;  // status line and headers
  std::string body;
  bool plain_text() const { return head.find("content-type: text/plain; charset=utf-8") != std::string::npos; }
  bool json() const { return head.find("content-type: application/json") != std::string::npos; }
};

// In "HTTP/1.1 200 OK" the status is the three characters from position 9. A reply too short for
// that keeps status 0, and one without a blank line is all head and no body.
inline Answer parse_answer(const std::string& raw) {
  Answer a;
  const auto end = raw.find("\r\n\r\n");
  a.head = raw.substr(0, end);
  for (auto& c : a.head)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (end != std::string::npos) a.body = raw.substr(end + 4);
  if (raw.size() > 12) a.status = std::stoi(raw.substr(9, 3));
  return a;
}

// One request on a connection of its own. `authorization` empty: no Authorization line. A body goes
// as JSON unless `content_type` says otherwise.
inline Answer send_request(std::uint16_t port, const std::string& method, const std::string& target,
                           const std::string& authorization = {}, const std::string& body = {},
                           const std::string& content_type = "application/json") {
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: hub\r\nConnection: close\r\n";
  if (!authorization.empty()) req += "Authorization: " + authorization + "\r\n";
  // POST and PUT send a Content-Length even with an empty body, where it is 0.
  if (method == "POST" || method == "PUT" || !body.empty()) {
    req += "Content-Type: " + content_type + "\r\n";
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  req += "\r\n" + body;
  return parse_answer(http_request(port, req));
}

struct AdminHubOptions {
  HubConfig config;
  HistoryStore history;
  AuthState auth;
  std::shared_ptr<const GeoIp> geo;
};

class AdminHub {
 public:
  // Port 0 lets the system pick a free port, which must be read before the listener is moved into
  // the server. The history store is put in place before serving begins, so no request can meet a
  // hub without it.
  explicit AdminHub(AdminHubOptions o) {
    auto l = bind_tcp_listener("127.0.0.1:0");
    if (!l) throw std::runtime_error("bind");
    port = l->local_addr()->port;
    state = std::make_shared<HubState>(std::move(o.config), std::move(o.auth), std::move(o.geo), DbHandle{},
                                       default_budget_limits());
    state->history = std::move(o.history);
    server_ = serve_test_routes(rt_, std::move(*l), state, ServedRows{admin_routes()});
  }
  ~AdminHub() {
    // The runtime has to stop first, or the join could wait forever; destroying a thread that was
    // not joined would end the process.
    rt_.stop();
    server_.join();
  }
  AdminHub(const AdminHub&) = delete;
  AdminHub& operator=(const AdminHub&) = delete;

  // `token` empty: no Authorization header.
  Answer send(const std::string& method, const std::string& target, const std::string& token = {},
              const std::string& body = {}, const std::string& headers = {}) {
    // The extra headers are pasted in as they are, so each must end with \r\n. No Content-Type is
    // added here, which lets a test leave it out or get it wrong.
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: hub\r\nConnection: close\r\n" + headers;
    if (!token.empty()) req += "Authorization: Bearer " + token + "\r\n";
    if (!body.empty() || method == "POST" || method == "PUT") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    return parse_answer(http_request(port, req));
  }
  Answer get(const std::string& target, const std::string& token = {}) { return send("GET", target, token); }

  std::uint16_t port = 0;
  std::shared_ptr<HubState> state;

 private:
  Runtime rt_{4};
  std::thread server_;
};

}  // namespace quarn::hub::testing
