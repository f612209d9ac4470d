// The multipart upload: the plan's limits, the init body's part-size cap, the fan-out from the
// budget and the speed record, the busy waits, and the resume paths against a recording server that
// keeps the parts it was sent.

#include "cloud/upload.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "cloud/tests/cloud_fixture.hpp"
#include "core/tests/local_state_fixture.hpp"
#include "tests/support/http_stub.hpp"

namespace quarn::cloud {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using quarn::testing::HttpStub;
using quarn::testing::StubRequest;
using quarn::testing::StubResponse;
using quarn::test::FakeClock;

// Checks the plan, fan-out and delay rules by tables, then drives whole uploads through
// upload_multipart against two servers inside the test process. FakeMultipartHub keeps uploads and
// their parts behind an HttpStub, so one run can fail and the next can take it up; BusyHub replays
// scripted raw answers over its own socket. The fixture's run blocks the test thread until the
// coroutine has ended, and the servers' records are read after that. Between runs the client
// carries an upload over in its stored entry, which some tests write themselves to stage an old
// one. The tests that wait install a fake clock before the first upload and remove it at the end.
constexpr std::uint64_t MiB = 1048576;

// Both ends of the part size range are accepted, and one byte beyond either is refused. The part
// count must equal the size divided by the part size, rounded up: 100 MiB in 8 MiB parts is 12.5,
// so 13 passes and 12 does not. A count of 0 is refused even for size 0, where 0 is the expected
// count.
TEST(UploadPlanRules, ThePartSizeLimitsAndTheTiling) {
  struct Row {
    std::uint64_t part_size;
    std::uint32_t count;
    std::uint64_t size;
    const char* error;  // empty: accepted
  };
  const Row rows[] = {
      {1048576, 1, 1, ""},
      {67108864, 1, 67108864, ""},
      {8 * MiB, 13, 100 * MiB, ""},
      {1048575, 1, 1, "bad upload plan: part size 1048575 outside 1048576..=67108864"},
      {67108865, 1, 1, "bad upload plan: part size 67108865 outside 1048576..=67108864"},
      {8 * MiB, 12, 100 * MiB, "bad upload plan: 12 parts of 8388608 B do not tile 104857600 B (expected 13)"},
      {MiB, 0, 0, "bad upload plan: 0 parts of 1048576 B do not tile 0 B (expected 0)"},
  };
  for (const auto& row : rows) {
    auto r = validate_upload_plan(UploadPlan{"u", row.part_size, row.count, {}}, row.size);
    if (*row.error == 0) EXPECT_TRUE(r) << row.part_size;
    else {
      ASSERT_FALSE(r) << row.part_size;
      EXPECT_EQ(r.error().display(), row.error);
    }
  }
  // Decoding looks at the shape alone: a part size of 5 is far below what validate_upload_plan
  // accepts, yet it decodes, the repeated part number stays repeated and the unknown field z is
  // ignored. The limits therefore need their own check after the decode.
  auto plan = decode_upload_plan(json::parse(R"({"uploadId":"x","partSize":5,"partCount":2,"have":[1,1],"z":0})").value());
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->have, (std::vector<std::uint32_t>{1, 1}));
  EXPECT_FALSE(decode_upload_plan(json::parse(R"({"uploadId":"x","partSize":5})").value()));
  // Part numbers are unsigned, so -1 has to fail the decode instead of wrapping round to a huge
  // number.
  EXPECT_FALSE(decode_upload_plan(json::parse(R"({"uploadId":"x","partSize":5,"partCount":2,"have":[-1]})").value()));
}

