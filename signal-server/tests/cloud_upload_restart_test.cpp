// Uploads across a hub that stops dead: its runtime torn down in the middle of a body, so nothing
// after the awaited read runs (no refund, no abort, as when the process is killed), and then a new
// run on the same PostgreSQL and s3rver bucket. The store sits behind a front that shows the
// multipart uploads s3rver keeps open. Afterwards the account's booking equals what is stored.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <pqxx/pqxx>

#include "core/runtime.hpp"
#include "signal-server/cloud/cloud_accounting.hpp"
#include "signal-server/cloud/cloud_db.hpp"
#include "signal-server/cloud/cloud_paths.hpp"
#include "signal-server/cloud/cloud_upload.hpp"
#include "signal-server/cloud/detail/cloud_upload_staging.hpp"
#include "signal-server/portal/portal_sweep.hpp"
#include "signal-server/base/unix_time.hpp"
#include "signal-server/tests/hub_test_util.hpp"
#include "tests/e2e/cloud/s3_parts_front.hpp"
#include "tests/support/postgres_suite.hpp"
#include "tests/support/s3rver.hpp"

namespace quarn::hub {
namespace {

namespace asio = boost::asio;
constexpr std::uint64_t RESTART_MIB = std::uint64_t(1) << 20;

UploadCaller restart_caller() { return UploadCaller{UploadCaller::Account{"alice"}}; }

// Waits on a condition for up to two minutes: the machine is busy.
template <class F>
bool within_two_minutes(F&& cond) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

class UploadRestart : public quarn::testing::PostgresSuite {
 protected:
  void SetUp() override {
    PostgresSuite::SetUp();
    if (IsSkipped()) return;
    create_database("restart");
    s3 = std::make_unique<quarn::testing::S3rver>("cloud");
    if (!s3->ok()) GTEST_SKIP() << s3->error();
    front = std::make_unique<quarn::e2e::S3PartsFront>(s3->port(), s3->data_dir() + "/cloud/._S3rver_uploads");
    ASSERT_TRUE(front->ok());
    start_run();
  }
  void TearDown() override { die(); }

  // A run of the hub's cloud beside the current one: its own runtime, registry and store
  // connections, on the same database and bucket.
  struct HubRun {
    std::unique_ptr<Runtime> rt;
    std::shared_ptr<CloudConfig> config;
    HubRun() = default;
    HubRun(HubRun&&) = default;
    ~HubRun() {
      if (rt) rt->stop();
      config.reset();
    }
    template <class T>
    T run(asio::awaitable<T> task) {
      return testing::run(*rt, std::move(task));
    }
  };
  HubRun another_run() {
    HubRun other;
    std::swap(other.rt, rt);
    std::swap(other.config, config);
    start_run();
    std::swap(other.rt, rt);
    std::swap(other.config, config);
    return other;
  }

