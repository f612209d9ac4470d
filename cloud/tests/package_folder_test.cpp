// Which folders a package deletion may take with everything in them: only one package's own.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cloud/packages.hpp"

namespace quarn::cloud {
namespace {

TEST(PackageFolders, AFolderMayGoOnlyAsOnePackagesOwn) {
  const std::vector<std::string> kept = {"Requests/Inbox", "/Requests/Other/", "Requests/Inbox/k2"};
  struct Case {
    const char* path;
    bool deletable;
  };
  const Case cases[] = {
      {"Requests/Inbox/k1", true},
      {"/Requests/Inbox/k1/", true},
      {"Requests/Old/k1", true},  // a destination changed after the package came
      {"/", false},
      {"", false},
      {"Requests/Inbox", false},
      {"Requests/Other", false},
      {"Requests", false},
      {"Requests/Inbox/k2", false},
      {"a/../b", false},
      {"a/./b", false},
      {"a//b", false},
      {"Requests/Inbox/k2x", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(package_folder_deletable(c.path, kept), c.deletable) << c.path;
}

}  // namespace
}  // namespace quarn::cloud
