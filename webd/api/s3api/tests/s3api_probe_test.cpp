// The storage probes on a connection put in place by the test: the speed test's object on s3rver
// (its key, its bytes, its removal, a delete that fails), the autotune's samples, one probe at a
// time in the daemon, failures that leave the flag free, and the Drive read-back's retries.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/async/doorbell.hpp"
#include "core/async/limit.hpp"
#include "core/clock.hpp"
#include "core/runtime.hpp"
#include "s3/speed_probe.hpp"
#include "s3/storage_client.hpp"
#include "tests/support/fake_google.hpp"
#include "tests/support/faulty_object_store.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/store_reads.hpp"
#include "tests/support/pause_log_clock.hpp"
#include "webd/api/s3api/tests/s3api_fixture.hpp"

namespace quarn::webd {
namespace {

namespace asio = boost::asio;
using Op = quarn::testing::FaultyObjectStore::Op;
using s3api_testing::member_of;
constexpr std::uint64_t PROBE_BYTES = 16u << 20;

// On a missing or non-string member the result carries the whole body, so a failed comparison
// shows what the route did answer.
std::string text_member(const std::string& body, std::string_view key) {
  auto v = json::parse(member_of(body, key));
  return v && v->as_string() ? *v->as_string() : "(none: " + body + ")";
}

// A JSON number as a double, however it was written; none for anything else.
std::optional<double> number_of(const json::Value& v) {
  // The parser may hold a number as a double or as either integer type, and a rate that happens to
  // be whole need not come back as a double.
  if (const double* d = v.as_double()) return *d;
  if (const std::uint64_t* u = v.as_uint()) return static_cast<double>(*u);
  if (const std::int64_t* i = v.as_int()) return static_cast<double>(*i);
  return std::nullopt;
}

// A missing member gives empty text, which does not parse, so it counts as not positive, like zero
// or a string.
bool positive_number(const std::string& body, std::string_view key) {
  auto v = json::parse(member_of(body, key));
  return v && number_of(*v).value_or(0) > 0;
}

// A store whose next multipart start, once held, waits until the test lets it go.
class ProbeGatedStore : public quarn::testing::FaultyObjectStore {
 public:
  using FaultyObjectStore::FaultyObjectStore;
  void hold() { held_ = true; }
  void release() { gate_.ring(); }
  bool wait_arrived() {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::minutes(2), [&] { return arrived_; });
  }
  asio::awaitable<Result<std::unique_ptr<s3::MultipartWriter>>> start_multipart(std::string key,
                                                                                std::size_t n) override {
    // The exchange takes the hold away as it reads it, so exactly one start waits and later ones
    // pass straight through.
    if (held_.exchange(false)) {
      {
        // The lock ends with this block, before the coroutine suspends: a mutex held across
        // co_await could be released on another thread.
        std::lock_guard l(mu_);
        arrived_ = true;
      }
      cv_.notify_all();
      // The 3 minute limit lets the upload go on even if the test never releases it, so a failed
      // assertion cannot leave the daemon stuck.
      auto waiting = gate_.wait();
      (void)co_await quarn::detail::with_limit(std::chrono::minutes(3), std::move(waiting));
    }
    // The wrapped call still goes through the base class, so it is counted there and can be made
    // to fail.
    co_return co_await FaultyObjectStore::start_multipart(std::move(key), n);
  }

 private:
  // Atomic because the test's thread sets it and the thread that runs the probe clears it.
  std::atomic<bool> held_{false};
  Doorbell gate_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool arrived_ = false;
};

class StorageProbeTest : public s3api_testing::StorageApiTest {
 protected:
  template <class T>
  T run(asio::awaitable<T> task) {
    // Blocks the calling thread until the task ends and rethrows its exception. Call it from the
    // test's thread only; from a thread of rt_ it would occupy a worker the task may need.
    return asio::co_spawn(rt_.executor(), std::move(task), asio::use_future).get();
  }
  void SetUp() override {
    StorageApiTest::SetUp();
    // Without a usable S3 server the tests are skipped rather than failed; the daemon is already
    // up by then, and TearDown still runs.
    if (!s3_.ok()) GTEST_SKIP() << s3_.error();
  }
  // The stores' pooled connections may be the daemon's: they go before its runtime does.
  void TearDown() override {
    // All three hold references to the same store, so each has to be let go before the connections
    // close.
    client_ = s3::StorageClient{};
    store_.reset();
    inner_.reset();
    StorageApiTest::TearDown();
  }
  // Connects s3rver's bucket with key prefix `prefix` through a store the test can steer.
  void connect(const std::string& prefix) {
    std::string secret;
    const s3::Profile p = s3api_testing::backend_profile(&s3_, "", prefix, secret);
    auto client = run(s3::open_storage_client(p, secret));
    ASSERT_TRUE(client.has_value()) << client.error().message;
    // Kept apart from the wrapper so that the test's own listings, reads and removals neither add
    // to the counts nor trigger an injected failure.
    inner_ = std::get<std::shared_ptr<s3::ObjectStore>>(client->backend);
    run(inner_->remove("probe.txt"));  // s3rver's own starting object
    store_ = std::make_shared<ProbeGatedStore>(inner_);
    client->backend = std::shared_ptr<s3::ObjectStore>(store_);
    // A copy stays with the fixture, so reconnect() can put the same client back after a
    // disconnect.
    client_ = *client;
    reconnect();
  }
  void reconnect() {
    storage().connection.with([&](auto& c) { c = StorageConnection{"c1", client_}; });
  }
  std::vector<s3::ObjectInfo> objects() {
    auto listed = run(quarn::testing::list_objects(*inner_, ""));
    EXPECT_TRUE(listed.has_value()) << listed.error().message;
    // A failed listing is reported above and then reads as an empty bucket, so look for that
    // failure first when a count is off.
    return listed.value_or(std::vector<s3::ObjectInfo>{});
  }
  std::string post(const std::string& route) { return client().post(route, "{}").body; }

