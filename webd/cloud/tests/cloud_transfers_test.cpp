// The cloud transfer table: ids and tokens from one counter, the size limit that never drops an
// active entry, the progress reply's rate and estimate, the rate suffix of a success, and the
// cancel routes through the real guard, which stop a task whether its handle is attached before
// or after the cancel.
#include "webd/cloud/cloud_transfers.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/json.hpp"
#include "core/runtime.hpp"
#include "tests/support/daemon/in_process.hpp"
#include "webd/state/session_entry.hpp"

namespace quarn::webd {
namespace {

using namespace std::chrono_literals;
using testing::InProcessDaemon;

// A table whose clock the test moves.
struct ManualTable {
  std::shared_ptr<CloudTransfers::Clock::result_type> at =
      std::make_shared<CloudTransfers::Clock::result_type>(std::chrono::steady_clock::time_point{} + 1h);
  CloudTransfers table;
  ManualTable() {
    table.now = [at = at] { return *at; };
  }
  void advance(std::chrono::milliseconds d) { *at += d; }
};

std::vector<std::string> ids_of(CloudTransfers& table) {
  std::vector<std::string> out;
  std::lock_guard guard(table.lock);
  for (const auto& e : table.entries) out.push_back(e.id);
  return out;
}

const json::Object& transfer(const json::Value& reply, std::size_t i) {
  return *(*reply.as_object()->find("transfers")->as_array())[i].as_object();
}
std::string member(const json::Object& o, const char* name) { return json::to_string(*o.find(name)); }

TEST(CloudTransfers, IdsAndTokensShareOneCounter) {
  CloudTransfers table;
  EXPECT_EQ(next_confirm_token(table), "u0");
  EXPECT_EQ(register_cloud_transfer(table, "Uploading a", true).id, "c2");
  EXPECT_EQ(next_confirm_token(table), "u2");
  EXPECT_EQ(register_cloud_transfer(table, "Downloading b", false).id, "c4");
  CloudTransfers fresh;
  EXPECT_EQ(register_cloud_transfer(fresh, "x", true).id, "c1");
  EXPECT_EQ(register_cloud_transfer(fresh, "y", true).id, "c2");
}

TEST(CloudTransfers, AtMostTwentyParkedUploadsAreKeptTheOldestGoingFirst) {
  CloudTransfers table;
  std::vector<std::string> tokens;
  for (int i = 0; i < 21; ++i) {
    tokens.push_back(next_confirm_token(table));
    park_upload(table, tokens.back(), PendingUpload{{"/p/" + std::to_string(i)}, "docs", false});
  }
  EXPECT_FALSE(take_parked_upload(table, "u0")) << "the oldest went when the 21st was parked";
  auto second = take_parked_upload(table, "u1");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->paths, std::vector<std::string>{"/p/1"});
  EXPECT_EQ(second->dest, "docs");
  EXPECT_FALSE(take_parked_upload(table, "u1")) << "a token is used once";
  // Parked again under the same token, the newer choice replaces the older.
  park_upload(table, "u20", PendingUpload{{"/q"}, "", true});
  auto replaced = take_parked_upload(table, "u20");
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->paths, std::vector<std::string>{"/q"});
  EXPECT_TRUE(replaced->folder);
  EXPECT_FALSE(take_parked_upload(table, "u20"));
  EXPECT_TRUE(take_parked_upload(table, "u19"));
}

TEST(CloudTransfers, TheSizeLimitDropsOnlyTheOldestEndedEntries) {
  struct Case {
    const char* name;
    std::size_t finished_first;  // of the first 20, these end before the 21st registration
    std::vector<std::string> kept;
  };
  std::vector<std::string> twenty_one;
  for (int i = 1; i <= 21; ++i) twenty_one.push_back("c" + std::to_string(i));
  std::vector<std::string> without_first(twenty_one.begin() + 1, twenty_one.end());
  const Case cases[] = {{"20 finished and one more", 20, without_first}, {"21 active", 0, twenty_one}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CloudTransfers table;
    for (int i = 1; i <= 20; ++i) register_cloud_transfer(table, "t", true);
    for (std::size_t i = 1; i <= c.finished_first; ++i) finish_cloud_transfer(table, "c" + std::to_string(i), {true, "ok"});
    register_cloud_transfer(table, "t", true);
    EXPECT_EQ(ids_of(table), c.kept);
  }

  // Of 21 active ones, one ends: the next registration removes exactly that one.
  CloudTransfers table;
  for (int i = 1; i <= 21; ++i) register_cloud_transfer(table, "t", true);
  finish_cloud_transfer(table, "c7", {false, "broken"});
  register_cloud_transfer(table, "t", true);
  auto ids = ids_of(table);
  ASSERT_EQ(ids.size(), 21u);
  EXPECT_EQ(std::find(ids.begin(), ids.end(), "c7"), ids.end());
  EXPECT_EQ(ids.back(), "c22");
  std::lock_guard guard(table.lock);
  for (const auto& e : table.entries) EXPECT_TRUE(e.active) << e.id;
}

