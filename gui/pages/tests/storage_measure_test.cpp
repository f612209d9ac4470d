// The open connection's speed test and auto-tune against the storage world's stores and a recording
// S3 service: the probe's bytes, its parts and how many go at once, the bonded lanes, failures that
// leave nothing behind, and the Drive read's retries and limits.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "core/jobs/job_snapshot.hpp"
#include "gui/pages/storage/storage_entries.hpp"
#include "gui/pages/storage/storage_snapshot.hpp"
#include "gui/pages/tests/storage_world_fixture.hpp"
#include "s3/speed_probe.hpp"
#include "tests/support/faulty_object_store.hpp"
#include "tests/support/recording_server.hpp"
#include "tests/support/store_reads.hpp"
#include "tests/support/pause_log_clock.hpp"

namespace quarn::gui {
namespace {

namespace fs = std::filesystem;
using quarn::testing::FaultyObjectStore;
using quarn::testing::RecordedReply;
using quarn::testing::RecordedRequest;

constexpr std::uint64_t PROBE = 16u << 20;
constexpr std::uint64_t MIB = 1u << 20;

// The probe as the generator of Numerical Recipes makes it, written out here on its own.
std::string reference_probe() {
  std::string out(PROBE, '\0');
  std::uint32_t state = 0x9E3779B9u;
  for (char& c : out) {
    state = state * 1664525u + 1013904223u;
    c = static_cast<char>(state >> 24);
  }
  return out;
}

// Enough of S3 for one speed test: a multipart upload, the object back (its size as given) and its
// delete. Part uploads are counted while they are answered; a held part is answered once `release`
// says so (or after a minute, which the test then sees).
class PartCounter {
 public:
  RecordedReply answer(const RecordedRequest& r) {
    RecordedReply reply;
    if (r.method == "POST" && r.target.find("uploads") != std::string::npos) {
      reply.body = "<InitiateMultipartUploadResult><UploadId>up-1</UploadId></InitiateMultipartUploadResult>";
    } else if (r.method == "POST") {
      reply.body = "<CompleteMultipartUploadResult><ETag>\"all\"</ETag></CompleteMultipartUploadResult>";
    } else if (r.method == "PUT") {
      std::unique_lock lock(mu_);
      ++in_flight_;
      ++parts_;
      most_ = std::max(most_, in_flight_);
      changed_.notify_all();
      if (parts_ == 1 && hold_first_until_ > 0)
        first_released_ = changed_.wait_for(lock, std::chrono::minutes(1), [&] { return parts_ >= hold_first_until_; });
      --in_flight_;
      if (parts_ == refused_part_) {
        reply.status = 503;
        reply.body = "<Error><Code>SlowDown</Code><Message>part refused</Message></Error>";
      } else {
        reply.headers = {{"ETag", fmt::format("\"p{}\"", parts_)}};
      }
    } else if (r.method == "GET") {
      reply.generated_bytes = PROBE;
    } else if (r.method == "DELETE") {
      reply.status = 204;
      std::lock_guard lock(mu_);
      if (r.target.find("uploadId=") != std::string::npos) aborted_ = true;
      changed_.notify_all();
    }
    return reply;
  }
  // Until the upload's abort arrived (a failed part's writer sends it from a task of its own).
  bool wait_aborted() {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::minutes(1), [&] { return aborted_; });
  }
  // Part one is answered only once `n` parts have arrived.
  void hold_first_until(std::size_t n) { hold_first_until_ = n; }
  // Part upload `n` is refused as a busy service refuses it.
  void refuse_part(std::size_t n) { refused_part_ = n; }
  std::size_t most_in_flight() {
    std::lock_guard lock(mu_);
    return most_;
  }
  bool first_released() {
    std::lock_guard lock(mu_);
    return first_released_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::size_t in_flight_ = 0, most_ = 0, parts_ = 0, hold_first_until_ = 0, refused_part_ = 0;
  bool first_released_ = false, aborted_ = false;
};

// The same service, holding the first part upload and then the read-back until each is let go, so
// the page can be looked at while the test is in either phase.
class HeldPhases {
 public:
  RecordedReply answer(const RecordedRequest& r) {
    const bool part = r.method == "PUT", read = r.method == "GET";
    if (part || read) {
      std::unique_lock lock(mu_);
      bool& held = part ? part_held_ : read_held_;
      if (!std::exchange(held, true)) {
        changed_.notify_all();
        (void)changed_.wait_for(lock, std::chrono::minutes(1), [&] { return part ? part_go_ : read_go_; });
      }
    }
    return counter_.answer(r);
  }
  bool wait_part() { return wait_for(part_held_); }
  bool wait_read() { return wait_for(read_held_); }
  void let_part_go() { let_go(part_go_); }
  void let_read_go() { let_go(read_go_); }

