#pragma once
// The local side of a path: the interfaces a multiconnect transfer bonds, and the local address
// the system would use towards a peer.

#include <optional>
#include <vector>

#include "platform/adapters.hpp"
#include "platform/ip_address.hpp"
#include "transport/socket_address.hpp"
#include "transport/udp_socket.hpp"

namespace quarn {

// With requested addresses: an entry (adapter name, index, the address) for each one an adapter
// holds now, the others left out. Without: the adapter of each IPv4 LAN address, each adapter once.
std::vector<LocalInterface> local_ips(const std::vector<IpAddress>& requested);
std::vector<LocalInterface> local_ips(const std::vector<IpAddress>& requested,
                                      const std::vector<platform::AdapterAddress>& adapters);

// The local address of a UDP socket connected towards `peer` (nothing is sent); none on any failure.
std::optional<SocketAddress> local_addr_for(const SocketAddress& peer);

}  // namespace quarn