  // A run of the hub's cloud: its own runtime, registry and store connections.
  void start_run() {
    rt = std::make_unique<Runtime>(4);
    const std::map<std::string, std::string> env = {{"QUARN_CLOUD_S3_ENDPOINT", front->endpoint()},
                                                    {"QUARN_CLOUD_S3_KEY", quarn::testing::S3rver::access_key},
                                                    {"QUARN_CLOUD_S3_SECRET", quarn::testing::S3rver::secret_key},
                                                    {"QUARN_CLOUD_S3_BUCKET", "cloud"}};
    EnvLookup lookup = [env](const std::string& name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    config = load_cloud_config(std::make_shared<ConnectionPool>(url(), 4), lookup, Console{[](std::string_view) {}, [](std::string_view) {}});
    ASSERT_TRUE(config);
    config->uploads->now = [this] { return now.load(); };
    ASSERT_TRUE(on_run(cloud_db(*config)));
  }
  // The run ends where it stands: its tasks are dropped at their next wait.
  void die() {
    if (!rt) return;
    rt->stop();
    config.reset();
    rt.reset();
  }
  void restart() {
    die();
    start_run();
  }

  template <class T>
  T on_run(asio::awaitable<T> task) {
    return testing::run(*rt, std::move(task));
  }

  std::pair<std::int64_t, std::int64_t> usage() {
    pqxx::connection c(url());
    pqxx::nontransaction tx(c);
    auto rows = tx.exec("SELECT bytes, objects FROM cloud_usage WHERE user_sub = 'alice'");
    if (rows.empty()) return {0, 0};
    return {rows[0][0].as<std::int64_t>(), rows[0][1].as<std::int64_t>()};
  }
  // The bytes and count of alice's stored files, her staging folders left out.
  std::pair<std::int64_t, std::int64_t> stored() {
    std::pair<std::int64_t, std::int64_t> out{0, 0};
    auto pages = config->object_store->list_all(storage_root("alice") + "/");
    for (;;) {
      auto page = on_run(pages->next());
      EXPECT_TRUE(page);
      if (!page || !*page) break;
      for (const auto& object : **page) {
        if (object.key.find("/.uploads/") != std::string::npos) continue;
        out.first += static_cast<std::int64_t>(object.size);
        ++out.second;
      }
    }
    return out;
  }
  std::vector<std::string> staging_keys() {
    std::vector<std::string> keys;
    auto pages = config->object_store->list_all(storage_root("alice") + "/.uploads/");
    for (;;) {
      auto page = on_run(pages->next());
      EXPECT_TRUE(page);
      if (!page || !*page) break;
      for (const auto& object : **page) keys.push_back(object.key);
    }
    return keys;
  }
  // One sweeper pass of the current run.
  void sweep() { testing::run(*rt, cloud_sweep(config)); }
  std::pair<std::int64_t, std::int64_t> stall_a_body();

  // The registry's clock starts at the store's, which stamps the staged objects.
  const std::int64_t start = static_cast<std::int64_t>(unix_now());
  std::atomic<std::int64_t> now{start};
  std::unique_ptr<quarn::testing::S3rver> s3;
  std::unique_ptr<quarn::e2e::S3PartsFront> front;
  std::unique_ptr<Runtime> rt;
  std::shared_ptr<CloudConfig> config;
};

// `chunks` pieces of a MiB, then a wait that only the end of the run ends.
quarn::http::BodySource stalling_body(int chunks, std::shared_ptr<std::atomic<int>> sent) {
  return [chunks, sent]() -> asio::awaitable<Result<std::string>> {
    if (sent->load() < chunks) {
      ++*sent;
      co_return std::string(RESTART_MIB, 'b');
    }
    asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(24));
    co_await forever.async_wait(asio::use_awaitable);
    co_return std::string();
  };
}

// A stored file of 5 bytes, and beside it a body of 20 MiB of which 12 arrived, with two store
// parts of five gone out, stalled in this run: what the account has booked then.
std::pair<std::int64_t, std::int64_t> UploadRestart::stall_a_body() {
  EXPECT_TRUE(on_run(stream_upload_body(config, restart_caller(), Plan::Premium, "kept.txt", 5,
                                        [done = false]() mutable -> asio::awaitable<Result<std::string>> {
                                          co_return std::exchange(done, true) ? std::string() : std::string("12345");
                                        })));
  auto sent = std::make_shared<std::atomic<int>>(0);
  asio::co_spawn(rt->executor(),
                 stream_upload_body(config, restart_caller(), Plan::Premium, "big.bin", 20 * RESTART_MIB, stalling_body(12, sent)),
                 asio::detached);
  EXPECT_TRUE(within_two_minutes([&] { return sent->load() == 12 && front->open_uploads().size() == 1; }));
  EXPECT_TRUE(within_two_minutes([&] {
    int parts = 0;
    for (const auto& line : front->requests()) parts += line.find("partNumber=2") != std::string::npos;
    return parts > 0;
  }));
  const std::pair<std::int64_t, std::int64_t> booked{20 * RESTART_MIB + 5, 2};
  EXPECT_EQ(usage(), booked);
  return booked;
}

// A body nothing can resume: while the run receiving it lives, another run's sweeper leaves it be;
// once that run is dead the next sweeper gives its booking back and aborts the store's upload at
// once, without waiting out the idle limit.
TEST_F(UploadRestart, ABodyCutOffByTheHubsDeathHasItsBookingAndStoreUploadReclaimedByTheNextRunsSweeperAtOnce) {
  const auto booked = stall_a_body();
  ASSERT_FALSE(HasFailure());

  // The upload of another hub process that still lives is that process's.
  {
    HubRun other = another_run();
    other.run(cloud_sweep(other.config));
  }
  EXPECT_EQ(usage(), booked);
  EXPECT_EQ(front->open_uploads().size(), 1u);
  EXPECT_FALSE(staging_keys().empty());

  die();
  EXPECT_EQ(usage(), booked);
  restart();
  // The next run's first look, with no time gone by.
  sweep();
  EXPECT_EQ(usage(), stored());
  EXPECT_EQ(usage(), (std::pair<std::int64_t, std::int64_t>{5, 1}));
  EXPECT_TRUE(front->open_uploads().empty());
  EXPECT_TRUE(staging_keys().empty());
}

// A dead run's body whose store upload the store will not end (s3rver answers no abort): the
// booking goes back at the first look all the same, and only once; the record stays, naming the
// store's upload, and the abort is tried again after 6, 12, 24, 48 and 96 hours however often
// the sweeper looks, then the record and its folder go and the store's upload is left to the
// store. A store that takes the abort at one of those tries has its upload ended then.
TEST_F(UploadRestart, ABodyWhoseStoreUploadCannotBeAbortedIsTriedLessAndLessOftenThenLeftToTheStore) {
  struct Case {
    std::string name;
    std::int64_t accepts_from_hour;  // the store takes aborts from this hour on; -1 never
    std::vector<std::int64_t> tries;  // the hours at which an abort reaches the store
    bool left_open;
  };
  const std::vector<Case> cases = {
      {"never", -1, {0, 6, 18, 42, 90, 186}, true},
      {"from hour 20", 20, {0, 6, 18, 42}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.name != cases.front().name) {
      // The store's upload the case before left open goes, so each case starts from one body.
      now = start;
      restart();
      front->refuse_aborts(false);
      for (const auto& id : front->open_uploads())
        std::filesystem::remove_all(std::filesystem::path(s3->data_dir()) / "cloud" / "._S3rver_uploads" / id);
      front->forget();
    }
    stall_a_body();
    ASSERT_FALSE(HasFailure());
    const std::pair<std::int64_t, std::int64_t> kept{5, 1};
    restart();
    front->refuse_aborts(true);
    front->forget();
    std::vector<std::int64_t> tried;
    for (std::int64_t hour = 0; hour <= 200; hour += 3) {
      now = start + hour * 3600;
      if (c.accepts_from_hour >= 0 && hour >= c.accepts_from_hour) front->refuse_aborts(false);
      // Every pass looks, as the first pass of a new run does.
      {
        std::lock_guard lock(config->uploads->mutex);
        config->uploads->reclaimed_at.clear();
      }
      const std::size_t before = front->requests().size();
      sweep();
      const auto requests = front->requests();
      for (std::size_t i = before; i < requests.size(); ++i)
        if (requests[i].starts_with("DELETE ") && requests[i].find("uploadId=") != std::string::npos) tried.push_back(hour);
      EXPECT_EQ(usage(), stored()) << "hour " << hour;
      EXPECT_EQ(usage(), kept) << "hour " << hour;
    }
    EXPECT_EQ(tried, c.tries);
    EXPECT_EQ(front->open_uploads().size(), c.left_open ? 1u : 0u);
    EXPECT_TRUE(staging_keys().empty());
  }
}

// A begin sent again under its key, in the same run and in the next one after a restart, gets the
// one upload it made, booked once; the key with another file, or a malformed key, is refused with
// nothing booked; a new key or another owner's same key makes an upload of its own.
TEST_F(UploadRestart, ABeginSentAgainUnderItsKeyGetsTheSameUploadAndBooksOnce) {
  const std::int64_t size = 3 * RESTART_MIB;
  const auto begin = [&](const std::string& path, std::int64_t bytes, std::optional<std::string> key,
                         const std::string& who = "alice") {
    return on_run(begin_cloud_upload(config, UploadCaller{UploadCaller::Account{who}}, Plan::Premium, path,
                                     static_cast<std::uint64_t>(bytes), std::nullopt, std::move(key)));
  };
  const auto id_of = [](const CloudResult<json::Value>& plan) {
    return plan ? *plan->as_object()->find("uploadId")->as_string() : std::string();
  };
  const auto first = begin("docs/a.bin", size, "key-1");
  ASSERT_TRUE(first);
  EXPECT_EQ(json::to_string(*begin("docs/a.bin", size, "key-1")), json::to_string(*first));
  EXPECT_EQ(usage(), (std::pair<std::int64_t, std::int64_t>{size, 1}));
  restart();
  const auto after = begin("docs/a.bin", size, "key-1");
  ASSERT_TRUE(after);
  EXPECT_EQ(json::to_string(*after), json::to_string(*first));
  EXPECT_EQ(usage(), (std::pair<std::int64_t, std::int64_t>{size, 1}));

  struct Refusal {
    const char* what;
    std::string path;
    std::int64_t size;
    std::string key;
    ErrorKind kind;
    const char* message;
  };
  const Refusal refusals[] = {
      {"another path", "docs/b.bin", size, "key-1", ErrorKind::Conflict, "this Idempotency-Key began another upload"},
      {"another size", "docs/a.bin", size + 1, "key-1", ErrorKind::Conflict, "this Idempotency-Key began another upload"},
      {"an empty key", "docs/a.bin", size, "", ErrorKind::Invalid, "invalid Idempotency-Key"},
      {"a blank in the key", "docs/a.bin", size, "key 1", ErrorKind::Invalid, "invalid Idempotency-Key"},
      {"a key too long", "docs/a.bin", size, std::string(BEGIN_KEY_MAX_CHARS + 1, 'k'), ErrorKind::Invalid,
       "invalid Idempotency-Key"},
  };
  for (const auto& row : refusals) {
    SCOPED_TRACE(row.what);
    const auto refused = begin(row.path, row.size, row.key);
    ASSERT_FALSE(refused);
    const auto* why = refused.error().as<CloudError::Refused>();
    ASSERT_TRUE(why);
    EXPECT_EQ(why->error.kind, row.kind);
    EXPECT_EQ(why->error.message, row.message);
  }
  EXPECT_EQ(usage(), (std::pair<std::int64_t, std::int64_t>{size, 1}));

  const std::string longest(BEGIN_KEY_MAX_CHARS, '~');
  const std::set<std::string> ids = {id_of(first), id_of(begin("docs/a.bin", size, "key-2")),
                                     id_of(begin("docs/a.bin", size, std::nullopt)),
                                     id_of(begin("docs/a.bin", size, longest)), id_of(begin("docs/a.bin", size, "key-1", "bob"))};
  EXPECT_EQ(ids.size(), 5u);
  EXPECT_FALSE(ids.contains(""));
  EXPECT_EQ(usage(), (std::pair<std::int64_t, std::int64_t>{4 * size, 4}));
}

TEST_F(UploadRestart, AMultipartUploadResumesOnTheNextRunAndOneNobodyResumesIsReclaimedOnTheSweepersSchedule) {
  const auto begin = [&](const std::string& path, std::uint64_t size) {
    auto plan = on_run(begin_cloud_upload(config, restart_caller(), Plan::Premium, path, size, std::nullopt));
    EXPECT_TRUE(plan);
    return plan ? *plan->as_object()->find("uploadId")->as_string() : std::string();
  };
  const auto part = [&](const std::string& id, std::uint32_t index, std::uint64_t size) {
    const auto body = [bytes = std::string(size, static_cast<char>('a' + index))]() mutable
        -> asio::awaitable<Result<std::string>> { co_return std::exchange(bytes, std::string()); };
    return on_run(stage_upload_part(*config, restart_caller(), id, index, size, body));
  };
  // 10 MiB in parts of 4, 4 and 2 MiB; the first two are stored when the run dies.
  const std::string resumed = begin("docs/a.bin", 10 * RESTART_MIB);
  ASSERT_TRUE(part(resumed, 0, 4 * RESTART_MIB));
  ASSERT_TRUE(part(resumed, 1, 4 * RESTART_MIB));
  const std::string abandoned = begin("docs/b.bin", 10 * RESTART_MIB);
  ASSERT_TRUE(part(abandoned, 0, 4 * RESTART_MIB));
  restart();

  auto status = on_run(upload_status(*config, resumed, restart_caller()));
  ASSERT_TRUE(status);
  EXPECT_EQ(json::to_string(*status->as_object()->find("have")), "[0,1]");
  // It is still alice's alone.
  auto other = on_run(upload_status(*config, resumed, UploadCaller{UploadCaller::Account{"bob"}}));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().as<CloudError::Refused>()->error.kind, ErrorKind::Auth);
  auto again = part(resumed, 1, 4 * RESTART_MIB);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().as<CloudError::Refused>()->error.kind, ErrorKind::Conflict);
  ASSERT_TRUE(part(resumed, 2, 2 * RESTART_MIB));
  ASSERT_TRUE(on_run(complete_cloud_upload(config, resumed, restart_caller())));

