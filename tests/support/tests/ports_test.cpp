// Servers started on a free port: a port another process took first is never taken for ours.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "tests/support/netns.hpp"
#include "tests/support/ports.hpp"
#include "tests/support/process.hpp"

using namespace quarn::testing;

namespace {

// Listens on the port it is given, after `delay` seconds (a server slow to bind).
ChildProcess slow_listener(std::uint16_t port, const std::string& log, int delay) {
  return ChildProcess({"python3", "-c",
                       "import socket,sys,time\n"
                       "time.sleep(float(sys.argv[2]))\n"
                       "s=socket.socket(); s.bind(('127.0.0.1', int(sys.argv[1]))); s.listen(); time.sleep(120)\n",
                       std::to_string(port), std::to_string(delay)},
                      log);
}

}  // namespace

TEST(FreePort, APortAnsweringForAnotherProcessIsNotOursAndTheNextOneIsTaken) {
  if (!have_program("python3")) GTEST_SKIP() << "python3 is not installed";
  TempDir dir("quarn-ports");
  // The first port is taken by this process before the server binds it, as another test's server
  // could: it answers at once while our server is still starting, and then fails to bind.
  int taken_fd = -1;
  std::uint16_t first = 0;
  int starts = 0;
  ChildProcess child;
  std::uint16_t port = 0;
  const bool started = start_on_free_port(
      child, port,
      [&](std::uint16_t p) {
        if (starts++ == 0) {
          first = p;
          // Take the very port the server was given.
          taken_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          sockaddr_in a{};
          a.sin_family = AF_INET;
          a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          a.sin_port = htons(p);
          int one = 1;
          ::setsockopt(taken_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
          EXPECT_EQ(::bind(taken_fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
          EXPECT_EQ(::listen(taken_fd, 4), 0);
        }
        return slow_listener(p, dir.path() + "/listener.log", 1);
      },
      std::chrono::seconds(30));
  ASSERT_TRUE(started);
  EXPECT_EQ(starts, 2);
  EXPECT_NE(port, first);
  EXPECT_TRUE(port_listened_by(port, child.pid()));
  EXPECT_FALSE(port_listened_by(first, child.pid()));
  EXPECT_TRUE(port_listened_by(first, ::getpid()));
  if (taken_fd >= 0) ::close(taken_fd);
}

// A thread that entered another network namespace starts its server there (a user's daemon in a
// namespace of its own): the listener is looked for in that thread's namespace, not the process's.
TEST(FreePort, AServerStartedFromAThreadInAnotherNamespaceIsFound) {
  if (!have_program("python3")) GTEST_SKIP() << "python3 is not installed";
  if (const auto why = NetNamespaces::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
  NetNamespaces net;
  const std::string ns = net.add("pt");
  TempDir dir("quarn-ports");
  bool entered = false, started = false, found = false;
  ChildProcess child;
  std::thread([&] {
    const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    entered = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) ::close(fd);
    if (!entered) return;
    std::uint16_t port = 0;
    started = start_on_free_port(
        child, port, [&](std::uint16_t p) { return slow_listener(p, dir.path() + "/listener.log", 0); },
        std::chrono::seconds(30));
    found = started && port_listened_by(port, child.pid());
  }).join();
  ASSERT_TRUE(entered);
  EXPECT_TRUE(started);
  EXPECT_TRUE(found);
}
