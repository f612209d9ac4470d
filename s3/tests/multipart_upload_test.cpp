// multipart_upload end to end: request shapes, lanes and resume against a scripted S3 answerer
// (the recording server), and a round trip of the bytes through s3rver over two lanes.

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <mutex>
#include <set>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "core/integrity.hpp"
#include "core/runtime.hpp"
#include "core/sealed.hpp"
#include "core/shared_file_lock.hpp"
#include "core/userdirs.hpp"
#include "s3/multipart.hpp"
#include "s3/tests/held_replies.hpp"
#include "s3/tests/s3rver_lanes.hpp"
#include "tests/support/process.hpp"
#include "tests/support/recording_server.hpp"
#include "tests/support/s3rver.hpp"
#include "tests/support/scoped_env.hpp"

namespace quarn::s3 {
namespace {

namespace asio = boost::asio;
// The tests run multipart_upload as a coroutine and then read back what a local server recorded:
// methods, queries, body sizes, peer addresses and connections. A stub answers as S3 would, and
// its replies can be changed to make the listing or the completion fail. The journal lives in a
// temporary configuration directory, so a test can plant a record before a run or inspect the one
// left behind. A second fixture stores real bytes in s3rver and reads them back.
constexpr std::uint64_t MiB16 = 16u << 20;

// Gives the text after the first "?", or an empty string when there is none.
std::string query_of(const std::string& target) {
  auto q = target.find('?');
  return q == std::string::npos ? "" : target.substr(q + 1);
}

// Answers like S3 would for one multipart upload "up-new", with `listing` as the parts page of the
// resumed upload "up-old" (404 when empty).
struct Stub {
  // The handler captures this object and reads these fields while it answers, so they are declared
  // before the server and outlive it. Set them before the upload starts.
  std::string listing;
  unsigned complete_status = 200;
  std::string complete_body = "<CompleteMultipartUploadResult/>";
  testing::RecordingServer server{[this](const testing::RecordedRequest& r) {
    testing::RecordedReply reply;
    const auto q = query_of(r.target);
    // The start request must be tested before the general POST branch below, which stands for the
    // completion. A request that fits no branch, such as the DELETE of an abort, gets the default
    // reply.
    if (r.method == "POST" && q == "uploads=") {
      reply.body = "<InitiateMultipartUploadResult><UploadId>up-new</UploadId></InitiateMultipartUploadResult>";
    } else if (r.method == "GET" && q.starts_with("uploadId=")) {
      if (listing.empty()) reply = {404, {}, "<Error><Code>NoSuchUpload</Code></Error>"};
      else reply.body = listing;
    } else if (r.method == "PUT" && q.starts_with("partNumber=")) {
      // "partNumber=" is 11 characters long, so "partNumber=3&uploadId=up-new" gives "3" and the
      // ETag "e3" in quotes. A test can therefore tell from an ETag which part it belongs to.
      reply.headers = {{"ETag", "\"e" + q.substr(11, q.find('&') - 11) + "\""}};
    } else if (r.method == "POST") {
      reply = {complete_status, {}, complete_body};
    }
    return reply;
  }};
};

class Upload : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(stub_.server.ok()) << stub_.server.error(); }

  // Path-style addressing puts the bucket in the path, which gives targets such as "/bk/k/f.bin".
  // The tests also call this with port 0 just to find the journal, whose name depends on the id
  // and the key and not on the endpoint.
  Profile profile(std::uint16_t port) const {
    Profile p;
    p.id = "p1";
    p.endpoint = fmt::format("http://127.0.0.1:{}", port);
    p.bucket = "bk";
    p.access_key = "AK";
    p.path_style = true;
    p.allow_http = true;
    return p;
  }

  // Resizing an empty file gives zeros without the test writing them out. That is enough here,
  // since these tests check sizes and requests, not content.
  std::string file(std::uint64_t size, const std::string& name = "f.bin") {
    const auto path = dir_.path() + "/" + name;
    std::ofstream(path, std::ios::binary).close();
    std::filesystem::resize_file(path, size);
    return path;
  }

