// What a person running the two programs sees and gets: the receiver's progress over a one-file
// receive, Ctrl-C on either side mid-transfer (the other side stops at once, and a rerun resumes),
// a `--files` selection the sender cannot meet, the peer wait of `--wait`, and the settings that
// `quarn config set` stores for the next transfer.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <set>
#include <thread>

#include <fmt/core.h>

#include "tests/e2e/e2e_fixture.hpp"

namespace quarn::e2e {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Empty when the two files hold the same bytes.
std::string compare_files(const std::string& a, const std::string& b) {
  if (!fs::is_regular_file(b)) return b + " is missing";
  if (quarn::testing::read_file_text(a) != quarn::testing::read_file_text(b)) return a + " and " + b + " differ";
  return "";
}

std::vector<nlohmann::json> progress_events(const std::string& out) {
  std::vector<nlohmann::json> p;
  for (const auto& e : json_events(out))
    if (e.value("event", std::string()) == "progress") p.push_back(e);
  return p;
}

std::uint64_t latest_bytes(const std::string& out) {
  const auto p = progress_events(out);
  return p.empty() ? 0 : p.back().value("bytes", std::uint64_t{0});
}

// Polls until the receiver's progress shows at least `bytes`, or the program ended.
bool wait_for_bytes(Proc& p, std::uint64_t bytes, std::chrono::seconds limit = 120s) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until && p.running()) {
    if (latest_bytes(p.out()) >= bytes) return true;
    std::this_thread::sleep_for(50ms);
  }
  return latest_bytes(p.out()) >= bytes;
}

TEST(Terminal, OneFileReceiveProgressRisesToTheFileSize) {
  Hub hub;
  ASSERT_TRUE(hub.ok()) << hub.proc().err();
  quarn::testing::TempDir work("quarn-e2e-work");
  constexpr std::uint64_t SIZE = 96ull << 20;
  const std::string src = work.path() + "/big.bin", out = work.path() + "/out";
  write_random_file(src, SIZE, 3);
  fs::create_directories(out);
  const std::string code = fresh_code();
  Peer sender, receiver;
  // A capped sender keeps the receive going for several printer ticks on any machine.
  auto send = sender.run({"--json", "--yes", "send", "--signal", hub.url(), "--code", code, "--bandwidth", "200", src});
  auto recv = receiver.run({"--json", "--yes", "recv", "--signal", hub.url(), "--out", out, "--code", code});
  ASSERT_EQ(recv.wait(), 0) << recv.err();
  ASSERT_EQ(send.wait(), 0) << send.err();
  EXPECT_EQ(compare_files(src, out + "/big.bin"), "");

  const auto progress = progress_events(recv.out());
  ASSERT_GE(progress.size(), 3u) << recv.out();
  std::uint64_t previous = 0;
  std::set<std::uint64_t> between;  // the counts strictly between nothing and everything
  double peak_rate = 0;
  for (const auto& p : progress) {
    const auto bytes = p.value("bytes", std::uint64_t{0});
    EXPECT_GE(bytes, previous) << p.dump();
    EXPECT_LE(bytes, SIZE) << p.dump();
    EXPECT_EQ(p.value("totalBytes", std::uint64_t{0}), SIZE) << p.dump();
    if (bytes > 0 && bytes < SIZE) between.insert(bytes);
    previous = bytes;
    ASSERT_TRUE(p["bytesPerSec"].is_number()) << p.dump();
    peak_rate = std::max(peak_rate, p["bytesPerSec"].get<double>());
  }
  EXPECT_GE(between.size(), 2u) << recv.out();
  EXPECT_EQ(first_event(json_events(recv.out()), "done")["bytes"], SIZE);
  // A count that jumped from 0 to the whole file at the end once showed the whole file in one
  // printer tick (200 ms) as the rate. Above the cap (25 MB/s) the rate may rise as far as a loaded
  // machine holds the receiver back while the flow-control windows (at most 64 MiB) fill; it stays
  // below that jump.
  EXPECT_GT(peak_rate, 0);
  EXPECT_LT(peak_rate, static_cast<double>(SIZE) / 0.2) << recv.out();
}

struct InterruptCase {
  const char* name;
  bool interrupt_sender;
};

class Interrupt : public ::testing::TestWithParam<InterruptCase> {};

