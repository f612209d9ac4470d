// Many small files over TLS over TCP between real `quarn send` and `quarn recv` processes. There
// every data stream is a connection of its own and the receiver admits at most 64 at once; each
// file's sender opens several, and most of a tiny file's come after the file is done. With each side
// on a single processor the receiver falls behind those dials, so the late streams of finished
// files must give their connections back at once: held on (until a timer of the file's ran out),
// they filled every slot, the next file's streams were refused, and the transfer stalled.

#include <gtest/gtest.h>
#include <sched.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "tests/e2e/e2e_fixture.hpp"
#include "tests/support/build_paths.hpp"

namespace quarn::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Two processors this process may run on (the same one twice when it has one).
std::pair<int, int> two_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> allowed;
  if (sched_getaffinity(0, sizeof set, &set) == 0)
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &set)) allowed.push_back(c);
  if (allowed.empty()) return {0, 0};
  return {allowed.front(), allowed.back()};
}

// `quarn ARGS...` held to one processor, with the peer's environment.
Proc pinned(Peer& peer, int cpu, std::vector<std::string> args) {
  std::vector<std::string> argv = {"/usr/bin/taskset", "-c", std::to_string(cpu), quarn::testing::program_path("quarn")};
  argv.insert(argv.end(), args.begin(), args.end());
  return Proc(std::move(argv), peer.env());
}

TEST(SmallFilesOverTls, FiveHundredFilesArriveWholeWithEachSideOnOneProcessor) {
  if (!fs::exists("/usr/bin/taskset")) GTEST_SKIP() << "no taskset";
  Hub hub;
  ASSERT_TRUE(hub.ok()) << hub.proc().err();
  quarn::testing::TempDir work("quarn-e2e-small-tls");
  const std::string top = work.path() + "/src/many";
  for (int i = 0; i < 520; ++i)
    write_random_file(fmt::format("{}/{}/f{:03}.bin", top, i % 4 == 0 ? "sub" : (i % 4 == 1 ? "sub/deeper" : "top"), i),
                      40 + static_cast<std::uint64_t>(i) * 9, 900 + i);
  const std::string out = work.path() + "/out";
  fs::create_directories(out);
  const auto [send_cpu, recv_cpu] = two_processors();
  const std::string code = fresh_code();
  Peer sender, receiver;
  Proc send = pinned(sender, send_cpu,
                     {"--yes", "send", "--transport", "https", "--signal", hub.url(), "--code", code, top});
  Proc recv = pinned(receiver, recv_cpu,
                     {"--yes", "recv", "--transport", "https", "--signal", hub.url(), "--out", out, "--code", code});
  ASSERT_EQ(recv.wait(300s), 0) << recv.err() << "\n--- the sender so far:\n" << send.err();
  ASSERT_EQ(send.wait(60s), 0) << send.err();
  EXPECT_EQ(compare_trees(work.path() + "/src", out), "");
}

}  // namespace
}  // namespace quarn::e2e
