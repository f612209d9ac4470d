#pragma once
// Network namespaces joined by veth pairs, for tests of what crosses a network. Every name carries the
// test process's id so parallel test runs do not collide; everything is deleted on destruction.
// Addresses are the project's own (10.99.0.0/16 inside these namespaces only).

#include <string>
#include <vector>

#include "tests/support/process.hpp"

namespace quarn::testing {

class NetNamespaces {
 public:
  NetNamespaces();
  ~NetNamespaces();
  NetNamespaces(const NetNamespaces&) = delete;
  NetNamespaces& operator=(const NetNamespaces&) = delete;

  // Whether this machine lets us create namespaces (root, iproute2); the reason otherwise.
  static std::string unavailable_reason();

  // Creates a namespace with its loopback up; gives its full name (for `ip netns exec`).
  std::string add(const std::string& short_name);

  // Joins two namespaces with a veth pair; addresses in CIDR form ("10.99.0.1/24"). Gives the
  // interface names {in a, in b} once both ends are running (or after 20 s): a fresh veth end shows
  // its carrier a while before the kernel marks it running, and ICE agents offer only running
  // interfaces, so gathering earlier finds no host candidate and falls back to a relay.
  std::pair<std::string, std::string> link(const std::string& ns_a, const std::string& addr_a,
                                           const std::string& ns_b, const std::string& addr_b);

  // Runs a command inside a namespace.
  CommandResult exec(const std::string& ns, const std::vector<std::string>& argv,
                     std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

 private:
  std::string prefix_;
  std::vector<std::string> names_;
  int links_ = 0;
};

}  // namespace quarn::testing
