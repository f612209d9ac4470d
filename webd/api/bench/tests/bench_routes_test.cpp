// The hardware benchmark's routes on the in-process daemon with a small run size: the status in
// each state, one run at a time, a cancel that only the disk stage heeds, where the report goes
// (memory, `hw_bench`, the cipher figures later transfers use) and what a failed or unstorable run
// leaves; and the page's view of stored reports.
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/sealed.hpp"
#include "core/settings/settings.hpp"
#include "core/tests/local_state_fixture.hpp"
#include "tests/support/daemon/in_process.hpp"
#include "tests/support/process.hpp"
#include "webd/api/bench/bench_routes.hpp"

namespace quarn::webd {
namespace {

namespace fs = std::filesystem;
using quarn::testing::DaemonReply;
using quarn::testing::InProcessDaemon;

constexpr auto LONG_WAIT = std::chrono::minutes(5);

// A member's number, 0 when it is none.
double number(const json::Object& o, std::string_view key) {
  const json::Value* v = o.find(key);
  if (!v) return 0;
  if (const double* d = v->as_double()) return *d;
  if (const std::uint64_t* u = v->as_uint()) return static_cast<double>(*u);
  return 0;
}

// A stage gate: the run stops at `stage` until the test opens the gate.
struct StageGate {
  std::string stage;
  std::promise<void> reached;
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
};

class BenchRoutes : public quarn::test::LocalStateTest {
 protected:
  void SetUp() override {
    LocalStateTest::SetUp();
    fs::create_directories(downloads());
    start_daemon();
  }
  void TearDown() override {
    daemon_.reset();
    LocalStateTest::TearDown();
  }

  void start_daemon() {
    daemon_.reset();
    InProcessDaemon::Options o;
    o.seed = InProcessDaemon::default_seed();
    o.seed.download_dir = downloads();
    daemon_.emplace(std::move(o));
    ASSERT_TRUE(daemon_->serving());
    daemon_->state().bench->mib = 64;
  }

  fs::path downloads() const { return fs::path(scratch_.path()) / "Downloads"; }

  // The run stops when it reaches the gate's stage, until the gate opens.
  void gate(StageGate& g) {
    daemon_->state().bench->on_stage = [&g](std::string_view stage) {
      if (stage != g.stage) return;
      g.reached.set_value();
      g.opened.wait_for(LONG_WAIT);
    };
  }
  static bool wait(std::future<void>& f) { return f.wait_for(LONG_WAIT) == std::future_status::ready; }

  DaemonReply status() const { return daemon_->client().get("/api/bench/status"); }
  DaemonReply post(const std::string& route) const { return daemon_->client().post(route, "{}"); }

  // The status once `running` is false, polled at the page's pace.
  json::Object finished_status() const {
    const auto deadline = std::chrono::steady_clock::now() + LONG_WAIT;
    while (std::chrono::steady_clock::now() < deadline) {
      auto parsed = json::parse(status().body);
      if (parsed && parsed->as_object() && !*parsed->as_object()->find("running")->as_bool())
        return *parsed->as_object();
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ADD_FAILURE() << "the benchmark did not end";
    return {};
  }

  std::optional<json::Value> stored_hw_bench() const {
    auto settings = read_user_settings();
    if (!settings || !*settings) return std::nullopt;
    return (*settings)->hw_bench;
  }

  quarn::testing::TempDir scratch_{"quarn-bench-route"};
  std::optional<InProcessDaemon> daemon_;
};

TEST_F(BenchRoutes, ARunFromStartToTheStoredReport) {
  EXPECT_EQ(status().body, R"({"error":null,"report":null,"running":false,"stage":""})");
  EXPECT_EQ(status().header("content-type"), "application/json");
  // A receive folder of spaces only: the default folder is measured.
  ASSERT_TRUE(save_settings_checked(AppSettings{.out_dir = "   "}));

  StageGate g{.stage = "disk"};
  gate(g);
  auto reached = g.reached.get_future();
  const auto first = post("/api/bench/start");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "");
  ASSERT_TRUE(wait(reached));
  const auto second = post("/api/bench/start");
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body, "a benchmark is already running");
  const auto during = json::parse(status().body);
  ASSERT_TRUE(during);
  EXPECT_EQ(json::to_string(*during->as_object()->find("running")), "true");
  EXPECT_EQ(json::to_string(*during->as_object()->find("stage")), R"("disk")");
  g.open.set_value();

