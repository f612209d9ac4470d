// s3_create_bucket: the request's shape per region on the recording server, and a bucket that
// s3rver then holds objects in.

#include <gtest/gtest.h>

#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/runtime.hpp"
#include "s3/multipart.hpp"
#include "s3/sigv4.hpp"
#include "tests/support/process.hpp"
#include "tests/support/recording_server.hpp"
#include "tests/support/s3rver.hpp"

namespace quarn::s3 {
namespace {

namespace asio = boost::asio;

std::string field(const testing::RecordedRequest& r, std::string_view name) {
  for (const auto& [n, v] : r.fields)
    if (n == name) return v;
  return {};
}

TEST(CreateBucket, NamesTheRegionOutsideUsEast1) {
  struct Case {
    std::string region;
    std::string body;
  };
  const Case cases[] = {
      {"eu-west-1",
       "<CreateBucketConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
       "<LocationConstraint>eu-west-1</LocationConstraint></CreateBucketConfiguration>"},
      {"", ""},
      {" us-east-1 ", ""},
  };
  Runtime rt{1};
  for (const auto& c : cases) {
    testing::RecordingServer server([](const testing::RecordedRequest&) { return testing::RecordedReply{}; });
    ASSERT_TRUE(server.ok()) << server.error();
    Profile p;
    p.endpoint = fmt::format("http://127.0.0.1:{}", server.port());
    p.bucket = "nb";
    p.region = c.region;
    p.access_key = "AK";
    p.path_style = true;
    p.allow_http = true;
    auto done = asio::co_spawn(rt.executor(), s3_create_bucket(p, "SK"), asio::use_future).get();
    ASSERT_TRUE(done) << done.error().message;
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "PUT");
    EXPECT_EQ(reqs[0].target, "/nb");
    EXPECT_EQ(reqs[0].body, c.body) << c.region;
    EXPECT_EQ(field(reqs[0], "x-amz-content-sha256"), sha256_hex(c.body)) << c.region;
    EXPECT_TRUE(field(reqs[0], "authorization").find("SignedHeaders=host;x-amz-content-sha256;x-amz-date") !=
                std::string::npos);
  }
}

TEST(CreateBucket, ARefusalKeepsTheServicesCode) {
  testing::RecordingServer server([](const testing::RecordedRequest&) {
    return testing::RecordedReply{409, {}, "<Error><Code>BucketAlreadyOwnedByYou</Code></Error>\n"};
  });
  ASSERT_TRUE(server.ok());
  Profile p;
  p.endpoint = fmt::format("http://127.0.0.1:{}", server.port());
  p.bucket = "nb";
  p.access_key = "AK";
  p.path_style = true;
  p.allow_http = true;
  Runtime rt{1};
  auto done = asio::co_spawn(rt.executor(), s3_create_bucket(p, "SK"), asio::use_future).get();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind, ErrorKind::Conflict);
  EXPECT_EQ(done.error().message, "create bucket failed: 409 Conflict <Error><Code>BucketAlreadyOwnedByYou</Code></Error>");
}

TEST(CreateBucket, MakesABucketThatS3rverStoresObjectsIn) {
  testing::S3rver server;
  if (!server.ok()) GTEST_SKIP() << server.error();
  testing::TempDir dir{"quarn-bucket"};
  LaneTransfer t;
  t.profile.endpoint = server.endpoint();
  t.profile.bucket = "fresh";
  t.profile.access_key = testing::S3rver::access_key;
  t.profile.path_style = true;
  t.profile.allow_http = true;
  t.secret_key = testing::S3rver::secret_key;
  const auto path = dir.path() + "/a.txt";
  std::ofstream(path) << "hello";
  Runtime rt{1};
  auto before = asio::co_spawn(rt.executor(), multipart_upload(t, path, "a.txt"), asio::use_future).get();
  ASSERT_FALSE(before);
  auto made = asio::co_spawn(rt.executor(), s3_create_bucket(t.profile, t.secret_key), asio::use_future).get();
  ASSERT_TRUE(made) << made.error().message;
  auto after = asio::co_spawn(rt.executor(), multipart_upload(t, path, "a.txt"), asio::use_future).get();
  EXPECT_TRUE(after) << after.error().message;
}

}  // namespace
}  // namespace quarn::s3
