/*
 * Finds free loopback ports, tells through /proc which processes listen on one, and starts servers
 * on them. A port number found by probing is free only at that moment, since the probing socket is
 * closed before the number is returned. start_on_free_port therefore checks that its own child
 * holds the port and otherwise tries another, while listen_on_loopback avoids the gap by handing
 * over the listening socket itself.
 */
#include "tests/support/ports.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace quarn::testing {
namespace {

// Port 0 leaves the choice to the kernel at bind; getsockname then tells which port it was.
sockaddr_in loopback(std::uint16_t port = 0) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

// `type` chooses TCP or UDP. Returns 0 when a call fails. The socket never had a connection, so
// closing it leaves nothing behind that would keep the port busy.
std::uint16_t free_port(int type) {
  const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback();
  socklen_t len = sizeof a;
  std::uint16_t port = 0;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  if (fd >= 0) close(fd);
  return port;
}

// The inodes of the sockets listening on TCP `port` (IPv4 and IPv6), in the calling thread's
// network namespace: /proc/net shows the main thread's, and a thread may have entered another.
std::set<std::string> listening_inodes(std::uint16_t port) {
  std::set<std::string> out;
  for (const char* table : {"/proc/thread-self/net/tcp", "/proc/thread-self/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      // In "0: 0100007F:1F90 00000000:0000 0A …" the local port is hexadecimal 1F90, which is
      // 8080, and 0A is the listening state. The tenth field is the inode.
      if (!(fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
        continue;
      const auto colon = local.rfind(':');
      if (state != "0A" || colon == std::string::npos) continue;
      if (std::stoul(local.substr(colon + 1), nullptr, 16) == port) out.insert(inode);
    }
  }
  return out;
}

// `pid` and every process below it.
std::vector<pid_t> process_tree(pid_t pid) {
  // One pass over /proc notes each process under its parent; the tree is then read from that map.
  std::map<pid_t, std::vector<pid_t>> children;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text;
    std::getline(stat, text);
    // "pid (comm) state ppid …": the name may hold spaces and parentheses.
    const auto close = text.rfind(')');
    // A process that ended during the pass leaves an empty text and is passed over.
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    if (rest >> state >> parent) children[parent].push_back(static_cast<pid_t>(std::stol(name)));
  }
  std::vector<pid_t> tree{pid};
  // The vector grows while it is walked, which is why this goes by index: push_back may move the
  // elements. Children are appended and visited in their turn, down to the leaves.
  for (std::size_t i = 0; i < tree.size(); ++i)
    for (pid_t c : children[tree[i]]) tree.push_back(c);
  return tree;
}

}  // namespace

// Compares the inodes listening on the port with the sockets that `pid` and its descendants hold
// open, so a server started through a wrapper process counts as well.
bool port_listened_by(std::uint16_t port, pid_t pid) {
  const std::set<std::string> inodes = listening_inodes(port);
  if (inodes.empty() || pid <= 0) return false;
  for (pid_t p : process_tree(pid)) {
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(p) + "/fd", ec)) {
      std::error_code link_ec;
      const std::string target = std::filesystem::read_symlink(fd.path(), link_ec).string();
      // For "socket:[12345]", 14 characters long, the part from 8 with length 5 is the inode
      // 12345. A descriptor closed meanwhile gives an empty target and does not match.
      if (target.starts_with("socket:[") && target.ends_with("]") &&
          inodes.contains(target.substr(8, target.size() - 9)))
        return true;
    }
  }
  return false;
}

std::uint16_t free_tcp_port() { return free_port(SOCK_STREAM); }

// Picks below the range from which the kernel serves outgoing connections and binds to port 0, so
// that neither takes the port while a server is down between two runs.
std::uint16_t free_tcp_port_for_restarts() {
  int low = 32768;
  // The usual start of the range stays in `low` when the file can't be opened.
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
  // With 32768 the picks run from 10000 to 32767. At least 1000 ports remain to pick from, even if
  // the kernel's range starts lower.
  const int first = 10000, last = std::max(first + 1000, low) - 1;
  std::random_device rd;
  std::uniform_int_distribution<int> pick(first, last);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const auto port = static_cast<std::uint16_t>(pick(rd));
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in a = loopback(port);
    const bool free = fd >= 0 && bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    if (fd >= 0) close(fd);
    if (free) return port;
  }
  // After a hundred busy picks a port from the kernel's own range has to do.
  return free_tcp_port();
}

std::uint16_t free_udp_port() { return free_port(SOCK_DGRAM); }

// The caller owns the descriptor and closes it. On failure nothing stays open and the pair is {-1,
// 0}.
std::pair<int, std::uint16_t> listen_on_loopback(int backlog) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback();
  socklen_t len = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, backlog) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) close(fd);
    return {-1, 0};
  }
  return {fd, ntohs(a.sin_port)};
}

// Makes a real connection and closes it at once, so a server sees a short, silent connection for
// each probe.
bool tcp_port_open(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in a = loopback(port);
  const bool ok = fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  if (fd >= 0) close(fd);
  return ok;
}

bool start_on_free_port(ChildProcess& child, std::uint16_t& port,
                        const std::function<ChildProcess(std::uint16_t)>& start, std::chrono::seconds wait,
                        int attempts) {
  // `wait` counts anew for each attempt. After a failure `port` still holds the last number tried,
  // so only the return value tells whether it is served.
  for (int attempt = 0; attempt < attempts; ++attempt) {
    port = free_tcp_port();
    child = start(port);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    // Ends when something answers on the port, the child exits or the time is up; the check after
    // the loop sorts out which.
    while (!tcp_port_open(port) && child.running() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The port may answer for another process that took it first; ours then fails to bind it.
    if (child.running() && tcp_port_open(port) && port_listened_by(port, child.pid())) return true;
    // A child that still runs without owning the port is stopped before the next one starts.
    child.stop();
  }
  return false;
}

}  // namespace quarn::testing
