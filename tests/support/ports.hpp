#pragma once
// Free loopback ports for servers that tests start. The kernel picks the port; a short race with
// other processes remains, which the fixtures accept.

#include <cstdint>

namespace quarn::testing {

std::uint16_t free_tcp_port();
std::uint16_t free_udp_port();

// True once something accepts TCP connections on 127.0.0.1:port.
bool tcp_port_open(std::uint16_t port);

}  // namespace quarn::testing
