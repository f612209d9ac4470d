// The page's Disconnect in the middle of a file, on a receiving card and on a hosting card, against
// the hub program and a `quarn` peer: the command line is told at once and ends with "transfer
// cancelled by the peer" and exit status 1, never with "send complete" or a retry.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/e2e/e2e_fixture.hpp"
#include "webd/api/sessions/tests/session_harness.hpp"

namespace quarn::webd {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using e2e::Hub;
using e2e::Peer;

struct DisconnectCase {
  const char* name;
  bool hosting;  // the card hosts (the peer runs `quarn recv`), else it receives from `quarn send`
};

class PageDisconnect : public ::testing::TestWithParam<DisconnectCase> {};

TEST_P(PageDisconnect, MidFileTellsTheCommandLineItWasCancelled) {
  const DisconnectCase& c = GetParam();
  Hub hub;
  ASSERT_TRUE(hub.ok()) << hub.proc().err();
  SessionDaemon d;
  const std::string src = d.work() + "/src";
  e2e::write_random_file(src + "/slow.bin", 40'000'000, 17);
  const std::string code = e2e::fresh_code();
  PageView page(d.state());
  auto client = d.daemon().client();
  Peer peer;
  std::optional<e2e::Proc> other;
  std::string id;
  if (c.hosting) {
    // About a megabyte a second: the file is still on its way when the page ends the session.
    ASSERT_EQ(client.post("/api/settings", R"({"bandwidth_mbps":8})").status, 200);
    d.pick({src + "/slow.bin"});
    auto hosted = client.post("/api/host", R"({"code":")" + code + R"(","paths":[")" + src + R"(/slow.bin"],"signalUrl":")" +
                                               hub.url() + R"("})");
    ASSERT_EQ(hosted.status, 200) << hosted.body;
    id = member(hosted.body, "transferId");
    ASSERT_TRUE(page.wait_state(d.rt(), id, "hosting")) << ::testing::PrintToString(page.seen());
    other.emplace(peer.run({"--yes", "recv", "--signal", hub.url(), "--code", code, "--out", d.work() + "/out"}));
  } else {
    other.emplace(peer.run({"--yes", "send", "--bandwidth", "8", "--signal", hub.url(), "--code", code, src + "/slow.bin"}));
    auto joined = client.post("/api/join", R"({"code":")" + code + R"(","dest":")" + d.granted() +
                                               R"(","signalUrl":")" + hub.url() + R"("})");
    ASSERT_EQ(joined.status, 200) << joined.body;
    id = member(joined.body, "transferId");
    ASSERT_TRUE(page.wait_state(d.rt(), id, "catalog")) << ::testing::PrintToString(page.seen()) << other->err();
    ASSERT_EQ(client.post("/api/download", R"({"transferId":")" + id + R"(","indices":[0]})").status, 200);
  }
  auto moving = page.wait_for(d.rt(), id, [](const ProgressEvent& e) { return e.transfer_bytes > 0; });
  ASSERT_TRUE(moving) << ::testing::PrintToString(page.seen()) << other->err();
  ASSERT_TRUE(other->running()) << other->err();

  auto ended = client.post("/api/disconnect", R"({"transferId":")" + id + R"("})");
  ASSERT_EQ(ended.status, 200) << ended.body;
  EXPECT_EQ(other->wait(90s), 1) << other->err();
  EXPECT_NE(other->err().find("quarn: error: transfer cancelled by the peer\n"), std::string::npos) << other->err();
  EXPECT_EQ(other->err().find("send complete"), std::string::npos) << other->err();
  EXPECT_EQ(other->err().find("retrying in"), std::string::npos) << other->err();
  EXPECT_TRUE(page.wait_state(d.rt(), id, "disconnected", 60s)) << ::testing::PrintToString(page.seen());
}

const DisconnectCase DISCONNECT_CASES[] = {{"receiving", false}, {"hosting", true}};

std::string disconnect_case_name(const ::testing::TestParamInfo<DisconnectCase>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Cards, PageDisconnect, ::testing::ValuesIn(DISCONNECT_CASES), disconnect_case_name);

}  // namespace
}  // namespace quarn::webd
