// Hosting from the page against the hub program and `quarn recv` peers: a picked folder (nested,
// with an empty folder and an empty file) arrives byte-equal; the offer's edits (a file added, one
// removed, all cleared) show in the session's list and in what the next receiver gets; disconnect
// ends a waiting host with its final record and keeps nothing of it; a file over the account's plan
// limit leaves the offer with its notice; only the newest sessions that ended by themselves are kept.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>

#include "agent/catalog/catalog.hpp"
#include "core/json.hpp"
#include "signal/limits.hpp"
#include "tests/e2e/e2e_fixture.hpp"
#include "webd/api/sessions/tests/session_harness.hpp"
#include "webd/state/session_registry.hpp"
#include "webd/transfer/session_life.hpp"

namespace quarn::webd {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using e2e::Hub;
using e2e::Peer;

// The names (relPath when set) of /api/host/files, in order.
std::vector<std::string> offered(quarn::testing::DaemonClient& client, const std::string& id) {
  auto reply = client.post("/api/host/files", R"({"transferId":")" + id + R"("})");
  std::vector<std::string> out;
  auto v = json::parse(reply.body);
  if (reply.status != 200 || !v || !v->as_object()) return {"status " + std::to_string(reply.status) + ": " + reply.body};
  const json::Value* files = v->as_object()->find("files");
  if (!files || !files->as_array()) return {"no files in " + reply.body};
  for (const json::Value& f : *files->as_array()) {
    const json::Object* o = f.as_object();
    const json::Value* rel = o ? o->find("relPath") : nullptr;
    const json::Value* name = o ? o->find("name") : nullptr;
    out.push_back(rel && rel->as_string() ? *rel->as_string() : name && name->as_string() ? *name->as_string() : "?");
  }
  return out;
}

std::uint64_t delivered(SessionDaemon& d, const std::string& id) {
  auto record = run_on(d.rt(), find_session_entry(d.state(), id));
  return record ? record->delivered.load() : 0;
}

// Waits (bounded) until a receiver's end was counted: the host serves the next one from then on.
bool wait_delivered(SessionDaemon& d, const std::string& id, std::uint64_t n) {
  const auto give_up = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < give_up) {
    if (delivered(d, id) >= n) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(HostE2e, APickedFolderArrivesWholeAndTheOffersEditsReachTheNextReceiver) {
  Hub hub;
  ASSERT_TRUE(hub.ok()) << hub.proc().err();
  SessionDaemon d;
  const std::string top = d.work() + "/src/top", extra = d.work() + "/more/extra.bin";
  e2e::write_random_file(top + "/a.bin", 600'000, 1);
  e2e::write_random_file(top + "/nested/deeper/b.bin", 900'001, 2);
  e2e::write_random_file(top + "/zero.bin", 0, 3);
  fs::create_directories(top + "/empty");
  e2e::write_random_file(extra, 300'000, 4);
  d.pick({top, extra});
  const std::string code = e2e::fresh_code();

  PageView page(d.state());
  auto client = d.daemon().client();
  auto hosted = client.post("/api/host", R"({"code":"  )" + code + R"(  ","paths":[")" + top +
                                             R"("],"signalUrl":")" + hub.url() + R"("})");
  ASSERT_EQ(hosted.status, 200) << hosted.body;
  const std::string id = member(hosted.body, "transferId");
  ASSERT_EQ(id.size(), 32u) << hosted.body;
  EXPECT_EQ(member(hosted.body, "code"), code);
  ASSERT_TRUE(page.wait_state(d.rt(), id, "connecting"));
  auto waiting = page.wait_state(d.rt(), id, "hosting");
  ASSERT_TRUE(waiting) << ::testing::PrintToString(page.seen());
  EXPECT_EQ(waiting->role, "sender");
  EXPECT_EQ(waiting->total_bytes, 0);
  EXPECT_EQ(offered(client, id), (std::vector<std::string>{"top/a.bin", "top/nested/deeper/b.bin", "top/zero.bin"}));

  Peer first;
  const std::string out1 = d.work() + "/out1";
  auto recv1 = first.run({"--yes", "recv", "--signal", hub.url(), "--code", code, "--out", out1});
  ASSERT_EQ(recv1.wait(180s), 0) << recv1.err();
  EXPECT_EQ(e2e::compare_trees(d.work() + "/src", out1), "");
  ASSERT_TRUE(wait_delivered(d, id, 1));

  // Edits while the host waits for the next receiver.
  auto added = client.post("/api/host/add", R"({"transferId":")" + id + R"(","paths":[")" + extra + R"("]})");
  ASSERT_EQ(added.status, 200) << added.body;
  auto removed = client.post("/api/host/remove", R"({"transferId":")" + id + R"(","index":0})");
  ASSERT_EQ(removed.status, 200) << removed.body;
  auto past_end = client.post("/api/host/remove", R"({"transferId":")" + id + R"(","index":3})");
  EXPECT_EQ(past_end.status, 400);
  EXPECT_EQ(past_end.body, "no file at index 3");
  EXPECT_EQ(offered(client, id), (std::vector<std::string>{"top/nested/deeper/b.bin", "top/zero.bin", "extra.bin"}));

  Peer second;
  const std::string out2 = d.work() + "/out2", expected = d.work() + "/expected2";
  auto recv2 = second.run({"--yes", "recv", "--signal", hub.url(), "--code", code, "--out", out2});
  ASSERT_EQ(recv2.wait(180s), 0) << recv2.err();
  fs::create_directories(expected + "/top/empty");
  fs::create_directories(expected + "/top/nested/deeper");
  fs::copy_file(top + "/nested/deeper/b.bin", expected + "/top/nested/deeper/b.bin");
  fs::copy_file(top + "/zero.bin", expected + "/top/zero.bin");
  fs::copy_file(extra, expected + "/extra.bin");
  EXPECT_EQ(e2e::compare_trees(expected, out2), "");
  ASSERT_TRUE(wait_delivered(d, id, 2));

  auto cleared = client.post("/api/host/clear", R"({"transferId":")" + id + R"("})");
  ASSERT_EQ(cleared.status, 200) << cleared.body;
  EXPECT_EQ(offered(client, id), std::vector<std::string>{});

  auto ended = client.post("/api/disconnect", R"({"transferId":")" + id + R"("})");
  ASSERT_EQ(ended.status, 200) << ended.body;
  auto last = page.wait_state(d.rt(), id, "disconnected", 60s);
  ASSERT_TRUE(last) << ::testing::PrintToString(page.seen());
  EXPECT_EQ(last->role, "sender");
  EXPECT_FALSE(d.known(id));
  EXPECT_EQ(d.entries(), 0u);
  EXPECT_EQ(client.post("/api/host/files", R"({"transferId":")" + id + R"("})").status, 404);
}

// The notices of the transfer's records from now on, until one holds `text`.
bool wait_notice(PageView& page, SessionDaemon& d, const std::string& id, const std::string& text) {
  return page
      .wait_for(d.rt(), id,
                [&](const ProgressEvent& e) { return std::find(e.notices.begin(), e.notices.end(), text) != e.notices.end(); })
      .has_value();
}

// The plan limit as the hub's last limits message left it, for this test only.
struct PlanLimit {
  PlanLimit(const std::string& plan, std::uint64_t bytes) { set_hub_limits(plan, bytes); }
  ~PlanLimit() { set_hub_limits("free", 0); }
};

TEST(HostE2e, FilesOverThePlanLimitLeaveTheOfferWithANoticeEach) {
  Hub hub;
  ASSERT_TRUE(hub.ok()) << hub.proc().err();
  SessionDaemon d;
  PlanLimit limit("free", 1'000'000);
  const std::string top = d.work() + "/src/top", big = d.work() + "/more/big.bin";
  e2e::write_random_file(top + "/small.bin", 300'000, 1);
  e2e::write_random_file(top + "/huge.bin", 1'000'001, 2);
  e2e::write_random_file(top + "/edge.bin", 1'000'000, 3);
  e2e::write_random_file(big, 2'500'000, 4);
  d.pick({top, big});
  const std::string code = e2e::fresh_code();

  PageView page(d.state());
  auto client = d.daemon().client();
  auto hosted = client.post("/api/host", R"({"code":")" + code + R"(","paths":[")" + top + R"("],"signalUrl":")" +
                                             hub.url() + R"("})");
  ASSERT_EQ(hosted.status, 200) << hosted.body;
  const std::string id = member(hosted.body, "transferId");
  const std::string huge_notice = plan_limit_notice("huge.bin", 1'000'001, "free", 1'000'000);
  EXPECT_TRUE(huge_notice.starts_with("\"huge.bin\" (1.0 MB) exceeds your free plan limit (1.0 MB)")) << huge_notice;
  ASSERT_TRUE(wait_notice(page, d, id, huge_notice)) << ::testing::PrintToString(page.seen());
  EXPECT_EQ(offered(client, id), (std::vector<std::string>{"top/edge.bin", "top/small.bin"}));

  auto added = client.post("/api/host/add", R"({"transferId":")" + id + R"(","paths":[")" + big + R"("]})");
  ASSERT_EQ(added.status, 200) << added.body;
  ASSERT_TRUE(wait_notice(page, d, id, plan_limit_notice("big.bin", 2'500'000, "free", 1'000'000)))
      << ::testing::PrintToString(page.seen());
  EXPECT_EQ(offered(client, id), (std::vector<std::string>{"top/edge.bin", "top/small.bin"}));

  // The receiver is offered what is left, and nothing else arrives.
  Peer peer;
  const std::string out = d.work() + "/out", expected = d.work() + "/expected";
  auto recv = peer.run({"--yes", "recv", "--signal", hub.url(), "--code", code, "--out", out});
  ASSERT_EQ(recv.wait(180s), 0) << recv.err();
  fs::create_directories(expected + "/top");
  fs::copy_file(top + "/small.bin", expected + "/top/small.bin");
  fs::copy_file(top + "/edge.bin", expected + "/top/edge.bin");
  EXPECT_EQ(e2e::compare_trees(expected, out), "");
  EXPECT_EQ(client.post("/api/disconnect", R"({"transferId":")" + id + R"("})").status, 200);
}

TEST(HostE2e, AHubNeverReachedEndsTheSessionWithAnErrorRecord) {
  SessionDaemon d;
  const std::string file = d.work() + "/one.bin";
  e2e::write_random_file(file, 1000, 5);
  d.pick({file});
  PageView page(d.state());
  auto client = d.daemon().client();
  // Nothing listens on the discard port.
  auto hosted = client.post("/api/host", R"({"code":"","paths":[")" + file + R"("],"signalUrl":"ws://127.0.0.1:9/ws"})");
  ASSERT_EQ(hosted.status, 200) << hosted.body;
  const std::string id = member(hosted.body, "transferId");
  EXPECT_GE(member(hosted.body, "code").size(), 26u) << hosted.body;
  auto failed = page.wait_state(d.rt(), id, "error");
  ASSERT_TRUE(failed) << ::testing::PrintToString(page.seen());
  EXPECT_EQ(failed->role, "sender");
  EXPECT_FALSE(failed->error.empty());
  // Ended by itself, it is kept for the page until dismissed.
  EXPECT_TRUE(d.known(id));
  EXPECT_EQ(offered(client, id), std::vector<std::string>{"one.bin"});
}

// Sessions that ended by themselves stay for the page, but only the newest KEPT_ENDED of them: the
// next session's start drops the oldest, and a running one is never dropped.
TEST(HostE2e, OnlyTheNewestEndedSessionsAreKept) {
  SessionDaemon d;
  const std::string file = d.work() + "/one.bin";
  e2e::write_random_file(file, 1000, 6);
  d.pick({file});
  PageView page(d.state());
  auto client = d.daemon().client();
  const auto host = [&](const std::string& signal) {
    auto hosted = client.post("/api/host", R"({"code":"","paths":[")" + file + R"("],"signalUrl":")" + signal + R"("})");
    EXPECT_EQ(hosted.status, 200) << hosted.body;
    return member(hosted.body, "transferId");
  };
  e2e::Hub hub;
  ASSERT_TRUE(hub.ok()) << hub.proc().err();
  // One waits at the hub for a receiver the whole time.
  const std::string waiting = host(hub.url());
  ASSERT_TRUE(page.wait_state(d.rt(), waiting, "hosting")) << ::testing::PrintToString(page.seen());
  std::vector<std::string> ended;
  for (std::size_t i = 0; i < KEPT_ENDED + 3; ++i) {
    ended.push_back(host("ws://127.0.0.1:9/ws"));  // nothing listens on the discard port
    ASSERT_TRUE(page.wait_state(d.rt(), ended.back(), "error")) << i << ": " << ::testing::PrintToString(page.seen());
    // Ended for the next start's count once its task has returned, a moment after its last record.
    for (int tries = 0; tries < 3000 && !d.task_finished(ended.back()); ++tries) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(d.task_finished(ended.back())) << i;
  }
  // Each start dropped what was past the bound before it: the newest ended one is over it by one.
  for (std::size_t i = 0; i < ended.size(); ++i) EXPECT_EQ(d.known(ended[i]), i >= 2) << i;
  EXPECT_TRUE(d.known(waiting));
  EXPECT_EQ(client.post("/api/host/files", R"({"transferId":")" + ended[0] + R"("})").status, 404);
  EXPECT_EQ(client.post("/api/disconnect", R"({"transferId":")" + waiting + R"("})").status, 200);
}

}  // namespace
}  // namespace quarn::webd