  Runtime rt_{2};
  quarn::testing::S3rver s3_;
  std::shared_ptr<s3::ObjectStore> inner_;
  std::shared_ptr<ProbeGatedStore> store_;
  s3::StorageClient client_;
};

TEST_F(StorageProbeTest, TheSpeedTestsObjectIsThePayloadUnderThePrefixAndIsRemoved) {
  connect("backups");
  std::string reply = post("/api/s3/speedtest");
  ASSERT_EQ(member_of(reply, "ok"), "true") << reply;
  // 16 MiB, the value of PROBE_BYTES: 16 × 1,048,576.
  EXPECT_EQ(member_of(reply, "bytes"), "16777216");
  EXPECT_TRUE(positive_number(reply, "upBps")) << reply;
  EXPECT_TRUE(positive_number(reply, "downBps")) << reply;
  // The wrapper was made in connect(), after s3rver's starting object had been removed through the
  // inner store, so these counts belong to the probe alone.
  EXPECT_EQ(store_->calls(Op::StartMultipart), 1u);
  EXPECT_EQ(store_->calls(Op::Get), 1u);
  EXPECT_EQ(store_->calls(Op::Remove), 1u);
  EXPECT_TRUE(objects().empty());

  // A delete that fails changes nothing in the answer, and leaves the object to be looked at.
  store_->fail_nth(Op::Remove, 1, Error(ErrorKind::Io, "AccessDenied"));
  reply = post("/api/s3/speedtest");
  ASSERT_EQ(member_of(reply, "ok"), "true") << reply;
  EXPECT_TRUE(positive_number(reply, "upBps")) << reply;
  EXPECT_TRUE(positive_number(reply, "downBps")) << reply;
  const auto left = objects();
  ASSERT_EQ(left.size(), 1u);
  // The key is the connection's prefix, a slash, and a hidden name with a number that has no
  // leading zero. The probe's file must stay recognisable if it is left behind.
  EXPECT_TRUE(std::regex_match(left[0].key, std::regex(R"(backups/\.quarn-speedtest-[1-9][0-9]*\.tmp)"))) << left[0].key;
  auto bytes = run(quarn::testing::read_object(*inner_, left[0].key));
  ASSERT_TRUE(bytes.has_value()) << bytes.error().message;
  ASSERT_EQ(bytes->size(), PROBE_BYTES);
  // Pins the first bytes, which the next check alone would not: it compares with the same
  // generator and would pass if that changed.
  EXPECT_EQ(bytes->substr(0, 4), "\x42\xE9\x3F\x60");
  // Compared inside EXPECT_TRUE, since EXPECT_EQ would print both 16 MiB strings on a failure.
  EXPECT_TRUE(*bytes == s3::ProbePayload(PROBE_BYTES).next(PROBE_BYTES));
  // Cleared by hand so that the empty listing after the autotune speaks for the autotune's own
  // objects.
  run(inner_->remove(left[0].key));

  // The autotune: four samples in order, a recommendation that is one of them, nothing left.
  reply = post("/api/s3/autotune");
  ASSERT_EQ(member_of(reply, "ok"), "true") << reply;
  auto samples = json::parse(member_of(reply, "samples"));
  ASSERT_TRUE(samples && samples->as_array()) << reply;
  std::vector<s3::ProbeSample> got;
  for (const json::Value& s : *samples->as_array()) {
    const json::Object& o = *s.as_object();
    ASSERT_EQ(o.size(), 2u) << reply;
    ASSERT_TRUE(o.find("parallel")->as_uint() && number_of(*o.find("bps"))) << reply;
    got.push_back({static_cast<std::uint32_t>(*o.find("parallel")->as_uint()), *number_of(*o.find("bps"))});
  }
  // Asserted before the loop below, which indexes four entries.
  ASSERT_EQ(got.size(), 4u) << reply;
  for (std::size_t i = 0; i < 4; ++i) {
    // The levels double from sample to sample: 1, 2, 4, 8.
    EXPECT_EQ(got[i].level, 1u << i);
    EXPECT_GT(got[i].bytes_per_sec, 0);
  }
  // Recomputed from the samples in the reply, so the advice has to agree with the figures the user
  // is shown.
  EXPECT_EQ(member_of(reply, "recommended"), std::to_string(s3::recommend_level(got)));
  EXPECT_TRUE(objects().empty());
}

TEST_F(StorageProbeTest, OneProbeRunsAtATimeAndADisconnectDoesNotStopIt) {
  connect("");
  // Has to be set before the probe starts, otherwise the upload could pass the gate before the
  // test gets to hold it.
  store_->hold();
  // Needs a thread of its own, because post() returns only when the probe has ended.
  auto first = std::async(std::launch::async, [this] { return post("/api/s3/speedtest"); });
  // From here on the first probe is known to be running, so the refusals below do not depend on
  // timing.
  ASSERT_TRUE(store_->wait_arrived());
  // Both routes are tried because they share one flag: a speed test blocks an autotune as well as
  // another speed test.
  for (const char* route : {"/api/s3/autotune", "/api/s3/speedtest"}) {
    const std::string reply = post(route);
    EXPECT_EQ(reply, R"({"error":"a speed probe is already running","missing":false,"ok":false})") << route;
  }
  // The connection is dropped while the upload is held; the probe must still upload, read back and
  // remove its object.
  EXPECT_EQ(member_of(client().post("/api/s3/disconnect", "{}").body, "ok"), "true");
  store_->release();
  const std::string reply = first.get();
  EXPECT_EQ(member_of(reply, "ok"), "true") << reply;
  EXPECT_TRUE(positive_number(reply, "downBps")) << reply;
  EXPECT_TRUE(objects().empty());

  // Both routes take a probe again once the first has answered.
  EXPECT_EQ(post("/api/s3/autotune"), R"({"error":"not connected","missing":false,"ok":false})");
  reconnect();
  EXPECT_EQ(member_of(post("/api/s3/autotune"), "ok"), "true");
  EXPECT_EQ(member_of(post("/api/s3/speedtest"), "ok"), "true");
}

TEST_F(StorageProbeTest, FailuresAnswerWithTheStoresTextAndFreeTheFlag) {
  // Asked before connect(), so no store exists yet.
  EXPECT_EQ(post("/api/s3/speedtest"), R"({"error":"not connected","missing":false,"ok":false})");
  EXPECT_EQ(client().post("/api/s3/speedtest", "{not json").status, 400);
  connect("");
  struct Case {
    const char* route;
    Op op;
    std::string error;
  };
  // One failure before an object exists and two after the upload, when the probe has something to
  // clean up.
  const Case cases[] = {
      {"/api/s3/speedtest", Op::StartMultipart, "NoSuchBucket: the bucket is gone"},
      {"/api/s3/speedtest", Op::Get, "read refused"},
      {"/api/s3/autotune", Op::Get, "read refused"},
  };
  for (const Case& c : cases) {
    // The parentheses matter: route is a plain C string, so the sum on the right has to become a
    // std::string first.
    SCOPED_TRACE(c.route + (" " + c.error));
    store_->fail_nth(c.op, 1, Error(ErrorKind::Io, c.error));
    const std::string reply = post(c.route);
    EXPECT_EQ(text_member(reply, "error"), c.error);
    // Only the store's NoSuchBucket error marks the bucket as missing; a refused read does not.
    EXPECT_EQ(member_of(reply, "missing"), c.error.starts_with("NoSuchBucket") ? "true" : "false");
    // The object goes after a failed read as after a good one.
    EXPECT_TRUE(objects().empty());
  }
  // The flag is looked at directly, then a good run shows that the route takes a probe again.
  EXPECT_FALSE(storage().speed_probe_busy->load());
  EXPECT_EQ(member_of(post("/api/s3/speedtest"), "ok"), "true");
}

class DriveProbeTest : public s3api_testing::StorageApiTest {
 protected:
  void SetUp() override {
    StorageApiTest::SetUp();
    ASSERT_TRUE(google_.ok()) << google_.error();
    s3::Profile p;
    p.id = "d1";
    p.name = "d1";
    p.provider_id = "google-drive";
    auto opened = asio::co_spawn(rt_.executor(), s3::open_storage_client(p, google_.add_grant()), asio::use_future).get();
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    // Set before the client moves into the daemon's connection. The pointer stays valid because
    // TearDown ends the daemon before the fixture's members are destroyed.
    std::get<s3::DriveClient>(opened->backend).clock = &clock_;
    storage().connection.with([&](auto& c) { c = StorageConnection{"d1", std::move(*opened)}; });
  }
  std::string post(const std::string& route) { return client().post(route, "{}").body; }

