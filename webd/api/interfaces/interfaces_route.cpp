/*
 * Answers each request from a fresh enumeration and keeps nothing between calls: self-assigned
 * addresses are dropped, usable_interfaces arranges what is left, and the result goes out as JSON.
 */
#include "webd/api/interfaces/interfaces_route.hpp"

#include <utility>

#include "webd/http/json_body.hpp"
#include "webd/http/web_request.hpp"

namespace quarn::webd {

namespace {

// Addresses the system gives an interface by itself: no use for choosing a link.
bool self_assigned(const IpAddress& ip) {
  const auto& b = ip.bytes();
  if (ip.is_v4()) return b[0] == 169 && b[1] == 254;
  // Just the first two bytes are compared: fe80::1234 is dropped, while fe90::1 passes although it
  // is link-local too.
  return b[0] == 0xfe && b[1] == 0x80;
}

}  // namespace

std::vector<NetInterface> page_interfaces(const std::vector<platform::AdapterAddress>& adapters) {
  std::vector<platform::AdapterAddress> kept;
  kept.reserve(adapters.size());
  for (const auto& a : adapters)
    if (!self_assigned(a.ip)) kept.push_back(a);
  return usable_interfaces(kept);
}

json::Value interfaces_body(const std::vector<NetInterface>& interfaces) {
  json::Array list;
  for (const auto& i : interfaces) {
    json::Object o;
    o.set("index", i.index ? json::Value(*i.index) : json::Value(nullptr));
    o.set("ip", i.ip.to_string());
    o.set("name", i.name);
    o.set("reachable", i.reachable);
    o.set("virtual", i.is_virtual);
    list.emplace_back(std::move(o));
  }
  json::Object out;
  out.set("interfaces", std::move(list));
  return out;
}

boost::asio::awaitable<void> get_interfaces(WebRequest& req) {
  const auto listed = page_interfaces(platform::enumerate_adapter_addresses());
  auto reply = json_reply(200, json::to_string(interfaces_body(listed)));
  reply.set(httpd::http::field::cache_control, "no-store");
  co_await req.respond(std::move(reply));
}

}  // namespace quarn::webd
