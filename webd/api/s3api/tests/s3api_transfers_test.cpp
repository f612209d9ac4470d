// The storage transfer table on a clock of the test's: ids, pruning, rates and estimates as the
// progress route shows them, the per-address rows, the cancel routes, and jobs stopped by a cancel
// (also one that comes before the job's slot is attached).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/runtime.hpp"
#include "s3/client.hpp"
#include "webd/api/s3api/s3api_transfers.hpp"
#include "webd/api/s3api/tests/s3api_fixture.hpp"

namespace quarn::webd {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using s3api_testing::member_of;

// The table's clock, moved by the test.
struct FakeClock {
  TransferInstant t = TransferInstant{} + 1000s;
  void install(StorageState& st) {
    st.now = [this] { return t; };
  }
};

std::vector<std::string> ids_of(StorageState& st) {
  return st.transfers.view([](const std::vector<StorageTransfer>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.id);
    return out;
  });
}

json::Object row_json(StorageState& st, const std::string& id) {
  const json::Value all = storage_progress_json(st);
  for (const auto& t : *all.as_object()->find("transfers")->as_array())
    if (*t.as_object()->find("id")->as_string() == id) return *t.as_object();
  ADD_FAILURE() << "no row " << id;
  return {};
}

std::string eta_of(const json::Object& row) { return json::to_string(*row.find("etaMs")); }
std::string num_of(const json::Object& row, std::string_view key) { return json::to_string(*row.find(key)); }

TEST(StorageTransferTable, IdsGrowAndPruningDropsTheOldestEndedRowOnly) {
  StorageState st;
  FakeClock clock;
  clock.install(st);
  for (int i = 1; i <= 20; ++i) EXPECT_EQ(add_transfer(st, "x", true).id, "t" + std::to_string(i));
  // Twenty running rows grow to twenty-one: nothing running is dropped.
  EXPECT_EQ(add_transfer(st, "x", false).id, "t21");
  EXPECT_EQ(ids_of(st).size(), 21u);
  finish_transfer(st, "t5", {true, "done"});
  finish_transfer(st, "t3", {false, "broke"});
  // The next registration prunes back to twenty, oldest ended first; ids are never reused.
  EXPECT_EQ(add_transfer(st, "x", true).id, "t22");
  auto ids = ids_of(st);
  ASSERT_EQ(ids.size(), 20u);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "t3"), 0);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "t5"), 0);
  EXPECT_EQ(ids.back(), "t22");
  // With twenty rows of which the oldest has ended, a new one replaces that one.
  finish_transfer(st, "t1", {true, "done"});
  EXPECT_EQ(add_transfer(st, "x", true).id, "t23");
  ids = ids_of(st);
  EXPECT_EQ(ids.size(), 20u);
  EXPECT_EQ(ids.front(), "t2");
}

TEST(StorageTransferTable, RatesAndEstimatesFollowTheRowsLife) {
  StorageState st;
  FakeClock clock;
  clock.install(st);
  // A fresh row polled at once: no bytes over a floored span.
  const auto fresh = add_transfer(st, "Uploading a", true);
  EXPECT_EQ(json::to_string(storage_progress_json(st)),
            R"({"perNic":[],"transfers":[{"active":true,"bytesPerSec":0.0,"cancelled":false,"done":0,"doneMsg":null,)"
            R"("error":null,"etaMs":-1,"id":"t1","label":"Uploading a","total":0,"uploading":true}]})");
  struct Case {
    std::string name;
    std::uint64_t done, total;
    std::chrono::milliseconds after;
    std::int64_t eta;
  };
  const std::vector<Case> cases = {
      {"half way at 500 B/s", 500, 1500, 1000ms, 2000},
      {"truncated", 1000, 1001, 1000ms, 1},  // 1 byte at 1000 B/s
      {"total unknown", 500, 0, 1000ms, -1},
      {"total below done", 500, 400, 1000ms, -1},
      {"at 1 B/s", 2, 10, 2000ms, -1},
  };
  for (const Case& c : cases) {
    const auto row = add_transfer(st, c.name, false);
    row.progress->set(c.done, c.total);
    clock.t += c.after;
    const auto shown = row_json(st, row.id);
    EXPECT_EQ(eta_of(shown), std::to_string(c.eta)) << c.name;
    EXPECT_DOUBLE_EQ(*shown.find("bytesPerSec")->as_double(), static_cast<double>(c.done) / (c.after.count() / 1000.0))
        << c.name;
  }
  // Ended rows: no estimate, the rate frozen at the end; a success fills an unknown total, a
  // failure keeps it.
  const auto ok = add_transfer(st, "ok", true);
  const auto bad = add_transfer(st, "bad", true);
  ok.progress->set(800, 0);
  bad.progress->set(300, 0);
  clock.t += 2s;
  finish_transfer(st, ok.id, {true, "Uploaded ok"});
  finish_transfer(st, bad.id, {false, "refused"});
  clock.t += 10s;
  const auto ok_row = row_json(st, ok.id);
  EXPECT_EQ(num_of(ok_row, "total"), "800");
  EXPECT_DOUBLE_EQ(*ok_row.find("bytesPerSec")->as_double(), 400.0);
  EXPECT_EQ(eta_of(ok_row), "-1");
  EXPECT_EQ(json::to_string(*ok_row.find("doneMsg")), "\"Uploaded ok\"");
  const auto bad_row = row_json(st, bad.id);
  EXPECT_EQ(num_of(bad_row, "total"), "0");
  EXPECT_EQ(json::to_string(*bad_row.find("error")), "\"refused\"");
  EXPECT_TRUE(bad_row.find("doneMsg")->is_null());
  // A late end of an ended row changes nothing.
  finish_transfer(st, bad.id, {true, "late"});
  EXPECT_EQ(json::to_string(*row_json(st, bad.id).find("error")), "\"refused\"");
  (void)fresh;
}