 private:
  bool wait_for(const bool& held) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::minutes(1), [&] { return held; });
  }
  void let_go(bool& go) {
    std::lock_guard lock(mu_);
    go = true;
    changed_.notify_all();
  }
  PartCounter counter_;
  std::mutex mu_;
  std::condition_variable changed_;
  bool part_held_ = false, read_held_ = false, part_go_ = false, read_go_ = false;
};

// The part number of a part upload, else 0.
std::size_t part_number(const RecordedRequest& r) {
  static const std::regex number(R"([?&]partNumber=([0-9]+))");
  std::smatch m;
  if (r.method != "PUT" || !std::regex_search(r.target, m, number)) return 0;
  return std::stoul(m[1].str());
}

// The sizes of the part uploads by their numbers.
std::vector<std::uint64_t> part_sizes(const quarn::testing::RecordingServer& server) {
  std::vector<std::uint64_t> sizes;
  for (const RecordedRequest& r : server.requests()) {
    const std::size_t n = part_number(r);
    if (n == 0) continue;
    if (sizes.size() < n) sizes.resize(n);
    sizes[n - 1] = r.body_size;
  }
  return sizes;
}

class StorageMeasureTest : public StorageWorldTest {
 protected:
  bool open(const char* id) {
    run_storage_action(v(), sa::Connect{position(id)}, site());
    return frames_until([&] { return !v().connect_busy && !v().listing_busy; }) && v().connected_id == id;
  }
  // The open connection replaced by one to the recording service, as the page would hold it.
  void open_recording(quarn::testing::RecordingServer& server) {
    s3::Profile p;
    p.id = "recording";
    p.name = "recording";
    p.provider_id = "minio";
    p.bucket = "bk";
    p.endpoint = fmt::format("http://127.0.0.1:{}", server.port());
    p.access_key = "AK";
    p.path_style = p.allow_http = true;
    auto opened = run(s3::open_storage_client(p, "SK"));
    ASSERT_TRUE(opened) << opened.error().message;
    v().selected_id = v().connected_id = p.id;
    v().open_client = std::move(*opened);
    std::erase_if(v().saved_connections, [&](const s3::Profile& q) { return q.id == p.id; });
    v().saved_connections.push_back(p);
  }
  // Frames until `done` holds, for as long as the measurement takes on a loaded machine: the page
  // asks for a frame every 120 ms while one runs, so counting frames would bound it too tightly.
  bool frames_within(const std::function<bool()>& done, std::chrono::minutes bound = std::chrono::minutes(5)) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < until) {
      const auto seen = recorder->posts();
      frames->run_frame();
      if (done()) return true;
      if (!recorder->wait_for_post_after(seen, std::chrono::seconds(30))) return false;
    }
    return false;
  }
  bool speed_test() {
    run_storage_action(v(), sa::RunSpeedTest{}, site());
    return frames_within([&] { return !v().speedtest_busy; });
  }
  // The files s3rver keeps for the world's bucket: objects and unfinished uploads alike.
  std::vector<std::string> bucket_files() {
    std::vector<std::string> out;
    const fs::path bucket = fs::path(world.s3().data_dir()) / world.s3().bucket();
    for (const auto& e : fs::recursive_directory_iterator(bucket))
      if (e.is_regular_file()) out.push_back(e.path().string());
    return out;
  }
  std::vector<std::string> probes(s3::ObjectStore& store) {
    auto listed = run(quarn::testing::list_objects(store, ""));
    EXPECT_TRUE(listed) << listed.error().message;
    std::vector<std::string> out;
    for (const s3::ObjectInfo& o : listed.value_or(std::vector<s3::ObjectInfo>{}))
      if (o.key.find(".quarn-speedtest-") != std::string::npos) out.push_back(o.key);
    return out;
  }
};

