#pragma once
// Free loopback ports for servers that tests start. The kernel picks the port; a short race with
// other processes remains, which the fixtures accept.

#include <cstdint>
#include <utility>

namespace quarn::testing {

std::uint16_t free_tcp_port();
std::uint16_t free_udp_port();

// A listening TCP socket on 127.0.0.1 at a port the kernel picks: {fd, port}, {-1, 0} on failure.
std::pair<int, std::uint16_t> listen_on_loopback(int backlog = 64);

// True once something accepts TCP connections on 127.0.0.1:port.
bool tcp_port_open(std::uint16_t port);

}  // namespace quarn::testing
