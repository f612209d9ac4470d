// speedtest: its texts and payload, the requests it makes for each size at a recording S3 service
// and at the fake Drive, the object gone after a failed download, and the round trip and the
// autotune probe at s3rver.

#include <gtest/gtest.h>

#include <limits>
#include <mutex>

#include <fmt/core.h>

#include "cli/storage/integrations.hpp"
#include "cli/storage/speed_verbs.hpp"
#include "cli/storage/tests/storage_fixture.hpp"
#include "core/digest.hpp"
#include "tests/support/fake_google.hpp"
#include "tests/support/recording_server.hpp"
#include "tests/support/s3rver.hpp"

namespace quarn::cli::testing {
namespace {

using quarn::s3::Profile;
using quarn::testing::RecordedReply;
using quarn::testing::RecordedRequest;

// Tests the speed commands from small helpers up to whole runs. Plain calls pin the printed rate,
// the size arithmetic, the object name and the payload bytes, and later tests use some of those
// helpers to work out what a server should have received. Whole runs go through the fixture's
// s3(): a profile is saved with the endpoint of a server that is already listening, the command
// runs, and its output streams and the traffic or bucket contents are compared. The autotune table
// is tested with a probe injected through StorageServices, so its figures are fixed.
TEST(SpeedTexts, RatesSizesNamesAndPayload) {
  struct Rate {
    double rate;
    std::string line;
  };
  // Units are decimal: 1536 * 1048576 is 1610612736 bytes a second, so 1.6 GB/s and, times 8,
  // 12884.9 Mbps. Below 1000 the fraction is cut, not rounded, so 999.9 prints as 999. The rate
  // with its unit is right-aligned in 11 columns.
  const Rate rates[] = {
      {1000000, "Upload:      1.0 MB/s  (8.0 Mbps)"},
      {0, "Upload:         0 B/s  (0.0 Mbps)"},
      {999.9, "Upload:       999 B/s  (0.0 Mbps)"},
      {1536.0 * 1048576, "Upload:      1.6 GB/s  (12884.9 Mbps)"},
  };
  for (const Rate& r : rates) EXPECT_EQ(storage::rate_line("Upload:   ", r.rate), r.line) << r.rate;

  struct Size {
    std::uint64_t mb, floor, bytes;
  };
  // Zero is raised to the floor, 9 MiB passes a floor of 8388608 unchanged, and 2^50 MiB would be
  // 2^70 bytes, which must stop at the largest 64-bit value instead of wrapping to 0.
  const Size sizes[] = {{0, 1, 1},
                        {9, 1, 9437184},
                        {1, 8388608, 8388608},
                        {9, 8388608, 9437184},
                        {std::uint64_t(1) << 50, 1, std::numeric_limits<std::uint64_t>::max()}};
  for (const Size& s : sizes) EXPECT_EQ(storage::mib_bytes(s.mb, s.floor), s.bytes) << s.mb;

  const std::chrono::system_clock::time_point at{std::chrono::nanoseconds(0x18f3a2b4c5d6e7f0)};
  EXPECT_EQ(storage::speedtest_object_name(at), ".quarn-speedtest-18f3a2b4c5d6e7f0.tmp");

  storage::SpeedPayload payload;
  // Slices of 5 and 3 bytes are compared as one run of 8, shown as 16 hex digits. The Drive test
  // depends on a fresh payload starting with the same bytes.
  std::string bytes = payload.next(5);
  bytes += payload.next(3);  // the generator goes on where the last slice ended
  EXPECT_EQ(hex_encode({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}), "42e93f60d5169647");
}

class SpeedVerbs : public StorageCommandTest {
 protected:
  void SetUp() override {
    StorageCommandTest::SetUp();
    sign_in_without_key();
  }
};

// Enough of S3 to take a put or a multipart upload, serve the object back and delete it.
struct FakeS3 {
  std::uint64_t size = 0;
  bool fail_get = false;
  RecordedReply answer(const RecordedRequest& r) const {
    RecordedReply reply;
    // Starting a multipart upload and completing it are both POSTs. The start has `uploads` in its
    // query and the completion `uploadId`, which does not contain that word, so this check has to
    // come first.
    if (r.method == "POST" && r.target.find("uploads") != std::string::npos) {
      reply.body = "<InitiateMultipartUploadResult><UploadId>up-1</UploadId></InitiateMultipartUploadResult>";
    } else if (r.method == "POST") {
      reply.body = "<CompleteMultipartUploadResult><ETag>\"all\"</ETag></CompleteMultipartUploadResult>";
    } else if (r.method == "PUT") {
      reply.headers = {{"ETag", "\"part\""}};
    } else if (r.method == "GET") {
      if (fail_get) {
        reply.status = 500;
        reply.body = "<Error><Code>InternalError</Code><Message>down</Message></Error>";
      } else {
        reply.generated_bytes = size;
      }
    } else if (r.method == "DELETE") {
      reply.status = 204;
    }
    return reply;
  }
};

// Without a query find() gives npos and substr keeps the whole target, so a part's PUT compares
// equal to the plain GET and DELETE of its key.
std::string path_of(const RecordedRequest& r) { return r.target.substr(0, r.target.find('?')); }

TEST_F(SpeedVerbs, EachSizeMakesItsRequestsAndTheObjectIsDeletedAfterwards) {
  struct Case {
    std::string mb;
    bool fail_get = false;
    // method, part size (0: not a part), in order; then GET and DELETE of the same key.
    std::vector<std::pair<std::string, std::uint64_t>> uploads;
  };
  // 8 MiB still goes up as one PUT; 9 MiB is split into 5242880 + 4194304 = 9437184 bytes between
  // the two multipart POSTs. The last case uploads well and then fails its read.
  const std::vector<Case> cases = {
      {"0", false, {{"PUT", 1}}},
      {"8", false, {{"PUT", 8388608}}},
      {"9", false, {{"POST", 0}, {"PUT", 5242880}, {"PUT", 4194304}, {"POST", 0}}},
      {"1", true, {{"PUT", 1048576}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mb);
    FakeS3 fake;
    fake.size = storage::mib_bytes(std::stoull(c.mb), 1);
    fake.fail_get = c.fail_get;
    quarn::testing::RecordingServer server([&](const RecordedRequest& r) { return fake.answer(r); });
    ASSERT_TRUE(server.ok()) << server.error();
    Profile p = profile("fake", "fake", "minio", "bk");
    p.endpoint = fmt::format("http://127.0.0.1:{}", server.port());
    p.access_key = "AK";
    // The endpoint is plain http on a loopback address: path_style keeps the bucket in the path,
    // where the key check below expects /bk, and allow_http admits the scheme.
    p.path_style = p.allow_http = true;
    p.prefix = "team";
    save({{p, "SK"}});

    // --parallel 0 still has to work, and the parts have to arrive in order since they are
    // compared by position.
    auto r = s3({"speedtest", "fake", "--mb", c.mb, "--parallel", "0"});
    EXPECT_EQ(r.err, "Speedtest 'fake': " + c.mb + " MiB up + down…\n");
    const auto reqs = server.requests();
    // The two extra requests are one GET and one DELETE, even when the GET answers 500, so a
    // failed read is not repeated. Stopping here also keeps the indexing below in range.
    ASSERT_EQ(reqs.size(), c.uploads.size() + 2);
    const std::string key = path_of(reqs[0]);
    EXPECT_TRUE(key.starts_with("/bk/team/.quarn-speedtest-")) << key;
    EXPECT_TRUE(key.ends_with(".tmp")) << key;
    for (std::size_t i = 0; i < c.uploads.size(); ++i) {
      SCOPED_TRACE(reqs[i].target);
      EXPECT_EQ(reqs[i].method, c.uploads[i].first);
      EXPECT_EQ(path_of(reqs[i]), key);
      if (c.uploads[i].second) {
        EXPECT_EQ(reqs[i].body_size, c.uploads[i].second);
      }
    }
    EXPECT_EQ(reqs[c.uploads.size()].method, "GET");
    EXPECT_EQ(reqs.back().method, "DELETE");
    EXPECT_EQ(path_of(reqs.back()), key);
    // The delete has succeeded by now, yet the command must report the read's error, and it prints
    // no upload rate although the upload went through.
    if (c.fail_get) {
      ASSERT_FALSE(r.ok);
      EXPECT_NE(r.error.find("InternalError"), std::string::npos) << r.error;
      EXPECT_EQ(r.out, "");
    } else {
      ASSERT_TRUE(r.ok) << r.error;
      const auto nl = r.out.find('\n');
      ASSERT_NE(nl, std::string::npos);
      EXPECT_TRUE(r.out.starts_with("Upload:   ")) << r.out;
      EXPECT_TRUE(r.out.substr(nl + 1).starts_with("Download: ")) << r.out;
      EXPECT_TRUE(r.out.ends_with(" Mbps)\n")) << r.out;
    }
  }
}

TEST_F(SpeedVerbs, TheRoundTripAtS3rverLeavesTheBucketAsItWas) {
  quarn::testing::S3rver s3rver;
  ASSERT_TRUE(s3rver.ok()) << s3rver.error();
  Profile p = profile("s3", "s3", "minio", s3rver.bucket());
  p.endpoint = s3rver.endpoint();
  p.access_key = quarn::testing::S3rver::access_key;
  p.path_style = p.allow_http = true;
  save({{p, quarn::testing::S3rver::secret_key}});
  auto count_objects = [&] {
    auto n = run_async([]() -> boost::asio::awaitable<Result<std::size_t>> {
      auto opened = co_await open_integration("s3");
      if (!opened) co_return std::unexpected(opened.error());
      auto store = std::get<std::shared_ptr<quarn::s3::ObjectStore>>(opened->storage.backend);
      auto listing = co_await store->list("");
      if (!listing) co_return std::unexpected(listing.error());
      co_return listing->objects.size() + listing->folders.size();
    }());
    EXPECT_TRUE(n) << n.error().message;
    return n.value_or(0);
  };
  const std::size_t before = count_objects();
  // One size lies below and one above the point between 8 and 9 MiB where the recorded runs change
  // from a single PUT to parts.
  for (const char* mb : {"2", "11"}) {
    SCOPED_TRACE(mb);
    auto r = s3({"speedtest", "s3", "--mb", mb, "--parallel", "2"});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(count_objects(), before);
  }

  // This build's own probe: four timed passes over an object that is gone afterwards.
  auto tuned = s3({"autotune", "s3", "--mb", "1"});
  ASSERT_TRUE(tuned.ok) << tuned.error;
  EXPECT_EQ(tuned.err, "Autotuning 's3' (1 MiB probe, ~5 MiB traffic: 1 up + 4 down)…\n");
  std::vector<std::string> lines;
  // Collects only text ended by a newline, so a last line without one would leave the count below
  // short of 6: a heading, four rows and the recommendation.
  for (std::size_t at = 0, nl; (nl = tuned.out.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(tuned.out.substr(at, nl - at));
  ASSERT_EQ(lines.size(), 6u) << tuned.out;
  EXPECT_EQ(lines[0], "Parallelism  Throughput");
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(lines[i + 1]);
    // 1u << i gives the levels 1, 2, 4 and 8. Only the frame of each row is compared, as measured
    // rates differ from run to run.
    EXPECT_TRUE(lines[i + 1].starts_with(fmt::format("  {:<4}       ", 1u << i)));
    EXPECT_TRUE(lines[i + 1].ends_with(" Mbps)"));
  }
  EXPECT_TRUE(lines[5].starts_with("Recommended: --parallel ")) << lines[5];
  EXPECT_EQ(count_objects(), before);
}

TEST_F(SpeedVerbs, OnDriveOneCountedBodyGoesUpAndTheFileIsDeletedAfterwards) {
  quarn::testing::FakeGoogle google;
  ASSERT_TRUE(google.ok()) << google.error();
  ScopedEnv base("QUARN_GOOGLE_API_BASE", google.base_url().c_str());
  ScopedEnv id("QUARN_GDRIVE_CLIENT_ID", "fake-client.apps");
  ScopedEnv secret("QUARN_GDRIVE_CLIENT_SECRET", "fake-secret");
  save({{profile("drive", "drive", "google-drive", "Google Drive"), google.add_grant("owner@example.com")}});
  struct Case {
    std::string mb;
    bool fail_get = false;
    std::size_t ranges;  // reads of the file back
  };
  const std::vector<Case> cases = {{"0", false, 1}, {"9", false, 2}, {"1", true, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mb);
    // The fake keeps one log for the whole test, so each case looks only at what was added after
    // this mark.
    const std::size_t before = google.requests().size();
    // Only GET is scripted to fail, which leaves the DELETE working so that the clean-up after a
    // failed read can be seen.
    if (c.fail_get)
      google.script("GET", "/drive/v3/files/", {{.status = 404, .body = R"({"error":{"code":404,"message":"gone"}})"}});
    auto r = s3({"speedtest", "drive", "--mb", c.mb});
    EXPECT_EQ(r.err, "Speedtest 'drive': " + c.mb + " MiB up + down…\n");
    const auto all = google.requests();
    std::vector<quarn::testing::FakeRequest> mine(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    std::string sent;
    std::size_t reads = 0, deletes = 0;
    for (const auto& q : mine) {
      if (q.method == "PUT" && q.path.starts_with("/upload/drive/v3/files")) sent += q.body;
      if (q.method == "GET" && q.param("alt") == "media") ++reads;
      if (q.method == "DELETE") ++deletes;
    }
    const std::uint64_t size = storage::mib_bytes(std::stoull(c.mb), 1);
    // A plain == inside EXPECT_TRUE makes a mismatch print the length and not megabytes of raw
    // bytes. For --mb 0 the expected payload is a single byte.
    EXPECT_TRUE(sent == storage::SpeedPayload().next(size)) << sent.size();
    EXPECT_EQ(deletes, 1u);
    EXPECT_TRUE(google.children("root").empty());
    if (c.fail_get) {
      ASSERT_FALSE(r.ok);
      EXPECT_NE(r.error.find("gone"), std::string::npos) << r.error;
      EXPECT_EQ(r.out, "");
    } else {
      ASSERT_TRUE(r.ok) << r.error;
      EXPECT_EQ(reads, c.ranges);
      EXPECT_TRUE(r.out.starts_with("Upload:   ")) << r.out;
      EXPECT_NE(r.out.find("\nDownload: "), std::string::npos) << r.out;
    }
  }
}

TEST_F(SpeedVerbs, AutotuneAnnouncesTheArgumentProbesAtLeast8MiBAndPrintsTheTable) {
  quarn::testing::TempDir dir("quarn-autotune");
  save({{profile("nas", "nas", "local-mount", dir.path()), ""}});
  constexpr double MB = 1048576;
  struct Case {
    std::string mb;
    std::uint64_t probed;
    std::vector<double> rates;
    std::uint32_t recommended;
    std::string out;
  };
  // Rates are given in MiB a second but printed in decimal units: 50 * 1048576 is 52428800, shown
  // as 52.4 MB/s and 419.4 Mbps. The recommended level is handed to the probe too, so the command
  // is tested for printing it, not for choosing it.
  const std::vector<Case> cases = {
      {"1", 8388608, {50 * MB, 95 * MB, 100 * MB, 98 * MB}, 2,
       "Parallelism  Throughput\n"
       "  1          52.4 MB/s  (419.4 Mbps)\n"
       "  2          99.6 MB/s  (796.9 Mbps)\n"
       "  4          104.9 MB/s  (838.9 Mbps)\n"
       "  8          102.8 MB/s  (822.1 Mbps)\n"
       "Recommended: --parallel 2\n"},
      {"32", 33554432, {50 * MB, 60 * MB, 100 * MB, 80 * MB}, 4,
       "Parallelism  Throughput\n"
       "  1          52.4 MB/s  (419.4 Mbps)\n"
       "  2          62.9 MB/s  (503.3 Mbps)\n"
       "  4          104.9 MB/s  (838.9 Mbps)\n"
       "  8          83.9 MB/s  (671.1 Mbps)\n"
       "Recommended: --parallel 4\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mb);
    // Shared ownership, since the probe is stored in the services and can outlive this pass of the
    // loop.
    auto probed = std::make_shared<std::uint64_t>(0);
    StorageServices services = storage_services();
    services.speed_probe = [&c, probed](const quarn::s3::StorageClient&,
                                        std::uint64_t size) -> boost::asio::awaitable<Result<ProbeOutcome>> {
      *probed = size;
      ProbeOutcome outcome;
      const std::uint32_t levels[] = {1, 2, 4, 8};
      for (std::size_t i = 0; i < c.rates.size(); ++i) outcome.samples.push_back({levels[i], c.rates[i]});
      outcome.recommended = c.recommended;
      co_return outcome;
    };
    set_storage_services(services);
    auto r = s3({"autotune", "nas", "--mb", c.mb});
    ASSERT_TRUE(r.ok) << r.error;
    const std::uint64_t mb = std::stoull(c.mb);
    // The message uses the argument while the probe gets at least 8 MiB: --mb 1 announces 1 and 1
    // * 5 = 5 MiB, yet 8388608 bytes are probed.
    EXPECT_EQ(r.err, fmt::format("Autotuning 'nas' ({} MiB probe, ~{} MiB traffic: 1 up + 4 down)…\n", mb, mb * 5));
    EXPECT_EQ(*probed, c.probed);
    EXPECT_EQ(r.out, c.out);
  }

  // A failing probe must pass its kind and text on unchanged and leave stdout empty, without even
  // the table heading.
  StorageServices failing = storage_services();
  failing.speed_probe = [](const quarn::s3::StorageClient&, std::uint64_t) -> boost::asio::awaitable<Result<ProbeOutcome>> {
    co_return fail(ErrorKind::Unreachable, "put .quarn-autotune-1.tmp: connection refused");
  };
  set_storage_services(failing);
  auto r = s3({"autotune", "nas"});
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.kind, ErrorKind::Unreachable);
  EXPECT_EQ(r.error, "put .quarn-autotune-1.tmp: connection refused");
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace quarn::cli::testing
