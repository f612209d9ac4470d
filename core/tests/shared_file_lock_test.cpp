/*
 * Checks that a file's lock shuts out other processes and other callers in the same process, using
 * forked children as rivals. Two children bump one counter to show that no update is lost; another
 * takes the lock and is killed, to show that its death frees it. Children leave through _exit, so
 * they run neither the test runner's remaining work nor the parent's cleanup of the temporary
 * folder.
 */
#include "core/shared_file_lock.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tests/support/process.hpp"

namespace fs = std::filesystem;
using namespace quarn;
using namespace std::chrono_literals;

namespace {

std::uint64_t read_count(const fs::path& p) {
  std::ifstream in(p);
  std::uint64_t n = 0;
  in >> n;
  return n;
}

// Read, pause, write back one more: without the lock two such loops lose updates.
bool bump(const fs::path& p) {
  // Held to the return, so it covers the read, the pause and the write.
  auto lock = lock_shared_file_blocking(p);
  if (!lock) return false;
  const auto n = read_count(p);
  ::usleep(50);
  // The stream is a temporary: it is flushed and closed at this statement's end, before the lock
  // goes.
  std::ofstream(p, std::ios::trunc) << n + 1;
  return true;
}

pid_t fork_bumper(const fs::path& p, int times) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    for (int i = 0; i < times; ++i)
      if (!bump(p)) ::_exit(2);
    ::_exit(0);
  }
  return pid;
}

bool exited_cleanly(pid_t pid) {
  int status = 0;
  // Exit code 2 (a lock not obtained in bump) and death by a signal both count as failure.
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(SharedFileLock, TwoProcessesLoseNoUpdate) {
  quarn::testing::TempDir dir;
  const fs::path file = fs::path(dir.path()) / "count";
  std::ofstream(file) << 0;
  const pid_t a = fork_bumper(file, 200);
  const pid_t b = fork_bumper(file, 200);
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  EXPECT_TRUE(exited_cleanly(a));
  EXPECT_TRUE(exited_cleanly(b));
  EXPECT_EQ(read_count(file), 400u);
  EXPECT_TRUE(fs::exists(shared_lock_path(file)));
}

TEST(SharedFileLock, HeldLockTimesOutAndAKilledHolderFreesIt) {
  quarn::testing::TempDir dir;
  const fs::path file = fs::path(dir.path()) / "pins.json";
  // The child reports over the pipe only after its attempt, so the parent does not race it for the
  // lock.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    auto lock = lock_shared_file_blocking(file);
    const char c = lock ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(holder, 0);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');

  auto refused = lock_shared_file_blocking(file, 50ms);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::Timeout);
  EXPECT_NE(refused.error().message.find(file.string()), std::string::npos);

  ::kill(holder, SIGKILL);
  // Reaped first, so the holder is surely gone before the next attempt.
  int status = 0;
  ::waitpid(holder, &status, 0);
  auto taken = lock_shared_file_blocking(file, 50ms);
  ASSERT_TRUE(taken) << taken.error().message;
  EXPECT_TRUE(taken->held());
  // One holder at a time within a process as well.
  EXPECT_EQ(lock_shared_file_blocking(file, 0ms).error().kind, ErrorKind::Timeout);
  taken->release();
  EXPECT_TRUE(lock_shared_file_blocking(file, 0ms));
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST(SharedFileLock, AFolderThatCannotHoldTheLockFileIsAnIoError) {
  auto r = lock_shared_file_blocking("/nonexistent-quarn-dir/x.json", 0ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Io);
}

}  // namespace