TEST(UploadFanOut, TheInitCapAndTheNumberOfPartsInFlight) {
  // Eight parts in flight of at most 8 MiB make 64 MiB. The same total shared by 100 would be
  // 671088 bytes each, below the smallest part a plan may have, so the body asks for 1048576
  // instead. With four in flight no cap is sent.
  const std::pair<std::uint32_t, const char*> init_rows[] = {
      {4, R"({"path":"a","size":9})"},
      {8, R"({"path":"a","size":9,"maxPartSize":8388608})"},
      {100, R"({"path":"a","size":9,"maxPartSize":1048576})"},
  };
  for (const auto& [parallel, body] : init_rows) {
    CloudClient c;
    c.parallel = parallel;
    EXPECT_EQ(upload_init_body(c, "a", 9), body) << parallel;
  }
  // A budget of 0 means no limit, so even 100 parts in flight put no maxPartSize in the body.
  CloudClient unbounded;
  unbounded.inflight_budget = 0;
  unbounded.parallel = 100;
  EXPECT_EQ(upload_init_body(unbounded, "a", 9), R"({"path":"a","size":9})");

  // Builds a speed record from the upload rates with one stream and with n streams.
  const auto rec = [](double single, double parallel, std::uint32_t n) {
    SpeedtestRecord r;
    r.single_up_bps = single;
    r.parallel_up_bps = parallel;
    r.parallel = n;
    return std::optional<SpeedtestRecord>(r);
  };
  struct Row {
    std::uint32_t parallel;
    bool fixed;
    std::uint64_t budget;
    std::optional<SpeedtestRecord> record;
    std::uint64_t part_size;
    std::uint32_t n;
  };
  // A fixed count ignores the record but not the budget: 64 MiB over 32 MiB parts leaves 2 of the
  // 4. Without a fixed count, 95 against 100 gains too little and gives 1, while 10 against 50
  // takes the record's 8. The record's 32 comes out as 16 with no budget and as 64 / 8 = 8 with
  // one. Rates of zero, NaN or below zero fall back to the client's own 4, and the result is at
  // least 1 even when one part exceeds the budget.
  const Row rows[] = {
      {4, true, 64 * MiB, std::nullopt, 32 * MiB, 2},
      {4, true, 64 * MiB, rec(95, 100, 8), 8 * MiB, 4},
      {4, false, 64 * MiB, rec(95, 100, 8), 8 * MiB, 1},
      {4, false, 0, rec(50, 100, 32), 8 * MiB, 16},
      {4, false, 64 * MiB, rec(50, 100, 32), 8 * MiB, 8},
      {4, false, 64 * MiB, rec(0, 0, 8), 8 * MiB, 4},
      {4, false, 64 * MiB, rec(std::nan(""), -1, 8), 8 * MiB, 4},
      {4, false, 64 * MiB, rec(10, 50, 8), 8 * MiB, 8},
      {0, false, 64 * MiB, std::nullopt, 8 * MiB, 1},
      {4, false, 1 * MiB, std::nullopt, 8 * MiB, 1},
  };
  for (const auto& row : rows) {
    CloudClient c;
    c.parallel = row.parallel;
    c.parallel_fixed = row.fixed;
    c.inflight_budget = row.budget;
    EXPECT_EQ(upload_fan_out(c, row.record, row.part_size), row.n) << row.parallel << " " << row.budget;
  }
}

TEST(UploadBusyWaits, GrowByAQuarterSecondUpToFiveSecondsPlusJitter) {
  std::mt19937_64 seeded(7);
  // The step reaches its 5 s cap at k = 20, so the run to 30 also covers the flat stretch.
  for (std::uint32_t k = 1; k <= 30; ++k) {
    const auto base = std::min<std::int64_t>(k * 250, 5000);
    const std::uint64_t r = seeded();
    const auto d = busy_delay(k, std::nullopt, r).count();
    // The jitter is added after the cap and is at most 49 percent of the base, so a capped wait
    // can last up to 7450 ms.
    EXPECT_EQ(d, base + base * static_cast<std::int64_t>(r % 50) / 100) << k;
    EXPECT_LE(d, base + base * 49 / 100);
    // A hint of 30 s is cut to 5 s before the jitter is added, whatever the value of k.
    const auto hub = busy_delay(k, milliseconds(30000), r).count();
    EXPECT_EQ(hub, 5000 + 5000 * static_cast<std::int64_t>(r % 50) / 100) << k;
  }
  EXPECT_EQ(busy_delay(1, std::nullopt, 0), milliseconds(250));
  // 500 ms plus 49 percent is 745 ms.
  EXPECT_EQ(busy_delay(2, std::nullopt, 49), milliseconds(745));
  // The longer of step and hint is the base: the third step, 750 ms, beats the hint of 100 ms, and
  // 50 % 50 adds no jitter. In the next line the hint of 900 ms beats the first step of 250 ms and
  // gains 10 percent.
  EXPECT_EQ(busy_delay(3, milliseconds(100), 50), milliseconds(750));
  EXPECT_EQ(busy_delay(1, milliseconds(900), 10), milliseconds(990));
}

