// Signed-in users' scripts: a server without a Secret Service keeps the sign-in and the profile
// key in the configuration folder's credentials file, and many commands a minute, each a program
// of its own, all find the profile open while the hub's key service is asked once.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "tests/e2e/cloud/world.hpp"

namespace quarn::e2e {
namespace {

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(SignInScripts, AHeadlessServersScriptRunsManyCommandsAMinuteUnlocked) {
  if (auto why = CloudWorld::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
  CloudWorld world;
  ASSERT_EQ(world.error(), "");
  CloudUser& hana = world.user("hana");
  hana.env()["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + hana.home() + "/no-bus";
  ASSERT_EQ(world.sign_in(hana), "");

  const std::string file = hana.home() + "/config/credentials.json";
  struct stat st{};
  ASSERT_EQ(::lstat(file.c_str(), &st), 0) << file;
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const std::string kept = quarn::testing::read_file_text(file);
  EXPECT_NE(kept.find("\"tokens\""), std::string::npos);
  EXPECT_NE(kept.find("\"profile-key."), std::string::npos);

  // More commands than the key service allows fetches a minute.
  for (int i = 0; i < 25; ++i) {
    const Ran r = hana.run({"cloud", "--signal", world.signal_url(), "ls"});
    ASSERT_EQ(r.status, 0) << "run " << i << ": " << r.out << r.err;
    ASSERT_EQ(r.err.find("profile stays locked"), std::string::npos) << "run " << i << ": " << r.err;
  }
  EXPECT_EQ(count_of(world.access_log(), "GET /tag/profile-key "), 1u) << world.access_log();
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

}  // namespace
}  // namespace quarn::e2e