  // The other is idle past its limit by the sweeper's pass; nobody began anything since.
  now = start + ACCOUNT_UPLOAD_IDLE_SECS + 3600;
  sweep();
  EXPECT_EQ(usage(), stored());
  EXPECT_EQ(usage(), (std::pair<std::int64_t, std::int64_t>{10 * RESTART_MIB, 1}));
  EXPECT_TRUE(staging_keys().empty());
}

// A part the store kept short under its name (a hub killed while it put the part) is neither listed
// as held nor taken over by the next run: the client sends it again and the upload completes whole.
TEST_F(UploadRestart, APartTheStoreKeptShortIsSentAgainAfterARestart) {
  auto plan = on_run(begin_cloud_upload(config, restart_caller(), Plan::Premium, "docs/c.bin", 10 * RESTART_MIB,
                                        std::nullopt));
  ASSERT_TRUE(plan);
  const std::string id = *plan->as_object()->find("uploadId")->as_string();
  const auto part = [&](std::uint32_t index, std::uint64_t size) {
    const auto body = [bytes = std::string(size, static_cast<char>('a' + index))]() mutable
        -> asio::awaitable<Result<std::string>> { co_return std::exchange(bytes, std::string()); };
    return on_run(stage_upload_part(*config, restart_caller(), id, index, size, body));
  };
  ASSERT_TRUE(part(0, 4 * RESTART_MIB));
  ASSERT_TRUE(on_run(config->object_store->put(staged_part_key("alice", id, 1), std::string(RESTART_MIB, 'b'))));
  restart();

  auto status = on_run(upload_status(*config, id, restart_caller()));
  ASSERT_TRUE(status);
  EXPECT_EQ(json::to_string(*status->as_object()->find("have")), "[0]");
  ASSERT_TRUE(part(1, 4 * RESTART_MIB));
  ASSERT_TRUE(part(2, 2 * RESTART_MIB));
  auto done = on_run(complete_cloud_upload(config, id, restart_caller()));
  ASSERT_TRUE(done);
  EXPECT_EQ(stored(), (std::pair<std::int64_t, std::int64_t>{10 * RESTART_MIB, 1}));
}