TEST_F(StorageMeasureTest, TheProbeIsTheGeneratorsBytesUnderThePrefixAndGoesAway) {
  ASSERT_TRUE(open(StorageWorld::S3_ID));
  const auto before = bucket_files();
  v().parallelism = 3;
  ASSERT_TRUE(speed_test());
  ASSERT_TRUE(v().speed_result) << v().error_message.value_or("");
  EXPECT_EQ(v().speed_result->probe_bytes, PROBE);
  EXPECT_GT(v().speed_result->upload_bytes_per_sec, 0);
  EXPECT_GT(v().speed_result->download_bytes_per_sec, 0);
  EXPECT_EQ(bucket_files(), before);

  // With its delete refused the probe stays to be read: the reference bytes under the prefix, by its
  // decimal name.
  auto faulty = std::make_shared<FaultyObjectStore>(s3_store());
  faulty->fail_nth(FaultyObjectStore::Op::Remove, 1);
  v().open_client->backend = std::shared_ptr<s3::ObjectStore>(faulty);
  ASSERT_TRUE(speed_test());
  ASSERT_TRUE(v().speed_result) << v().error_message.value_or("");
  const auto left = probes(faulty->inner());
  ASSERT_EQ(left.size(), 1u);
  const std::string prefix = v().open_client->prefix;
  EXPECT_TRUE(std::regex_match(left[0], std::regex((prefix.empty() ? "" : prefix + "/") +
                                                   R"(\.quarn-speedtest-[1-9][0-9]{18}\.tmp)")))
      << left[0];
  auto stored = run(quarn::testing::read_object(faulty->inner(), left[0]));
  ASSERT_TRUE(stored) << stored.error().message;
  EXPECT_TRUE(hash_eq(digest(*stored), digest(reference_probe())));
  EXPECT_EQ(*stored, s3::ProbePayload(PROBE).next(PROBE));
  (void)run(faulty->inner().remove(left[0]));
}

TEST_F(StorageMeasureTest, PartsGoInFiveMiBPiecesFedInSlicesUnderTheParallelism) {
  struct Case {
    std::uint32_t parallelism;
    std::size_t hold_first_until;  // 0: no part is held
  };
  // At 1 the upload never has more than three parts out; at 8 the second slice's two parts go while
  // part one is still unanswered, so no slice waited for it.
  for (const Case c : {Case{1, 0}, Case{8, 3}}) {
    SCOPED_TRACE(c.parallelism);
    PartCounter counter;
    counter.hold_first_until(c.hold_first_until);
    quarn::testing::RecordingServer server([&](const RecordedRequest& r) { return counter.answer(r); });
    ASSERT_TRUE(server.ok()) << server.error();
    open_recording(server);
    v().parallelism = c.parallelism;
    ASSERT_TRUE(speed_test());
    ASSERT_TRUE(v().speed_result) << v().error_message.value_or("");
    EXPECT_EQ(part_sizes(server), (std::vector<std::uint64_t>{5 * MIB, 5 * MIB, 5 * MIB, 1 * MIB}));
    if (c.parallelism == 1) {
      EXPECT_LE(counter.most_in_flight(), 3u);
    }
    if (c.hold_first_until) {
      EXPECT_TRUE(counter.first_released());
    }
    const auto reqs = server.requests();
    ASSERT_GE(reqs.size(), 2u);
    EXPECT_EQ(reqs[reqs.size() - 2].method, "GET");
    EXPECT_EQ(reqs.back().method, "DELETE");
  }
}