// Ctrl-C on one side mid-transfer: that side says so and ends; the other stops within moments with
// the peer's cancellation; the partial file and its journal stay; both run again, and the receive
// resumes and completes.
TEST_P(Interrupt, OtherSideStopsAtOnceAndARerunResumes) {
  Hub hub;
  ASSERT_TRUE(hub.ok()) << hub.proc().err();
  quarn::testing::TempDir work("quarn-e2e-work");
  constexpr std::uint64_t SIZE = 64ull << 20;
  const std::string src = work.path() + "/big.bin", out = work.path() + "/out";
  write_random_file(src, SIZE, 5);
  fs::create_directories(out);
  const std::string code = fresh_code();
  Peer sender, receiver;
  const std::vector<std::string> send_args = {"--json", "--yes", "send", "--signal", hub.url(), "--code", code,
                                              "--bandwidth", "40", src};
  const std::vector<std::string> recv_args = {"--json", "--yes", "recv", "--signal", hub.url(), "--out", out,
                                              "--code", code};
  {
    auto send = sender.run(send_args);
    auto recv = receiver.run(recv_args);
    ASSERT_TRUE(wait_for_bytes(recv, 8ull << 20)) << recv.err() << send.err();
    Proc& interrupted = GetParam().interrupt_sender ? send : recv;
    Proc& other = GetParam().interrupt_sender ? recv : send;
    ASSERT_TRUE(other.running()) << other.err();
    interrupted.kill(SIGINT);
    const auto at = Clock::now();
    const int other_status = other.wait(30s);
    const double took = std::chrono::duration<double>(Clock::now() - at).count();
    std::printf("[ measure  ] %s: the peer ended %.2f s after SIGINT\n", GetParam().name, took);
    // No bound on the time under load: the cancellation text and the absence of a retry show that
    // the peer's stop, not a timeout, ended it.
    EXPECT_NE(other_status, 0) << other.err();
    EXPECT_NE(other_status, -1) << other.err();  // it ended by itself
    EXPECT_NE(other.err().find("transfer cancelled by the peer"), std::string::npos) << other.err();
    EXPECT_EQ(other.err().find("retrying in"), std::string::npos) << other.err();
    EXPECT_EQ(interrupted.wait(30s), 128 + SIGINT) << interrupted.err();
    EXPECT_NE(interrupted.err().find("quarn: interrupted"), std::string::npos) << interrupted.err();
    if (!GetParam().interrupt_sender) {
      EXPECT_NE(interrupted.err().find("the same receive run again resumes it"), std::string::npos) << interrupted.err();
    }
  }
  EXPECT_FALSE(fs::exists(out + "/big.bin"));
  bool partial = false, sidecar = false;
  for (const auto& e : fs::directory_iterator(out)) {
    const std::string name = e.path().filename().string();
    if (name.ends_with(".quarn-resume")) sidecar = true;
    else if (name.starts_with("big.bin")) partial = true;
  }
  EXPECT_TRUE(partial);
  EXPECT_TRUE(sidecar);

  auto send = sender.run({"--json", "--yes", "send", "--signal", hub.url(), "--code", code, src});
  auto recv = receiver.run(recv_args);
  ASSERT_EQ(recv.wait(), 0) << recv.err();
  ASSERT_EQ(send.wait(), 0) << send.err();
  EXPECT_EQ(compare_files(src, out + "/big.bin"), "");
  EXPECT_NE(recv.err().find("[receiver] resuming big.bin"), std::string::npos) << recv.err();
}

