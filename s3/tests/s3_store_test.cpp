// The S3 backend's requests on the wire, against the recording server: multipart parts and how
// many go at once, the abort of a dropped writer, copies part by part above the single-copy limit,
// signed checksum and copy-source headers, anonymous requests and the service's refusals.

#include "s3/s3_store.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/runtime.hpp"
#include "s3/endpoint.hpp"
#include "tests/support/recording_server.hpp"

namespace quarn::s3 {
namespace {

namespace asio = boost::asio;
using testing::RecordedReply;
using testing::RecordedRequest;
using testing::RecordingServer;

// Only the request's field name is lowered, so callers must pass `name` in lower case. An absent
// field gives an empty string.
std::string field(const RecordedRequest& r, std::string_view name) {
  for (const auto& [n, v] : r.fields) {
    if (n.size() == name.size() && std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == b;
        })) {
      return v;
    }
  }
  return "";
}

bool has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// A small S3 service: uploads with ids it remembers until completed or aborted, parts that take a
// moment so that the ones sent together overlap, and a bucket "gone" that does not exist.
struct FakeService {
  // Objects named "huge..." claim this size: above what one CopyObject may copy.
  static constexpr std::uint64_t HUGE_SIZE = std::uint64_t(6) << 30;

  // Guards `open` and `next_id`, which concurrent answers and the tests both touch; the two
  // counters below are atomic and need no lock.
  std::mutex mu;
  std::set<std::string> open;
  // Each test gets a new fixture, so its first upload is always "up-1", an id the tests name
  // outright.
  int next_id = 1;
  std::atomic<int> in_flight{0};
  std::atomic<int> most_in_flight{0};

  // The order of the checks carries the meaning: the missing bucket first, then starting an
  // upload, then requests with an upload id, and only then plain ones. "?uploads" does not match
  // "?uploadId=", so starting and completing, both POST, stay apart.
  RecordedReply answer(const RecordedRequest& r) {
    if (has(r.target, "/gone")) {
      return {404, {}, "<?xml version=\"1.0\"?><Error><Code>NoSuchBucket</Code><Message>The specified bucket does "
                       "not exist</Message></Error>"};
    }
    if (r.method == "POST" && has(r.target, "?uploads")) {
      std::lock_guard lock(mu);
      const std::string id = fmt::format("up-{}", next_id++);
      open.insert(id);
      return {200, {}, "<InitiateMultipartUploadResult><UploadId>" + id + "</UploadId></InitiateMultipartUploadResult>"};
    }
    const auto at = r.target.find("uploadId=");
    if (at != std::string::npos) {
      // Skips the 9 characters of "uploadId=" and then cuts at the next '&', so the id is found
      // wherever it stands in the query.
      std::string id = r.target.substr(at + 9);
      id = id.substr(0, id.find('&'));
      {
        // The lock covers only the look at the set. Held any longer, it would make the parts wait
        // for each other during the sleep and hide any overlap.
        std::lock_guard lock(mu);
        if (!open.count(id)) return {404, {}, "<Error><Code>NoSuchUpload</Code><Message>gone</Message></Error>"};
        // POST completes and DELETE aborts; either closes the id, so a later request for it gets
        // NoSuchUpload.
        if (r.method != "PUT") open.erase(id);
      }
      if (r.method == "DELETE") return {204};
      if (r.method == "POST") return {200, {}, "<CompleteMultipartUploadResult/>"};
      if (!field(r, "x-amz-copy-source").empty()) {
        const auto n = r.target.find("partNumber=");
        // 11 is the length of "partNumber=": "partNumber=2&uploadId=up-1" gives "2". The number
        // goes into the ETag, so the completion body shows which answer belongs to which part.
        const std::string number = r.target.substr(n + 11, r.target.find('&', n) - n - 11);
        return {200, {}, "<CopyPartResult><ETag>\"copied-" + number + "\"</ETag></CopyPartResult>"};
      }
      const int now = ++in_flight;
      // Raises the maximum without a lock. When the exchange fails, `seen` is reloaded and
      // compared again: with now = 2, a thread that finds 2 already stored stops, and one that
      // finds 1 tries again.
      for (int seen = most_in_flight; now > seen && !most_in_flight.compare_exchange_weak(seen, now);) {
      }
      // Long enough for parts sent together to be counted together.
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      --in_flight;
      return {200, {{"ETag", "\"part\""}}};
    }
    // Has to come before the general HEAD answer, which would report 5 bytes and lead to a single
    // copy.
    if (r.method == "HEAD" && has(r.target, "/huge")) return {200, {{"Content-Length", std::to_string(HUGE_SIZE)}}};
    if (r.method == "HEAD") return {200, {{"Content-Length", "5"}}};
    if (!field(r, "x-amz-copy-source").empty()) return {200, {}, "<CopyObjectResult><ETag>\"c\"</ETag></CopyObjectResult>"};
    return {200};
  }
};

