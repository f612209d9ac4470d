#pragma once
// GET /api/interfaces: the machine's local addresses for the page's multiconnect choices, each
// with whether it reaches beyond the machine and whether its adapter is a virtual one.

#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"
#include "platform/adapters.hpp"
#include "platform/lan_addresses.hpp"

namespace quarn::webd {

struct WebRequest;

// The page's list: every address but an automatic private IPv4 (169.254/16) and an IPv6
// fe80::/16, in the groups reachable physical, reachable virtual, unreachable physical,
// unreachable virtual, each in the system's order.
std::vector<NetInterface> page_interfaces(const std::vector<platform::AdapterAddress>& adapters);

// {"interfaces":[{"index","ip","name","reachable","virtual"}...]}, an index the system gives none
// as null, IPv6 in its compressed text form.
json::Value interfaces_body(const std::vector<NetInterface>& interfaces);

// 200 with the body above and "cache-control: no-store"; an enumeration that fails lists nothing.
boost::asio::awaitable<void> get_interfaces(WebRequest& req);

}  // namespace quarn::webd