// Two runs on one database and bucket meet, at once, the upload a run that died began: one takes
// it over and finishes it, the other is refused every step and settles nothing, not even once the
// upload looks idle to it, and the booking balances with what is stored.
TEST_F(UploadRestart, TwoRunsResumingOneUploadAtOnceLeaveItToOne) {
  auto plan = on_run(begin_cloud_upload(config, restart_caller(), Plan::Premium, "docs/c.bin", 10 * RESTART_MIB,
                                        std::nullopt));
  ASSERT_TRUE(plan);
  const std::string id = *plan->as_object()->find("uploadId")->as_string();
  const auto part_of = [&id](HubRun& run, std::uint32_t index, std::uint64_t size) {
    const auto body = [bytes = std::string(size, static_cast<char>('a' + index))]() mutable
        -> asio::awaitable<Result<std::string>> { co_return std::exchange(bytes, std::string()); };
    return run.run(stage_upload_part(*run.config, restart_caller(), id, index, size, body));
  };
  HubRun first;
  first.rt = std::move(rt);
  first.config = std::move(config);
  ASSERT_TRUE(part_of(first, 0, 4 * RESTART_MIB));
  ASSERT_TRUE(part_of(first, 1, 4 * RESTART_MIB));
  rt = std::move(first.rt);
  config = std::move(first.config);
  restart();
  HubRun a = another_run(), b = another_run();

  auto asked_a = asio::co_spawn(a.rt->executor(), upload_status(*a.config, id, restart_caller()), asio::use_future);
  auto asked_b = asio::co_spawn(b.rt->executor(), upload_status(*b.config, id, restart_caller()), asio::use_future);
  ASSERT_EQ(asked_a.wait_for(std::chrono::minutes(2)), std::future_status::ready);
  ASSERT_EQ(asked_b.wait_for(std::chrono::minutes(2)), std::future_status::ready);
  auto status_a = asked_a.get();
  auto status_b = asked_b.get();
  ASSERT_NE(bool(status_a), bool(status_b)) << "exactly one run takes the upload over";
  HubRun& winner = status_a ? a : b;
  HubRun& loser = status_a ? b : a;
  auto& won = status_a ? status_a : status_b;
  EXPECT_EQ(json::to_string(*won->as_object()->find("have")), "[0,1]");

  const auto held_elsewhere = [](const auto& r) {
    ASSERT_FALSE(r);
    const auto* refused = r.error().template as<CloudError::Refused>();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->error.http_status, 423);
    EXPECT_EQ(refused->error.kind, ErrorKind::Conflict);
    EXPECT_EQ(refused->error.message, "this upload is being resumed by another hub process");
  };
  held_elsewhere(status_a ? status_b : status_a);
  held_elsewhere(loser.run(upload_status(*loser.config, id, restart_caller())));
  held_elsewhere(part_of(loser, 2, 2 * RESTART_MIB));
  held_elsewhere(loser.run(abort_upload(*loser.config, id, restart_caller())));
  // Idle by the loser's reckoning (it never saw a part): its sweeper leaves the upload alone.
  now = start + ACCOUNT_UPLOAD_IDLE_SECS + 3600;
  loser.run(cloud_sweep(loser.config));
  EXPECT_EQ(usage(), (std::pair<std::int64_t, std::int64_t>{10 * RESTART_MIB, 1}));

  ASSERT_TRUE(part_of(winner, 2, 2 * RESTART_MIB));
  ASSERT_TRUE(winner.run(complete_cloud_upload(winner.config, id, restart_caller())));
  loser.run(cloud_sweep(loser.config));
  winner.run(cloud_sweep(winner.config));
  EXPECT_EQ(usage(), stored());
  EXPECT_EQ(usage(), (std::pair<std::int64_t, std::int64_t>{10 * RESTART_MIB, 1}));
  EXPECT_TRUE(staging_keys().empty());
}