  // Takes the transfer by value, so a caller may use its own copy again, and blocks until the
  // upload ends.
  Result<void> upload(LaneTransfer t, const std::string& path, const std::string& key = "k/f.bin") {
    return asio::co_spawn(rt_.executor(), multipart_upload(std::move(t), path, key), asio::use_future).get();
  }

  // Each lane address gets a byte counter at the same index. Without lanes both lists stay empty.
  // The progress callback writes to the fixture under its lock, as it may be called from the
  // runtime.
  LaneTransfer transfer(std::vector<std::string> lanes = {}, std::uint32_t parallelism = 4) {
    LaneTransfer t;
    t.profile = profile(stub_.server.port());
    t.secret_key = "SK";
    for (const auto& a : lanes) {
      t.lanes.push_back(asio::ip::make_address(a));
      t.counters.push_back(std::make_shared<std::atomic<std::uint64_t>>(0));
    }
    t.parallelism = parallelism;
    t.progress = [this](std::uint64_t done, std::uint64_t total) {
      std::lock_guard lock(mu_);
      progress_.emplace_back(done, total);
    };
    return t;
  }

  // Picks out the part uploads by their query, so the single PUT of a small file does not count as
  // one.
  std::vector<testing::RecordedRequest> parts() const {
    std::vector<testing::RecordedRequest> out;
    for (auto& r : stub_.server.requests())
      if (r.method == "PUT" && query_of(r.target).starts_with("partNumber=")) out.push_back(r);
    return out;
  }
  // A set, because parts in flight together can arrive in any order. A part sent twice shows up
  // once here.
  std::set<std::string> part_numbers() const {
    std::set<std::string> out;
    for (auto& r : parts()) out.insert(query_of(r.target).substr(11, query_of(r.target).find('&') - 11));
    return out;
  }

  testing::TempDir dir_{"quarn-mp"};
  testing::TempDir root_{"quarn-mp-root"};
  // Built after the directory it names, and undone before that directory is removed.
  testing::ScopedEnv env_{"QUARN_CONFIG_ROOT", root_.path().c_str()};
  // Given no value here; the budget test sets its own values over it.
  testing::ScopedEnv budget_{"QUARN_INFLIGHT_BUDGET_MB", nullptr};
  Stub stub_;
  Runtime rt_{2};
  std::mutex mu_;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress_;
};

// Zero bytes and exactly one part size are the two ends of the range that goes up in one request,
// without a query and with a single progress report.
TEST_F(Upload, SmallFilesGoUpInOnePut) {
  for (std::uint64_t size : {std::uint64_t(0), MiB16}) {
    testing::RecordingServer server([](const testing::RecordedRequest&) { return testing::RecordedReply{}; });
    auto t = transfer();
    t.profile = profile(server.port());
    progress_.clear();
    ASSERT_TRUE(upload(t, file(size))) << size;
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u) << size;
    EXPECT_EQ(reqs[0].method, "PUT");
    EXPECT_EQ(reqs[0].target, "/bk/k/f.bin");
    EXPECT_EQ(reqs[0].body_size, size);
    EXPECT_EQ(progress_, (decltype(progress_){{size, size}}));
  }
}

