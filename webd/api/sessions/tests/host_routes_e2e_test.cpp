// The daemon program hosting one code for many `quarn recv` runs in a row, each on loopback beside
// the hub program: every receiver must reach the host directly over QUIC, where a miss would fall
// back to HTTPS or the hub's relays. The route each receiver printed is counted. In the second case
// the hub is killed and started again on its address in the middle of every other transfer: the
// host's room watcher then sits in the receiver's seat of the restarted hub when the transfer ends,
// and the host's next wait must not meet it as its receiver. In the third every third receiver is
// killed outright mid-file: the host lets it go once the hub says it left the room, not after the
// connection's idle timeout, and serves the next one, started at once, which waits out the seat
// the host's room watcher holds until then.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <string>

#include <fmt/core.h>

#include "tests/e2e/e2e_fixture.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/daemon/client.hpp"
#include "tests/support/daemon/daemon_proc.hpp"
#include "tests/support/ports.hpp"
#include "webd/api/sessions/tests/session_harness.hpp"

namespace quarn::webd {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using quarn::testing::DaemonClient;
using quarn::testing::DaemonHome;
using quarn::testing::DaemonProc;

// "quic direct", "https relay", ... of a receiver's "connected" event; "none" without one.
std::string receiver_route(const std::string& out) {
  const auto connected = e2e::first_event(e2e::json_events(out), "connected");
  if (!connected.is_object()) return "none";
  return connected.value("transport", std::string("?")) + (connected.value("relayed", false) ? " relay" : " direct");
}

struct HostRouteCase {
  const char* name;
  int receives;
  bool hub_restarts;     // in the middle of every even-numbered receive
  bool receivers_killed = false;  // every third receiver killed outright after its first progress line
};

class DaemonHostRoutes : public ::testing::TestWithParam<HostRouteCase> {};

TEST_P(DaemonHostRoutes, EveryReceiveFromTheProgramsHostOnLoopbackGoesDirect) {
  const HostRouteCase& c = GetParam();
  // A port outside the range outgoing connections are given, so the hub can come back on it.
  const std::string addr = fmt::format("127.0.0.1:{}", quarn::testing::free_tcp_port_for_restarts());
  const auto start_hub = [&] {
    return std::make_unique<e2e::Hub>(std::vector<std::string>{}, std::map<std::string, std::string>{}, "", addr);
  };
  auto hub = start_hub();
  ASSERT_TRUE(hub->ok()) << hub->proc().err();
  auto home = std::make_shared<DaemonHome>(quarn::testing::program_path("quarnd"));
  ASSERT_TRUE(home->ok()) << home->error();
  const std::string root = fs::canonical(home->root()).string();
  // The program's chooser grants its own folder.
  const std::string offer = root + "/granted";
  e2e::write_random_file(offer + "/a.bin", 8 << 20, 1);
  e2e::write_random_file(offer + "/nested/b.bin", 70'001, 2);
  const std::string chooser = root + "/chooser";
  std::ofstream(chooser) << "#!/bin/sh\necho '" + offer + "'\n";
  fs::permissions(chooser, fs::perms::owner_all);
  DaemonProc daemon(home, quarn::testing::DaemonOptions{.args = {"--no-open"}, .env = {{"QUARN_WEBD_PICKER", chooser}}});
  ASSERT_TRUE(daemon.ok()) << daemon.error();
  DaemonClient client("127.0.0.1", daemon.port(), daemon.token());
  ASSERT_TRUE(client.fetch_csrf());
  // Capped at 5 MB/s, each transfer lasts long enough for the hub to be restarted in its middle.
  if (c.hub_restarts || c.receivers_killed) {
    ASSERT_EQ(client.post("/api/settings", R"({"bandwidth_mbps":40})").status, 200);
  }
  ASSERT_EQ(client.post("/api/pick", R"({"kind":"folders"})").status, 200);

  const std::string code = e2e::fresh_code();
  auto hosted = client.post("/api/host", R"({"code":")" + code + R"(","paths":[")" + offer + R"("],"signalUrl":")" +
                                             hub->url() + R"("})");
  ASSERT_EQ(hosted.status, 200) << hosted.body;
  ASSERT_TRUE(hub->proc().wait_for_err("\"role\":\"sender\"", 120s)) << hub->proc().err();

  std::map<std::string, int> routes;
  std::string misses;
  int served = 0;
  for (int i = 0; i < c.receives; ++i) {
    e2e::Peer peer;
    const std::string out = root + fmt::format("/out{}", i);
    auto recv = peer.run({"--json", "--yes", "recv", "--signal", hub->url(), "--code", code, "--out", out});
    if (c.receivers_killed && i % 3 == 1) {
      ASSERT_TRUE(recv.wait_for_out("\"progress\"", 120s)) << recv.err();
      recv.kill(SIGKILL);
      (void)recv.wait(30s);
      fs::remove_all(out);
      continue;
    }
    ++served;
    if (c.hub_restarts && i % 2 == 0) {
      ASSERT_TRUE(recv.wait_for_out("\"progress\"", 120s)) << recv.err();
      hub->proc().kill(SIGKILL);
      hub = start_hub();
      ASSERT_TRUE(hub->ok()) << hub->proc().err();
    }
    const int status = recv.wait(180s);
    const std::string route = receiver_route(recv.out());
    ++routes[route];
    EXPECT_EQ(status, 0) << i << ": " << recv.err();
    EXPECT_EQ(e2e::compare_trees(offer, out + "/granted"), "") << i;
    fs::remove_all(out);
    if (route != "quic direct") misses += fmt::format("receive {} went {}:\n{}\n", i, route, recv.err());
  }
  std::string counted;
  for (const auto& [route, n] : routes) counted += fmt::format("{} {}; ", route, n);
  std::cerr << "[daemon-host-routes] " << c.name << ": " << counted << "\n";
  EXPECT_EQ(routes["quic direct"], served) << counted << "\n" << misses << "daemon:\n" << daemon.log();
  EXPECT_EQ(client.post("/api/disconnect", R"({"transferId":")" + member(hosted.body, "transferId") + R"("})").status,
            200);
}

INSTANTIATE_TEST_SUITE_P(Receives, DaemonHostRoutes,
                         ::testing::Values(HostRouteCase{"InARow", 25, false}, HostRouteCase{"HubRestarts", 16, true},
                                           HostRouteCase{"ReceiversKilled", 9, false, true}),
                         [](const ::testing::TestParamInfo<HostRouteCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quarn::webd