TEST_F(StorageMeasureTest, BondedTheLanesTakeThePartsInTurn) {
  PartCounter counter;
  quarn::testing::RecordingServer server([&](const RecordedRequest& r) { return counter.answer(r); });
  ASSERT_TRUE(server.ok()) << server.error();
  open_recording(server);
  v().multiconnect = true;
  v().bind_addresses = {"127.0.0.1", "127.0.0.2"};
  v().parallelism = 2;
  ASSERT_TRUE(speed_test());
  ASSERT_TRUE(v().speed_result) << v().error_message.value_or("");
  std::vector<std::string> lanes(4);
  for (const RecordedRequest& r : server.requests())
    if (auto n = part_number(r); n >= 1 && n <= 4) lanes[n - 1] = r.peer_address;
  EXPECT_EQ(lanes, (std::vector<std::string>{"127.0.0.1", "127.0.0.2", "127.0.0.1", "127.0.0.2"}));
}

TEST_F(StorageMeasureTest, AFailedPartAbortsItsUploadAndNothingIsRead) {
  // s3rver refuses aborts, so the upload's end is read from a recording service's requests.
  PartCounter counter;
  counter.refuse_part(2);
  quarn::testing::RecordingServer server([&](const RecordedRequest& r) { return counter.answer(r); });
  ASSERT_TRUE(server.ok()) << server.error();
  open_recording(server);
  v().parallelism = 1;
  ASSERT_TRUE(speed_test());
  EXPECT_FALSE(v().speed_result);
  ASSERT_TRUE(v().error_message);
  EXPECT_NE(v().error_message->find("part refused"), std::string::npos) << *v().error_message;
  ASSERT_TRUE(counter.wait_aborted());
  std::vector<std::string> steps;
  for (const RecordedRequest& r : server.requests()) {
    const bool upload = r.target.find("uploadId=up-1") != std::string::npos;
    if (r.method == "PUT") continue;
    steps.push_back(r.method + (r.target.find("?uploads") != std::string::npos ? " start" : upload ? " upload" : ""));
  }
  // Started and aborted: never completed, never read back.
  EXPECT_EQ(steps, (std::vector<std::string>{"POST start", "DELETE upload"}));
}

// The test's job reports each phase as it begins and then its end; the page takes them as they come
// while its row says only "testing…".
TEST_F(StorageMeasureTest, ThePhasesReachThePageAsTheJobsEvents) {
  HeldPhases held;
  quarn::testing::RecordingServer server([&](const RecordedRequest& r) { return held.answer(r); });
  ASSERT_TRUE(server.ok()) << server.error();
  open_recording(server);
  frames->run_frame();
  ASSERT_TRUE(frames->click("s3.connection_settings"));
  frames->run_frame();
  run_storage_action(v(), sa::RunSpeedTest{}, site());
  ASSERT_TRUE(v().speedtest_job);
  const auto phase_shown = [&] {
    for (const char* word : {"upload", "download", "clean-up"})
      if (app().items.has_text(word)) return true;
    return false;
  };
  ASSERT_TRUE(held.wait_part());
  frames->run_frame();
  EXPECT_EQ(v().speedtest_phase, "upload");
  EXPECT_TRUE(app().items.has_text("testing\xE2\x80\xA6"));
  EXPECT_FALSE(phase_shown());
  held.let_part_go();
  ASSERT_TRUE(held.wait_read());
  frames->run_frame();
  EXPECT_EQ(v().speedtest_phase, "download");
  EXPECT_FALSE(jobs::job_state_final(v().speedtest_job->board().snapshot().state));
  held.let_read_go();
  ASSERT_TRUE(frames_within([&] { return !v().speedtest_busy; }));
  ASSERT_TRUE(v().speed_result) << v().error_message.value_or("");
  EXPECT_EQ(v().speedtest_phase, "clean-up");
  EXPECT_EQ(v().speedtest_job->board().snapshot().state, jobs::JobState::Succeeded);
  EXPECT_FALSE(phase_shown());
  EXPECT_EQ(server.requests().back().method, "DELETE");
}