TEST_F(Upload, LargerFilesGoInPartsOverTheLanesAndComplete) {
  // Five parts, plus the start and the completion, make the seven requests expected below. No
  // listing is asked for, because there is no record.
  const auto size = 4 * MiB16 + 1;  // five parts, the last one byte
  ASSERT_TRUE(upload(transfer({"127.0.0.1", "127.0.0.2"}), file(size)));
  auto reqs = stub_.server.requests();
  ASSERT_EQ(reqs.size(), 7u);
  EXPECT_EQ(reqs[0].target, "/bk/k/f.bin?uploads=");
  std::map<std::string, std::string> lane_of;
  for (auto& r : parts()) {
    const auto q = query_of(r.target);
    EXPECT_TRUE(q.ends_with("&uploadId=up-new")) << q;  // partNumber first
    const auto n = q.substr(11, q.find('&') - 11);
    lane_of[n] = r.peer_address;
    EXPECT_EQ(r.body_size, n == "5" ? 1u : MiB16);
  }
  // Lanes are taken in turn by part number, so odd parts use the first address and even ones the
  // second, whatever order they arrive in.
  EXPECT_EQ(lane_of, (std::map<std::string, std::string>{
                         {"1", "127.0.0.1"}, {"2", "127.0.0.2"}, {"3", "127.0.0.1"}, {"4", "127.0.0.2"}, {"5", "127.0.0.1"}}));
  const auto& complete = reqs.back();
  EXPECT_EQ(complete.method, "POST");
  EXPECT_EQ(complete.target, "/bk/k/f.bin?uploadId=up-new");
  // The parts must be listed in ascending order with the ETags the stub gave, even though they may
  // have finished in another order.
  std::string body = "<CompleteMultipartUpload>";
  for (int n = 1; n <= 5; ++n)
    body += fmt::format("<Part><PartNumber>{}</PartNumber><ETag>\"e{}\"</ETag></Part>", n, n);
  EXPECT_EQ(complete.body, body + "</CompleteMultipartUpload>");
  EXPECT_EQ(progress_.back(), std::make_pair(size, size));
  // Parts finish at the same time on different lanes, yet the reported total must not go
  // backwards.
  for (std::size_t i = 1; i < progress_.size(); ++i) EXPECT_LE(progress_[i - 1].first, progress_[i].first);
  // The record of the finished upload is gone.
  EXPECT_FALSE(load_journal(*journal_path(profile(0), "k/f.bin")));
}

// Builds the record an interrupted upload of this file would have left. The path is in canonical
// form, as the upload writes it. The endpoint is a dummy, which shows that it takes no part in
// deciding whether to resume.
MpJournal record_for(const std::string& path, std::uint64_t size) {
  MpJournal r;
  r.endpoint = "e";
  r.bucket = "bk";
  r.key = "k/f.bin";
  r.upload_id = "up-old";
  r.size = size;
  r.part_size = MiB16;
  r.mtime_ns = file_mtime_ns(path);
  r.path = std::filesystem::weakly_canonical(path).string();
  return r;
}

// One complete page for the given parts. The quotes are written as entities and must come out as
// real quotes in the completion.
std::string listed(std::initializer_list<int> numbers) {
  std::string page = "<ListPartsResult>";
  for (int n : numbers) page += fmt::format("<Part><PartNumber>{}</PartNumber><ETag>&quot;old{}&quot;</ETag></Part>", n, n);
  return page + "<IsTruncated>false</IsTruncated></ListPartsResult>";
}

// Parts 1 and 3 of five are already at the service, so the run sends 2, 4 and 5 under the old
// upload id and starts no new upload.
TEST_F(Upload, AMatchingRecordResumesWithOnlyTheMissingParts) {
  const auto size = 4 * MiB16 + 1;
  const auto path = file(size);
  const auto journal = *journal_path(profile(0), "k/f.bin");
  ASSERT_TRUE(write_journal(journal, record_for(path, size)));
  stub_.listing = listed({1, 3});
  ASSERT_TRUE(upload(transfer(), path));
  EXPECT_EQ(part_numbers(), (std::set<std::string>{"2", "4", "5"}));
  for (auto& r : parts()) EXPECT_TRUE(r.target.ends_with("uploadId=up-old"));
  auto reqs = stub_.server.requests();
  EXPECT_EQ(reqs.back().target, "/bk/k/f.bin?uploadId=up-old");
  // The completion mixes the ETags from the listing with those just received, in order of part
  // number.
  EXPECT_NE(reqs.back().body.find("<Part><PartNumber>1</PartNumber><ETag>\"old1\"</ETag></Part>"
                                  "<Part><PartNumber>2</PartNumber><ETag>\"e2\"</ETag></Part>"),
            std::string::npos);
  // The two listed parts count as done from the start, so the first report is already at 32 MiB.
  EXPECT_EQ(progress_.front(), std::make_pair(2 * MiB16, size));
}

