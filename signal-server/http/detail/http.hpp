#pragma once
// What a hub HTTP handler sees of one request: core's exchange (core/httpd/exchange.hpp), with the
// hub's view of the addresses behind it. Include only from translation units that use Beast anyway.

#include <boost/asio/ip/address.hpp>

#include "core/httpd/exchange.hpp"
#include "core/httpd/server.hpp"
#include "signal-server/base/hub_config.hpp"
#include "signal-server/base/ip_addr.hpp"

namespace quarn::hub {

namespace beast = boost::beast;
namespace http = boost::beast::http;

using httpd::ConnectionCaps;
using httpd::HeaderParser;
using httpd::HttpExchange;
using httpd::HttpHandler;
using httpd::request_body_source;
using httpd::Router;
using httpd::StringResponse;

IpAddr ip_from(const boost::asio::ip::address& a);
// The TCP peer's address.
IpAddr peer_ip(const HttpExchange& ex);
// The request's client address behind trusted proxies.
IpAddr client_ip(const HttpExchange& ex, const HubConfig& config);

}  // namespace quarn::hub
