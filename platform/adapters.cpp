/*
 * Walks the kernel's interface list for two separate questions: which addresses exist, and which
 * interfaces are down. Each function takes its own snapshot, copies what it needs into owned
 * strings and values, and frees the list before returning.
 */
#include "platform/adapters.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "platform/adapter_state.hpp"

namespace quarn::platform {

std::vector<AdapterAddress> enumerate_adapter_addresses() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  std::vector<AdapterAddress> out;
  for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // An interface without an address still appears in the list with a null ifa_addr, so reading
    // the family first would crash.
    if (it->ifa_addr == nullptr || it->ifa_name == nullptr) continue;
    AdapterAddress a;
    if (it->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      std::array<std::uint8_t, 4> b{};
      std::memcpy(b.data(), &sin->sin_addr, 4);
      a.ip = IpAddress::v4(b);
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      std::array<std::uint8_t, 16> b{};
      std::memcpy(b.data(), &sin6->sin6_addr, 16);
      a.ip = IpAddress::v6(b);
    } else {
      continue;
    }
    a.name = it->ifa_name;
    // if_nametoindex returns 0 on failure, for example when the interface vanished after the
    // snapshot; the index then stays absent.
    if (const unsigned index = if_nametoindex(it->ifa_name); index != 0) a.index = index;
    out.push_back(std::move(a));
  }
  freeifaddrs(list);
  return out;
}

std::set<std::string> down_adapter_names() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  std::set<std::string> out;
  for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next)
    if (it->ifa_name != nullptr && (it->ifa_flags & IFF_UP) == 0) out.insert(it->ifa_name);
  freeifaddrs(list);
  return out;
}

}  // namespace quarn::platform
