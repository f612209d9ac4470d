// Both command-line peers of a session, relayed through the hub or direct over the ICE link, end
// cleanly once the file is through: status 0, and nothing left behind for the leak checker at exit.
// The tasks that watch a connection and wait on its streams hold it, so a connection nobody closed,
// or one still closing when the program ended, kept them all alive.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "tests/e2e/e2e_fixture.hpp"

namespace quarn::e2e {
namespace {

namespace fs = std::filesystem;

TEST(RelayExit, BothPeersEndCleanlyAfterATransfer) {
  struct Case {
    const char* name;
    std::vector<std::string> route;
    const char* transport;  // the "connected" event's
    bool relayed;
  };
  const std::vector<Case> cases = {
      {"the hub's relay, QUIC over it", {"--relay"}, "quic", true},
      {"the hub's TCP relay", {"--transport", "https", "--relay"}, "https", true},
      {"direct QUIC over the ICE link", {}, "quic", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Hub hub({"-enable-relay", "-relay-tcp-addr", "127.0.0.1:0"});
    ASSERT_TRUE(hub.ok()) << hub.proc().err();
    ASSERT_NE(hub.relay_port(), 0) << hub.proc().err();
    quarn::testing::TempDir work("quarn-e2e-relay-exit");
    const std::string src = work.path() + "/src/a.bin", out = work.path() + "/out";
    write_random_file(src, 3'000'000, 11);
    fs::create_directories(out);
    const std::string code = fresh_code();
    ASSERT_FALSE(code.empty());

    const std::map<std::string, std::string> checked = {
        {"ASAN_OPTIONS", "detect_leaks=1"}, {"QUARN_RELAY_TCP", fmt::format("127.0.0.1:{}", hub.relay_port())}};
    Peer sender, receiver;
    std::vector<std::string> send_args = {"--json", "--yes", "send", "--signal", hub.url(), "--code", code};
    std::vector<std::string> recv_args = {"--json", "--yes", "recv", "--signal", hub.url(), "--out", out, "--code", code};
    send_args.insert(send_args.end(), c.route.begin(), c.route.end());
    recv_args.insert(recv_args.end(), c.route.begin(), c.route.end());
    send_args.push_back(src);
    auto send = sender.run(send_args, checked);
    auto recv = receiver.run(recv_args, checked);
    const int recv_status = recv.wait(240s);
    const int send_status = send.wait(240s);

    EXPECT_EQ(compare_trees(work.path() + "/src", out), "");
    for (const auto& [who, p, status] : {std::tuple{"receiver", &recv, recv_status}, {"sender", &send, send_status}}) {
      SCOPED_TRACE(who);
      const auto connected = first_event(json_events(p->out()), "connected");
      ASSERT_TRUE(connected.is_object()) << p->out() << p->err();
      EXPECT_EQ(connected["relayed"], c.relayed);
      EXPECT_EQ(connected["transport"], c.transport);
      EXPECT_EQ(p->err().find("LeakSanitizer"), std::string::npos) << p->err();
      EXPECT_EQ(status, 0) << p->err();
    }
  }
}

}  // namespace
}  // namespace quarn::e2e