TEST_F(StorageMeasureTest, AFailedReadStillRemovesTheProbe) {
  ASSERT_TRUE(open(StorageWorld::S3_ID));
  const auto before = bucket_files();
  auto faulty = std::make_shared<FaultyObjectStore>(s3_store());
  v().open_client->backend = std::shared_ptr<s3::ObjectStore>(faulty);
  faulty->fail_nth(FaultyObjectStore::Op::Get, 1, Error(ErrorKind::Io, "read refused"));
  ASSERT_TRUE(speed_test());
  EXPECT_FALSE(v().speed_result);
  EXPECT_EQ(v().error_message, "read refused");
  EXPECT_EQ(faulty->calls(FaultyObjectStore::Op::Remove), 1u);
  // The job ended with the read's failure, after its clean-up began.
  ASSERT_TRUE(v().speedtest_job);
  const jobs::JobSnapshot job = v().speedtest_job->board().snapshot();
  EXPECT_EQ(job.state, jobs::JobState::Failed);
  ASSERT_TRUE(job.error);
  EXPECT_EQ(job.error->message, "read refused");
  EXPECT_EQ(v().speedtest_phase, "clean-up");
  EXPECT_EQ(bucket_files(), before);
}

// The rates are the bucket's they were measured on: opening another connection, or the same one
// again, shows none until its own test runs.
TEST_F(StorageMeasureTest, AResultGoesWithTheConnectionItMeasured) {
  ASSERT_TRUE(open(StorageWorld::S3_ID));
  ASSERT_TRUE(speed_test());
  ASSERT_TRUE(v().speed_result) << v().error_message.value_or("");
  ASSERT_TRUE(open(StorageWorld::LOCAL_ID));
  EXPECT_FALSE(v().speed_result);
  ASSERT_TRUE(speed_test());
  ASSERT_TRUE(v().speed_result) << v().error_message.value_or("");
  run_storage_action(v(), sa::Disconnect{}, site());
  ASSERT_TRUE(open(StorageWorld::LOCAL_ID));
  EXPECT_FALSE(v().speed_result);
}