INSTANTIATE_TEST_SUITE_P(EitherSide, Interrupt,
                         ::testing::Values(InterruptCase{"sender", true}, InterruptCase{"receiver", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Terminal, FilesOutOfRangeIsAUsageErrorAndTheSenderIsTold) {
  Hub hub;
  ASSERT_TRUE(hub.ok()) << hub.proc().err();
  quarn::testing::TempDir work("quarn-e2e-work");
  std::vector<std::string> send_args = {"--yes", "send", "--signal", hub.url(), "--code"};
  const std::string code = fresh_code();
  send_args.push_back(code);
  for (int i = 0; i < 4; ++i) {
    const std::string path = work.path() + fmt::format("/f{}.bin", i);
    write_random_file(path, 1000 + i, i);
    send_args.push_back(path);
  }
  const std::string out = work.path() + "/out";
  fs::create_directories(out);
  Peer sender, receiver;
  auto send = sender.run(send_args);
  auto recv = receiver.run({"--yes", "recv", "--signal", hub.url(), "--out", out, "--code", code, "--files", "1,7"});
  EXPECT_EQ(recv.wait(), 2) << recv.err();
  EXPECT_NE(recv.err().find("--files 7 is out of range; the sender offers 4 file(s), indices 0 to 3"), std::string::npos)
      << recv.err();
  EXPECT_NE(send.wait(), 0) << send.err();
  EXPECT_NE(send.err().find("no file selected"), std::string::npos) << send.err();
  EXPECT_EQ(send.out().find("send complete"), std::string::npos) << send.out();
  EXPECT_TRUE(fs::is_empty(out));
}

// With nobody on the other side, each hold of the room lasts the `--wait` seconds, and the first
// line after "connecting…" says that nobody joined (no connection existed, so none was lost). A
// receiver's attempt is one hold; a sender's walks the four rungs of its plan, holding the room once
// per rung with the fixed 2 s pause between rungs. The bounds add a set-up grace for a loaded machine.
TEST(Terminal, WaitBoundsEachHoldOfTheRoomAndSaysNobodyJoined) {
  Hub hub;
  ASSERT_TRUE(hub.ok()) << hub.proc().err();
  quarn::testing::TempDir work("quarn-e2e-work");
  const std::string file = work.path() + "/offered.bin";
  write_random_file(file, 1000, 3);
  constexpr double wait = 2.0;
  constexpr double grace = 6.0;
  struct Case {
    bool sender;
    double holds;   // holds of the room before the first retry
    double pauses;  // seconds of pause between them
  };
  for (const Case c : {Case{false, 1, 0}, Case{true, 4, 3 * 2.0}}) {
    SCOPED_TRACE(c.sender ? "send" : "recv");
    const std::string code = fresh_code();
    ASSERT_FALSE(code.empty());
    Peer peer;
    auto p = c.sender ? peer.run({"--yes", "send", "--signal", hub.url(), "--code", code, "--wait", "2", file})
                      : peer.run({"--yes", "recv", "--signal", hub.url(), "--code", code, "--wait", "2", "--out",
                                  work.path() + "/out"});
    ASSERT_TRUE(p.wait_for_err("connecting…", 30s)) << p.err();
    const auto start = Clock::now();
    ASSERT_TRUE(p.wait_for_err("retrying in", 60s)) << p.err();
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("[ measure  ] --wait 2 (%s): first retry line after %.2f s\n", c.sender ? "send" : "recv", took);
    const double least = c.holds * wait + c.pauses;
    EXPECT_LT(took, least + grace) << p.err();
    EXPECT_GT(took, least - 0.5) << p.err();
    const std::string err = p.err();
    EXPECT_NE(err.find(fmt::format("no peer joined code {} on hub {} yet\nretrying in ", code, hub.url())),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("connection lost (attempt"), std::string::npos) << err;
    EXPECT_EQ(err.find("could not connect (attempt"), std::string::npos) << err;
    p.kill(SIGKILL);
  }
}

// `quarn config set` on each side, then a transfer with neither --signal nor --out: both dial the
// configured hub and the file lands in the configured folder.
TEST(Terminal, ConfiguredHubAndDownloadFolderServeTheNextTransfer) {
  Hub hub;
  ASSERT_TRUE(hub.ok()) << hub.proc().err();
  quarn::testing::TempDir work("quarn-e2e-work");
  const std::string src = work.path() + "/a.bin", out = work.path() + "/configured";
  write_random_file(src, 200'000, 9);
  Peer sender, receiver;
  for (const Peer* peer : {&sender, &receiver}) {
    auto set = peer->run({"config", "set", "signal", hub.url()});
    ASSERT_EQ(set.wait(), 0) << set.err();
  }
  auto set_out = receiver.run({"config", "set", "out_dir", out});
  ASSERT_EQ(set_out.wait(), 0) << set_out.err();
  const std::string code = fresh_code();
  auto send = sender.run({"--yes", "send", "--code", code, src});
  auto recv = receiver.run({"--yes", "recv", "--code", code});
  ASSERT_EQ(recv.wait(), 0) << recv.err();
  ASSERT_EQ(send.wait(), 0) << send.err();
  EXPECT_EQ(compare_files(src, out + "/a.bin"), "");
  EXPECT_FALSE(fs::exists(receiver.home() + "/Downloads/a.bin"));
}

}  // namespace
}  // namespace quarn::e2e
