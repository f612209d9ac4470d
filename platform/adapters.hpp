#pragma once
// The machine's network adapters, one record per interface address, as the interface lists and the
// multiconnect set-up read them (getifaddrs with the kernel's interface index).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/ip_address.hpp"

namespace quarn::platform {

struct AdapterAddress {
  std::string name;                    // the interface's name as the system reports it
  std::optional<std::uint32_t> index;  // absent when the system gives none
  IpAddress ip;
  friend bool operator==(const AdapterAddress&, const AdapterAddress&) = default;
};

// Every IPv4 and IPv6 address of every interface, in the system's order. A failed enumeration is an
// empty list: callers treat "no adapters" and "could not ask" alike.
std::vector<AdapterAddress> enumerate_adapter_addresses();

}  // namespace quarn::platform
