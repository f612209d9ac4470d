// The host network lock: browsers share it, a change has it alone, and a change that has waited
// past its patience goes in before browsers that come after it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/host_network.hpp"
#include "tests/support/process.hpp"

using quarn::testing::HostNetworkLock;
using namespace std::chrono_literals;

namespace {

class HostNetworkLockTest : public ::testing::Test {
 protected:
  std::string dir() const { return scratch_.path(); }
  quarn::testing::TempDir scratch_{"quarn-host-network-lock"};

  // Holds the lock in `mode` on a thread of its own until `release` is set; `held` tells when.
  std::thread hold(HostNetworkLock::Mode mode, std::atomic<bool>& held, std::atomic<bool>& release,
                   std::chrono::milliseconds patience = 15s) {
    return std::thread([this, mode, &held, &release, patience] {
      const HostNetworkLock lock(mode, patience, dir());
      held = true;
      while (!release) std::this_thread::sleep_for(5ms);
    });
  }
};

// Whether somebody holds the turnstile alone (a change past its patience).
bool turnstile_taken(const std::string& dir) {
  const int fd = ::open((dir + "/quarn-host-network.turnstile").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  const bool taken = ::flock(fd, LOCK_SH | LOCK_NB) != 0;
  ::close(fd);
  return taken;
}

// Polls `flag` for a while; false when it never went up.
bool comes(const std::atomic<bool>& flag, std::chrono::milliseconds within = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (!flag && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  return flag;
}

TEST_F(HostNetworkLockTest, BrowsersShareAndAChangeWaitsForThemAll) {
  std::atomic<bool> a_held = false, a_go = false, b_held = false, b_go = false, c_held = false, c_go = false;
  auto a = hold(HostNetworkLock::Mode::Browse, a_held, a_go);
  auto b = hold(HostNetworkLock::Mode::Browse, b_held, b_go);
  EXPECT_TRUE(comes(a_held) && comes(b_held));
  auto change = hold(HostNetworkLock::Mode::Change, c_held, c_go);
  a_go = true;
  a.join();
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(c_held) << "a change went in beside a running browser";
  b_go = true;
  b.join();
  EXPECT_TRUE(comes(c_held));
  c_go = true;
  change.join();
}

TEST_F(HostNetworkLockTest, AChangeThatWaitedGoesInBeforeLaterBrowsers) {
  std::atomic<bool> first_held = false, first_go = false, c_held = false, c_go = false, later_held = false,
                    later_go = false;
  auto first = hold(HostNetworkLock::Mode::Browse, first_held, first_go);
  EXPECT_TRUE(comes(first_held));
  auto change = hold(HostNetworkLock::Mode::Change, c_held, c_go, 50ms);
  // Past its patience the change holds the turnstile: a browser that comes now waits for it.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!turnstile_taken(dir()) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(turnstile_taken(dir()));
  auto later = hold(HostNetworkLock::Mode::Browse, later_held, later_go);
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(later_held) << "a later browser went in ahead of the waiting change";
  first_go = true;
  first.join();
  EXPECT_TRUE(comes(c_held));
  EXPECT_FALSE(later_held) << "a browser ran during the change";
  c_go = true;
  change.join();
  EXPECT_TRUE(comes(later_held));
  later_go = true;
  later.join();
}

}  // namespace
