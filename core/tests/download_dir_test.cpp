// The default download folder: which variable names it, creation, and the cases naming none.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "core/userdirs.hpp"
#include "tests/support/process.hpp"

namespace quarn {
namespace {

class DownloadDir : public ::testing::Test {
 protected:
  void SetUp() override {
    save("USERPROFILE", saved_profile_);
    save("HOME", saved_home_);
  }
  void TearDown() override {
    restore("USERPROFILE", saved_profile_);
    restore("HOME", saved_home_);
  }

 private:
  static void save(const char* name, std::optional<std::string>& slot) {
    if (const char* v = std::getenv(name)) slot = v;
  }
  static void restore(const char* name, const std::optional<std::string>& slot) {
    if (slot) ::setenv(name, slot->c_str(), 1);
    else ::unsetenv(name);
  }
  std::optional<std::string> saved_profile_, saved_home_;
};

TEST_F(DownloadDir, HomeFollowedByDownloadsAndCreated) {
  testing::TempDir home;
  ::unsetenv("USERPROFILE");
  ::setenv("HOME", home.path().c_str(), 1);
  const std::string got = default_download_dir();
  EXPECT_EQ(got, (std::filesystem::path(home.path()) / "Downloads").string());
  EXPECT_TRUE(std::filesystem::is_directory(got));
  EXPECT_EQ(default_download_dir(), got);  // an existing folder is kept
}

TEST_F(DownloadDir, UserProfileComesFirst) {
  testing::TempDir profile, home;
  ::setenv("USERPROFILE", profile.path().c_str(), 1);
  ::setenv("HOME", home.path().c_str(), 1);
  EXPECT_EQ(default_download_dir(), (std::filesystem::path(profile.path()) / "Downloads").string());
}

TEST_F(DownloadDir, NeitherSetGivesTheEmptyText) {
  ::unsetenv("USERPROFILE");
  ::unsetenv("HOME");
  EXPECT_EQ(default_download_dir(), "");
  // An empty value is no folder either: it would name one in the current directory.
  ::setenv("HOME", "", 1);
  EXPECT_EQ(default_download_dir(), "");
}

TEST_F(DownloadDir, AFolderThatCannotBeCreatedIsStillNamed) {
  testing::TempDir home;
  const std::string blocker = home.path() + "/file";
  { std::FILE* f = std::fopen(blocker.c_str(), "w"); std::fclose(f); }
  ::unsetenv("USERPROFILE");
  ::setenv("HOME", blocker.c_str(), 1);
  EXPECT_EQ(default_download_dir(), blocker + "/Downloads");
}

}  // namespace
}  // namespace quarn