// A recording hub for the multipart routes: it keeps the parts it accepted and answers what the
// test set up for status probes and parts.
struct FakeMultipartHub {
  struct Upload {
    std::uint64_t size = 0;
    std::set<std::uint32_t> have;
  };
  // Held for the whole of handle. The tests reach the fields without it, so they may do so only
  // while no upload is running.
  std::mutex mutex;
  std::map<std::string, Upload> uploads;
  // Handed out as partSize in each plan. At 1 MiB, the smallest a plan may have, a file of a few
  // MiB already makes several parts.
  std::uint64_t part_size = MiB;
  int next_id = 0;
  std::optional<StubResponse> status_answer;  // instead of the real plan
  // Parts listed here are answered 500 and not kept, so a later status still shows them as
  // missing.
  std::set<std::uint32_t> failing_parts;
  // Part numbers in order of arrival, failed ones included; a part sent twice appears twice.
  std::vector<std::uint32_t> parts_sent;
  std::vector<std::string> completed;

  // Routes one request by its path. Init, status and part work on the same uploads map, which is
  // what lets a second run find the parts of the first.
  StubResponse handle(const StubRequest& r) {
    std::lock_guard lock(mutex);
    if (r.path == "/storage/upload/init") {
      const auto body = json::parse(r.body).value();
      const auto size = *body.as_object()->find("size")->as_uint();
      const std::string id = fmt::format("up-{}", ++next_id);
      uploads[id].size = size;
      return {200, plan(id)};
    }
    const std::string id = quarn::testing::form_value(r.query, "id");
    if (r.path == "/storage/upload/status") {
      if (status_answer) return *status_answer;
      // This check must come before plan, which would otherwise create an empty upload for an
      // unknown id and answer 200.
      if (!uploads.contains(id)) return {404, R"({"error":"no such upload"})"};
      return {200, plan(id)};
    }
    if (r.path == "/storage/upload/part") {
      const auto n = static_cast<std::uint32_t>(std::stoul(quarn::testing::form_value(r.query, "n")));
      // Recorded before the part can be failed or refused, so the tests count attempts and not
      // stored parts.
      parts_sent.push_back(n);
      if (failing_parts.contains(n)) return {500, fmt::format(R"({{"error":"part {} lost"}})", n)};
      // The declared size has to match the bytes that arrived, or the part is not kept.
      if (r.headers.at("x-quarn-size") != std::to_string(r.body.size())) return {400, R"({"error":"size"})"};
      uploads[id].have.insert(n);
      return {200, "{}"};
    }
    if (r.path == "/storage/upload/complete") {
      const auto body = json::parse(r.body).value();
      completed.push_back(*body.as_object()->find("uploadId")->as_string());
      return {200, "{}"};
    }
    if (r.path == "/storage/upload/abort") return {200, "{}"};
    return {404, "{}"};
  }

  // Writes the plan as the hub would send it, for init and status alike. The caller must hold the
  // mutex, and the id must already be known, since the lookup adds a missing one.
  std::string plan(const std::string& id) {
    const auto& u = uploads[id];
    // Rounds up so that a short last part counts: 5 MiB + 3 bytes in 1 MiB parts gives 6.
    const auto count = (u.size + part_size - 1) / part_size;
    std::string have;
    for (auto n : u.have) have += (have.empty() ? "" : ",") + std::to_string(n);
    return fmt::format(R"({{"uploadId":"{}","partSize":{},"partCount":{},"have":[{}]}})", id, part_size, count, have);
  }
};

