#pragma once
// Free loopback ports for servers that tests start. The kernel picks the port; another process can
// take it before the server binds it, which start_on_free_port answers with another port.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <utility>

#include "tests/support/process.hpp"

namespace quarn::testing {

std::uint16_t free_tcp_port();
std::uint16_t free_udp_port();

// A free loopback TCP port below the kernel's range of ports for outgoing connections, for a server
// that is stopped and started again on the same port: meanwhile, any connection the machine opens
// may be given a port of that range as its own, and the server could not bind it again.
std::uint16_t free_tcp_port_for_restarts();

// A listening TCP socket on 127.0.0.1 at a port the kernel picks: {fd, port}, {-1, 0} on failure.
std::pair<int, std::uint16_t> listen_on_loopback(int backlog = 64);

// True once something accepts TCP connections on 127.0.0.1:port.
bool tcp_port_open(std::uint16_t port);

// Whether a socket listening on TCP `port` is held by `pid` or a process below it.
bool port_listened_by(std::uint16_t port, pid_t pid);

// Starts a server on a free TCP port (`start` makes its process for the port it is given) and
// waits, while it runs and for at most `wait`, until it listens there. A free port can be taken by
// another process before the server binds it; the server then fails to bind, and the next of
// `attempts` takes another port. Only a listener held by our server (or a process below it)
// counts, as the port may answer for the other one. On failure `child` is stopped.
bool start_on_free_port(ChildProcess& child, std::uint16_t& port,
                        const std::function<ChildProcess(std::uint16_t)>& start, std::chrono::seconds wait,
                        int attempts = 3);

}  // namespace quarn::testing
