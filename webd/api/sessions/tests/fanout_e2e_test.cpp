// Hosting from the page with several receivers allowed on one code, against the hub program and
// `quarn recv` peers: two receivers that join at once each get the whole folder, and the session's
// "hostingFanout" records list both with their own security codes; the hub killed while two more
// receivers wait on their security-code question leaves the session reconnecting with the lobby's
// error, both receivers end with a clear error instead of waiting for good, and the hub back on
// its port gets the lobby again.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "agent/jobs/fanout_lobby.hpp"
#include "agent/session/sas.hpp"
#include "tests/e2e/e2e_fixture.hpp"
#include "webd/api/sessions/tests/session_harness.hpp"
#include "webd/state/session_registry.hpp"

namespace quarn::webd {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using e2e::Hub;
using e2e::Peer;
using e2e::Proc;

std::set<std::string> codes_of(const ProgressEvent& e) {
  std::set<std::string> out;
  for (const ReceiverStat& r : e.receivers) out.insert(r.sas);
  return out;
}

// The rows as the page would show them, for failure messages.
std::string rows_text(const ProgressEvent& e) {
  std::string out = e.state;
  for (const ReceiverStat& r : e.receivers)
    out += " [" + r.tag + " " + r.sas + " " + std::to_string(r.frac) + " " + std::to_string(r.bytes_per_sec) + "]";
  return out;
}

TEST(FanoutE2e, ReceiversOnOneCodeEachGetTheFolderAndAKilledHubIsWaitedOut) {
  auto hub = std::make_unique<Hub>();
  ASSERT_TRUE(hub->ok()) << hub->proc().err();
  SessionDaemon d;
  const std::string top = d.work() + "/src/top";
  e2e::write_random_file(top + "/a.bin", 1'500'000, 1);
  e2e::write_random_file(top + "/nested/b.bin", 700'001, 2);
  e2e::write_random_file(top + "/zero.bin", 0, 3);
  fs::create_directories(top + "/empty");
  d.pick({top});
  const std::string code = e2e::fresh_code();
  ASSERT_FALSE(code.empty());

  PageView page(d.state());
  auto client = d.daemon().client();
  ASSERT_EQ(client.post("/api/settings", R"({"allow_fanout":true})").status, 200);
  auto hosted = client.post("/api/host", R"({"code":")" + code + R"(","paths":[")" + top + R"("],"signalUrl":")" +
                                             hub->url() + R"("})");
  ASSERT_EQ(hosted.status, 200) << hosted.body;
  const std::string id = member(hosted.body, "transferId");
  ASSERT_EQ(id.size(), 32u) << hosted.body;
  ASSERT_TRUE(page.wait_state(d.rt(), id, "connecting"));
  auto waiting = page.wait_state(d.rt(), id, "hostingFanout");
  ASSERT_TRUE(waiting) << ::testing::PrintToString(page.seen());
  EXPECT_EQ(waiting->role, "sender");
  EXPECT_TRUE(waiting->receivers.empty());
  // The lobby holds the code at the hub before any receiver comes.
  ASSERT_TRUE(hub->proc().wait_for_err("\"role\":\"sender\"", 120s)) << hub->proc().err();

  // Two receivers at once.
  Peer first, second;
  const std::string out1 = d.work() + "/out1", out2 = d.work() + "/out2";
  Proc recv1 = first.run({"--yes", "recv", "--signal", hub->url(), "--code", code, "--out", out1});
  Proc recv2 = second.run({"--yes", "recv", "--signal", hub->url(), "--code", code, "--out", out2});
  ASSERT_EQ(recv1.wait(240s), 0) << recv1.err();
  ASSERT_EQ(recv2.wait(240s), 0) << recv2.err();
  EXPECT_EQ(e2e::compare_trees(d.work() + "/src", out1), "");
  EXPECT_EQ(e2e::compare_trees(d.work() + "/src", out2), "");
  const std::set<std::string> served = {e2e::sas_code(recv1.err()), e2e::sas_code(recv2.err())};
  ASSERT_EQ(served.size(), 2u) << recv1.err() << recv2.err();

