/*
 * Checks where the marker file of a running program is placed and how its lock is held, passed on
 * and released. XDG_RUNTIME_DIR is pointed at a temporary folder for each case, so the tests
 * change state of the whole process. A marker that cannot be had shows as held() being false, not
 * as a failure.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "platform/running_marker.hpp"
#include "tests/support/process.hpp"
#include "tests/support/scoped_env.hpp"

namespace quarn::platform {
namespace {

using testing::ProcessEnv;
using testing::TempDir;

TEST(RunningMarker, PlaceFollowsTheRuntimeFolderElseTheFallback) {
  TempDir runtime;
  {
    ProcessEnv env("XDG_RUNTIME_DIR", runtime.path().c_str());
    EXPECT_EQ(running_marker_path(std::filesystem::path("/cfg")),
              std::filesystem::path(runtime.path()) / "quarn-gui-running.lock");
  }
  // Null stands for an unset variable. Unset, empty and relative values all lead to the fallback
  // folder, and without a fallback there is no path.
  for (const char* unusable : {static_cast<const char*>(nullptr), "", "relative/dir"}) {
    ProcessEnv env("XDG_RUNTIME_DIR", unusable);
    EXPECT_EQ(running_marker_path(std::filesystem::path("/cfg")), std::filesystem::path("/cfg/quarn-gui-running.lock"));
    EXPECT_FALSE(running_marker_path(std::nullopt));
  }
}

TEST(RunningMarker, HeldForItsLifeAndASecondDoesNotFail) {
  TempDir runtime;
  ProcessEnv env("XDG_RUNTIME_DIR", runtime.path().c_str());
  const std::string lock = runtime.path() + "/quarn-gui-running.lock";
  {
    RunningMarker first = hold_running_marker(std::nullopt);
    EXPECT_TRUE(first.held());
    struct stat st {};
    ASSERT_EQ(::stat(lock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // flock belongs to the open file: a second open, as a second program makes, does not get it,
    // and nothing else happens.
    RunningMarker second = hold_running_marker(std::nullopt);
    EXPECT_FALSE(second.held());
    // The lock travels with the move; had it been dropped on the way, moved would not hold it.
    RunningMarker moved = std::move(first);
    EXPECT_TRUE(moved.held());
  }
  EXPECT_TRUE(hold_running_marker(std::nullopt).held());  // released with its holder
}

TEST(RunningMarker, NoUsableFolderIsNotAnError) {
  // The path is absolute, so it passes as a runtime folder, but opening a file in it fails.
  ProcessEnv env("XDG_RUNTIME_DIR", "/nonexistent/quarn-run");
  EXPECT_FALSE(hold_running_marker(std::nullopt).held());
}

}  // namespace
}  // namespace quarn::platform
