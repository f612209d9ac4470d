#pragma once
// Running a piece of a test on a thread of its own that sees a different system: inside a network
// namespace (sockets made there stay there), with IPv6 sockets refused as on a host without IPv6, or
// without the network administration privilege.

#include <exception>
#include <string>
#include <thread>
#include <utility>

namespace quarn::testing {

// Moves the calling thread into the named network namespace (/var/run/netns/<name>); the reason on failure.
std::string enter_netns(const std::string& name);

// Makes socket(AF_INET6, ...) fail with EAFNOSUPPORT on the calling thread, for good (seccomp).
// The reason on failure.
std::string refuse_ipv6_sockets();

// Drops CAP_NET_ADMIN from the calling thread, for good, as for a program run without privileges.
// The reason on failure.
std::string drop_net_admin();

// Runs `f` on a fresh thread after `setup` (one of the above) succeeded; gives f's result, or fails
// the test with setup's reason and gives a default value.
template <class Setup, class F>
auto on_sandboxed_thread(Setup setup, F f) -> decltype(f()) {
  decltype(f()) out{};
  std::string failure;
  std::exception_ptr error;
  std::thread t([&] {
    failure = setup();
    if (!failure.empty()) return;
    try {
      out = f();
    } catch (...) {
      error = std::current_exception();
    }
  });
  t.join();
  if (error) std::rethrow_exception(error);
  if (!failure.empty()) throw std::runtime_error(failure);
  return out;
}

}  // namespace quarn::testing