// Two runs on one database and bucket sweep, at once, the upload a dead run left idle past its
// limit: its booking is given back once, so the account still books exactly what is stored.
TEST_F(UploadRestart, TwoRunsSweepingOneAbandonedUploadAtOnceGiveItsBookingBackOnce) {
  ASSERT_TRUE(on_run(stream_upload_body(config, restart_caller(), Plan::Premium, "kept.txt", 5,
                                        [done = false]() mutable -> asio::awaitable<Result<std::string>> {
                                          co_return std::exchange(done, true) ? std::string() : std::string("12345");
                                        })));
  auto plan = on_run(begin_cloud_upload(config, restart_caller(), Plan::Premium, "docs/d.bin", 10 * RESTART_MIB,
                                        std::nullopt));
  ASSERT_TRUE(plan);
  const std::string id = *plan->as_object()->find("uploadId")->as_string();
  const auto body = [bytes = std::string(4 * RESTART_MIB, 'a')]() mutable -> asio::awaitable<Result<std::string>> {
    co_return std::exchange(bytes, std::string());
  };
  ASSERT_TRUE(on_run(stage_upload_part(*config, restart_caller(), id, 0, 4 * RESTART_MIB, body)));
  // Twice over, as it takes a race to show: each time the booking of a dead run's upload.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    if (round == 1) {
      auto again = on_run(begin_cloud_upload(config, restart_caller(), Plan::Premium, "docs/e.bin", 10 * RESTART_MIB,
                                             std::nullopt));
      ASSERT_TRUE(again);
    }
    EXPECT_EQ(usage(), (std::pair<std::int64_t, std::int64_t>{10 * RESTART_MIB + 5, 2}));
    restart();
    HubRun a = another_run(), b = another_run();
    now = now.load() + ACCOUNT_UPLOAD_IDLE_SECS + 3600;
    auto swept_a = asio::co_spawn(a.rt->executor(), cloud_sweep(a.config), asio::use_future);
    auto swept_b = asio::co_spawn(b.rt->executor(), cloud_sweep(b.config), asio::use_future);
    ASSERT_EQ(swept_a.wait_for(std::chrono::minutes(2)), std::future_status::ready);
    ASSERT_EQ(swept_b.wait_for(std::chrono::minutes(2)), std::future_status::ready);
    // A third pass after both finds nothing left to settle.
    sweep();
    EXPECT_TRUE(staging_keys().empty());
    EXPECT_EQ(usage(), stored());
    EXPECT_EQ(usage(), (std::pair<std::int64_t, std::int64_t>{5, 1}));
  }
}

}  // namespace
}  // namespace quarn::hub