class UploadTest : public quarn::test::LocalStateTest {
 protected:
  // Starts the coroutine on the runtime's executor and waits for its result; an exception thrown
  // inside it comes out of get in the test thread.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(rt_.executor(), std::move(task), boost::asio::use_future).get();
  }

  CloudClient client() {
    CloudClient c;
    c.base_url = stub_.base_url() + "/storage";
    c.http = build_lane_client(CloudHttpMode::Http1);
    c.token = [] { return test::counted_token(std::make_shared<std::atomic<int>>(0)); };
    return c;
  }

  // A local file of `size` bytes with a pattern, and a source over it.
  UploadSource file(std::uint64_t size, const std::string& name = "data.bin") {
    const auto path = root() / name;
    std::string bytes(size, '\0');
    for (std::uint64_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 31 + 7);
    quarn::test::write_bytes(path, bytes);
    return file_upload_source(path.string()).value();
  }

  // Runs one upload to dir/a.bin, the key under which its entry is stored. The callback writes
  // through the bare pointer seen, which is sound because run does not return before the upload
  // has ended.
  CloudResult<MultipartOutcome> upload(const UploadSource& src, std::uint64_t size, std::optional<std::int64_t> mtime,
                           std::vector<std::pair<std::uint64_t, std::uint64_t>>* seen = nullptr) {
    std::shared_ptr<const UploadProgress> progress;
    if (seen) progress = std::make_shared<const UploadProgress>([seen](std::uint64_t d, std::uint64_t t) { seen->emplace_back(d, t); });
    return run(upload_multipart(client(), src, "dir/a.bin", size, mtime, progress));
  }

  std::size_t count(std::string_view path) { return stub_.count(path); }

  // The order of these three matters: they are destroyed from the last to the first, so the
  // runtime goes before the stub and the stub before the hub its handler refers to.
  FakeMultipartHub hub_;
  HttpStub stub_{[this](const StubRequest& r) { return hub_.handle(r); }};
  Runtime rt_{2};
};

TEST_F(UploadTest, AnInterruptedUploadResumesOnlyForTheSameFile) {
  constexpr std::uint64_t SIZE = 5 * MiB + 3;
  auto src = file(SIZE);
  // Two parts fail: every other part still goes, the first failure to finish is the result.
  hub_.failing_parts = {1, 4};
  auto failed = upload(src, SIZE, 100);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "500: part 1 lost");
  EXPECT_EQ(cloud_error_status(failed.error()), 500u);
  // 5 MiB + 3 bytes make six parts, and all six were tried in spite of the two failures.
  EXPECT_EQ(hub_.parts_sent.size(), 6u);
  EXPECT_EQ(hub_.completed.size(), 0u);
  // The failed run leaves its entry behind, and the upload id, size, time and local path in it are
  // what the next run resumes from.
  const auto entry = load_cloud_client_store().uploads.at("dir/a.bin");
  EXPECT_EQ(entry.upload_id, "up-1");
  EXPECT_EQ(entry.local_path, src.local_path);
  EXPECT_EQ(entry.mtime, 100);

  // The re-run sends only the two missing parts and starts from what the hub holds.
  hub_.failing_parts.clear();
  hub_.parts_sent.clear();
  std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
  ASSERT_TRUE(upload(src, SIZE, 100, &seen));
  // Still the one init of the first run: resuming asks for the status instead.
  EXPECT_EQ(count("/storage/upload/init"), 1u);
  EXPECT_EQ(std::set<std::uint32_t>(hub_.parts_sent.begin(), hub_.parts_sent.end()), (std::set<std::uint32_t>{1, 4}));
  EXPECT_EQ(hub_.completed, std::vector<std::string>{"up-1"});
  // One report for the parts already held, one for each of the two parts sent and one for the
  // completion.
  ASSERT_EQ(seen.size(), 4u);
  // The hub holds parts 0, 2, 3 and 5: three full ones and the last of 3 bytes.
  EXPECT_EQ(seen.front(), std::pair(3 * MiB + 3, SIZE));
  EXPECT_EQ(seen.back(), std::pair(SIZE, SIZE));
  EXPECT_FALSE(load_cloud_client_store().uploads.contains("dir/a.bin"));

  // Another size, modification time, local path or no known time: a fresh init each.
  struct Row {
    const char* what;
    std::uint64_t size;
    std::optional<std::int64_t> mtime;
    const char* name;
  };
  const Row rows[] = {{"size", SIZE - 1, 100, "data.bin"},
                      {"mtime", SIZE, 101, "data.bin"},
                      {"path", SIZE, 100, "other.bin"},
                      {"unknown mtime", SIZE, std::nullopt, "data.bin"}};
  for (const auto& row : rows) {
    ResumeEntry stale = entry;
    stale.upload_id = "up-stale";
    // The old upload is complete on the hub, so resuming it by mistake would succeed without
    // sending a part; the counts below are what would show it.
    hub_.uploads["up-stale"] = {SIZE, {0, 1, 2, 3, 4, 5}};
    // Stored anew for each row, because a finished upload removes the entry.
    ASSERT_TRUE(remember_upload("dir/a.bin", stale));
    const auto inits = count("/storage/upload/init");
    const auto probes = count("/storage/upload/status");
    auto other = file(row.size, row.name);
    ASSERT_TRUE(upload(other, row.size, row.mtime)) << row.what;
    EXPECT_EQ(count("/storage/upload/init"), inits + 1) << row.what;
    // No status request is made: the mismatch is found by comparing the stored entry with the
    // local file, before the hub is asked about the old upload.
    EXPECT_EQ(count("/storage/upload/status"), probes) << row.what;
    EXPECT_NE(hub_.completed.back(), "up-stale") << row.what;
  }
}

