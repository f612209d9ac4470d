// The world itself: a user signs in through the front and the hub knows them; the front's log
// shows the request went through it.

#include <gtest/gtest.h>

#include "tests/e2e/cloud/world.hpp"

namespace quarn::e2e {
namespace {

TEST(CloudWorldTest, AUserSignsInAndReachesTheHubThroughTheFront) {
  if (auto why = CloudWorld::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
  CloudWorld world;
  ASSERT_EQ(world.error(), "");
  CloudUser& dana = world.signed_in("dana+premium");
  ASSERT_FALSE(::testing::Test::HasFailure());
  write_random_file(dana.home() + "/up/one.bin", 1024, 3);
  const Ran up = dana.run({"cloud", "--signal", world.signal_url(), "up", dana.home() + "/up/one.bin"});
  EXPECT_EQ(up.status, 0) << up.out << up.err;
  const Ran ls = dana.run({"cloud", "--signal", world.signal_url(), "ls"});
  EXPECT_EQ(ls.status, 0) << ls.err;
  EXPECT_NE(ls.out.find("one.bin"), std::string::npos) << ls.out;
  EXPECT_NE(world.access_log().find("/storage/"), std::string::npos) << world.access_log();
  const auto keys = world.s3_keys("users/");
  EXPECT_EQ(keys.size(), 1u) << ::testing::PrintToString(keys);
}

}  // namespace
}  // namespace quarn::e2e
