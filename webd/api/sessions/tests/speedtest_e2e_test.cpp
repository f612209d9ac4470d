// The peer speed test from the page, daemon to daemon through the hub program: the daemon hosts a
// file and joins its own code; asked from the receiving side and then from the hosting side, the
// receive gives "speedtest" records and then its result, and the details name the connection.
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/e2e_fixture.hpp"
#include "webd/api/sessions/tests/session_harness.hpp"

namespace quarn::webd {
namespace {

using namespace testing;
using e2e::Hub;

TEST(SpeedtestE2e, EitherSideStartsItAndTheReceiveReportsItsResult) {
  Hub hub;
  ASSERT_TRUE(hub.ok()) << hub.proc().err();
  SessionDaemon d;
  const std::string file = d.work() + "/one.bin";
  e2e::write_random_file(file, 10'000, 1);
  d.pick({file});
  auto client = d.daemon().client();
  const std::string code = e2e::fresh_code();
  PageView page(d.state());
  auto hosted = client.post("/api/host", R"({"code":")" + code + R"(","paths":[")" + file + R"("],"signalUrl":")" +
                                             hub.url() + R"("})");
  ASSERT_EQ(hosted.status, 200) << hosted.body;
  const std::string host = member(hosted.body, "transferId");
  auto joined = client.post("/api/join", R"({"code":")" + code + R"(","dest":")" + d.granted() +
                                             R"(","signalUrl":")" + hub.url() + R"("})");
  ASSERT_EQ(joined.status, 200) << joined.body;
  const std::string id = member(joined.body, "transferId");
  ASSERT_TRUE(page.wait_state(d.rt(), id, "catalog")) << ::testing::PrintToString(page.seen());

  struct Side {
    const char* name;
    std::string target;
    std::string transfer;
  };
  const Side sides[] = {{"receiving side", "/api/speedtest", id}, {"hosting side", "/api/host/speedtest", host}};
  for (const Side& side : sides) {
    SCOPED_TRACE(side.name);
    auto started = client.post(side.target, R"({"transferId":")" + side.transfer + R"("})");
    ASSERT_EQ(started.status, 200) << started.body;
    auto running = page.wait_state(d.rt(), id, "speedtest");
    ASSERT_TRUE(running) << ::testing::PrintToString(page.seen());
    auto result = page.wait_state(d.rt(), id, "speedtestResult");
    ASSERT_TRUE(result) << ::testing::PrintToString(page.seen());
    EXPECT_GT(result->bytes_per_sec, 0);
  }

  auto info = client.post("/api/speedtest/info", R"({"transferId":")" + id + R"("})");
  ASSERT_EQ(info.status, 200) << info.body;
  EXPECT_FALSE(member(info.body, "path").empty()) << info.body;
  EXPECT_EQ(client.post("/api/speedtest/cancel", R"({"transferId":")" + id + R"("})").status, 200);
  // A host has no receive to ask: the receive's own route refuses it.
  EXPECT_EQ(client.post("/api/speedtest", R"({"transferId":")" + host + R"("})").status, 404);
  EXPECT_EQ(client.post("/api/disconnect", R"({"transferId":")" + id + R"("})").status, 200);
  EXPECT_EQ(client.post("/api/disconnect", R"({"transferId":")" + host + R"("})").status, 200);
}

}  // namespace
}  // namespace quarn::webd