// With nothing left to send the run goes straight to the completion. One report covers the resumed
// bytes and the other the end.
TEST_F(Upload, EveryPartListedSendsNoneAndReportsTheWholeTwice) {
  const auto size = MiB16 + 1;
  const auto path = file(size);
  ASSERT_TRUE(write_journal(*journal_path(profile(0), "k/f.bin"), record_for(path, size)));
  stub_.listing = listed({1, 2});
  ASSERT_TRUE(upload(transfer(), path));
  EXPECT_TRUE(parts().empty());
  EXPECT_EQ(progress_, (decltype(progress_){{size, size}, {size, size}}));
}

// A record that reads but does not fit the file must not lend its parts to another upload. The old
// upload is aborted, so its parts do not stay at the service, and both parts are sent under a new
// id.
TEST_F(Upload, RecordsOfAnotherFileAreAbortedAndAFreshUploadStarts) {
  const auto size = MiB16 + 1;
  const auto path = file(size);
  struct Case {
    const char* what;
    std::function<void(MpJournal&)> change;
    // False for the 404 listing: the record fits, but the service no longer knows the upload, so
    // there is nothing to abort.
    bool aborted;
  };
  const Case cases[] = {
      {"touched", [](MpJournal& r) { r.mtime_ns += 1; }, true},
      {"another path", [](MpJournal& r) { r.path += ".other"; }, true},
      {"mtime 0", [](MpJournal& r) { r.mtime_ns = 0; }, true},
      {"no path", [](MpJournal& r) { r.path.clear(); }, true},
      {"another part size", [](MpJournal& r) { r.part_size = 2 * MiB16; }, true},
      {"listing 404", [](MpJournal&) {}, false},
  };
  for (const auto& c : cases) {
    // A new stub per case, so the requests looked at below belong to this case alone. Its listing
    // stays empty, which makes it answer 404 when asked.
    Stub stub;
    auto t = transfer();
    t.profile = profile(stub.server.port());
    auto record = record_for(path, size);
    c.change(record);
    const auto journal = *journal_path(profile(0), "k/f.bin");
    ASSERT_TRUE(write_journal(journal, record));
    ASSERT_TRUE(upload(t, path)) << c.what;
    auto reqs = stub.server.requests();
    bool aborted = false;
    std::size_t sent = 0;
    for (auto& r : reqs) {
      aborted |= r.method == "DELETE" && r.target.ends_with("uploadId=up-old");
      if (r.method == "PUT") {
        ++sent;
        // No part may go to the old upload, not even one sent before the abort.
        EXPECT_TRUE(r.target.ends_with("uploadId=up-new")) << c.what;
      }
    }
    EXPECT_EQ(aborted, c.aborted) << c.what;
    EXPECT_EQ(sent, 2u) << c.what;
    EXPECT_FALSE(load_journal(journal)) << c.what;
  }
}

// The status is 200, so the failure shows in the body alone. The upload is given up: the abort is
// the last request and the record goes, and the next run starts from nothing. The message carries
// the body trimmed.
TEST_F(Upload, ACompletionHoldingAnErrorAbortsAndDropsTheRecord) {
  stub_.complete_body = "\n<Error><Code>InternalError</Code></Error>\n";
  const auto path = file(MiB16 + 1);
  auto done = upload(transfer(), path);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message, "complete multipart error: <Error><Code>InternalError</Code></Error>");
  EXPECT_EQ(stub_.server.requests().back().method, "DELETE");
  EXPECT_FALSE(load_journal(*journal_path(profile(0), "k/f.bin")));
}

// Here the status itself is a failure, so the upload may still be completed later. The record
// stays, and the next run can use the parts already stored. This holds even though the body also
// has an Error element, so the status is judged first.
TEST_F(Upload, AFailedCompletionKeepsTheRecordForTheNextRun) {
  stub_.complete_status = 500;
  stub_.complete_body = "<Error>busy</Error>";
  const auto path = file(MiB16 + 1);
  auto done = upload(transfer(), path);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message, "complete multipart failed: 500 Internal Server Error <Error>busy</Error>");
  auto kept = load_journal(*journal_path(profile(0), "k/f.bin"));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->upload_id, "up-new");
  // The path is stored in canonical form, so the same file named in another way still matches.
  EXPECT_EQ(kept->path, std::filesystem::weakly_canonical(path).string());
}

