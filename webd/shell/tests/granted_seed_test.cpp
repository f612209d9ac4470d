// The folders granted from the start.

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/process.hpp"
#include "webd/shell/granted_seed.hpp"

namespace quarn::webd {
namespace {

namespace fs = std::filesystem;

// Each row offers one candidate, so the result holds either one folder or none. Home, its
// ancestors and the root are left out however they are spelled; folders below or beside home are
// granted if they exist.
TEST(GrantedSeed, Table) {
  quarn::testing::TempDir root("webd-seed");
  // Results are canonical paths, so the expected ones must start from a canonical base, or a
  // temporary folder reached through a link would not compare equal.
  const fs::path base = fs::canonical(root.path());
  const fs::path home = base / "home";
  fs::create_directories(home / "Downloads");
  fs::create_directories(home / "in");
  fs::create_directories(base / "elsewhere");
  fs::create_symlink(home, base / "home-link");

  struct Case {
    const char* name;
    std::string candidate;
    bool granted;
  };
  const Case cases[] = {
      {"home", home.string(), false},
      {"home through a link", (base / "home-link").string(), false},
      {"home with a trailing slash", home.string() + "/", false},
      {"an ancestor of home", base.string(), false},
      {"the root", "/", false},
      {"a sub-folder of home", (home / "Downloads").string(), true},
      {"a sub-folder with blanks around it", "  " + (home / "in").string() + " \t", true},
      {"a folder beside home", (base / "elsewhere").string(), true},
      {"blank", "   ", false},
      {"empty", "", false},
      {"missing", (home / "nope").string(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto granted = granted_seed({c.candidate}, home.string());
    EXPECT_EQ(granted.size(), c.granted ? 1u : 0u);
  }

  // In order, canonical; without a usable home only roots are left out.
  const auto all = granted_seed({(home / "in").string(), (base / "home-link" / "Downloads").string()}, home.string());
  // The second candidate goes through home-link and comes back as home/Downloads.
  EXPECT_EQ(all, (std::vector<fs::path>{home / "in", home / "Downloads"}));
  // Home is unset, empty or a folder that does not exist. Nothing is then known to protect, so the
  // home folder itself is granted and "/" alone is dropped.
  for (const std::optional<std::string>& no_home : {std::optional<std::string>(), std::optional<std::string>(""),
                                                    std::optional<std::string>((base / "gone").string())}) {
    EXPECT_EQ(granted_seed({home.string(), "/"}, no_home), std::vector<fs::path>{home});
  }
}

// Comparing plain text would take "/a/bc" as lying within "/a/b", since it begins with the same
// characters. A folder counts as within itself.
TEST(GrantedSeed, PathWithinComparesComponents) {
  EXPECT_TRUE(path_within("/a/b/c", "/a/b"));
  EXPECT_TRUE(path_within("/a/b", "/a/b"));
  EXPECT_FALSE(path_within("/a/bc", "/a/b"));
  EXPECT_FALSE(path_within("/a", "/a/b"));
}

}  // namespace
}  // namespace quarn::webd
