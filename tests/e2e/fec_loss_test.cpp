// Files sent with forward error correction between command-line processes over a direct path that
// loses datagrams at random in both directions: the file arrives byte for byte, and both sides'
// progress events count the chunks' bytes as they arrive.

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>

#include "tests/e2e/e2e_fixture.hpp"
#include "tests/e2e/impair.hpp"

namespace quarn::e2e {
namespace {

namespace fs = std::filesystem;
using quarn::testing::TempDir;

constexpr std::uint64_t CHUNK = 4u << 20;  // the chunk size of a file this small

struct FecLoss {
  const char* name;
  int subnet;
  int loss_percent;
  std::uint64_t size;
  friend void PrintTo(const FecLoss& f, std::ostream* os) { *os << f.name; }
};

// What is wrong with one side's progress events: the bytes go back, stay behind the chunks counted
// (a worker may have counted a chunk and not yet its bytes: four at once at most), show no rate
// while they grow, or the closing `done` event's bytes are not the file's size.
std::string progress_fault(const std::string& out, std::uint64_t total) {
  std::uint64_t last = 0, growing = 0;
  for (const auto& e : json_events(out)) {
    if (e.value("event", std::string()) != "progress") continue;
    const auto bytes = e.value("bytes", std::uint64_t{0}), chunks = e.value("doneChunks", std::uint64_t{0});
    if (bytes < last) return "bytes went back: " + e.dump();
    if (bytes > total) return "bytes past the total: " + e.dump();
    if (chunks > 4 && bytes < (chunks - 4) * CHUNK) return "bytes behind the chunks: " + e.dump();
    if (bytes > last && last > 0) {
      ++growing;
      if (!e["bytesPerSec"].is_number() || !(e["bytesPerSec"].get<double>() > 0)) return "no rate: " + e.dump();
    }
    last = bytes;
  }
  const auto done = first_event(json_events(out), "done");
  if (!done.is_object()) return "no done event";
  if (done.value("bytes", std::uint64_t{0}) != total) return "done bytes: " + done.dump();
  std::cerr << "[fec] progress events with growing bytes: " << growing << "\n";
  return {};
}

class FecOverLoss : public ::testing::TestWithParam<FecLoss> {};

TEST_P(FecOverLoss, FileArrivesIntactAndProgressCountsItsBytes) {
  const FecLoss& f = GetParam();
  if (auto why = NamespacePair::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
  NamespacePair pair(f.subnet);
  ASSERT_EQ(pair.error(), "");
  if (f.loss_percent > 0) {
    ASSERT_EQ(pair.drop_udp(f.loss_percent), "");
  }
  // The hub sits at the receiver's address: its TCP crosses the veth untouched by the UDP rules.
  Hub hub({}, {}, pair.receiver_ns(), pair.receiver_ip() + ":0");
  ASSERT_TRUE(hub.ok()) << hub.proc().err();
  TempDir work("quarn-e2e-fec");
  const std::string src = work.path() + "/src/payload.bin", out = work.path() + "/out";
  write_random_file(src, f.size, 21);
  fs::create_directories(out);

  const std::string code = fresh_code();
  ASSERT_FALSE(code.empty());
  Peer sender(pair.sender_ns()), receiver(pair.receiver_ns());
  // The default controller keeps the window of a lossy path so small that the third of it the QUIC
  // stack keeps free of datagrams leaves them next to nothing; the model-based one keeps it open.
  std::map<std::string, std::string> fec = {{"QUARN_FEC", "1"}};
  if (f.loss_percent > 0) fec["QUARN_CC"] = "bbr";
  auto send = sender.run(
      {"--json", "--yes", "send", "--signal", hub.url(), "--code", code, "--transport", "quic", src}, fec);
  auto recv = receiver.run(
      {"--json", "--yes", "recv", "--signal", hub.url(), "--out", out, "--code", code, "--transport", "quic"}, fec);
  ASSERT_EQ(recv.wait(600s), 0) << recv.err();
  ASSERT_EQ(send.wait(60s), 0) << send.err();

  EXPECT_EQ(compare_trees(work.path() + "/src", out), "");
  const auto connected = first_event(json_events(recv.out()), "connected");
  ASSERT_TRUE(connected.is_object()) << recv.out();
  EXPECT_EQ(connected["relayed"], false);
  EXPECT_EQ(progress_fault(send.out(), f.size), "") << send.out();
  EXPECT_EQ(progress_fault(recv.out(), f.size), "") << recv.out();
  if (f.loss_percent > 0) {
    const long long dropped = pair.dropped_udp();
    EXPECT_GT(dropped, 0);
    std::cerr << "[" << f.name << "] datagrams dropped: " << dropped << "\n";
  }
}

INSTANTIATE_TEST_SUITE_P(Fec, FecOverLoss,
                         ::testing::Values(FecLoss{"NoLoss", 181, 0, 24 * CHUNK + 12345},
                                           FecLoss{"Loss2Percent", 182, 2, 16 * CHUNK + 777},
                                           FecLoss{"Loss10Percent", 183, 10, 16 * CHUNK + 777}),
                         [](const ::testing::TestParamInfo<FecLoss>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quarn::e2e
