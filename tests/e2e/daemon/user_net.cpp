/*
 * Builds one user's network namespace, joins it to this one by a veth pair routed on to the world,
 * and can drop or restore the traffic on that pair. The constructor derives the addresses, lays
 * the link, writes the browser wrapper and probes the front, keeping the first failure in
 * `error_`, so callers look there before using the rest. Bridged connections pass between two
 * loopbacks through this process's threads, not over the pair, so a cut leaves them running. Those
 * threads watch `stopping_`, and the destructor ends them before it removes the link.
 */
#include "tests/e2e/daemon/user_net.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "tests/support/host_network.hpp"
#include "tests/support/page_browser/page_browser.hpp"

namespace quarn::e2e {

namespace fs = std::filesystem;
using quarn::testing::HostNetworkLock;
using quarn::testing::run_command;

namespace {

// A fixed name is enough inside, since the namespace has its own set of interfaces; the end on
// this side needs a name of its own.
constexpr const char* USER_IF = "link0";
constexpr const char* CUT_TABLE = "quarn_cut";

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

// Copies both ways between two connected sockets until either side ends or `stopping` is set.
void pump(int a, int b, const std::atomic<bool>& stopping) {
  char buf[16384];
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  while (!stopping) {
    // The 200 ms limit lets an idle connection notice `stopping_`; without it the destructor's
    // join could wait for ever.
    if (::poll(fds, 2, 200) < 0 && errno != EINTR) break;
    bool ended = false;
    for (int i = 0; i < 2 && !ended; ++i) {
      // A hang-up or error also goes on to recv, whose result of 0 or less then ends the pump.
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      if (n <= 0) {
        ended = true;
        break;
      }
      for (ssize_t sent = 0; sent < n;) {
        // send may take only part of the buffer, hence the loop. MSG_NOSIGNAL turns a write to a
        // closed peer into an error instead of a SIGPIPE that would kill the test process.
        const ssize_t m = ::send(fds[1 - i].fd, buf + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
        if (m <= 0) {
          ended = true;
          break;
        }
        sent += m;
      }
    }
    if (ended) break;
  }
  ::close(a);
  ::close(b);
}

std::string failed(const std::vector<std::string>& argv, const quarn::testing::CommandResult& r) {
  std::string line;
  for (const auto& a : argv) line += a + " ";
  return line + "failed: " + r.output;
}

}  // namespace

UserNet::UserNet(CloudWorld& world) : world_(world) {
  const std::string& near = world.near_host();
  const auto dot = near.rfind('.');
  if (!near.starts_with("10.97.") || dot == std::string::npos) {
    error_ = "unexpected near address " + near;
    return;
  }
  const std::string net = "10.98." + near.substr(6, dot - 6) + ".";
  const int first = std::stoi(near.substr(dot + 1));
  host_addr_ = net + std::to_string(first);
  user_addr_ = net + std::to_string(first + 1);

  if (error_ = make_link(); !error_.empty()) return;
  browser_ = dir_.path() + "/chromium";
  std::ofstream(browser_) << "#!/bin/sh\nexec ip netns exec '" << ns_ << "' '"
                          << quarn::testing::PageBrowser::chromium() << "' \"$@\"\n";
  fs::permissions(browser_, fs::perms::owner_all);
  // The front from inside, as the user's programs will reach it: any answer of its will do.
  const auto probe = run_command({"ip", "netns", "exec", ns_, "curl", "-sS", "-o", "/dev/null", "--max-time", "20",
                                  "--cacert", world.ca_file(), world.base_url() + "/"});
  // curl runs without --fail, so an HTTP error status still exits 0; only a failed connection, TLS
  // check or timeout counts here.
  if (probe.exit_code != 0) error_ = "the front does not answer from the user's namespace: " + probe.output;
}

std::string UserNet::make_link() {
  // A new interface here is a change for every browser of this namespace, so it waits until none
  // runs; the user's own browser starts later, inside.
  const HostNetworkLock change(HostNetworkLock::Mode::Change);
  ns_ = net_.add("ud");
  // Linux allows 15 characters in an interface name: "u" and at most 14 of the namespace's. Once
  // set, it also tells the destructor that there is something to undo.
  host_if_ = "u" + ns_.substr(0, 14);
  const std::string& near = world_.near_host();
  // Order matters: IPv6 goes off before the interface exists, and the default route needs the
  // address set and the link up. The last step gives the world its way back to the user, without
  // which replies would be lost.
  const std::vector<std::vector<std::string>> steps{
      // No IPv6: a link-local address arriving seconds later would be one more change.
      {"ip", "netns", "exec", ns_, "sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=1"},
      {"ip", "netns", "exec", ns_, "sysctl", "-qw", "net.ipv6.conf.default.disable_ipv6=1"},
      {"ip", "link", "add", host_if_, "type", "veth", "peer", "name", USER_IF, "netns", ns_},
      {"sysctl", "-qw", fmt::format("net.ipv6.conf.{}.disable_ipv6=1", host_if_)},
      {"ip", "addr", "add", host_addr_ + "/30", "dev", host_if_},
      {"ip", "link", "set", host_if_, "up"},
      {"ip", "-n", ns_, "addr", "add", user_addr_ + "/30", "dev", USER_IF},
      {"ip", "-n", ns_, "link", "set", USER_IF, "up"},
      {"ip", "-n", ns_, "route", "add", "default", "via", host_addr_},
      // Forwarding on these two interfaces only: the user's pair and the world's.
      {"sysctl", "-qw", fmt::format("net.ipv4.conf.{}.forwarding=1", host_if_)},
      {"sysctl", "-qw", fmt::format("net.ipv4.conf.{}.forwarding=1", world_.near_interface())},
      {"ip", "netns", "exec", world_.ns(), "ip", "route", "add", user_addr_ + "/32", "via", near}};
  for (const auto& step : steps) {
    const auto r = run_command(step);
    if (r.exit_code != 0) return failed(step, r);
  }
  // ICE offers only running interfaces: the daemon gathers from this one as it starts.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (const auto& show : {std::vector<std::string>{"ip", "-o", "link", "show", "dev", host_if_},
                           std::vector<std::string>{"ip", "-n", ns_, "-o", "link", "show", "dev", USER_IF}}) {
    while (run_command(show).output.find("state UP") == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return "the user's link is not up: " + run_command(show).output;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return {};
}

UserNet::~UserNet() {
  stopping_ = true;
  {
    std::lock_guard lock(mu_);
    // Wakes a thread blocked in accept4. The descriptors are closed only after the joins, so no
    // thread can meet a reused number.
    for (int fd : listeners_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : threads_) t.join();
  for (int fd : listeners_) ::close(fd);
  if (host_if_.empty()) return;
  const HostNetworkLock change(HostNetworkLock::Mode::Change);
  // Deleting one end removes its peer too. Results are ignored here, as after a failed `make_link`
  // some of these things never existed.
  run_command({"ip", "link", "del", host_if_});
  run_command({"sysctl", "-qw", fmt::format("net.ipv4.conf.{}.forwarding=0", world_.near_interface())});
  world_.in_ns({"ip", "route", "del", user_addr_ + "/32"});
}

std::string UserNet::cut() {
  // Chains with a drop policy and no rules discard everything on the interface, while its state,
  // addresses and routes stay as they are.
  const std::string rules = fmt::format(
      "table netdev {0} {{\n"
      "  chain in {{ type filter hook ingress device \"{1}\" priority 0; policy drop; }}\n"
      "  chain out {{ type filter hook egress device \"{1}\" priority 0; policy drop; }}\n"
      "}}\n",
      CUT_TABLE, USER_IF);
  const auto r = run_command({"ip", "netns", "exec", ns_, "nft", "-f", "-"}, {}, std::chrono::seconds(30), rules);
  return r.exit_code == 0 ? std::string() : "nft refused the cut: " + r.output;
}

std::string UserNet::heal() {
  const auto r = run_command({"ip", "netns", "exec", ns_, "nft", "delete", "table", "netdev", CUT_TABLE});
  return r.exit_code == 0 ? std::string() : "nft kept the cut: " + r.output;
}

std::string UserNet::inside(const std::function<std::string()>& body) const {
  std::string out;
  // setns moves only the calling thread, so a throwaway one enters and the caller stays where it
  // was. The immediate join keeps the captured references valid.
  std::thread([&] {
    const int fd = ::open(("/run/netns/" + ns_).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      out = "open the user's namespace: " + std::string(std::strerror(errno));
      return;
    }
    const bool entered = ::setns(fd, CLONE_NEWNET) == 0;
    // Saved at once, because close may overwrite errno.
    const int why = errno;
    ::close(fd);
    if (!entered) {
      out = "enter the user's namespace: " + std::string(std::strerror(why));
      return;
    }
    out = body();
  }).join();
  return out;
}


std::string UserNet::bridge(std::uint16_t port) {
  int listener = -1;
  // A socket keeps the namespace it was created in, so the listener still accepts inside
  // connections after this thread has ended.
  const std::string why = inside([&]() -> std::string {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in a = loopback(port);
    if (listener < 0 || ::bind(listener, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener, 64) != 0)
      return fmt::format("listen on 127.0.0.1:{} inside: {}", port, std::strerror(errno));
    return {};
  });
  if (!why.empty()) {
    if (listener >= 0) ::close(listener);
    return why;
  }
  std::lock_guard lock(mu_);
  listeners_.push_back(listener);
  // Started from this thread, so each connection it makes is on this namespace's loopback.
  threads_.emplace_back([this, listener, port] {
    std::vector<std::thread> pumps;
    while (!stopping_) {
      const int in = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (in < 0) {
        if (errno == EINTR) continue;
        break;
      }
      const int out = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const sockaddr_in a = loopback(port);
      // With no service listening here, just this client is dropped and the bridge goes on
      // accepting.
      if (out < 0 || ::connect(out, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        ::close(in);
        if (out >= 0) ::close(out);
        continue;
      }
      // The pump now owns both descriptors and closes them itself.
      pumps.emplace_back(pump, in, out, std::cref(stopping_));
    }
    for (auto& p : pumps) p.join();
  });
  return {};
}

}  // namespace quarn::e2e
