// The upload staging folder: where it is, how start-up clears it, and what it refuses.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/support/process.hpp"
#include "tests/support/scoped_env.hpp"
#include "webd/shell/staging.hpp"

namespace quarn::webd {
namespace {

namespace fs = std::filesystem;
using quarn::testing::ScopedEnv;
using quarn::testing::TempDir;

TEST(Staging, Location) {
  const std::string uid = std::to_string(::geteuid());
  {
    // XDG_RUNTIME_DIR is preferred even when TMPDIR is set, and the folder name then carries no
    // user id.
    ScopedEnv runtime("XDG_RUNTIME_DIR", "/run/user/77");
    ScopedEnv tmp("TMPDIR", "/var/tmp");
    EXPECT_EQ(upload_staging_dir(), fs::path("/run/user/77/quarn-webd-drop"));
  }
  {
    // An empty variable counts as no folder, so TMPDIR is next. The user id in the name keeps two
    // users of one temp folder apart.
    ScopedEnv runtime("XDG_RUNTIME_DIR", "");
    ScopedEnv tmp("TMPDIR", "/var/tmp");
    EXPECT_EQ(upload_staging_dir(), fs::path("/var/tmp/quarn-webd-drop-" + uid));
  }
  {
    ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
    ScopedEnv tmp("TMPDIR", nullptr);
    EXPECT_EQ(upload_staging_dir(), fs::path("/tmp/quarn-webd-drop-" + uid));
  }
}

TEST(Staging, OpenCreatesAPrivateFolder) {
  TempDir dir("webd-staging");
  ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path().c_str());
  auto opened = open_staging_dir();
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(*opened, fs::path(dir.path()) / "quarn-webd-drop");
  struct stat st {};
  // lstat reports a link as itself, so a link to a private folder would not pass. The 07777 mask
  // takes in the set-id and sticky bits too, so the mode must be exactly 0700.
  ASSERT_EQ(::lstat(opened->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST(Staging, ClearingAtStart) {
  TempDir dir("webd-staging");
  const fs::path staging = fs::path(dir.path()) / "quarn-webd-drop";
  {
    SCOPED_TRACE("missing: nothing to say");
    EXPECT_EQ(clear_staging_at_start(staging), std::nullopt);
  }
  {
    SCOPED_TRACE("a link inside to a folder leaves that folder's file");
    const fs::path outside = fs::path(dir.path()) / "outside";
    fs::create_directories(outside);
    std::ofstream(outside / "keep.txt") << "keep";
    fs::create_directories(staging / "sub");
    std::ofstream(staging / "sub" / "upload.bin") << "data";
    fs::create_directory_symlink(outside, staging / "link");
    EXPECT_EQ(clear_staging_at_start(staging), std::nullopt);
    // symlink_status does not follow links, so even a dangling link left at the staging path would
    // count as still there. The folder itself must go, not just its contents.
    EXPECT_FALSE(fs::exists(fs::symlink_status(staging)));
    EXPECT_TRUE(fs::exists(outside / "keep.txt"));
  }
  {
    SCOPED_TRACE("the staging path itself is a link");
    const fs::path target = fs::path(dir.path()) / "target";
    fs::create_directories(target);
    std::ofstream(target / "keep.txt") << "keep";
    fs::create_directory_symlink(target, staging);
    // Here a returned text is the line to print, and nullopt in the cases above means there is
    // nothing to report. The link is refused before anything behind it is touched.
    EXPECT_EQ(clear_staging_at_start(staging),
              "quarnd: could not clear the upload staging dir " + staging.string() + ": it is a symbolic link");
    EXPECT_TRUE(fs::exists(target / "keep.txt"));
    // The refused link is still in place. Removing it takes away the link and leaves its target.
    fs::remove(staging);
  }
}

TEST(Staging, AnotherUsersFolderIsLeftAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
  TempDir dir("webd-staging");
  const fs::path staging = fs::path(dir.path()) / "quarn-webd-drop";
  fs::create_directories(staging);
  std::ofstream(staging / "theirs.txt") << "theirs";
  ASSERT_EQ(::chown(staging.c_str(), 65534, 65534), 0);
  // The test runs as root, which could delete this folder, so the refusal has to come from
  // comparing owners and not from a failed removal.
  EXPECT_EQ(clear_staging_at_start(staging),
            "quarnd: could not clear the upload staging dir " + staging.string() + ": it belongs to another user");
  EXPECT_TRUE(fs::exists(staging / "theirs.txt"));
  ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path().c_str());
  auto opened = open_staging_dir();
  ASSERT_FALSE(opened);
  // Opening works out the same path from XDG_RUNTIME_DIR and refuses the foreign folder as well,
  // with the Auth kind.
  EXPECT_EQ(opened.error().kind, ErrorKind::Auth);
}

}  // namespace
}  // namespace quarn::webd