TEST_F(UploadTest, AStoredUploadTheHubNoLongerHoldsOrCannotUseStartsOver) {
  constexpr std::uint64_t SIZE = 2 * MiB;
  auto src = file(SIZE);
  const ResumeEntry entry{.upload_id = "gone", .size = SIZE, .mtime = 7, .part_size = MiB, .part_count = 2,
                          .local_path = src.local_path};
  struct Row {
    const char* what;
    std::optional<StubResponse> status;
    bool aborted;
  };
  // An id the hub answers with 404 is dropped without an abort. Where the hub does answer but the
  // plan is out of limits (a part size of 1000) or lacks fields, the upload is aborted before the
  // fresh init.
  const Row rows[] = {
      {"unknown id", std::nullopt, false},
      {"refused plan", StubResponse{200, R"({"uploadId":"gone","partSize":1000,"partCount":2})"}, true},
      {"not a plan", StubResponse{200, R"({"uploadId":"gone"})"}, true},
  };
  for (const auto& row : rows) {
    // An empty optional lets the hub answer for itself, which is a 404 because it has never seen
    // the id gone. An override touches the status route alone, so the fresh init still gets a real
    // plan.
    hub_.status_answer = row.status;
    ASSERT_TRUE(remember_upload("dir/a.bin", entry));
    const auto aborts = count("/storage/upload/abort");
    const auto inits = count("/storage/upload/init");
    ASSERT_TRUE(upload(src, SIZE, 7)) << row.what;
    EXPECT_EQ(count("/storage/upload/abort"), aborts + (row.aborted ? 1 : 0)) << row.what;
    EXPECT_EQ(count("/storage/upload/init"), inits + 1) << row.what;
    EXPECT_FALSE(load_cloud_client_store().uploads.contains("dir/a.bin")) << row.what;
  }
  // An abort carries the stored id.
  for (const auto& r : stub_.requests())
    if (r.path == "/storage/upload/abort") {
      EXPECT_EQ(r.body, R"({"uploadId":"gone"})");
    }

  // Every part already on the hub: nothing is sent, the upload completes at once.
  hub_.status_answer.reset();
  hub_.uploads["full"] = {SIZE, {0, 1}};
  ResumeEntry full = entry;
  full.upload_id = "full";
  ASSERT_TRUE(remember_upload("dir/a.bin", full));
  hub_.parts_sent.clear();
  std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
  ASSERT_TRUE(upload(src, SIZE, 7, &seen));
  EXPECT_TRUE(hub_.parts_sent.empty());
  EXPECT_EQ(hub_.completed.back(), "full");
  // The first report is the baseline, already the full size, and the second is the completion.
  EXPECT_EQ(seen, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{SIZE, SIZE}, {SIZE, SIZE}}));
}

TEST_F(UploadTest, AShortSourceFailsItsPartsWithTheReadText) {
  // The file has 1 MiB but the upload claims 2 MiB, so part 1 starts right at the end of the file
  // and reads nothing.
  auto src = file(MiB);
  auto r = upload(src, 2 * MiB, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "read " + *src.name + ": short read");
}

