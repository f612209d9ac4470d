// The daemon and the command line through the world's hub (wss behind the front, sign-in
// required), both ways: alice's page hosts a folder that bob's `quarn recv` takes whole, then
// alice's page joins bob's `quarn send` and receives every file. And one code for several
// receivers: files uploaded from alice's browser go to carl's page and bob's `quarn recv`, and
// alice's card lists both with their security codes.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/e2e/daemon/daemon_world.hpp"

namespace quarn::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class CliTransfers : public DaemonSuite {};

TEST_F(CliTransfers, ThePageHostsToQuarnRecvAndJoinsQuarnSend) {
  DaemonUser& alice = daemon_user("alice", true);
  CloudUser& bob = world_->signed_in("bob");
  ASSERT_FALSE(HasFailure());
  ASSERT_NO_FATAL_FAILURE(start(alice));

  const std::string top = alice.work("src/project");
  write_random_file(top + "/data.bin", 8 * 1024 * 1024 + 5, 81);
  write_random_file(top + "/deep/er/notes.txt", 12'345, 82);
  write_random_file(top + "/zero.bin", 0, 83);
  fs::create_directories(top + "/empty");
  const std::string outgoing = bob.home() + "/outgoing";
  write_random_file(outgoing + "/big.bin", 6 * 1024 * 1024 + 7, 84);
  write_random_file(outgoing + "/small.txt", 999, 85);
  const std::string dest = alice.work("dest");
  fs::create_directories(dest);
  // Added to the offer and taken off it again before the receiver comes.
  const std::string stray = alice.work("extra/stray.txt");
  write_random_file(stray, 321, 86);

  json::Object config = alice.page_config();
  const std::string code = fresh_code(), send_code = fresh_code();
  config.set("flow", "cli");
  config.set("extra", stray);
  config.set("code", code);
  config.set("sendCode", send_code);
  config.set("folder", top);
  config.set("files", 3);
  config.set("sendFiles", 2);
  config.set("dest", dest);
  auto script = run_script("transfers.js", std::move(config));

  // Page to `quarn recv`.
  ASSERT_TRUE(reached("hosting", script)) << ended(script);
  const std::string received = bob.home() + "/received";
  Ran recv = bob.run({"--yes", "recv", "--signal", world_->signal_url(), "--code", code, "--out", received}, {},
                     std::nullopt, 240s);
  EXPECT_EQ(recv.status, 0) << recv.err;
  const std::string hosted_differs = compare_trees(alice.work("src"), received);
  EXPECT_EQ(hosted_differs, "");
  const std::string data_sum = file_blake3(received + "/project/data.bin");
  EXPECT_EQ(data_sum, file_blake3(top + "/data.bin"));
  go("hosting");

  // `quarn send` to the page.
  ASSERT_TRUE(reached("sending", script)) << ended(script);
  Proc send = bob.start({"--yes", "send", "--signal", world_->signal_url(), "--code", send_code, outgoing + "/big.bin",
                         outgoing + "/small.txt"});
  go("sending");
  ASSERT_TRUE(reached("received", script)) << ended(script) << send.err();
  const std::string joined_differs = compare_trees(outgoing, dest);
  EXPECT_EQ(joined_differs, "");
  const std::string big_sum = file_blake3(dest + "/big.bin");
  EXPECT_EQ(big_sum, file_blake3(outgoing + "/big.bin"));
  go("received");
  auto out = script.get();
  ASSERT_EQ(out["error"], "") << send.err();
  EXPECT_EQ(send.wait(120s), 0) << send.err();
  EXPECT_EQ(out["offered"], "project/data.bin project/deep/er/notes.txt project/zero.bin");
  EXPECT_EQ(out["withExtra"], "project/data.bin project/deep/er/notes.txt project/zero.bin stray.txt");
  // The form's own code was made by the daemon and replaced by the typed one.
  EXPECT_FALSE(out["generated"].empty());
  EXPECT_NE(out["generated"], code);
  EXPECT_EQ(out["ready"], "big.bin small.txt");
  // The sessions were kept in the local diagnostics until the page cleared them.
  EXPECT_FALSE(out["diagnostics"].starts_with("0 record")) << out["diagnostics"];
  EXPECT_TRUE(out["cleared"].starts_with("0 record")) << out["cleared"];
  const auto diagnostics = alice.client().get("/api/diagnostics");
  EXPECT_NE(diagnostics.body.find("\"rows\":0"), std::string::npos) << diagnostics.body;
  EXPECT_NE(diagnostics.body.find("\"buffered\":0"), std::string::npos) << diagnostics.body;
  // The clearing's own notice may still show; nothing else may.
  EXPECT_TRUE(out["notices"].empty() || out["notices"] == "Local diagnostics cleared.") << out["notices"];
  EXPECT_EQ(out["faults"], "");

  json::Object facts;
  facts.set("hostedToRecv", hosted_differs.empty());
  facts.set("hostedBlake3", data_sum);
  facts.set("sendToJoin", joined_differs.empty());
  facts.set("joinedBlake3", big_sum);
  facts.set("ready", out["ready"]);
  report("daemon-cli", std::move(facts));
}

TEST_F(CliTransfers, BrowserFilesGoToAPageAndQuarnRecvOnOneCode) {
  DaemonUser& alice = daemon_user("alice", true);
  DaemonUser& carl = daemon_user("carl", true);
  CloudUser& bob = world_->signed_in("bob");
  ASSERT_FALSE(HasFailure());
  ASSERT_NO_FATAL_FAILURE(start(alice));
  ASSERT_NO_FATAL_FAILURE(start(carl));

  const std::string from = alice.work("browser");
  write_random_file(from + "/clip.bin", 4 * 1024 * 1024 + 9, 91);
  write_random_file(from + "/note one.txt", 2'000, 92);
  const std::string dest = carl.work("dest");
  fs::create_directories(dest);
  json::Object config = alice.page_config();
  const std::string code = fresh_code();
  config.set("flow", "fanout");
  config.set("code", code);
  config.set("uploads", json::Array{from + "/clip.bin", from + "/note one.txt"});
  json::Object b = carl.page_config();
  b.set("dest", dest);
  config.set("b", std::move(b));
  auto script = run_script("transfers.js", std::move(config));

  ASSERT_TRUE(reached("hosting", script)) << ended(script);
  const std::string joined_differs = compare_trees(from, dest);
  EXPECT_EQ(joined_differs, "");
  const std::string received = bob.home() + "/received";
  Ran recv = bob.run({"--yes", "recv", "--signal", world_->signal_url(), "--code", code, "--out", received}, {},
                     std::nullopt, 240s);
  EXPECT_EQ(recv.status, 0) << recv.err;
  const std::string recv_differs = compare_trees(from, received);
  EXPECT_EQ(recv_differs, "");
  std::string cli_code;
  for (char c : sas_code(recv.err))
    if (c >= '0' && c <= '9') cli_code += c;
  ASSERT_FALSE(cli_code.empty()) << recv.err;
  hand("cliCode", cli_code);
  go("hosting");
  auto out = script.get();
  ASSERT_EQ(out["error"], "");
  EXPECT_EQ(out["ready"], "clip.bin note one.txt");
  EXPECT_NE(out["receivers"].find(cli_code), std::string::npos) << out["receivers"];
  EXPECT_NE(out["receivers"].find(out["joinCode"]), std::string::npos) << out["receivers"];
  EXPECT_NE(out["joinCode"], cli_code);
  EXPECT_EQ(out["notices"], "");
  EXPECT_EQ(out["faults"], "");
  EXPECT_EQ(out["joinFaults"], "");

  json::Object facts;
  facts.set("toPage", joined_differs.empty());
  facts.set("toRecv", recv_differs.empty());
  facts.set("blake3", file_blake3(received + "/clip.bin"));
  facts.set("receivers", out["receivers"]);
  report("fanout", std::move(facts));
}

}  // namespace
}  // namespace quarn::e2e