class UploadAgainstS3rver : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a running s3rver these tests are skipped, not failed.
    if (!server_.ok()) GTEST_SKIP() << server_.error();
  }
  testing::S3rver server_;
  testing::TempDir dir_{"quarn-mp-s3rver"};
  testing::TempDir root_{"quarn-mp-root"};
  testing::ScopedEnv env_{"QUARN_CONFIG_ROOT", root_.path().c_str()};
  Runtime rt_{2};
};

TEST_F(UploadAgainstS3rver, AMultipartUploadOverTwoLanesStoresTheFileByteForByte) {
  std::string content(2 * MiB16 + 12345, '\0');
  // Varied bytes, so that parts swapped or stored at the wrong offset change the hash. Zeros would
  // hide that.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 7919) >> 5);
  const auto path = dir_.path() + "/big.bin";
  std::ofstream(path, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));

  LaneTransfer t = testing::s3rver_lane_transfer(server_);
  auto done = asio::co_spawn(rt_.executor(), multipart_upload(t, path, "dir/big.bin"), asio::use_future).get();
  ASSERT_TRUE(done) << done.error().message;
  // Three parts over two lanes: the first lane carries parts 1 and 3, so 16 MiB and 12345 bytes,
  // and the second carries part 2.
  EXPECT_EQ(t.counters[0]->load(), MiB16 + 12345);
  EXPECT_EQ(t.counters[1]->load(), MiB16);

  // With no addresses given there is still a client to use, which reads the object back outside
  // the lanes under test.
  auto lanes = build_lane_clients({});
  ASSERT_TRUE(lanes);
  // The lambda is called on the spot and its captures live in the temporary. Because get() is part
  // of the same expression, the temporary lasts until the coroutine has ended.
  auto got = asio::co_spawn(
                 rt_.executor(),
                 [&]() -> asio::awaitable<Result<std::string>> {
                   ObjectRequest r;
                   r.key = "dir/big.bin";
                   std::string secret = testing::S3rver::secret_key;
                   auto reply = co_await send_signed_request(t.profile, lanes->front(), std::move(secret), std::move(r));
                   if (!reply) co_return std::unexpected(reply.error());
                   // The argument caps how much is read; 64 MiB leaves room for the object of a
                   // little over 32 MiB.
                   co_return co_await reply->read_all(std::size_t(64) << 20);
                 }(),
                 asio::use_future)
                 .get();
  ASSERT_TRUE(got) << got.error().message;
  auto hash = [](std::string_view s) { return blake3_hash({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}); };
  EXPECT_EQ(got->size(), content.size());
  // Comparing hashes to a bool keeps a mismatch from printing megabytes.
  EXPECT_TRUE(hash(*got) == hash(content));
}

}  // namespace
}  // namespace quarn::s3

namespace quarn::s3 {
namespace {

// Requests in flight at once each need a connection of their own, so the connections the parts
// used bound how many went out together.
TEST_F(Upload, PartsInFlightStayWithinTheParallelismAndTheBudget) {
  // The bound follows from the budget and the part size: 64 MiB over 16 MiB parts allows four at
  // once, although the parallelism is 8. A parallelism of 0, or a budget smaller than one part,
  // must still let one part through, or the upload would never move.
  struct Case {
    const char* what;
    std::uint32_t parallelism;
    const char* budget_mb;
    std::size_t max_connections;
  };
  const Case cases[] = {
      {"parallelism 0", 0, nullptr, 1},
      {"budget below one part", 8, "8", 1},
      {"64 MiB budget", 8, "64", 4},
  };
  const auto path = file(5 * MiB16);
  for (const auto& c : cases) {
    testing::ScopedEnv budget("QUARN_INFLIGHT_BUDGET_MB", c.budget_mb);
    Stub stub;
    auto t = transfer({}, c.parallelism);
    t.profile = profile(stub.server.port());
    t.profile.id = c.what;  // a journal of its own
    ASSERT_TRUE(upload(t, path)) << c.what;
    std::set<std::size_t> connections;
    std::size_t sent = 0;
    for (auto& r : stub.server.requests())
      if (r.method == "PUT") {
        connections.insert(r.connection);
        ++sent;
      }
    EXPECT_EQ(sent, 5u) << c.what;
    // An upper bound only, since a connection can be used again once its part has been answered.
    EXPECT_LE(connections.size(), c.max_connections) << c.what;
  }
}

}  // namespace
}  // namespace quarn::s3

