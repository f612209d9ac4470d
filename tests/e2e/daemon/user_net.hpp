#pragma once
// One user's own network namespace, joined to this one by a veth pair, so that user's links can be
// cut while the others' go on. The user's daemon and browser run inside; the world's front is
// reached through this namespace, which forwards between the pair and the world's pair alone (the
// machine's own forwarding stays off). One per world: the addresses are the world's own /30
// moved to 10.98.0.0/16.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/cloud/world.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/process.hpp"

namespace quarn::e2e {

class UserNet {
 public:
  explicit UserNet(CloudWorld& world);
  ~UserNet();
  UserNet(const UserNet&) = delete;
  UserNet& operator=(const UserNet&) = delete;

  // Empty once the pair runs and the front answers from inside; else the first failure.
  const std::string& error() const { return error_; }
  const std::string& ns() const { return ns_; }
  // The user's address, as the front and the other peers see it.
  const std::string& addr() const { return user_addr_; }

  // Every packet over the user's link dropped, both ways, with no interface changed (a browser of
  // this namespace would drop its requests over a change); `heal` lets them through again. Empty
  // on success, else the command's output.
  std::string cut();
  std::string heal();

  // Runs `body` on a thread of its own inside the namespace: the sockets it opens and the programs
  // it starts live there. Gives `body`'s answer, or why the namespace could not be entered.
  std::string inside(const std::function<std::string()>& body) const;
  // A program that runs Chromium inside the namespace with the arguments it is given.
  const std::string& browser() const { return browser_; }
  // 127.0.0.1:`port` inside leads to 127.0.0.1:`port` here, for the world's services that stay on
  // this loopback (the sign-in provider). Empty once it listens, else why not.
  std::string bridge(std::uint16_t port);

 private:
  // The pair, its addresses and routes, made while no browser of this namespace runs.
  std::string make_link();

  CloudWorld& world_;
  quarn::testing::NetNamespaces net_;
  quarn::testing::TempDir dir_{"quarn-user-net"};
  std::string ns_, host_if_, host_addr_, user_addr_, browser_;
  std::string error_;
  // The bridges' listeners and threads, all stopped before the namespace goes.
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::vector<int> listeners_;
  std::vector<std::thread> threads_;
};

}  // namespace quarn::e2e
