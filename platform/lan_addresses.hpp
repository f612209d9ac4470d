#pragma once
// The local network interfaces as the front ends and the connection set-up see them: every address
// with two quality flags (the daemon's interface list, the network fingerprint), and the short ranked
// list of addresses worth advertising to a peer on the same network.
//
// Each function has a form over an adapter list the caller supplies, so tests can describe a machine.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/adapters.hpp"
#include "platform/ip_address.hpp"

namespace quarn {

// One address of a local interface.
struct NetInterface {
  std::optional<std::uint32_t> index;
  std::string name;
  IpAddress ip;
  bool reachable = false;   // false for loopback and link-local addresses
  bool is_virtual = false;  // the name marks a virtual adapter (is_virtual_adapter)
  bool up = true;           // the interface is administratively up (a described machine's are)
  friend bool operator==(const NetInterface&, const NetInterface&) = default;
};

// At most this many addresses are advertised.
inline constexpr std::size_t MAX_LAN_ADDRS = 8;

// Whether the ASCII-lowercased name contains docker, br-, veth, virbr, vmnet, vboxnet, vethernet,
// hyper-v or wsl.
bool is_virtual_adapter(std::string_view name);

// Every address, reachable physical ones first, then reachable virtual, then unreachable physical,
// then unreachable virtual; enumeration order within each group. The system's list marks the
// addresses of interfaces that are down.
std::vector<NetInterface> usable_interfaces();
std::vector<NetInterface> usable_interfaces(const std::vector<platform::AdapterAddress>& adapters);

// Up to eight addresses that are neither loopback, link-local nor unspecified, from physical
// adapters (from virtual ones only when the physical give none), without duplicates, ranked
// 192.168/16, 10/8, 172.16/12, global IPv6, other IPv4, other IPv6, each rank in natural order.
std::vector<IpAddress> lan_ipv4_addrs();
std::vector<IpAddress> lan_ipv4_addrs(const std::vector<platform::AdapterAddress>& adapters);

}  // namespace quarn