namespace quarn::s3 {
namespace {

// Answers like Stub, but holds the PUT of every part numbered `hold_from` or more until the test
// ends, and counts the parts it answered.
struct HoldingStub {
  // Left at 0, it holds every part. Tests set it before the upload starts, because the handler
  // reads it while answering.
  std::uint32_t hold_from = 0;
  // Declared before the server, whose handler waits on it, so it outlives the server.
  testing::HeldReplies held;
  std::size_t answered = 0;  // under `held`
  testing::RecordingServer server{[this](const testing::RecordedRequest& r) {
    testing::RecordedReply reply;
    const auto q = query_of(r.target);
    if (r.method == "POST" && q == "uploads=") {
      reply.body = "<InitiateMultipartUploadResult><UploadId>up-new</UploadId></InitiateMultipartUploadResult>";
    } else if (r.method == "PUT" && q.starts_with("partNumber=")) {
      const auto n = static_cast<std::uint32_t>(std::stoul(q.substr(11, q.find('&') - 11)));
      // The wait comes before the ETag and the count, so a held part is neither answered nor
      // counted until it is let go.
      if (n >= hold_from) held.hold();
      reply.headers = {{"ETag", fmt::format("\"e{}\"", n)}};
      held.update([this] { ++answered; });
    }
    return reply;
  }};
  // Declared last and so destroyed first: the held handlers are let go before the server is torn
  // down, which could otherwise have to wait for them.
  testing::ReleaseOnExit release{held};
};

// Part 1 is answered and part 2 is held, so the upload fails on the second part once no bytes have
// moved for the limit. The record must stay, since part 1 is already stored.
TEST_F(Upload, APartWhoseAnswerNeverComesFailsAsStalledAndKeepsTheRecord) {
  HoldingStub stub;
  stub.hold_from = 2;
  ASSERT_TRUE(stub.server.ok());
  auto t = transfer();
  t.profile = profile(stub.server.port());
  // A short limit keeps the test quick. The wording of the error checked below is the same
  // whatever limit is set.
  t.stall_limit = std::chrono::milliseconds(300);
  auto done = upload(t, file(MiB16 + 1));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind, ErrorKind::Timeout);
  EXPECT_EQ(done.error().message, "upload part 2: stalled (no bytes for 2 minutes)");
  auto kept = load_journal(*journal_path(profile(0), "k/f.bin"));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->upload_id, "up-new");
}

// Parts 1 and 2 are answered and later ones held, so the cancel always arrives with the same two
// parts done. The second run then uses the record the first one left.
TEST_F(Upload, ACancelledUploadKeepsItsRecordAndTheNextRunSendsOnlyTheMissingParts) {
  const auto size = 4 * MiB16 + 1;
  const auto path = file(size);
  {
    HoldingStub stub;
    stub.hold_from = 3;
    ASSERT_TRUE(stub.server.ok());
    auto t = transfer({}, 2);
    t.profile = profile(stub.server.port());
    // A cancellation signal must not be emitted while the coroutine it cancels is running on
    // another thread. Running the upload and the emit on one strand keeps them apart.
    auto strand = asio::make_strand(rt_.executor());
    asio::cancellation_signal signal;
    auto ended = asio::co_spawn(strand, multipart_upload(t, path, "k/f.bin"),
                                asio::bind_cancellation_slot(signal.slot(), asio::use_future));
    // Waits until the stub has answered both parts, so the cancel cannot come too early. If it
    // gives up after its time limit the test fails here.
    ASSERT_TRUE(stub.held.wait([&] { return stub.answered == 2; }));
    // The lambda refers to the local signal, which stays alive because the test waits for the
    // upload to end before it leaves the block.
    asio::post(strand, [&] { signal.emit(asio::cancellation_type::terminal); });
    try {
      (void)ended.get();
    } catch (const std::exception&) {
      // A cancelled run may end with the runtime's "operation aborted" instead of a value.
    }
  }
  auto kept = load_journal(*journal_path(profile(0), "k/f.bin"));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->upload_id, "up-new");

  // What the service would list after the first run. The ETags have plain quotes here, where the
  // other listing uses entities.
  stub_.listing = "<ListPartsResult><Part><PartNumber>1</PartNumber><ETag>\"e1\"</ETag></Part>"
                  "<Part><PartNumber>2</PartNumber><ETag>\"e2\"</ETag></Part></ListPartsResult>";
  ASSERT_TRUE(upload(transfer(), path));
  EXPECT_EQ(part_numbers(), (std::set<std::string>{"3", "4", "5"}));
  // The id saved by the cancelled run is used again; had a new upload been started, parts 1 and 2
  // would have been sent as well.
  for (auto& r : parts()) EXPECT_TRUE(r.target.ends_with("uploadId=up-new")) << r.target;
  EXPECT_FALSE(load_journal(*journal_path(profile(0), "k/f.bin")));
}

