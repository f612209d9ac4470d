// The page's receive from a `quarn send` through the hub's TCP rendezvous relay, with the hub killed
// outright mid-file and started again on the same addresses: the daemon's session notices the loss
// from its connection (its control stream broke with the relay), says the hub went away, rejoins
// and finishes the file. That the break alone ends the file, with no wait for data streams run
// out, the session's own tests show on a clock that stands still.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <fmt/core.h>

#include "agent/session/establish.hpp"
#include "tests/e2e/e2e_fixture.hpp"
#include "tests/support/ports.hpp"
#include "tests/support/scoped_env.hpp"
#include "webd/api/sessions/tests/session_harness.hpp"

namespace quarn::webd {
namespace {

namespace fs = std::filesystem;
using namespace testing;

constexpr std::uint64_t JOIN_LOSS_FILE_SIZE = 64ull << 20;

std::string relay_hub_addr(std::uint16_t port) { return fmt::format("127.0.0.1:{}", port); }

// The hub with its TCP relay at `relay_port`, slowed so that the hub dies with most of the file to come.
std::unique_ptr<e2e::Hub> start_relay_hub(std::uint16_t port, std::uint16_t relay_port) {
  const std::map<std::string, std::string> env = {{"QUARN_RELAY_TCP_BYTES_PER_SEC", "8388608"}};
  return std::make_unique<e2e::Hub>(
      std::vector<std::string>{"-enable-relay", "-relay-tcp-addr", relay_hub_addr(relay_port)}, env, "",
      relay_hub_addr(port));
}

TEST(JoinHubLoss, TheReceiveOverTheTcpRelayNoticesTheHubGoneAndFinishesAfterItsRestart) {
  // Ports outside the range outgoing connections are given: the hub comes back on them.
  auto hub = start_relay_hub(quarn::testing::free_tcp_port_for_restarts(), quarn::testing::free_tcp_port_for_restarts());
  ASSERT_TRUE(hub->ok()) << hub->proc().err();
  const std::uint16_t port = hub->port(), relay_port = hub->relay_port();
  ASSERT_NE(relay_port, 0) << hub->proc().err();
  const std::string url = hub->url();
  quarn::testing::ScopedEnv relay_env("QUARN_RELAY_TCP", relay_hub_addr(relay_port).c_str());

  SessionDaemon d;
  const std::string src = d.work() + "/src";
  e2e::write_random_file(src + "/big.bin", JOIN_LOSS_FILE_SIZE, 43);
  const std::string code = e2e::fresh_code();
  e2e::Peer sender;
  sender.env()["QUARN_RELAY_TCP"] = relay_hub_addr(relay_port);
  auto send = sender.run({"--yes", "send", "--signal", url, "--code", code, "--transport", "https", "--relay",
                          "--wait", "300", src + "/big.bin"});

  PageView page(d.state());
  auto client = d.daemon().client();
  auto joined = client.post("/api/join", R"({"code":")" + code + R"(","dest":")" + d.granted() + R"(","signalUrl":")" +
                                             url + R"(","transport":"https","relay":true})");
  ASSERT_EQ(joined.status, 200) << joined.body;
  const std::string id = member(joined.body, "transferId");
  auto catalog = page.wait_state(d.rt(), id, "catalog");
  ASSERT_TRUE(catalog) << ::testing::PrintToString(page.seen()) << send.err();
  ASSERT_EQ(catalog->files.size(), 1u);
  EXPECT_EQ(catalog->path, "https-relay");
  ASSERT_EQ(client.post("/api/download", R"({"transferId":")" + id + R"(","indices":[)" +
                                             std::to_string(catalog->files[0].index) + "]}")
                .status,
            200);

  // A quarter of the file in, most still to come.
  auto under_way = page.wait_for(d.rt(), id, [](const ProgressEvent& e) {
    return e.total_bytes > 0 && e.transfer_bytes * 4 >= e.total_bytes;
  });
  ASSERT_TRUE(under_way) << ::testing::PrintToString(page.seen()) << send.err();
  ASSERT_LT(under_way->transfer_bytes * 4, under_way->total_bytes * 3) << "nearly through before the hub died";

  hub->proc().kill(SIGKILL);
  hub = start_relay_hub(port, relay_port);
  ASSERT_TRUE(hub->ok()) << hub->proc().err();
  ASSERT_EQ(hub->port(), port);

  // The loss is reported as the hub's going, with the file's own words for what it left behind,
  // as the command line's receive says it.
  auto lost = page.wait_for(d.rt(), id, [](const ProgressEvent& e) { return e.reconnecting; });
  ASSERT_TRUE(lost) << ::testing::PrintToString(page.seen()) << send.err();
  EXPECT_EQ(lost->reason, std::string(HUB_WENT_AWAY_TEXT) + " (incomplete transfer)") << lost->reason;
  std::cerr << "[join-hub-loss] " << lost->reason << "\n";

  auto stored = page.wait_state(d.rt(), id, "fileReady", 300s);
  ASSERT_TRUE(stored) << ::testing::PrintToString(page.seen()) << send.err();
  EXPECT_EQ(e2e::compare_trees(src, d.granted()), "");
  EXPECT_EQ(client.post("/api/disconnect", R"({"transferId":")" + id + R"("})").status, 200);
}

}  // namespace
}  // namespace quarn::webd
