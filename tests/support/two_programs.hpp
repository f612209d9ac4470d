#pragma once
// Two programs changing one file at the same time: each a forked copy of the test that runs its own
// steps while the other runs its, as two processes of one user would.

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace quarn::testing {

// Forks two children; child `c` (0 or 1) runs `step(c, i)` for i from 0 below `steps` and ends
// with status 0 only when every step held. Succeeds when both ended so.
inline ::testing::AssertionResult in_two_programs(int steps, const std::function<bool(int, int)>& step) {
  pid_t children[2] = {-1, -1};
  for (int c = 0; c < 2; ++c) {
    children[c] = ::fork();
    if (children[c] < 0) return ::testing::AssertionFailure() << "fork failed";
    if (children[c] == 0) {
      int failures = 0;
      for (int i = 0; i < steps; ++i)
        if (!step(c, i)) ++failures;
      ::_exit(failures == 0 ? 0 : 1);
    }
  }
  ::testing::AssertionResult result = ::testing::AssertionSuccess();
  for (int c = 0; c < 2; ++c) {
    int status = 0;
    if (::waitpid(children[c], &status, 0) != children[c])
      result = ::testing::AssertionFailure() << "child " << c << " was not waited for";
    else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      result = ::testing::AssertionFailure() << "child " << c << " ended with status " << status;
  }
  return result;
}

}  // namespace quarn::testing
