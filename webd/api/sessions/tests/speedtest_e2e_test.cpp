// The peer speed test from the page, daemon to daemon through the hub program: the daemon hosts a
// file and joins its own code; asked from the receiving side and then from the hosting side, the
// receive gives "speedtest" records and then its result, and the details name the connection. A
// test cancelled while its bytes flow ends on both sides at once, with no result, and the session
// goes on.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "tests/e2e/e2e_fixture.hpp"
#include "tests/support/eventually.hpp"
#include "webd/state/session_registry.hpp"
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
  // A host has no receive to ask: the receive's own route refuses it.
  EXPECT_EQ(client.post("/api/speedtest", R"({"transferId":")" + host + R"("})").status, 404);
  EXPECT_EQ(client.post("/api/disconnect", R"({"transferId":")" + id + R"("})").status, 200);
  EXPECT_EQ(client.post("/api/disconnect", R"({"transferId":")" + host + R"("})").status, 200);
}

TEST(SpeedtestE2e, CancelFromTheReceivingSideEndsTheTestOnBothSidesWithoutAResult) {
  // Through the hub's relay at 2 MB/s the 128 MiB test would take a minute: only the cancel ends
  // it within the bounds below.
  Hub hub({"-enable-relay", "-relay-bytes-per-sec", "2000000"});
  ASSERT_TRUE(hub.ok()) << hub.proc().err();
  SessionDaemon d;
  const std::string file = d.work() + "/one.bin";
  e2e::write_random_file(file, 10'000, 2);
  d.pick({file});
  auto client = d.daemon().client();
  const std::string code = e2e::fresh_code();
  const std::string route = R"(,"relay":true,"signalUrl":")" + hub.url() + R"("})";
  PageView page(d.state());
  auto hosted = client.post("/api/host", R"({"code":")" + code + R"(","paths":[")" + file + R"("])" + route);
  ASSERT_EQ(hosted.status, 200) << hosted.body;
  const std::string host = member(hosted.body, "transferId");
  auto joined = client.post("/api/join", R"({"code":")" + code + R"(","dest":")" + d.granted() + R"(")" + route);
  ASSERT_EQ(joined.status, 200) << joined.body;
  const std::string id = member(joined.body, "transferId");
  auto catalog = page.wait_state(d.rt(), id, "catalog");
  ASSERT_TRUE(catalog) << ::testing::PrintToString(page.seen());
  ASSERT_EQ(catalog->files.size(), 1u);

  ASSERT_EQ(client.post("/api/speedtest", R"({"transferId":")" + id + R"("})").status, 200);
  auto flowing = page.wait_for(d.rt(), id, [](const ProgressEvent& e) {
    return e.state == "speedtest" && e.transfer_bytes > 0;
  });
  ASSERT_TRUE(flowing) << ::testing::PrintToString(page.seen());
  ASSERT_LT(flowing->transfer_bytes, flowing->total_bytes);
  EXPECT_EQ(flowing->path, "relay");
  ASSERT_TRUE(page.wait_state(d.rt(), host, "speedtest"));

  ASSERT_EQ(client.post("/api/speedtest/cancel", R"({"transferId":")" + id + R"("})").status, 200);
  // The receiving side stops reading; the host's writers see it and its records say hosting again.
  auto host_back = page.wait_state(d.rt(), host, "hosting", 30s);
  ASSERT_TRUE(host_back) << ::testing::PrintToString(page.seen());
  auto running = [&] {
    return run_on(d.rt(), [](AppState s, std::string id) -> asio::awaitable<bool> {
      auto entry = co_await session_entry(s, id);
      co_return entry && entry->meter && entry->meter->speedtest_running.load();
    }(d.state(), id));
  };
  // The receiving side's test ends once its rate sampler has seen the stop, which may come after
  // the host's record.
  EXPECT_TRUE(quarn::testing::eventually([&] { return !running(); }, 30s, 20ms));
  // No result of the cancelled test reaches the page.
  auto result = page.wait_for(d.rt(), id, [](const ProgressEvent& e) { return e.state == "speedtestResult"; }, 3s);
  EXPECT_FALSE(result) << result->bytes_per_sec;

  // The session goes on: the file asked for next arrives.
  ASSERT_EQ(client.post("/api/download", R"({"transferId":")" + id + R"(","indices":[0]})").status, 200);
  auto ready = page.wait_state(d.rt(), id, "fileReady");
  ASSERT_TRUE(ready) << ::testing::PrintToString(page.seen());
  const std::string sent = quarn::testing::read_file_text(file);
  EXPECT_TRUE(sent == quarn::testing::read_file_text(d.granted() + "/one.bin"));
  EXPECT_EQ(client.post("/api/disconnect", R"({"transferId":")" + id + R"("})").status, 200);
  EXPECT_EQ(client.post("/api/disconnect", R"({"transferId":")" + host + R"("})").status, 200);
}

}  // namespace
}  // namespace quarn::webd
