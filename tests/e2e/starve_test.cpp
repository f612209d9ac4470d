// A live direct transfer on loopback whose sender or receiver is stopped (SIGSTOP) for 8 s part-way
// and then continued: the peer sees no packet and no connectivity check answered for longer than
// the path's disconnected time-out, yet the transfer goes on (on the same connection, or after both
// sides reconnect and resume) and the file arrives byte for byte.

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <string>
#include <thread>

#include "tests/e2e/e2e_fixture.hpp"

namespace quarn::e2e {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t FILE_SIZE = 384ull << 20;
constexpr auto STOPPED_FOR = 8s;

struct Stopped {
  const char* name;
  bool sender;  // else the receiver
};

void PrintTo(const Stopped& s, std::ostream* os) { *os << s.name; }

class Starved : public ::testing::TestWithParam<Stopped> {};

TEST_P(Starved, ADirectTransferStoppedForEightSecondsCompletesByteForByte) {
  Hub hub;
  ASSERT_TRUE(hub.ok()) << hub.proc().err();
  quarn::testing::TempDir work("quarn-e2e-starve");
  const std::string src = work.path() + "/src";
  const std::string out = work.path() + "/out";
  write_random_file(src + "/big.bin", FILE_SIZE, 23);
  fs::create_directories(out);

  const std::string code = fresh_code();
  ASSERT_FALSE(code.empty());
  Peer sender, receiver;
  auto send = sender.run({"--json", "--yes", "send", "--signal", hub.url(), "--code", code, src + "/big.bin"});
  auto recv = receiver.run({"--json", "--yes", "recv", "--signal", hub.url(), "--out", out, "--code", code});

  // Stopped once chunks are arriving and well before the end.
  std::uint64_t done = 0, total = 0;
  const auto deadline = std::chrono::steady_clock::now() + 300s;
  while (std::chrono::steady_clock::now() < deadline && recv.running() && send.running()) {
    std::tie(done, total) = latest_progress(recv.out());
    if (total > 0 && done > 0) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(recv.running() && send.running()) << "a side ended before the transfer was under way\n"
                                                << send.err() << "\n---\n" << recv.err();
  ASSERT_LT(done, total) << "the transfer finished before it could be stopped";
  Proc& stopped = GetParam().sender ? send : recv;
  stopped.kill(SIGSTOP);
  std::this_thread::sleep_for(STOPPED_FOR);
  stopped.kill(SIGCONT);

  ASSERT_EQ(recv.wait(600s), 0) << recv.err();
  ASSERT_EQ(send.wait(120s), 0) << send.err();
  EXPECT_EQ(compare_trees(src, out), "");
  for (const auto* p : {&send, &recv}) {
    const auto connected = first_event(json_events(p->out()), "connected");
    ASSERT_TRUE(connected.is_object()) << p->out();
    EXPECT_EQ(connected["transport"], "quic");
    EXPECT_EQ(connected["relayed"], false);
  }
}

INSTANTIATE_TEST_SUITE_P(SameHost, Starved,
                         ::testing::Values(Stopped{"SenderStopped", true}, Stopped{"ReceiverStopped", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quarn::e2e
