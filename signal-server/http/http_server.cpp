/*
 * Adapts the hub's listeners and settings to core's HTTP server and works out which address a
 * request comes from. Both serve_http forms end in httpd::serve_http. client_ip passes the two
 * forwarding headers, the socket's peer address and the proxy settings to client_addr, which makes
 * the choice.
 */
#include "signal-server/http/http_server.hpp"

#include "core/httpd/server.hpp"
#include "signal-server/base/hub_log.hpp"
#include "signal-server/base/proxy.hpp"
#include "signal-server/http/detail/http.hpp"

namespace quarn::hub {

IpAddr ip_from(const boost::asio::ip::address& a) {
  if (a.is_v4()) return IpAddr::v4(a.to_v4().to_bytes());
  return IpAddr::v6(a.to_v6().to_bytes());
}

IpAddr peer_ip(const HttpExchange& ex) { return ip_from(ex.peer().address()); }

IpAddr client_ip(const HttpExchange& ex, const HubConfig& config) {
  const auto xff = ex.header("x-forwarded-for");
  const auto real = ex.header("x-real-ip");
  return client_addr(xff ? std::optional<std::string_view>(*xff) : std::nullopt,
                     real ? std::optional<std::string_view>(*real) : std::nullopt, peer_ip(ex), config.trust_proxy,
                     config.trusted_proxies);
}

Result<void> serve_http(Runtime& rt, ListenSocket listener, std::shared_ptr<const Router> router) {
  return serve_http(rt, std::move(listener), std::move(router), ServeOptions{});
}

Result<void> serve_http(Runtime& rt, ListenSocket listener, std::shared_ptr<const Router> router,
                        ServeOptions options) {
  // A caller's own report callback is kept; only an empty one is replaced.
  if (!options.report)
    options.report = [](std::string_view event, std::string_view error) {
      log_event(LogLevel::Error, event, {{"error", error}});
    };
  // release() empties the ListenSocket, so the UniqueFd is the descriptor's one owner and it is
  // not closed twice.
  return httpd::serve_http(rt, UniqueFd(listener.release()), std::move(router), std::move(options));
}

}  // namespace quarn::hub