TEST(StorageTransferTable, PerAddressRowsPairTheShorterListAndNeedAConnection) {
  StorageState st;
  FakeClock clock;
  clock.install(st);
  EXPECT_EQ(json::to_string(storage_progress_json(st)), R"({"perNic":[],"transfers":[]})");
  s3::StorageClient client;
  st.connection.with([&](auto& c) { c = StorageConnection{"c1", client}; });
  // Connected, but no bound transfer ran yet.
  EXPECT_EQ(json::to_string(storage_progress_json(st)), R"({"perNic":[],"transfers":[]})");
  const auto a = asio::ip::make_address("127.0.0.1");
  const auto b = asio::ip::make_address("::1");
  auto counters = s3::begin_lane_progress(*client.lanes, {a, b}, clock.t);
  counters[0]->fetch_add(3000);
  counters[1]->fetch_add(1000);
  clock.t += 2s;
  EXPECT_EQ(json::to_string(*storage_progress_json(st).as_object()->find("perNic")),
            R"([{"bps":1500.0,"bytes":3000,"ip":"127.0.0.1"},{"bps":500.0,"bytes":1000,"ip":"::1"}])");
  client.lanes->record->counters.pop_back();
  EXPECT_EQ(json::to_string(*storage_progress_json(st).as_object()->find("perNic")),
            R"([{"bps":1500.0,"bytes":3000,"ip":"127.0.0.1"}])");
}

// A job's frame going away, as an event the test can wait on.
struct Gone {
  std::promise<void> promise;
  ~Gone() { promise.set_value(); }
};

using StorageTransferRoutes = s3api_testing::StorageApiTest;

TEST_F(StorageTransferRoutes, CancelRoutesEndRunningRowsOnceAndCountThem) {
  StorageState& st = storage();
  FakeClock clock;
  clock.install(st);
  auto reply = client().post("/api/s3/cancel", R"({"id":"t9"})");
  EXPECT_EQ(reply.body, R"({"error":"no such transfer","missing":false,"ok":false})");
  reply = client().post("/api/s3/cancel-all", "{}");
  EXPECT_EQ(reply.body, R"({"cancelled":0,"ok":true})");

  const auto one = add_transfer(st, "one", true);
  const auto two = add_transfer(st, "two", false);
  const auto three = add_transfer(st, "three", false);
  auto slot = std::make_shared<jobs::CancelSlot>();
  set_transfer_abort(st, one.id, slot);
  finish_transfer(st, three.id, {true, "Saved three"});
  clock.t += 1s;
  reply = client().post("/api/s3/cancel", R"({"id":"t1"})");
  EXPECT_EQ(reply.body, R"({"ok":true})");
  EXPECT_TRUE(slot->cancelled());
  const auto cancelled = row_json(st, one.id);
  EXPECT_EQ(json::to_string(*cancelled.find("active")), "false");
  EXPECT_EQ(json::to_string(*cancelled.find("cancelled")), "true");
  EXPECT_TRUE(cancelled.find("error")->is_null());
  EXPECT_TRUE(cancelled.find("doneMsg")->is_null());
  // Again: ok, and the row keeps its end.
  clock.t += 5s;
  reply = client().post("/api/s3/cancel", R"({"id":"t1"})");
  EXPECT_EQ(reply.body, R"({"ok":true})");
  const bool same_end = st.transfers.view([&](const auto& rows) { return rows[0].finished == TransferInstant{} + 1001s; });
  EXPECT_TRUE(same_end);
  // Only the running row counts; the finished one stays finished, and a late end is dropped.
  reply = client().post("/api/s3/cancel-all", "{}");
  EXPECT_EQ(reply.body, R"({"cancelled":1,"ok":true})");
  finish_transfer(st, two.id, {true, "late"});
  EXPECT_TRUE(row_json(st, two.id).find("doneMsg")->is_null());
  EXPECT_EQ(json::to_string(*row_json(st, three.id).find("doneMsg")), "\"Saved three\"");
  // Ids go through the record reader: none, or of the wrong type, is refused before anything.
  for (const std::string body : {"{}", R"({"id":7})", "nope"}) {
    reply = client().post("/api/s3/cancel", body);
    EXPECT_NE(reply.status, 200) << body;
  }
}