TEST(CloudTransfers, ProgressRateEstimateAndTheSuccessSuffix) {
  ManualTable m;
  auto a = register_cloud_transfer(m.table, "Uploading a", true);
  auto fresh = cloud_progress_json(m.table);
  EXPECT_EQ(json::to_string(fresh),
            R"({"transfers":[{"active":true,"bytesPerSec":0.0,"cancelled":false,"done":0,"doneMsg":null,"error":null,)"
            R"("etaMs":-1,"id":"c1","label":"Uploading a","total":0,"uploading":true}]})");

  // Half of 2,000,000 bytes in one second: 1,000,000 B/s, one second to go.
  a.progress->set(1000000, 2000000);
  m.advance(1000ms);
  auto half = cloud_progress_json(m.table);
  EXPECT_EQ(transfer(half, 0).find("bytesPerSec")->as_double() ? *transfer(half, 0).find("bytesPerSec")->as_double() : -1, 1e6);
  EXPECT_EQ(member(transfer(half, 0), "etaMs"), "1000");

  // An unknown size has no estimate, and success sets the total to what was done.
  auto b = register_cloud_transfer(m.table, "Downloading b", false);
  b.progress->set(500, 0);
  m.advance(10ms);
  EXPECT_EQ(member(transfer(cloud_progress_json(m.table), 1), "etaMs"), "-1");
  finish_cloud_transfer(m.table, b.id, {true, "Saved b"});
  const auto ended = cloud_progress_json(m.table);
  EXPECT_EQ(member(transfer(ended, 1), "total"), "500");
  EXPECT_EQ(member(transfer(ended, 1), "doneMsg"), R"("Saved b")") << "10 ms: no rate";
  EXPECT_EQ(member(transfer(ended, 1), "active"), "false");

  // 2 s for 25 MiB (26,214,400 bytes): 13.1 MB/s.
  a.progress->set(26214400, 26214400);
  m.advance(990ms);
  finish_cloud_transfer(m.table, a.id, {true, "Uploaded a"});
  EXPECT_EQ(member(transfer(cloud_progress_json(m.table), 0), "doneMsg"), R"("Uploaded a · 13.1 MB/s")");

  // A failure keeps its text; a later outcome of an ended entry is discarded.
  auto c = register_cloud_transfer(m.table, "Uploading c", true);
  finish_cloud_transfer(m.table, c.id, {false, "404: no such file"});
  finish_cloud_transfer(m.table, c.id, {true, "Uploaded c"});
  const auto failed = transfer(cloud_progress_json(m.table), 2);
  EXPECT_EQ(member(failed, "error"), R"("404: no such file")");
  EXPECT_EQ(member(failed, "doneMsg"), "null");
}

// A task that waits until it is stopped; `ended` is set when its frame goes, run or not.
struct Probe {
  std::shared_ptr<std::promise<void>> ended = std::make_shared<std::promise<void>>();
  std::shared_ptr<std::atomic<bool>> ran = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> completed = std::make_shared<std::atomic<bool>>(false);
};
struct OnEnd {
  explicit OnEnd(std::shared_ptr<std::promise<void>> promise) : p(std::move(promise)) {}
  OnEnd(const OnEnd&) = delete;
  ~OnEnd() { p->set_value(); }
  std::shared_ptr<std::promise<void>> p;
};
boost::asio::awaitable<void> waits_forever(std::shared_ptr<OnEnd> on_end, Probe probe) {
  probe.ran->store(true);
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  timer.expires_after(1h);
  co_await timer.async_wait(boost::asio::use_awaitable);
  probe.completed->store(true);
}

