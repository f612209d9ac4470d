/*
 * Turns the adapter list into two views: every address with its quality flags, and a short ranked
 * list to advertise. The forms without an argument fetch the list from the platform layer and hand
 * it to the forms that take one. The up flag is added afterwards from a separate set of adapter
 * names.
 */
#include "platform/lan_addresses.hpp"

#include <algorithm>
#include <array>
#include <set>

#include "platform/adapter_state.hpp"

namespace quarn {

namespace {

// Lower priority is advertised first.
int address_priority(const IpAddress& ip) {
  const auto& b = ip.bytes();
  if (ip.is_v4()) {
    if (b[0] == 192 && b[1] == 168) return 0;
    if (b[0] == 10) return 1;
    // The mask keeps the top four bits, so 172.16 to 172.31 match: 31 & 0xf0 is 16, while 32 &
    // 0xf0 is 32.
    if (b[0] == 172 && (b[1] & 0xf0) == 16) return 2;
    return 4;
  }
  // Tests for 2000::/3: a first byte from 0x20 to 0x3f passes, while 0xfd masks to 0xe0 and ranks
  // last.
  if ((b[0] & 0xe0) == 0x20) return 3;
  return 5;
}

std::vector<IpAddress> lan_candidates(const std::vector<platform::AdapterAddress>& adapters, bool with_virtual) {
  std::vector<IpAddress> out;
  for (const auto& a : adapters) {
    if (!with_virtual && is_virtual_adapter(a.name)) continue;
    if (a.ip.is_loopback() || a.ip.is_link_local() || a.ip.is_unspecified()) continue;
    out.push_back(a.ip);
  }
  return out;
}

}  // namespace

bool is_virtual_adapter(std::string_view name) {
  static constexpr std::array<std::string_view, 9> MARKS = {"docker", "br-",       "veth",    "virbr", "vmnet",
                                                            "vboxnet", "vethernet", "hyper-v", "wsl"};
  std::string lower(name);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return std::ranges::any_of(MARKS, [&](std::string_view m) { return lower.find(m) != std::string::npos; });
}

std::vector<NetInterface> usable_interfaces(const std::vector<platform::AdapterAddress>& adapters) {
  std::vector<NetInterface> out;
  out.reserve(adapters.size());
  for (const auto& a : adapters)
    out.push_back({a.index, a.name, a.ip, !(a.ip.is_loopback() || a.ip.is_link_local()), is_virtual_adapter(a.name)});
  std::ranges::stable_sort(out, [](const NetInterface& x, const NetInterface& y) {
    if (x.reachable != y.reachable) return x.reachable;
    return !x.is_virtual && y.is_virtual;
  });
  return out;
}

std::vector<NetInterface> usable_interfaces() {
  std::vector<NetInterface> out = usable_interfaces(platform::enumerate_adapter_addresses());
  const std::set<std::string> down = platform::down_adapter_names();
  for (NetInterface& i : out) i.up = !down.contains(i.name);
  return out;
}

std::vector<IpAddress> lan_ipv4_addrs(const std::vector<platform::AdapterAddress>& adapters) {
  auto addrs = lan_candidates(adapters, false);
  if (addrs.empty()) addrs = lan_candidates(adapters, true);
  // std::unique drops equal neighbours only, so this sort must come first. The later stable sort
  // keeps its order within each rank.
  std::ranges::sort(addrs);
  addrs.erase(std::unique(addrs.begin(), addrs.end()), addrs.end());
  std::ranges::stable_sort(addrs, {}, address_priority);
  // Cutting after the ranking drops the addresses with the highest priority numbers.
  if (addrs.size() > MAX_LAN_ADDRS) addrs.resize(MAX_LAN_ADDRS);
  return addrs;
}

std::vector<IpAddress> lan_ipv4_addrs() { return lan_ipv4_addrs(platform::enumerate_adapter_addresses()); }

}  // namespace quarn