class S3OnTheWire : public ::testing::Test {
 protected:
  template <class T>
  T run(asio::awaitable<T> task) {
    // Blocks the test thread until the task has finished on the runtime, so a temporary store in
    // the same expression outlives its request.
    return asio::co_spawn(rt_.executor(), std::move(task), asio::use_future).get();
  }

  std::unique_ptr<ObjectStore> store(std::string bucket = "bk", std::string access_key = "AKID", bool checksum = false) {
    Profile p;
    p.endpoint = fmt::format("http://127.0.0.1:{}", server_.port());
    p.allow_http = true;
    // Puts the bucket into the target, so tests can look for "/bk/..." and the service can
    // recognise "/gone".
    p.path_style = true;
    p.bucket = std::move(bucket);
    p.access_key = std::move(access_key);
    p.checksum = checksum;
    auto client = http::StreamClient::create();
    EXPECT_TRUE(client);
    return open_s3_store(std::move(p), std::move(*client), "the-secret");
  }

  std::vector<RecordedRequest> requests_matching(std::string_view method, std::string_view in_target) {
    std::vector<RecordedRequest> out;
    for (auto& r : server_.requests()) {
      // The target is matched by substring, so a short pattern may also pick up the requests of
      // other keys.
      if (r.method == method && has(r.target, in_target)) out.push_back(r);
    }
    return out;
  }

  Runtime rt_{4};
  FakeService service_;
  // Declared after service_, which its handler uses, so the server is destroyed first.
  RecordingServer server_{[this](const RecordedRequest& r) { return service_.answer(r); }};
};

TEST_F(S3OnTheWire, MultipartCutsFivePlusFivePlusTwoWithAtMostNInFlight) {
  ASSERT_TRUE(server_.ok()) << server_.error();
  auto s = store();
  for (const std::size_t n : {1u, 2u}) {
    SCOPED_TRACE(n);
    // Both rounds share one service; without the reset, the second would inherit the first one's
    // maximum.
    service_.most_in_flight = 0;
    // A key for each round keeps its requests apart from the other's in the shared record.
    const std::string key = fmt::format("big/{}.bin", n);
    auto writer = run(s->start_multipart(key, n));
    ASSERT_TRUE(writer) << writer.error().message;
    // Twelve writes of 1 MiB do not line up with the parts: the writer has to gather them into 5,
    // 5 and 2 MiB.
    for (int i = 0; i < 12; ++i) ASSERT_TRUE(run((*writer)->write(std::string(1 << 20, char('a' + i)))));
    auto done = run((*writer)->finish());
    ASSERT_TRUE(done) << done.error().message;
    // Together the two bounds fix the maximum at 1 for n = 1, while for n = 2 either 1 or 2
    // passes, as overlap depends on timing.
    EXPECT_LE(service_.most_in_flight.load(), static_cast<int>(n));
    EXPECT_GE(service_.most_in_flight.load(), 1);

    std::vector<std::uint64_t> sizes;
    for (const auto& r : requests_matching("PUT", "/bk/big/" + std::to_string(n))) sizes.push_back(r.body_size);
    EXPECT_EQ(sizes.size(), 3u);
    // Parts in flight together may be recorded in either order, so only the set of sizes is
    // compared.
    std::sort(sizes.begin(), sizes.end());
    EXPECT_EQ(sizes, (std::vector<std::uint64_t>{2u << 20, 5u << 20, 5u << 20}));
    const auto complete = requests_matching("POST", "/bk/big/" + std::to_string(n) + ".bin?uploadId=");
    ASSERT_EQ(complete.size(), 1u);
    for (int part = 1; part <= 3; ++part) {
      EXPECT_TRUE(has(complete[0].body, fmt::format("<PartNumber>{}</PartNumber>", part))) << complete[0].body;
    }
  }
}

