// The default download folder: which variable names it, creation, and the cases naming none.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "core/env.hpp"
#include "core/userdirs.hpp"
#include "tests/support/process.hpp"

namespace quarn {
namespace {

class DownloadDir : public ::testing::Test {
 protected:
  EnvOverride env;
};

TEST_F(DownloadDir, HomeFollowedByDownloadsAndCreated) {
  testing::TempDir home;
  env.unset("USERPROFILE");
  env.set("HOME", home.path());
  const std::string got = default_download_dir();
  EXPECT_EQ(got, (std::filesystem::path(home.path()) / "Downloads").string());
  EXPECT_TRUE(std::filesystem::is_directory(got));
  EXPECT_EQ(default_download_dir(), got);  // an existing folder is kept
}

TEST_F(DownloadDir, UserProfileComesFirst) {
  testing::TempDir profile, home;
  env.set("USERPROFILE", profile.path());
  env.set("HOME", home.path());
  EXPECT_EQ(default_download_dir(), (std::filesystem::path(profile.path()) / "Downloads").string());
}

TEST_F(DownloadDir, NeitherSetGivesTheEmptyText) {
  env.unset("USERPROFILE");
  env.unset("HOME");
  EXPECT_EQ(default_download_dir(), "");
  // An empty value is no folder either: it would name one in the current directory.
  env.set("HOME", "");
  EXPECT_EQ(default_download_dir(), "");
}

TEST_F(DownloadDir, AFolderThatCannotBeCreatedIsStillNamed) {
  testing::TempDir home;
  const std::string blocker = home.path() + "/file";
  { std::FILE* f = std::fopen(blocker.c_str(), "w"); std::fclose(f); }
  env.unset("USERPROFILE");
  env.set("HOME", blocker);
  EXPECT_EQ(default_download_dir(), blocker + "/Downloads");
}

}  // namespace
}  // namespace quarn
