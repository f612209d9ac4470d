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
#include "signal-server/detail/admin_routes.hpp"
#include "signal-server/detail/reply.hpp"
#include "signal-server/http_server.hpp"
#include "signal-server/hub_state.hpp"
#include "signal-server/tests/hub_child.hpp"
#include "signal-server/tests/log_capture.hpp"

namespace quarn::hub::testing {

struct Answer {
  int status = 0;
  std::string head;  // status line and headers
  std::string body;
  bool plain_text() const { return head.find("content-type: text/plain; charset=utf-8") != std::string::npos; }
  bool json() const { return head.find("content-type: application/json") != std::string::npos; }
};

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

struct AdminHubOptions {
  HubConfig config;
  HistoryStore history;
  AuthState auth;
  std::shared_ptr<const GeoIp> geo;
};

class AdminHub {
 public:
  explicit AdminHub(AdminHubOptions o) {
    auto l = bind_tcp_listener("127.0.0.1:0");
    if (!l) throw std::runtime_error("bind");
    port = l->local_addr()->port;
    state = std::make_shared<HubState>(std::move(o.config), std::move(o.auth), std::move(o.geo), DbHandle{},
                                       default_budget_limits());
    state->history = std::move(o.history);
    auto table = std::make_shared<const RouteTable>(hub_route_defs(), state, [](const RouteDef&, const MethodDef& m) {
      if (auto h = admin_route_handler(m.handler)) return *h;
      return RouteHandler([](HubRequest& req) -> boost::asio::awaitable<void> {
        auto res = plain_text_reply(404, "not served here");
        co_await req.ex.respond(std::move(res));
      });
    });
    server_ = std::thread([this, l = std::move(*l), router = router_for(table)]() mutable {
      (void)serve_http(rt_, std::move(l), router);
    });
  }
  ~AdminHub() {
    rt_.stop();
    server_.join();
  }
  AdminHub(const AdminHub&) = delete;
  AdminHub& operator=(const AdminHub&) = delete;

  // `token` empty: no Authorization header.
  Answer send(const std::string& method, const std::string& target, const std::string& token = {},
              const std::string& body = {}, const std::string& headers = {}) {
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