TEST_F(S3OnTheWire, DroppedOrFailedWriterAbortsItsUploadAfterItsParts) {
  ASSERT_TRUE(server_.ok()) << server_.error();
  auto s = store();
  {
    auto writer = run(s->start_multipart("drop.bin", 2));
    ASSERT_TRUE(writer);
    // 11 MiB makes two full parts and leaves 1 MiB in the writer, which is dropped at the end of
    // this block without finish.
    ASSERT_TRUE(run((*writer)->write(std::string(11 << 20, 'x'))));
  }
  // The abort goes out from a detached task once the parts in flight are answered.
  for (int i = 0; i < 200 && requests_matching("DELETE", "drop.bin?uploadId=").empty(); ++i) {
    // Polls for at most 200 times 50 ms, about ten seconds, and stops as soon as the abort is
    // seen.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const auto all = server_.requests();
  ASSERT_FALSE(all.empty());
  // The abort being the last request shows that no part was sent after it.
  EXPECT_EQ(all.back().method, "DELETE");
  EXPECT_TRUE(has(all.back().target, "/bk/drop.bin?uploadId=up-1")) << all.back().target;
  // Exactly two: the remaining 1 MiB must not go out as a part once the writer is dropped.
  EXPECT_EQ(requests_matching("PUT", "drop.bin?partNumber=").size(), 2u);
  {
    std::lock_guard lock(service_.mu);
    EXPECT_TRUE(service_.open.empty());
  }

  // A part the service refuses ends the upload: the next write or finish reports it, and it aborts.
  auto writer = run(s->start_multipart("refused.bin", 1));
  ASSERT_TRUE(writer);
  {
    std::lock_guard lock(service_.mu);
    service_.open.clear();  // the service forgets the upload: every part is refused
  }
  // The write itself succeeds although its part will be refused; the refusal comes out of finish.
  ASSERT_TRUE(run((*writer)->write(std::string(5 << 20, 'y'))));
  auto finished = run((*writer)->finish());
  ASSERT_FALSE(finished);
  EXPECT_TRUE(has(finished.error().message, "404: NoSuchUpload: gone")) << finished.error().message;
  EXPECT_EQ(finished.error().kind, ErrorKind::NotFound);
}

TEST_F(S3OnTheWire, SignsChecksumAndCopySourceAndSendsNoAuthorizationWithoutAKey) {
  ASSERT_TRUE(server_.ok()) << server_.error();
  ASSERT_TRUE(run(store("bk", "AKID", true)->put("sum.txt", "hello")));
  ASSERT_TRUE(run(store()->copy("dir/a b.txt", "dir/c.txt")));
  // A key of nothing but blanks counts as no key, which makes the request anonymous.
  ASSERT_TRUE(run(store("bk", "  ")->put("open.txt", "hello")));

  const auto put = requests_matching("PUT", "/bk/sum.txt");
  ASSERT_EQ(put.size(), 1u);
  // SHA-256 of "hello", base64.
  EXPECT_EQ(field(put[0], "x-amz-checksum-sha256"), "LPJNul+wow4m6DsqxbninhsWHlwfp0JecwQzYpOLmCQ=");
  // The field's name in the authorization value shows it was among the signed headers, not just
  // added to the request.
  EXPECT_TRUE(has(field(put[0], "authorization"), "x-amz-checksum-sha256")) << field(put[0], "authorization");

  const auto copy = requests_matching("PUT", "/bk/dir/c.txt");
  ASSERT_EQ(copy.size(), 1u);
  // The space is encoded while the slashes of the key stay as they are.
  EXPECT_EQ(field(copy[0], "x-amz-copy-source"), "/bk/dir/a%20b.txt");
  EXPECT_TRUE(has(field(copy[0], "authorization"), "x-amz-copy-source")) << field(copy[0], "authorization");

  const auto anonymous = requests_matching("PUT", "/bk/open.txt");
  ASSERT_EQ(anonymous.size(), 1u);
  EXPECT_EQ(field(anonymous[0], "authorization"), "");
}

TEST_F(S3OnTheWire, CopyAboveTheSingleCopyLimitGoesPartByPartInOrder) {
  ASSERT_TRUE(server_.ok()) << server_.error();
  auto copied = run(store()->copy("huge/src.bin", "huge/dst.bin"));
  ASSERT_TRUE(copied) << copied.error().message;

  const auto all = server_.requests();
  std::vector<std::string> methods;
  for (const auto& r : all) methods.push_back(r.method);
  // HEAD learns the size, the first POST opens the upload, the PUTs copy the parts and the last
  // POST completes it. The exact sequence holds only because the parts go one after another.
  EXPECT_EQ(methods, (std::vector<std::string>{"HEAD", "POST", "PUT", "PUT", "POST"}));

  const auto parts = requests_matching("PUT", "/bk/huge/dst.bin?partNumber=");
  ASSERT_EQ(parts.size(), 2u);
  // The 6 GiB object, 6442450944 bytes, splits into 5 GiB and 1 GiB. Range ends are inclusive, so
  // the first part ends at 5368709119 and the last at 6442450943.
  const struct {
    const char* number;
    const char* range;
  } expected[] = {{"partNumber=1&", "bytes=0-5368709119"}, {"partNumber=2&", "bytes=5368709120-6442450943"}};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(has(parts[i].target, expected[i].number)) << parts[i].target;
    EXPECT_TRUE(has(parts[i].target, "uploadId=up-1")) << parts[i].target;
    EXPECT_EQ(field(parts[i], "x-amz-copy-source"), "/bk/huge/src.bin");
    EXPECT_EQ(field(parts[i], "x-amz-copy-source-range"), expected[i].range);
    EXPECT_TRUE(has(field(parts[i], "authorization"), "x-amz-copy-source-range")) << field(parts[i], "authorization");
    // The service copies the data itself, so a part request carries only headers.
    EXPECT_EQ(parts[i].body_size, 0u);
  }

  const auto complete = requests_matching("POST", "/bk/huge/dst.bin?uploadId=up-1");
  ASSERT_EQ(complete.size(), 1u);
  // The ETags are those the service gave for each part, listed in ascending part number.
  EXPECT_EQ(complete[0].body,
            "<CompleteMultipartUpload>"
            "<Part><PartNumber>1</PartNumber><ETag>\"copied-1\"</ETag></Part>"
            "<Part><PartNumber>2</PartNumber><ETag>\"copied-2\"</ETag></Part>"
            "</CompleteMultipartUpload>");
  std::lock_guard lock(service_.mu);
  EXPECT_TRUE(service_.open.empty());
}

TEST_F(S3OnTheWire, RefusalsKeepTheServicesWordsAndKinds) {
  ASSERT_TRUE(server_.ok()) << server_.error();
  // The service answers 404 to any target containing "/gone", so list and put meet the same
  // refusal by different paths.
  auto listed = run(store("gone")->list(""));
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind, ErrorKind::NotFound);
  EXPECT_TRUE(has(listed.error().message, "404: NoSuchBucket: The specified bucket does not exist"))
      << listed.error().message;
  // The kind alone is not enough, since a forgotten upload is NotFound too; the check reads the
  // message, which must therefore keep the service's error code.
  EXPECT_TRUE(is_no_such_bucket(listed.error().message));
  auto put = run(store("gone")->put("k", "v"));
  ASSERT_FALSE(put);
  EXPECT_TRUE(is_no_such_bucket(put.error().message)) << put.error().message;
}

}  // namespace
}  // namespace quarn::s3