TEST(CloudTransfers, CancelStopsATaskWhetherItsHandleCameBeforeOrAfter) {
  Runtime rt{2};
  CloudTransfers table;
  auto run_probe = [&](const RegisteredTransfer& entry, const Probe& p) {
    start_cloud_task(table, rt.executor(), entry, waits_forever(std::make_shared<OnEnd>(p.ended), p));
  };

  // Cancelled before its task starts: the work never begins.
  auto early = register_cloud_transfer(table, "Uploading early", true);
  EXPECT_TRUE(cancel_cloud_transfer(table, early.id));
  Probe never;
  run_probe(early, never);
  ASSERT_EQ(never.ended->get_future().wait_for(60s), std::future_status::ready);
  EXPECT_FALSE(never.ran->load());

  // Cancelled while it waits: aborted where it waits.
  auto late = register_cloud_transfer(table, "Uploading late", true);
  Probe waiting;
  run_probe(late, waiting);
  EXPECT_TRUE(cancel_cloud_transfer(table, late.id));
  ASSERT_EQ(waiting.ended->get_future().wait_for(60s), std::future_status::ready);
  EXPECT_FALSE(waiting.completed->load());

  // A handle attached to an entry cancelled since aborts that task at once.
  auto raced = register_cloud_transfer(table, "Uploading raced", true);
  Probe racing;
  auto task = SessionTask::spawn(rt.executor(), waits_forever(std::make_shared<OnEnd>(racing.ended), racing));
  EXPECT_TRUE(cancel_cloud_transfer(table, raced.id));
  attach_cloud_abort(table, raced.id, task);
  ASSERT_EQ(racing.ended->get_future().wait_for(60s), std::future_status::ready);
  EXPECT_FALSE(racing.completed->load());
}

TEST(CloudTransferRoutes, CancelAndCancelAllThroughTheGuard) {
  InProcessDaemon daemon;
  ASSERT_TRUE(daemon.serving());
  auto& table = *daemon.state().cloud_transfers;
  auto at = std::make_shared<CloudTransfer::Instant>(std::chrono::steady_clock::now());
  table.now = [at] { return *at; };
  std::vector<RegisteredTransfer> entries;
  for (int i = 0; i < 4; ++i) entries.push_back(register_cloud_transfer(table, "Uploading " + std::to_string(i), true));
  entries[2].progress->set(1000, 4000);
  *at += 1000ms;
  const auto client = daemon.client();

  struct Row {
    const char* body;
    const char* reply;
  };
  const Row rows[] = {
      {R"({"id":" c3 "})", R"({"ok":true})"},
      {R"({"id":"c3"})", R"({"ok":true})"},  // twice: nothing more happens
      {R"({"id":"c9"})", R"({"error":"no such transfer","ok":false})"},
      {R"({})", R"({"error":"no such transfer","ok":false})"},
  };
  for (const auto& row : rows) {
    const auto reply = client.post("/api/cloud/cancel", row.body);
    EXPECT_EQ(reply.status, 200) << row.body;
    EXPECT_EQ(reply.body, row.reply) << row.body;
  }
  // The cancelled entry's clock stopped at the cancel.
  *at += 3000ms;
  finish_cloud_transfer(table, "c3", {true, "Uploaded 2"});
  for (int poll = 0; poll < 2; ++poll) {
    auto shown = json::parse(client.get("/api/cloud/progress").body);
    ASSERT_TRUE(shown);
    const auto& c3 = transfer(*shown, 2);
    EXPECT_EQ(member(c3, "id"), R"("c3")");
    EXPECT_EQ(member(c3, "active"), "false");
    EXPECT_EQ(member(c3, "cancelled"), "true");
    EXPECT_EQ(json::to_string(*c3.find("bytesPerSec")), "1000.0");
    EXPECT_EQ(member(c3, "doneMsg"), "null");
    EXPECT_EQ(member(c3, "etaMs"), "-1");
    *at += 1000ms;
  }
  EXPECT_EQ(client.post("/api/cloud/cancel", R"({"id":"c3"})", "text/plain").status, 415);
  EXPECT_EQ(client.post("/api/cloud/cancel-all", "[1,").status, 400);
  EXPECT_EQ(client.post("/api/cloud/cancel-all", "[]").body, R"({"cancelled":3,"ok":true})");
  EXPECT_EQ(client.post("/api/cloud/cancel-all", "{}").body, R"({"cancelled":0,"ok":true})");
}

}  // namespace
}  // namespace quarn::webd
