// Direct uploads of one body: the size held exactly, one put up to 8 MiB and the multipart writer
// above, refunds on every failure with no object left, and the replaced object's size released
// once (real PostgreSQL, local folder or s3rver behind a store that fails on cue).
#include <deque>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "signal-server/cloud/cloud_upload.hpp"
#include "signal-server/tests/cloud_upload_fixture.hpp"
#include "s3/s3_store.hpp"
#include "tests/support/faulty_object_store.hpp"
#include "tests/support/recording_server.hpp"
#include "tests/support/s3rver.hpp"

namespace quarn::hub {
namespace {

using testing::CloudUploadFixture;
using testing::Refusal;
using testing::as_route_reply;
using testing::refusal_of;
using Faulty = quarn::testing::FaultyObjectStore;

constexpr std::uint64_t MIB = std::uint64_t(1) << 20;

UploadCaller account(std::string sub) { return UploadCaller{UploadCaller::Account{std::move(sub)}}; }

// `total` bytes of `fill` in chunks of at most 1 MiB, then the end, or `failure` in place of it.
quarn::http::BodySource generated(std::uint64_t total, char fill = 'b', std::optional<std::string> failure = {}) {
  auto left = std::make_shared<std::uint64_t>(total);
  return [left, fill, failure]() -> boost::asio::awaitable<Result<std::string>> {
    if (*left == 0) {
      if (failure) co_return fail(ErrorKind::Io, *failure);
      co_return std::string();
    }
    const std::uint64_t n = std::min<std::uint64_t>(*left, MIB);
    *left -= n;
    co_return std::string(n, fill);
  };
}

class CloudUploadBody : public CloudUploadFixture {
 protected:
  void SetUp() override {
    CloudUploadFixture::SetUp();
    if (IsSkipped()) return;
    faults = std::make_shared<Faulty>(config->object_store);
    config->object_store = faults;
  }
  std::expected<json::Value, StringResponse> upload(const std::string& path, std::uint64_t declared,
                                                    quarn::http::BodySource body, const std::string& sub = "alice") {
    return as_route_reply(on_rt(stream_upload_body(config, account(sub), Plan::Premium, path, declared, std::move(body))));
  }
  std::optional<std::uint64_t> stored(const std::string& sub, const std::string& path) {
    auto info = on_rt(config->object_store->head(cloud_object_key(sub, path)));
    if (!info) return std::nullopt;
    return info->size;
  }
  Usage now_usage(const std::string& sub) { return usage(sub, traffic_month()); }
  // An S3 store at `endpoint` in place of the local folder, behind the same faults.
  void use_s3(const std::string& endpoint, const std::string& bucket) {
    s3::Profile profile;
    profile.endpoint = endpoint;
    profile.path_style = true;
    profile.allow_http = true;
    profile.bucket = bucket;
    profile.access_key = quarn::testing::S3rver::access_key;
    auto client = quarn::http::StreamClient::create();
    ASSERT_TRUE(client);
    faults = std::make_shared<Faulty>(
        std::shared_ptr<s3::ObjectStore>(s3::open_s3_store(profile, *client, quarn::testing::S3rver::secret_key)));
    config->object_store = faults;
  }
  // The store's pooled connections belong to the runtime: they go before it does.
  void TearDown() override {
    faults.reset();
    if (config) config->object_store.reset();
    CloudUploadFixture::TearDown();
  }
  std::shared_ptr<Faulty> faults;
};

TEST_F(CloudUploadBody, EightMibTakeOnePutAndOneByteMoreTheWriter) {
  struct Case {
    std::string path;
    std::uint64_t size;
    std::size_t puts, writers;
  };
  const std::vector<Case> cases = {
      // Each upload also puts its booking record, which goes again once the file is stored.
      {"small.bin", 8'388'608, 2, 0},
      {"large.bin", 8'388'609, 1, 1},
      {"empty.bin", 0, 2, 0},
  };
  for (const auto& c : cases) {
    const auto puts = faults->calls(Faulty::Op::Put), writers = faults->calls(Faulty::Op::StartMultipart);
    auto done = upload(c.path, c.size, generated(c.size));
    ASSERT_TRUE(done) << c.path;
    EXPECT_EQ(json::to_string(*done), fmt::format(R"({{"ok":true,"size":{}}})", c.size));
    EXPECT_EQ(faults->calls(Faulty::Op::Put) - puts, c.puts) << c.path;
    EXPECT_EQ(faults->calls(Faulty::Op::StartMultipart) - writers, c.writers) << c.path;
    EXPECT_EQ(stored("alice", c.path), c.size);
  }
  EXPECT_EQ(now_usage("alice"), (Usage{2 * 8'388'608 + 1, 3, 2 * 8'388'608 + 1}));
  EXPECT_TRUE(log.has(R"("plan":"premium")"));
}

TEST_F(CloudUploadBody, AFailedUploadRefundsAndLeavesNoObject) {
  ASSERT_TRUE(upload("old.txt", 10, generated(10, 'o')));
  const Usage before = now_usage("alice");
  // The probe of "unreadable.bin" fails before anything is booked; the put of "broken.bin" after,
  // the second put from here (the first is its booking record).
  faults->fail_key(cloud_object_key("alice", "unreadable.bin"));
  faults->fail_nth(Faulty::Op::Put, 2);
  struct Case {
    std::string path;
    std::uint64_t declared;
    quarn::http::BodySource body;
    unsigned status;
  };
  std::vector<Case> cases;
  cases.push_back({"broken.bin", 5, generated(5), 500});
  cases.push_back({"long.bin", 5, generated(6), 400});
  cases.push_back({"short.bin", 5, generated(4), 400});
  cases.push_back({"cut.bin", 5, generated(3, 'b', "reset by peer"), 400});
  cases.push_back({"long-multi.bin", 9 * MIB, generated(9 * MIB + 1), 400});
  cases.push_back({"short-multi.bin", 9 * MIB, generated(9 * MIB - 1), 400});
  cases.push_back({"old.txt", 4, generated(3), 400});
  cases.push_back({"old.txt", 9 * MIB, generated(9 * MIB - 1), 400});
  cases.push_back({"unreadable.bin", 5, generated(5), 500});
  for (auto& c : cases) {
    auto got = upload(c.path, c.declared, std::move(c.body));
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(got.error().result_int(), c.status) << c.path;
    if (c.path != "old.txt") {
      EXPECT_EQ(stored("alice", c.path), std::nullopt) << c.path;
    }
  }
  EXPECT_EQ(stored("alice", "old.txt"), 10u);
  const Usage after = now_usage("alice");
  EXPECT_EQ(after.bytes, before.bytes);
  EXPECT_EQ(after.objects, before.objects);
  // The month keeps the bytes that arrived, the one past the declared size included.
  EXPECT_EQ(after.ingress, before.ingress + 6 + 4 + 3 + (9 * MIB + 1) + (9 * MIB - 1) + 3 + (9 * MIB - 1) + 5);

  auto texts = upload("x.bin", 1, generated(2));
  EXPECT_EQ(refusal_of(texts.error()), (Refusal{400, R"({"error":"body exceeds the declared size"})"}));
  texts = upload("x.bin", 2, generated(1));
  EXPECT_EQ(refusal_of(texts.error()), (Refusal{400, R"({"error":"body shorter than the declared size"})"}));
  texts = upload("x.bin", 2, generated(1, 'b', "reset by peer"));
  EXPECT_EQ(refusal_of(texts.error()), (Refusal{400, R"({"error":"body read: reset by peer"})"}));
}

TEST_F(CloudUploadBody, OverwritesReleaseTheReplacedSizeOnce) {
  ASSERT_TRUE(upload("f.txt", 10, generated(10)));
  const Usage before = now_usage("alice");
  ASSERT_TRUE(upload("f.txt", 4, generated(4)));
  EXPECT_EQ(now_usage("alice").bytes, before.bytes - 6);
  EXPECT_EQ(now_usage("alice").objects, before.objects);

  ASSERT_TRUE(upload("g.txt", 10, generated(10)));
  const Usage two = now_usage("alice");
  std::vector<std::future<CloudResult<json::Value>>> racing;
  for (int i = 0; i < 2; ++i)
    racing.push_back(boost::asio::co_spawn(
        rt_.executor(), stream_upload_body(config, account("alice"), Plan::Premium, "g.txt", 4, generated(4)),
        boost::asio::use_future));
  for (auto& r : racing) EXPECT_TRUE(r.get());
  EXPECT_EQ(now_usage("alice").bytes, two.bytes - 6);
  EXPECT_EQ(now_usage("alice").objects, two.objects);
  EXPECT_EQ(config->key_locks->size(), 0u);
}

// The same uploads into S3: the writer's parts go to s3rver.
class CloudUploadBodyOverS3 : public CloudUploadBody {
 protected:
  void SetUp() override {
    CloudUploadFixture::SetUp();
    if (IsSkipped()) return;
    server = std::make_unique<quarn::testing::S3rver>();
    if (!server->ok()) GTEST_SKIP() << server->error();
    use_s3(server->endpoint(), server->bucket());
  }
  // The stored bytes, each checked to be `fill`; none when unreadable or another byte shows up.
  std::optional<std::uint64_t> stored_fill(const std::string& sub, const std::string& path, char fill) {
    auto stream = on_rt(config->object_store->get(cloud_object_key(sub, path), std::nullopt));
    if (!stream) return std::nullopt;
    std::uint64_t total = 0;
    for (;;) {
      auto chunk = on_rt((*stream)->next());
      if (!chunk) return std::nullopt;
      if (chunk->empty()) return total;
      if (chunk->find_first_not_of(fill) != std::string::npos) return std::nullopt;
      total += chunk->size();
    }
  }
  std::unique_ptr<quarn::testing::S3rver> server;
};

TEST_F(CloudUploadBodyOverS3, TheWriterStoresTheBodyAndAFailedChunkLeavesNoObject) {
  const std::uint64_t size = 12 * MIB + 3;  // two full parts of the writer and a short one
  ASSERT_TRUE(upload("big.bin", size, generated(size, 'w')));
  EXPECT_EQ(stored_fill("alice", "big.bin", 'w'), size);
  const Usage before = now_usage("alice");
  EXPECT_EQ(before.bytes, static_cast<std::int64_t>(size));

  struct Case {
    std::string path;
    std::uint64_t fails_at;  // the failing write, counted in the generator's 1 MiB chunks
  };
  // A new file, and an overwrite that must leave the old object whole.
  const std::vector<Case> cases = {{"broken.bin", 7}, {"big.bin", 2}};
  std::uint64_t arrived = 0;
  for (const auto& c : cases) {
    faults->fail_nth_write(c.fails_at);
    auto got = upload(c.path, 10 * MIB, generated(10 * MIB, 'x'));
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(got.error().result_int(), 500u) << c.path;
    arrived += c.fails_at * MIB;
  }
  EXPECT_NE(log.text().find("part: injected fault"), std::string::npos);
  EXPECT_EQ(stored("alice", "broken.bin"), std::nullopt);
  EXPECT_EQ(stored_fill("alice", "big.bin", 'w'), size);
  const Usage after = now_usage("alice");
  EXPECT_EQ(after.bytes, before.bytes);
  EXPECT_EQ(after.objects, before.objects);
  EXPECT_EQ(after.ingress, before.ingress + static_cast<std::int64_t>(arrived));
}

// s3rver refuses to abort an upload, so the abort after a failed chunk is shown against a server
// that records what it is sent and answers as S3 would.
TEST_F(CloudUploadBody, AFailedChunkAbortsTheWritersUpload) {
  quarn::testing::RecordingServer s3{[](const quarn::testing::RecordedRequest& r) {
    quarn::testing::RecordedReply reply;
    // The destination is new; the booking record beside the upload is there.
    if (r.method == "HEAD" && r.target.find("/.uploads/") == std::string::npos) reply.status = 404;
    if (r.method == "POST" && r.target.find("?uploads") != std::string::npos)
      reply.body = "<InitiateMultipartUploadResult><UploadId>up-1</UploadId></InitiateMultipartUploadResult>";
    if (r.method == "PUT") reply.headers = {{"ETag", "\"e\""}};
    if (r.method == "DELETE") reply.status = 204;
    return reply;
  }};
  ASSERT_TRUE(s3.ok()) << s3.error();
  use_s3(fmt::format("http://127.0.0.1:{}", s3.port()), "bk");
  faults->fail_nth_write(7);  // after the first 5 MiB part went out
  auto got = upload("a.bin", 10 * MIB, generated(10 * MIB));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().result_int(), 500u);
  EXPECT_NE(log.text().find("part: injected fault"), std::string::npos);
  // The dropped writer aborts from a task of its own.
  EXPECT_TRUE(testing::eventually([&] {
    for (const auto& r : s3.requests())
      if (r.method == "DELETE" && r.target.find("uploadId=up-1") != std::string::npos) return true;
    return false;
  }));
  // Nothing completed the upload: no object appeared.
  for (const auto& r : s3.requests())
    EXPECT_FALSE(r.method == "POST" && r.target.find("uploadId=") != std::string::npos) << r.target;
  // All of the storage back; the month keeps the 7 MiB that arrived.
  EXPECT_EQ(now_usage("alice"), (Usage{0, 0, static_cast<std::int64_t>(7 * MIB)}));
}

}  // namespace
}  // namespace quarn::hub
