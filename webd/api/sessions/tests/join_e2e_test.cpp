// Joining from the page against the hub program and a `quarn send` peer: the file selected of three
// arrives whole and nothing else; disconnect ends a waiting receive and one in the middle of a file
// with their final records, drops a session that ended by itself, and leaves nothing a later page
// would get as a snapshot.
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

TEST(JoinE2e, TheSelectedFileOfThreeArrivesAndTheEndedSessionIsKeptUntilDisconnected) {
  Hub hub;
  ASSERT_TRUE(hub.ok()) << hub.proc().err();
  SessionDaemon d;
  const std::string src = d.work() + "/src", expected = d.work() + "/expected";
  for (const char* name : {"a.bin", "b.bin", "c.bin"})
    e2e::write_random_file(src + "/" + name, 700'000 + name[0], name[0]);
  const std::string code = e2e::fresh_code();
  Peer sender;
  auto send = sender.run({"--yes", "send", "--signal", hub.url(), "--code", code, src + "/a.bin", src + "/b.bin",
                          src + "/c.bin"});

  PageView page(d.state());
  auto client = d.daemon().client();
  auto joined = client.post("/api/join", R"({"code":")" + code + R"(","dest":")" + d.granted() +
                                             R"(","signalUrl":")" + hub.url() + R"("})");
  ASSERT_EQ(joined.status, 200) << joined.body;
  const std::string id = member(joined.body, "transferId");
  ASSERT_EQ(id.size(), 32u) << joined.body;

  auto catalog = page.wait_state(d.rt(), id, "catalog");
  ASSERT_TRUE(catalog) << ::testing::PrintToString(page.seen()) << send.err();
  ASSERT_EQ(catalog->files.size(), 3u);
  std::string index;
  for (const auto& f : catalog->files)
    if (f.name == "b.bin") index = std::to_string(f.index);
  ASSERT_FALSE(index.empty());
  auto selected = client.post("/api/download", R"({"transferId":")" + id + R"(","indices":[)" + index + "]}");
  ASSERT_EQ(selected.status, 200) << selected.body;
  auto file = page.wait_state(d.rt(), id, "fileReady");
  ASSERT_TRUE(file) << ::testing::PrintToString(page.seen()) << send.err();
  EXPECT_EQ(file->file_name, "b.bin");
  fs::create_directories(expected);
  fs::copy_file(src + "/b.bin", expected + "/b.bin");
  EXPECT_EQ(e2e::compare_trees(expected, d.granted()), "");
  // The sender serves the page's later choices too, and ends once every offered file was asked for.
  std::string rest;
  for (const auto& f : catalog->files)
    if (f.name != "b.bin") rest += (rest.empty() ? "" : ",") + std::to_string(f.index);
  auto more = client.post("/api/download", R"({"transferId":")" + id + R"(","indices":[)" + rest + "]}");
  ASSERT_EQ(more.status, 200) << more.body;
  ASSERT_TRUE(page.wait_state(d.rt(), id, "disconnected")) << ::testing::PrintToString(page.seen());
  EXPECT_EQ(e2e::compare_trees(src, d.granted()), "");
  EXPECT_EQ(send.wait(120s), 0) << send.err();

  // Ended by itself, it stays until the page dismisses it; then nothing of it is kept for a
  // page that connects later.
  EXPECT_TRUE(d.known(id));
  auto ended = client.post("/api/disconnect", R"({"transferId":")" + id + R"("})");
  ASSERT_EQ(ended.status, 200) << ended.body;
  EXPECT_FALSE(d.known(id));
  EXPECT_EQ(d.entries(), 0u);
  EXPECT_EQ(client.post("/api/download", R"({"transferId":")" + id + R"(","indices":[0]})").status, 404);
}

TEST(JoinE2e, DisconnectEndsAWaitingReceiveWithItsFinalRecord) {
  Hub hub;
  ASSERT_TRUE(hub.ok()) << hub.proc().err();
  SessionDaemon d;
  PageView page(d.state());
  auto client = d.daemon().client();
  // Nobody sends on this code: the receive waits for its sender.
  auto joined = client.post("/api/join", R"({"code":")" + e2e::fresh_code() + R"(","dest":")" + d.granted() +
                                             R"(","signalUrl":")" + hub.url() + R"("})");
  ASSERT_EQ(joined.status, 200) << joined.body;
  const std::string id = member(joined.body, "transferId");
  ASSERT_TRUE(page.wait_state(d.rt(), id, "connecting"));
  EXPECT_TRUE(d.known(id));

  auto ended = client.post("/api/disconnect", R"({"transferId":")" + id + R"("})");
  ASSERT_EQ(ended.status, 200) << ended.body;
  auto last = page.wait_state(d.rt(), id, "disconnected", 60s);
  ASSERT_TRUE(last) << ::testing::PrintToString(page.seen());
  EXPECT_EQ(last->role, "receiver");
  EXPECT_FALSE(d.known(id));
  EXPECT_EQ(d.entries(), 0u);
  EXPECT_EQ(client.post("/api/disconnect", R"({"transferId":")" + id + R"("})").status, 404);
}

TEST(JoinE2e, DisconnectEndsARunningReceiveWithItsFinalRecord) {
  Hub hub;
  ASSERT_TRUE(hub.ok()) << hub.proc().err();
  SessionDaemon d;
  const std::string src = d.work() + "/src";
  e2e::write_random_file(src + "/slow.bin", 40'000'000, 7);
  const std::string code = e2e::fresh_code();
  Peer sender;
  // About a megabyte a second: the file is still on its way when the page ends the session.
  auto send = sender.run({"--yes", "send", "--bandwidth", "8", "--signal", hub.url(), "--code", code, src + "/slow.bin"});

  PageView page(d.state());
  auto client = d.daemon().client();
  auto joined = client.post("/api/join", R"({"code":")" + code + R"(","dest":")" + d.granted() +
                                             R"(","signalUrl":")" + hub.url() + R"("})");
  ASSERT_EQ(joined.status, 200) << joined.body;
  const std::string id = member(joined.body, "transferId");
  auto catalog = page.wait_state(d.rt(), id, "catalog");
  ASSERT_TRUE(catalog) << ::testing::PrintToString(page.seen()) << send.err();
  ASSERT_EQ(client.post("/api/download", R"({"transferId":")" + id + R"(","indices":[0]})").status, 200);
  auto moving = page.wait_for(d.rt(), id, [](const ProgressEvent& e) { return e.transfer_bytes > 0; });
  ASSERT_TRUE(moving) << ::testing::PrintToString(page.seen()) << send.err();

  auto ended = client.post("/api/disconnect", R"({"transferId":")" + id + R"("})");
  ASSERT_EQ(ended.status, 200) << ended.body;
  auto last = page.wait_state(d.rt(), id, "disconnected", 60s);
  ASSERT_TRUE(last) << ::testing::PrintToString(page.seen());
  EXPECT_EQ(last->role, "receiver");
  EXPECT_FALSE(d.known(id));
  EXPECT_EQ(d.entries(), 0u);
  EXPECT_FALSE(fs::exists(d.granted() + "/slow.bin"));
}

}  // namespace
}  // namespace quarn::webd