TEST_F(StorageMeasureTest, AutotuneNamesItsLevelsAndDeletesItsProbe) {
  ASSERT_TRUE(open(StorageWorld::S3_ID));
  const auto before = bucket_files();
  run_storage_action(v(), sa::Autotune{}, site());
  EXPECT_TRUE(v().autotune_busy);
  ASSERT_TRUE(frames_within([&] { return !v().autotune_busy; }));
  ASSERT_FALSE(v().error_message) << *v().error_message;
  ASSERT_TRUE(v().status_message);
  const std::regex shown("Autotune \xE2\x86\x92 parallel ([1248]) \\(1:[^ ]+ [^ ]+  2:[^ ]+ [^ ]+  4:[^ ]+ [^ ]+  8:[^ ]+ [^ ]+\\)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(*v().status_message, m, shown)) << *v().status_message;
  EXPECT_EQ(v().parallelism, std::stoul(m[1].str()));
  EXPECT_EQ(bucket_files(), before);
}

class DriveMeasureTest : public StorageMeasureTest {
 protected:
  void SetUp() override {
    StorageMeasureTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(open(StorageWorld::DRIVE_ID));
    drive().clock = &pauses;
  }
  s3::DriveClient& drive() { return std::get<s3::DriveClient>(v().open_client->backend); }
  bool drive_empty() { return world.google().children("root").empty(); }
  std::size_t reads() { return world.google().requests("GET", "/drive/v3/files/").size(); }

  quarn::testing::PauseLogClock pauses;
};

TEST_F(DriveMeasureTest, TheReadRetriesAsTheDriveClientDoes) {
  ASSERT_TRUE(speed_test());
  ASSERT_TRUE(v().speed_result) << v().error_message.value_or("");
  EXPECT_TRUE(drive_empty());
  const auto media = world.google().requests("GET", "/drive/v3/files/");
  ASSERT_EQ(media.size(), 1u);
  EXPECT_EQ(media[0].param("alt"), "media");
  (void)pauses.take();

  // Busy three times: three sends 1 s and then 2 s apart, then the last answer's status and body.
  std::size_t seen = reads();
  world.google().script("GET", "/drive/v3/files/", {{503, "busy"}, {503, "busy"}, {503, "still busy"}});
  ASSERT_TRUE(speed_test());
  EXPECT_EQ(v().error_message, "download: HTTP 503 Service Unavailable still busy");
  EXPECT_EQ(reads(), seen + 3);
  EXPECT_EQ(pauses.take(), (std::vector<std::chrono::milliseconds>{std::chrono::seconds(1), std::chrono::seconds(2)}));
  EXPECT_TRUE(drive_empty());

  // A 401: at once again, with a token refreshed for it.
  seen = reads();
  const std::size_t refreshes = world.google().token_requests();
  world.google().script("GET", "/drive/v3/files/", {{401, "expired"}});
  ASSERT_TRUE(speed_test());
  ASSERT_TRUE(v().speed_result) << v().error_message.value_or("");
  EXPECT_EQ(reads(), seen + 2);
  EXPECT_EQ(world.google().token_requests(), refreshes + 1);
  EXPECT_TRUE(pauses.take().empty());
  const auto sent = world.google().requests("GET", "/drive/v3/files/");
  EXPECT_NE(sent[sent.size() - 1].headers.at("authorization"), sent[sent.size() - 2].headers.at("authorization"));
}

TEST_F(DriveMeasureTest, TheReadsLimitsEndItAndTheProbeStillGoes) {
  v().open_client->drive_limits.chunk_wait = std::chrono::seconds(1);
  v().open_client->drive_limits.reply_wait = std::chrono::seconds(1);
  struct Case {
    const char* what;
    quarn::testing::FakeReply reply;
    const char* error;
  };
  quarn::testing::FakeReply headers_only{200, std::string(1000, 'x')};
  headers_only.stall_after = 10;
  quarn::testing::FakeReply no_answer;
  no_answer.silent = true;
  // Held answers are let go only at the end: a release also frees what is held later.
  const Case cases[] = {
      {"no answer", no_answer, "download stalled waiting for Drive's response"},
      {"no bytes after the first ten", headers_only, "download stalled (no bytes for 2 minutes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    world.google().script("GET", "/drive/v3/files/", {c.reply});
    ASSERT_TRUE(speed_test());
    EXPECT_FALSE(v().speed_result);
    EXPECT_EQ(v().error_message, c.error);
    EXPECT_TRUE(drive_empty());
  }
  world.google().release_stalls();
}

TEST_F(DriveMeasureTest, AShortReadStillCountsTheWholeUpload) {
  // The read-back is cut short; the upload's rate still counts the 16 MiB that went up.
  world.google().script("GET", "/drive/v3/files/", {{200, std::string(4096, 'x')}});
  ASSERT_TRUE(speed_test());
  ASSERT_TRUE(v().speed_result) << v().error_message.value_or("");
  EXPECT_EQ(v().speed_result->probe_bytes, PROBE);
  std::string sent;
  for (const auto& q : world.google().requests("PUT", "/upload/drive/v3/files")) sent += q.body;
  for (const auto& q : world.google().requests("POST", "/upload/drive/v3/files")) sent += q.body;
  EXPECT_NE(sent.find(s3::ProbePayload(PROBE).next(PROBE)), std::string::npos) << sent.size();
  EXPECT_TRUE(drive_empty());
}

}  // namespace
}  // namespace quarn::gui
