// Pausing a receive from the page against the hub program and a `quarn send` peer whose rate is
// capped, so the big file is still moving when the pause arrives: that file stops unfinished (its
// part and journal stay for later) and the session goes on with the next file selected; selected
// again, the paused file goes on where it stopped, and both arrive byte-equal.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/e2e/e2e_fixture.hpp"
#include "webd/api/sessions/tests/session_harness.hpp"

namespace quarn::webd {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using e2e::Hub;
using e2e::Peer;

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(PauseE2e, APausedFileStopsAndGoesOnWhenSelectedAgain) {
  Hub hub;
  ASSERT_TRUE(hub.ok()) << hub.proc().err();
  SessionDaemon d;
  const std::string src = d.work() + "/src";
  e2e::write_random_file(src + "/big.bin", 24 * 1024 * 1024 + 17, 1);
  e2e::write_random_file(src + "/small.bin", 40'000, 2);
  const std::string code = e2e::fresh_code();
  Peer sender;
  // 16 Mbit/s: the big file takes about twelve seconds.
  auto send = sender.run({"--yes", "send", "--bandwidth", "16", "--signal", hub.url(), "--code", code,
                          src + "/big.bin", src + "/small.bin"});

  PageView page(d.state());
  auto client = d.daemon().client();
  auto joined = client.post("/api/join", R"({"code":")" + code + R"(","dest":")" + d.granted() +
                                             R"(","signalUrl":")" + hub.url() + R"("})");
  ASSERT_EQ(joined.status, 200) << joined.body;
  const std::string id = member(joined.body, "transferId");
  auto catalog = page.wait_state(d.rt(), id, "catalog");
  ASSERT_TRUE(catalog) << ::testing::PrintToString(page.seen()) << send.err();
  std::string big, small;
  for (const auto& f : catalog->files) (f.name == "big.bin" ? big : small) = std::to_string(f.index);
  ASSERT_EQ(client.post("/api/download", R"({"transferId":")" + id + R"(","indices":[)" + big + "," + small + "]}")
                .status,
            200);

  auto moving = page.wait_for(d.rt(), id, [](const ProgressEvent& e) {
    return e.state == "downloading" && e.transfer_bytes > 0 && e.file_name == "big.bin";
  });
  ASSERT_TRUE(moving) << ::testing::PrintToString(page.seen()) << send.err();
  auto paused = client.post("/api/pause", R"({"transferId":")" + id + R"("})");
  ASSERT_EQ(paused.status, 200) << paused.body;

  // The first file that is ready is the small one: the big one stopped where it was.
  auto ready = page.wait_state(d.rt(), id, "fileReady");
  ASSERT_TRUE(ready) << ::testing::PrintToString(page.seen()) << send.err();
  EXPECT_EQ(ready->file_name, "small.bin");
  EXPECT_FALSE(fs::exists(d.granted() + "/big.bin"));
  // What is stored whole is the small file; the big one's part and journal are all else there is.
  for (const auto& entry : fs::directory_iterator(d.granted())) {
    if (entry.path().filename() != "small.bin") {
      EXPECT_TRUE(entry.path().filename().string().starts_with("big.bin")) << entry.path();
    }
  }
  EXPECT_EQ(contents(d.granted() + "/small.bin"), contents(src + "/small.bin"));

  // Selected again, it goes on; with every offered file served the sender ends the session.
  ASSERT_EQ(client.post("/api/download", R"({"transferId":")" + id + R"(","indices":[)" + big + "]}").status, 200);
  auto resumed = page.wait_state(d.rt(), id, "fileReady");
  ASSERT_TRUE(resumed) << ::testing::PrintToString(page.seen()) << send.err();
  EXPECT_EQ(resumed->file_name, "big.bin");
  ASSERT_TRUE(page.wait_state(d.rt(), id, "disconnected")) << ::testing::PrintToString(page.seen());
  EXPECT_EQ(e2e::compare_trees(src, d.granted()), "");
  EXPECT_EQ(send.wait(120s), 0) << send.err();

}

}  // namespace
}  // namespace quarn::webd