  // A row for each, with its receiver's own code (a receiver that had to connect again, on a busy
  // machine, has a row for each connection); between selections nothing is under way.
  std::string last_rows;
  auto both = page.wait_for(d.rt(), id, [&](const ProgressEvent& e) {
    last_rows = rows_text(e);
    return e.state == "hostingFanout" && std::ranges::includes(codes_of(e), served);
  });
  ASSERT_TRUE(both) << last_rows;
  std::set<std::string> tags;
  for (const ReceiverStat& r : both->receivers) tags.insert(r.tag);
  EXPECT_EQ(tags.size(), both->receivers.size()) << rows_text(*both);
  for (const ReceiverStat& r : both->receivers) {
    EXPECT_EQ(r.tag.size(), 8u) << r.tag;
    EXPECT_EQ(r.tag.find(code), std::string::npos);
    EXPECT_FALSE(r.relayed);
    EXPECT_GE(r.frac, 0.0);
    EXPECT_LE(r.frac, 1.0);
  }
  // Each receiver's whole selection counts as a delivery, once the host's side of it has ended.
  auto entry = run_on(d.rt(), find_session_entry(d.state(), id));
  ASSERT_TRUE(entry);
  auto delivered = page.wait_for(d.rt(), id, [&](const ProgressEvent&) { return entry->delivered.load() >= 2; });
  EXPECT_TRUE(delivered) << entry->delivered.load();
  // A receiver that has all it chose shows as whole, though the sender cleared its record after.
  auto whole = page.wait_for(d.rt(), id, [&](const ProgressEvent& e) {
    last_rows = rows_text(e);
    std::set<std::string> complete;
    for (const ReceiverStat& r : e.receivers)
      if (r.frac == 1.0) complete.insert(r.sas);
    return std::ranges::includes(complete, served);
  });
  EXPECT_TRUE(whole) << last_rows;

  // Two more receivers, each held at its security-code question (as is the host's side, at the page).
  Peer third, fourth;
  const std::vector<std::string> paranoid = {"--security-profile", "paranoid", "recv", "--signal", hub->url(),
                                             "--code", code, "--out"};
  auto held = [&](Peer& p, const std::string& out) {
    std::vector<std::string> args = paranoid;
    args.push_back(out);
    return p.run(args, {}, e2e::SILENT_STDIN);
  };
  Proc recv3 = held(third, d.work() + "/out3");
  Proc recv4 = held(fourth, d.work() + "/out4");
  ASSERT_TRUE(recv3.wait_for_err("Do the codes match? [y/N]", 120s)) << recv3.err();
  ASSERT_TRUE(recv4.wait_for_err("Do the codes match? [y/N]", 120s)) << recv4.err();
  const std::set<std::string> held_codes = {e2e::sas_code(recv3.err()), e2e::sas_code(recv4.err())};
  ASSERT_EQ(held_codes.size(), 2u) << recv3.err() << recv4.err();
  auto listed = page.wait_for(d.rt(), id, [&](const ProgressEvent& e) {
    last_rows = rows_text(e);
    return std::ranges::includes(codes_of(e), held_codes);
  });
  ASSERT_TRUE(listed) << last_rows;
  for (const std::string& c : codes_of(*listed)) EXPECT_EQ(c.size(), 8u) << c;

  // The hub goes: the rows go and the session says it is reconnecting with the lobby's error, and
  // both waiting receivers end.
  const std::uint16_t port = hub->port();
  hub->proc().kill(SIGKILL);
  auto lost = page.wait_for(d.rt(), id, [](const ProgressEvent& e) { return e.reconnecting; });
  ASSERT_TRUE(lost) << ::testing::PrintToString(page.seen());
  EXPECT_EQ(lost->state, "hostingFanout");
  EXPECT_EQ(lost->role, "sender");
  EXPECT_EQ(lost->reason, FANOUT_LOBBY_LOST_TEXT);
  EXPECT_TRUE(lost->receivers.empty());
  for (Proc* p : {&recv3, &recv4}) {
    const int status = p->wait(180s);
    EXPECT_GT(status, 0) << p->err();
    EXPECT_NE(p->err().find("quarn: error: the connection ended before the security code was confirmed"),
              std::string::npos)
        << p->err();
  }
  EXPECT_FALSE(fs::exists(d.work() + "/out3/top/a.bin"));

  // Back on its port, the hub gets the lobby again, and a new receiver its folder.
  hub = std::make_unique<Hub>(std::vector<std::string>{}, std::map<std::string, std::string>{}, std::string{},
                              "127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(hub->ok()) << hub->proc().err();
  ASSERT_TRUE(hub->proc().wait_for_err("\"role\":\"sender\"", 120s)) << hub->proc().err();
  auto back = page.wait_for(d.rt(), id, [](const ProgressEvent& e) {
    return e.state == "hostingFanout" && !e.reconnecting;
  });
  ASSERT_TRUE(back) << ::testing::PrintToString(page.seen());
  Peer fifth;
  const std::string out5 = d.work() + "/out5";
  Proc recv5 = fifth.run({"--yes", "recv", "--signal", hub->url(), "--code", code, "--out", out5});
  ASSERT_EQ(recv5.wait(240s), 0) << recv5.err();
  EXPECT_EQ(e2e::compare_trees(d.work() + "/src", out5), "");

  // Hosting on, it is stopped from the page.
  EXPECT_TRUE(d.known(id));
  auto gone = client.post("/api/disconnect", R"({"transferId":")" + id + R"("})");
  EXPECT_EQ(gone.status, 200) << gone.body;
  EXPECT_FALSE(d.known(id));
}

}  // namespace
}  // namespace quarn::webd