  const json::Object done = finished_status();
  EXPECT_EQ(json::to_string(*done.find("stage")), R"("crypto")");
  EXPECT_EQ(json::to_string(*done.find("error")), "null");
  const json::Object* report = done.find("report")->as_object();
  ASSERT_TRUE(report) << json::to_string(json::Value(done));
  EXPECT_EQ(*report->find("dir")->as_string(), downloads().string());
  EXPECT_EQ(json::to_string(*report->find("mib")), "64");
  for (const char* figure : {"hashBps", "cryptoBps", "cryptoChachaBps", "sendCeilingBps", "recvCeilingBps"})
    EXPECT_GT(number(*report, figure), 0) << figure;
  EXPECT_GT(number(*report->find("disk")->as_object(), "writeBps"), 0);
  EXPECT_TRUE(fs::is_empty(downloads())) << "the temporary file is gone";

  // Stored whole, with the other settings kept, and handed to later transfers' cipher choice.
  auto stored = stored_hw_bench();
  ASSERT_TRUE(stored);
  auto decoded = decode_bench_report(*stored);
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_EQ(decoded->dir, downloads().string());
  EXPECT_EQ(load_settings().out_dir, "   ");
  const auto figures = daemon_->state().cipher_figures->get();
  ASSERT_TRUE(figures);
  EXPECT_EQ(figures->aes_gcm_bps, decoded->crypto_bps);
  EXPECT_EQ(figures->chacha_bps, *decoded->crypto_chacha_bps);