// A hub that answers each part with the next scripted head, so busy answers carry their header;
// one connection per request.
class BusyHub {
 public:
  // `status_answers` answer the status requests in turn, then a status that lists no part.
  explicit BusyHub(std::vector<std::string> part_answers, std::vector<std::string> status_answers = {})
      : answers_(std::move(part_answers)), status_answers_(std::move(status_answers)) {
    fd_ = quarn::testing::listen_on_loopback(port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~BusyHub() {
    // Set before the socket is shut down, so a thread in the middle of a request leaves the loop
    // at its next check, while one waiting in accept is woken with an error. The join then keeps
    // the members alive until the thread has ended.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string base_url() const { return fmt::format("http://127.0.0.1:{}/storage", port_); }
  // The counters are atomic because the test reads them while the server thread may still be
  // running.
  int parts() const { return parts_; }
  int statuses() const { return statuses_; }

 private:
  // Handles one connection after another on a single thread, so the scripted answers are used up
  // in order without a lock.
  void serve() {
    while (!stop_) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string in;
      char buf[65536];
      std::size_t head_end = std::string::npos;
      // The head may come in several pieces, and the last of them may already hold the start of
      // the body.
      while (head_end == std::string::npos) {
        const auto got = ::recv(c, buf, sizeof buf, 0);
        if (got <= 0) break;
        in.append(buf, static_cast<std::size_t>(got));
        head_end = in.find("\r\n\r\n");
      }
      if (head_end == std::string::npos) {
        ::close(c);
        continue;
      }
      const auto head = quarn::testing::parse_request_head(in.substr(0, head_end));
      const auto length = head.headers.contains("content-length") ? std::stoull(head.headers.at("content-length")) : 0;
      // The whole body is read before the answer goes out; closing a socket with unread data can
      // reset the connection and lose the reply.
      while (in.size() < head_end + 4 + length) {
        const auto got = ::recv(c, buf, sizeof buf, 0);
        if (got <= 0) break;
        in.append(buf, static_cast<std::size_t>(got));
      }
      std::string answer = "200 OK\r\nContent-Type: application/json\r\n\r\n{}";
      if (head.target.starts_with("/storage/upload/init"))
        answer = "200 OK\r\n\r\n" + std::string(R"({"uploadId":"b","partSize":1048576,"partCount":1})");
      else if (head.target.starts_with("/storage/upload/part"))
        answer = parts_ < static_cast<int>(answers_.size()) ? answers_[parts_++] : (++parts_, answer);
      else if (head.target.starts_with("/storage/upload/status"))
        answer = statuses_ < static_cast<int>(status_answers_.size())
                     ? status_answers_[statuses_++]
                     : (++statuses_, std::string("200 OK\r\n\r\n") +
                                           R"({"uploadId":"b","partSize":1048576,"partCount":1,"size":1048576,"have":[]})");
      std::string reply = "HTTP/1.1 " + answer;
      const auto split = reply.find("\r\n\r\n");
      // Goes in just before the blank line that ends the head. The length is what follows those
      // four bytes, worked out before the insert makes reply longer: a body of {} gives 2.
      reply.insert(split, fmt::format("\r\nConnection: close\r\nContent-Length: {}", reply.size() - split - 4));
      (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }

  std::vector<std::string> answers_;
  std::vector<std::string> status_answers_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> parts_{0};
  std::atomic<int> statuses_{0};
  std::thread thread_;
};

TEST_F(UploadTest, BusyAnswersAreWaitedOutWithinTheWindow) {
  FakeClock clock;
  // From here on the waits add up in clock.slept and take no real time.
  set_app_clock(&clock);
  const std::string busy = "503 Service Unavailable\r\nx-quarn-busy: 1\r\n\r\n{\"error\":\"busy\"}";
  const std::string busy_wait = "503 Service Unavailable\r\nx-quarn-busy: 1\r\nRetry-After: 30\r\n\r\n{\"error\":\"busy\"}";
  auto src = file(MiB);
  const auto send = [&](BusyHub& hub, std::uint64_t seed) {
    CloudClient c = client();
    c.base_url = hub.base_url();
    std::mt19937_64 random(seed);
    // The generator is copied into the callback, so each send draws its jitter from the start of
    // the seed's sequence.
    return run(upload_multipart(c, src, "b.bin", MiB, 1, nullptr, [random]() mutable { return random(); }));
  };

  // Three busy answers, the last with the hub's own 30 s: 250, 500 and then the 5 s cap, each with
  // its jitter from the seeded source.
  {
    BusyHub hub({busy, busy, busy_wait});
    clock.slept = milliseconds(0);
    ASSERT_TRUE(send(hub, 11));
    EXPECT_EQ(hub.parts(), 4);
    // A second generator with the same seed repeats the draws, one for each wait and in the same
    // order, so the total can be compared exactly.
    std::mt19937_64 expect(11);
    std::int64_t total = 0;
    for (std::int64_t base : {250, 500, 5000}) total += base + base * static_cast<std::int64_t>(expect() % 50) / 100;
    EXPECT_EQ(clock.slept.count(), total);
  }
  // A zero window fails at the first busy answer, its status first.
  {
    quarn::test::ScopedEnv window("QUARN_CLOUD_BUSY_RETRY_SECS", "0");
    BusyHub hub({busy});
    auto r = send(hub, 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(),
              "503: server busy \u2014 part 0 was refused 1 times over 0 s (QUARN_CLOUD_BUSY_RETRY_SECS raises the window)");
    EXPECT_EQ(cloud_error_status(r.error()), 503u);
    EXPECT_TRUE(r.error().busy);
    EXPECT_EQ(hub.parts(), 1);
  }
  // A 503 without the busy header is a refusal at once.
  {
    BusyHub hub({"503 Service Unavailable\r\n\r\n{\"error\":\"down\"}"});
    auto r = send(hub, 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "503: down");
    EXPECT_FALSE(r.error().busy);
    EXPECT_EQ(hub.parts(), 1);
  }
  // The clock is a local of this test and must not stay installed after it.
  set_app_clock(nullptr);
}

// A part answered 409 (the hub has taken it already) counts as sent only when the status lists it
// stored; one the hub is still receiving is sent again after a pause, and the status is asked again
// for each 409.
TEST_F(UploadTest, APartAnswered409CountsAsSentOnlyOnceTheStatusListsItStored) {
  FakeClock clock;
  set_app_clock(&clock);
  const std::string taken = "409 Conflict\r\n\r\n{\"error\":\"that part is already staged\"}";
  const std::string stored = "200 OK\r\n\r\n{\"uploadId\":\"b\",\"partSize\":1048576,\"partCount\":1,\"have\":[0]}";
  auto src = file(MiB);
  struct Row {
    const char* what;
    std::vector<std::string> parts, statuses;
    // Expected number of part requests and of status requests. A run that resumes a stored entry
    // asks for the status once more at its start, so these counts hold for uploads that begin with
    // init.
    int sent, asked;
  };
  // In the second row the script has run out, so the status lists nothing and the repeated part
  // gets the default 200: two sends, one status. In the third the repeat meets another 409, and
  // the second status lists the part as stored.
  const Row rows[] = {
      {"stored before", {taken}, {stored}, 1, 1},
      {"still arriving, then stored by the new send", {taken}, {}, 2, 1},
      {"still arriving, then stored by the first", {taken, taken}, {"", stored}, 2, 2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    std::vector<std::string> statuses = row.statuses;
    // An empty entry stands for the status that lists nothing.
    for (auto& answer : statuses)
      if (answer.empty()) answer = "200 OK\r\n\r\n{\"uploadId\":\"b\",\"partSize\":1048576,\"partCount\":1,\"have\":[]}";
    BusyHub hub(row.parts, statuses);
    CloudClient c = client();
    c.base_url = hub.base_url();
    auto r = run(upload_multipart(c, src, "b.bin", MiB, 1, nullptr, [] { return std::uint64_t(7); }));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(hub.parts(), row.sent);
    EXPECT_EQ(hub.statuses(), row.asked);
  }
  set_app_clock(nullptr);
}

}  // namespace
}  // namespace quarn::cloud