// Both runs write the same journal file. Whichever write comes last, the file must hold one whole
// record that fits the file on disk.
TEST_F(Upload, TwoRunsOfOneFileAtOnceLeaveOneWellFormedRecord) {
  // The completions fail, so each run keeps the record it ends with.
  stub_.complete_status = 500;
  const auto size = MiB16 + 1;
  const auto path = file(size);
  // Both are started before either is waited for, so they can overlap on the runtime.
  auto first = asio::co_spawn(rt_.executor(), multipart_upload(transfer(), path, "k/f.bin"), asio::use_future);
  auto second = asio::co_spawn(rt_.executor(), multipart_upload(transfer(), path, "k/f.bin"), asio::use_future);
  EXPECT_FALSE(first.get());
  EXPECT_FALSE(second.get());
  const auto journal = *journal_path(profile(0), "k/f.bin");
  auto kept = load_journal(journal);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->upload_id, "up-new");
  EXPECT_TRUE(journal_matches(*kept, std::filesystem::weakly_canonical(path).string(), size, MiB16, file_mtime_ns(path)));
  // Apart from the record, only its lock file may be left in the folder. A leftover temporary file
  // from writing would be caught here.
  for (const auto& entry : std::filesystem::directory_iterator(journal.parent_path())) {
    const auto name = entry.path().filename().string();
    EXPECT_TRUE(name == journal.filename().string() || name == shared_lock_path(journal).filename().string()) << name;
  }
}

TEST_F(Upload, ASealedProfileWithoutItsKeyUploadsWithoutARecord) {
  // A signed-in account whose files are sealed, with no key in this process.
  set_active_account("alice");
  // The active account is state of the whole process. Resetting it in a destructor also covers the
  // early return of a failed assertion, which would otherwise leave later tests signed in.
  struct SignOut {
    ~SignOut() { set_active_account(std::nullopt); }
  } sign_out;
  // The account is set first, so this is that account's directory. It must exist before the marker
  // is written into it.
  std::filesystem::create_directories(*user_config_dir());
  ASSERT_TRUE(write_seal_marker(1, std::nullopt));
  ASSERT_TRUE(profile_sealed());
  stub_.complete_status = 500;  // a run that fails at the end would keep its record, had it one
  const auto path = file(MiB16 + 1);
  // Run twice to show that the first leaves nothing behind: the upload reaches its completion each
  // time, and no journal file exists afterwards.
  for (int run = 0; run < 2; ++run) {
    auto done = upload(transfer(), path);
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().message.starts_with("complete multipart failed: 500")) << done.error().message;
    EXPECT_FALSE(std::filesystem::exists(*journal_path(profile(0), "k/f.bin")));
  }
  std::size_t initiated = 0;
  // The comparison adds 1 for each request that starts an upload. Two of them mean the second run
  // began anew instead of resuming.
  for (auto& r : stub_.server.requests()) initiated += r.method == "POST" && query_of(r.target) == "uploads=";
  EXPECT_EQ(initiated, 2u);
}

}  // namespace
}  // namespace quarn::s3