  // A restarted daemon shows the same report, read back from the settings.
  const std::string before = json::to_string(*done.find("report"));
  start_daemon();
  const auto after = json::parse(status().body);
  ASSERT_TRUE(after);
  EXPECT_EQ(json::to_string(*after->as_object()->find("report")), before);
  EXPECT_EQ(json::to_string(*after->as_object()->find("stage")), R"("")");
}

TEST_F(BenchRoutes, OnlyTheDiskStageHeedsACancel) {
  struct Case {
    std::string stage;
    bool report;
  };
  for (const Case& c : {Case{"disk", false}, Case{"hash", true}, Case{"crypto", true}}) {
    SCOPED_TRACE(c.stage);
    StageGate g{.stage = c.stage};
    gate(g);
    auto reached = g.reached.get_future();
    ASSERT_EQ(post("/api/bench/start").status, 200);
    ASSERT_TRUE(wait(reached));
    EXPECT_EQ(post("/api/bench/cancel").status, 200);
    g.open.set_value();
    const json::Object done = finished_status();
    EXPECT_EQ(json::to_string(*done.find("error")), "null");
    EXPECT_EQ(done.find("report")->is_null(), !c.report);
    EXPECT_EQ(stored_hw_bench().has_value(), c.report);
    EXPECT_EQ(json::to_string(*done.find("stage")), c.report ? R"("crypto")" : R"("disk")");
  }
  // A cancel with nothing running answers all the same, and the next start clears it.
  daemon_->state().bench->on_stage = nullptr;
  EXPECT_EQ(post("/api/bench/cancel").status, 200);
  ASSERT_EQ(post("/api/bench/start").status, 200);
  EXPECT_FALSE(finished_status().find("report")->is_null());
}

TEST_F(BenchRoutes, TheFourRoutesAskForTheirOwnCsrfText) {
  auto client = daemon_->client();
  client.csrf = "wrong";
  for (const char* route : {"/api/bench/start", "/api/bench/cancel"}) {
    const auto refused = client.post(route, "{}");
    EXPECT_EQ(refused.status, 403) << route;
    EXPECT_EQ(refused.body, "bad csrf") << route;
  }
  EXPECT_EQ(status().body, R"({"error":null,"report":null,"running":false,"stage":""})");
  EXPECT_FALSE(daemon_->state().bench->cancel->load());
}

// A folder whose file system keeps its files in memory cannot be measured: the stage's text is
// shown, and the report stored earlier stays.
TEST_F(BenchRoutes, AFailedDiskStageShowsItsTextAndKeepsTheStoredReport) {
  const fs::path memory = fs::path(scratch_.path()) / "memory";
  fs::create_directories(memory);
  if (::mount("tmpfs", memory.c_str(), "tmpfs", 0, "size=1m") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  struct Unmount {
    fs::path dir;
    ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
  } unmount{memory};
  const auto earlier = json::parse(R"({"crypto_bps":1,"dir":"/x","disk":[1,2,3,4,5,6,7,8],"hash_bps":2,"mib":64,"when_ms":5})");
  ASSERT_TRUE(earlier);
  ASSERT_TRUE(save_settings_checked(AppSettings{.out_dir = memory.string(), .hw_bench = *earlier}));

  ASSERT_EQ(post("/api/bench/start").status, 200);
  const json::Object done = finished_status();
  const std::string error = done.find("error")->as_string() ? *done.find("error")->as_string() : "";
  EXPECT_TRUE(error.starts_with("create " + memory.string() + "/quarn-bench-")) << error;
  EXPECT_NE(error.find("keeps its files in memory"), std::string::npos) << error;
  EXPECT_EQ(json::to_string(*done.find("stage")), R"("disk")");
  EXPECT_EQ(*done.find("report")->as_object()->find("dir")->as_string(), "/x");
  EXPECT_EQ(stored_hw_bench(), earlier);
  EXPECT_FALSE(daemon_->state().cipher_figures->get());

  // The next start clears the error.
  StageGate g{.stage = "disk"};
  gate(g);
  auto reached = g.reached.get_future();
  ASSERT_EQ(post("/api/bench/start").status, 200);
  ASSERT_TRUE(wait(reached));
  EXPECT_EQ(json::to_string(*json::parse(status().body)->as_object()->find("error")), "null");
  EXPECT_EQ(post("/api/bench/cancel").status, 200);
  g.open.set_value();
  finished_status();
}

TEST_F(BenchRoutes, ALockedProfileKeepsTheReportInMemoryOnly) {
  sign_in("alice");
  fs::create_directories(account_dir());
  ASSERT_TRUE(save_settings_checked(AppSettings{.relay = true}));
  derive_profile_key(std::nullopt);
  ASSERT_TRUE(profile_sealed());
  const auto sealed_bytes = quarn::test::read_bytes(account_dir() / "gui_settings.json");

  ASSERT_EQ(post("/api/bench/start").status, 200);
  const json::Object done = finished_status();
  EXPECT_EQ(json::to_string(*done.find("error")), "null");
  ASSERT_TRUE(done.find("report")->as_object());
  EXPECT_GT(number(*done.find("report")->as_object(), "cryptoBps"), 0);
  EXPECT_TRUE(daemon_->state().cipher_figures->get());
  EXPECT_EQ(quarn::test::read_bytes(account_dir() / "gui_settings.json"), sealed_bytes);
}

// The page's view: the droop never below 0, and ceilings that pass over a figure that is not a
// number.
TEST(BenchReportView, DroopAndCeilings) {
  const BenchReport base{.when_ms = 7, .mib = 1024, .dir = "/d",
                         .disk = {.write_bps = 10, .read_bps = 20, .write_head_bps = 8, .write_tail_bps = 2,
                                  .rand_read_bps = 1, .rand_read_iops = 2, .rand_write_bps = 3, .rand_write_iops = 4},
                         .hash_bps = 30, .crypto_bps = 40, .crypto_chacha_bps = 50};
  EXPECT_EQ(json::to_string(bench_report_view(base)),
            R"({"cryptoBps":40.0,"cryptoChachaBps":50.0,"dir":"/d","disk":{"randReadBps":1.0,"randReadIops":2.0,)"
            R"("randWriteBps":3.0,"randWriteIops":4.0,"readBps":20.0,"writeBps":10.0,"writeDroop":0.75},)"
            R"("hashBps":30.0,"mib":1024,"recvCeilingBps":10.0,"sendCeilingBps":20.0,"whenMs":7})");
  struct Case {
    std::string name;
    std::function<void(BenchReport&)> change;
    std::string droop, chacha, aes, send, recv;
  };
  const Case cases[] = {
      {"head rate 0", [](BenchReport& r) { r.disk.write_head_bps = 0; }, "0.0", "50.0", "40.0", "20.0", "10.0"},
      {"tail above head", [](BenchReport& r) { r.disk.write_tail_bps = 9; }, "0.0", "50.0", "40.0", "20.0", "10.0"},
      {"no ChaCha", [](BenchReport& r) { r.crypto_chacha_bps.reset(); }, "0.75", "null", "40.0", "20.0", "10.0"},
      {"AES not a number", [](BenchReport& r) { r.crypto_bps = NAN; r.hash_bps = 300; }, "0.75", "50.0", "null",
       "20.0", "10.0"},
      {"read not a number", [](BenchReport& r) { r.disk.read_bps = NAN; }, "0.75", "50.0", "40.0", "30.0", "10.0"},
      {"head not a number", [](BenchReport& r) { r.disk.write_head_bps = NAN; }, "0.0", "50.0", "40.0", "20.0",
       "10.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BenchReport r = base;
    c.change(r);
    const json::Value view = bench_report_view(r);
    const json::Object& o = *view.as_object();
    EXPECT_EQ(json::to_string(*o.find("disk")->as_object()->find("writeDroop")), c.droop);
    EXPECT_EQ(json::to_string(*o.find("cryptoChachaBps")), c.chacha);
    EXPECT_EQ(json::to_string(*o.find("cryptoBps")), c.aes);
    EXPECT_EQ(json::to_string(*o.find("sendCeilingBps")), c.send);
    EXPECT_EQ(json::to_string(*o.find("recvCeilingBps")), c.recv);
  }
}

// What the status makes of a stored report: a null disk figure still reads (as not a number), a
// report that does not read is none.
TEST_F(BenchRoutes, StoredReportsAfterARestart) {
  struct Case {
    std::string disk;
    std::string want;  // the status's "report", or a piece of it
  };
  const Case cases[] = {
      {"[100,null,0,0,1,2,3,4]", R"("readBps":null,)"},
      {R"({"write_bps":1,"read_bps":2,"write_head_bps":0,"write_tail_bps":0,"rand_read_bps":0,)"
       R"("rand_read_iops":0,"rand_write_bps":0,"rand_write_iops":0})", R"("readBps":2.0,)"},
      {"[1,2,3,4,5,6,7]", R"("report":null,)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.disk);
    auto stored = json::parse(R"({"dir":"/d","disk":)" + c.disk +
                              R"(,"mib":1024,"when_ms":7,"hash_bps":300,"crypto_bps":50})");
    ASSERT_TRUE(stored);
    ASSERT_TRUE(save_settings_checked(AppSettings{.hw_bench = *stored}));
    const auto body = status().body;
    EXPECT_NE(body.find(c.want), std::string::npos) << body;
  }
}

// Read as fast as it answers, a run shows the earlier daemon's report while it goes on and its own
// only together with its end: never a new report beside "running" (the page would show both).
TEST_F(BenchRoutes, TheStatusShowsANewReportOnlyWithTheRunsEnd) {
  auto earlier = json::parse(R"({"dir":"/d","disk":[1,2,3,4,5,6,7,8],"mib":1024,"when_ms":7,"hash_bps":300,"crypto_bps":50})");
  ASSERT_TRUE(earlier);
  ASSERT_TRUE(save_settings_checked(AppSettings{.hw_bench = *earlier}));
  ASSERT_EQ(post("/api/bench/start").status, 200);
  int running_reads = 0;
  const auto deadline = std::chrono::steady_clock::now() + LONG_WAIT;
  json::Object last;
  while (std::chrono::steady_clock::now() < deadline) {
    auto parsed = json::parse(status().body);
    ASSERT_TRUE(parsed && parsed->as_object());
    last = *parsed->as_object();
    const json::Object* report = last.find("report")->as_object();
    ASSERT_TRUE(report) << json::to_string(json::Value(last));
    if (!*last.find("running")->as_bool()) break;
    ++running_reads;
    EXPECT_EQ(json::to_string(*report->find("whenMs")), "7") << "a new report while still running";
  }
  EXPECT_GT(running_reads, 0);
  ASSERT_FALSE(*last.find("running")->as_bool());
  EXPECT_NE(json::to_string(*last.find("report")->as_object()->find("whenMs")), "7");
}

}  // namespace
}  // namespace quarn::webd
