#include "platform/browser.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/support/process.hpp"

namespace {

class PathOverride {
 public:
  explicit PathOverride(const std::string& value) {
    if (const char* old = std::getenv("PATH")) saved_ = old;
    setenv("PATH", value.c_str(), 1);
  }
  ~PathOverride() { setenv("PATH", saved_.c_str(), 1); }

 private:
  std::string saved_;
};

TEST(OpenInBrowser, PassesTheUrlAsOneArgumentWithoutAShell) {
  quarn::testing::TempDir dir("quarn-browser");
  const std::string out = dir.path() + "/args";
  const std::string launcher = dir.path() + "/xdg-open";
  {
    std::ofstream f(launcher);
    f << "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" > " << out << ".tmp && mv " << out << ".tmp " << out << "\n";
  }
  ::chmod(launcher.c_str(), 0755);
  PathOverride path(dir.path() + ":/usr/bin:/bin");

  const std::string url = "https://id.test/auth?a=1&b=$(touch " + dir.path() + "/pwned);c='x y'";
  ASSERT_TRUE(quarn::platform::open_in_browser(url));
  for (int i = 0; i < 100 && !std::filesystem::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(quarn::testing::read_file_text(out), "1|" + url + "|");
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/pwned"));
}

TEST(OpenInBrowser, NoLauncherIsAnIgnorableFailure) {
  quarn::testing::TempDir dir("quarn-browser");
  PathOverride path(dir.path());
  EXPECT_FALSE(quarn::platform::open_in_browser("https://id.test/"));
}

}  // namespace