  quarn::testing::FakeGoogle google_;
  quarn::testing::ScopedEnv base_{"QUARN_GOOGLE_API_BASE", google_.base_url().c_str()};
  quarn::testing::ScopedEnv id_{"QUARN_GDRIVE_CLIENT_ID", "fake-client.apps"};
  quarn::testing::ScopedEnv secret_{"QUARN_GDRIVE_CLIENT_SECRET", "fake-secret"};
  quarn::testing::PauseLogClock clock_;
  Runtime rt_{2};
};

TEST_F(DriveProbeTest, TheFileGoesUpWholeIsReadBackOnceAndIsRemovedAfterRetriesAndFailures) {
  std::string reply = post("/api/s3/speedtest");
  ASSERT_EQ(member_of(reply, "ok"), "true") << reply;
  EXPECT_TRUE(positive_number(reply, "upBps")) << reply;
  EXPECT_TRUE(positive_number(reply, "downBps")) << reply;
  std::string sent;
  // The bodies are joined in the order of the requests, so the check holds whether the file went
  // up in one piece or several.
  for (const auto& q : google_.requests("PUT", "/upload/drive/v3/files")) sent += q.body;
  EXPECT_TRUE(sent == s3::ProbePayload(PROBE_BYTES).next(PROBE_BYTES)) << sent.size();
  const auto reads = google_.requests("GET", "/drive/v3/files/");
  // One read in all: the file must not be fetched in ranges or a second time.
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].param("alt"), "media");
  EXPECT_EQ(google_.requests("DELETE", "/drive/v3/files/").size(), 1u);
  EXPECT_TRUE(google_.children("root").empty());

  // A 401 on the read-back: one refresh, then the answer.
  const auto refreshes = google_.token_requests();
  google_.script("GET", "/drive/v3/files/", {{401, "expired"}});
  reply = post("/api/s3/speedtest");
  ASSERT_EQ(member_of(reply, "ok"), "true") << reply;
  // Exactly one refresh: more would mean a loop on the 401, none that the old token was tried
  // again.
  EXPECT_EQ(google_.token_requests(), refreshes + 1);
  (void)clock_.take();

  // Busy three times: pauses of 1 s and 2 s, then the last answer's status and body.
  google_.script("GET", "/drive/v3/files/", {{503, "busy"}, {503, "busy"}, {503, "still busy"}});
  reply = post("/api/s3/speedtest");
  // The body of the third answer appears, not that of the first two, so the error reports the last
  // attempt.
  EXPECT_EQ(text_member(reply, "error"), "download: HTTP 503 Service Unavailable still busy");
  // Three attempts have two pauses between them, and none follows the last. The log was emptied
  // before this probe, so earlier pauses do not count.
  EXPECT_EQ(clock_.take(), (std::vector<std::chrono::milliseconds>{std::chrono::seconds(1), std::chrono::seconds(2)}));
  EXPECT_TRUE(google_.children("root").empty());

  // A body that stops coming ends the probe under the connection's own limit for each piece.
  storage().connection.with([](auto& c) { c->client.drive_limits.chunk_wait = std::chrono::seconds(2); });
  quarn::testing::FakeReply stalled{200, std::string(100, 'x')};
  // 10 of the 100 bytes arrive and then nothing, which makes the 2 s limit set above run out in
  // the middle of the body.
  stalled.stall_after = 10;
  google_.script("GET", "/drive/v3/files/", {stalled});
  reply = post("/api/s3/speedtest");
  // Released only after the reply is in, so it was the limit that ended the read and not the rest
  // of the body.
  google_.release_stalls();
  // The wording is fixed: it says 2 minutes even though the test lowered the limit to 2 s.
  EXPECT_EQ(text_member(reply, "error"), "download stalled (no bytes for 2 minutes)");
  EXPECT_TRUE(google_.children("root").empty());
  EXPECT_FALSE(storage().speed_probe_busy->load());
}

}  // namespace
}  // namespace quarn::webd
