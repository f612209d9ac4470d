// The hub inside the daemon, end to end: ann's quarnd runs --embed-signal and her page hosts a
// folder; ben's quarnd points at ann's hub, and ben's page (his own profile) joins and receives
// it whole.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <fmt/core.h>

#include "tests/e2e/daemon/daemon_world.hpp"
#include "tests/support/ports.hpp"

namespace quarn::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class EmbeddedHub : public DaemonSuite {};

TEST_F(EmbeddedHub, APageJoinsThroughAnotherDaemonsHub) {
  DaemonUser& ann = daemon_user("ann", false);
  DaemonUser& ben = daemon_user("ben", false);
  ASSERT_FALSE(HasFailure());
  // The port is chosen up front because ben's `--signal` URL needs the hub's address before his
  // daemon starts.
  const std::string hub_addr = fmt::format("127.0.0.1:{}", quarn::testing::free_tcp_port());
  // Calls `start_daemon` directly, as the suite's `start` would add `--signal` with the world's
  // hub.
  ASSERT_EQ(ann.start_daemon({"--no-open", "--embed-signal", "--signal-addr", hub_addr}), "");
  ASSERT_NE(ann.daemon().log().find("embedded signaling on " + hub_addr + " (relay enabled)"), std::string::npos)
      << ann.daemon().log();
  const std::string hub_url = "ws://" + hub_addr + "/ws";
  ASSERT_EQ(ben.start_daemon({"--no-open", "--signal", hub_url}), "");

  const std::string top = ann.work("src/album");
  // The sizes are 2097155, 5242881 and 0 bytes: two that do not end on a power-of-two block, and
  // one with no content at all.
  write_random_file(top + "/cover.bin", 2 * 1024 * 1024 + 3, 71);
  write_random_file(top + "/tracks/one.bin", 5 * 1024 * 1024 + 1, 72);
  write_random_file(top + "/zero.bin", 0, 73);
  fs::create_directories(top + "/empty");
  const std::string dest = ben.work("dest");
  fs::create_directories(dest);

  json::Object config = ann.page_config();
  config.set("flow", "embedded");
  config.set("code", fresh_code());
  config.set("folder", top);
  // Counts cover.bin, one.bin and zero.bin; the empty folder adds nothing here or to the offered
  // list checked below.
  config.set("files", 3);
  json::Object b = ben.page_config();
  b.set("dest", dest);
  config.set("b", std::move(b));
  auto script = run_script("transfers.js", std::move(config));
  ASSERT_TRUE(reached("received", script)) << ended(script) << ann.daemon().log();
  // Compares from `src`, not `top`, because the album folder itself is received:
  // src/album/cover.bin matches dest/album/cover.bin.
  const std::string differs = compare_trees(ann.work("src"), dest);
  EXPECT_EQ(differs, "");
  json::Object sums;
  for (const char* name : {"/cover.bin", "/tracks/one.bin", "/zero.bin"}) {
    const std::string sent = file_blake3(top + name), got = file_blake3(dest + "/album" + name);
    // Two empty hashes would compare equal, so the sent one must be shown to exist first.
    EXPECT_FALSE(sent.empty()) << name;
    EXPECT_EQ(got, sent) << name;
    sums.set(std::string("album") + name, got);
  }
  // Released only after the comparison and hashing, so the script is still held at its step while
  // the received files are read.
  go("received");
  // Blocks until the script ends and uses up the future, so `ended(script)` belongs only before
  // this point.
  auto out = script.get();
  ASSERT_EQ(out["error"], "");
  EXPECT_EQ(out["offered"], "album/cover.bin album/tracks/one.bin album/zero.bin");
  EXPECT_EQ(out["ready"], out["offered"]);
  // The receiver's card measured (or had measured) the link; both cards told their connection.
  EXPECT_TRUE(out["speed"].starts_with("Measuring: ") || out["speed"].starts_with("Speed test result: ")) << out["speed"];
  // Only a measurement still running has something to stop; with a finished result, `stopped` is
  // not checked.
  if (out["speed"].starts_with("Measuring: ")) {
    EXPECT_EQ(out["stopped"], "200");
  }
  EXPECT_FALSE(out["joinInfo"].empty());
  EXPECT_FALSE(out["hostInfo"].empty());
  EXPECT_EQ(out["hostSpeedtest"], "200");
  EXPECT_EQ(out["notices"], "");
  EXPECT_EQ(out["joinNotices"], "");
  EXPECT_EQ(out["faults"], "");
  EXPECT_EQ(out["joinFaults"], "");
  json::Object facts;
  facts.set("hub", hub_url);
  // A mismatch above does not end the test, so this can be reported as false.
  facts.set("treesEqual", differs.empty());
  facts.set("blake3", std::move(sums));
  facts.set("ready", out["ready"]);
  report("embedded-hub", std::move(facts));
}

}  // namespace
}  // namespace quarn::e2e