TEST_F(StorageTransferRoutes, JobsReportEndAndStopWhenCancelledEvenBeforeTheirSlotArrives) {
  auto st = daemon_->state().storage;
  Runtime rt{2};

  // A job that runs to its end writes its counts and its text.
  auto finished = std::make_shared<Gone>();
  auto finished_gone = finished->promise.get_future();
  const auto ok_row = add_transfer(*st, "Uploading ok", true);
  start_transfer_job(st, rt.executor(), ok_row,
                     [finished = std::move(finished)](s3::StorageProgress report) -> asio::awaitable<Result<std::string>> {
                       report(5, 10);
                       report(10, 10);
                       co_return std::string("Uploaded ok");
                     });
  ASSERT_EQ(finished_gone.wait_for(120s), std::future_status::ready);
  EXPECT_EQ(json::to_string(*row_json(*st, ok_row.id).find("doneMsg")), "\"Uploaded ok\"");
  EXPECT_EQ(num_of(row_json(*st, ok_row.id), "done"), "10");

  // A job waiting on its bytes is dropped by the cancel route and never ends its row itself.
  auto waiting = std::make_shared<Gone>();
  auto waiting_gone = waiting->promise.get_future();
  auto started = std::make_shared<std::promise<void>>();
  auto started_f = started->get_future();
  const auto slow = add_transfer(*st, "Downloading slow", false);
  start_transfer_job(st, rt.executor(), slow,
                     [waiting = std::move(waiting), started](s3::StorageProgress) -> asio::awaitable<Result<std::string>> {
                       asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(1));
                       started->set_value();
                       co_await never.async_wait(asio::use_awaitable);
                       co_return std::string("never");
                     });
  ASSERT_EQ(started_f.wait_for(120s), std::future_status::ready);
  EXPECT_EQ(client().post("/api/s3/cancel", R"({"id":"t2"})").body, R"({"ok":true})");
  ASSERT_EQ(waiting_gone.wait_for(120s), std::future_status::ready);
  const auto row = row_json(*st, slow.id);
  EXPECT_EQ(json::to_string(*row.find("cancelled")), "true");
  EXPECT_TRUE(row.find("doneMsg")->is_null());

  // A cancel between registration and attachment ends the job before its work begins.
  st->after_add_transfer = [this](const std::string& id) {
    EXPECT_EQ(client().post("/api/s3/cancel", R"({"id":")" + id + "\"}").body, R"({"ok":true})");
  };
  auto early = std::make_shared<Gone>();
  auto early_gone = early->promise.get_future();
  auto ran = std::make_shared<std::atomic<bool>>(false);
  const auto pre = add_transfer(*st, "Uploading pre", true);
  start_transfer_job(st, rt.executor(), pre, [early = std::move(early), ran](s3::StorageProgress) -> asio::awaitable<Result<std::string>> {
    ran->store(true);
    co_return std::string("moved");
  });
  st->after_add_transfer = nullptr;
  ASSERT_EQ(early_gone.wait_for(120s), std::future_status::ready);
  EXPECT_FALSE(ran->load());
  EXPECT_EQ(json::to_string(*row_json(*st, pre.id).find("cancelled")), "true");
}

}  // namespace
}  // namespace quarn::webd
