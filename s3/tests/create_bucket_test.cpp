// s3_create_bucket: the request's shape per region on the recording server, what it makes of a
// bucket that exists and of refusals, and a bucket that s3rver then holds objects in and makes again.

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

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

// A bucket that is there already and the caller's is made; every other refusal reads as the
// service's code and message on one line, or its words when the body is no S3 error record.
TEST(CreateBucket, AnOwnedBucketIsMadeAndRefusalsShowTheServicesCodeAndMessage) {
  const std::string decl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  struct Case {
    const char* what;
    unsigned status;
    std::string body;
    unsigned head_status;  // the answer to a HEAD of the bucket
    std::optional<BucketMade> made;
    ErrorKind kind;
    std::string message;
    std::vector<std::string> methods;
  };
  const Case cases[] = {
      {"owned, said so", 409, decl + "<Error>\n  <Code>BucketAlreadyOwnedByYou</Code>\n  <Message>Your previous request "
                                     "to create the named bucket succeeded and you already own it.</Message>\n</Error>\n",
       200, BucketMade::AlreadyOwned, ErrorKind::Other, "", {"PUT"}},
      {"exists, and answers the caller", 409,
       decl + "<Error><Code>BucketAlreadyExists</Code><Message>The requested bucket already exists</Message></Error>",
       200, BucketMade::AlreadyOwned, ErrorKind::Other, "", {"PUT", "HEAD"}},
      {"exists, another account's", 409,
       decl + "<Error>\n<Code>BucketAlreadyExists</Code>\n<Message>The requested bucket name is not available.</Message>"
              "\n<BucketName>nb</BucketName>\n</Error>",
       403, std::nullopt, ErrorKind::Conflict,
       "create bucket failed: 409 Conflict: BucketAlreadyExists: The requested bucket name is not available.",
       {"PUT", "HEAD"}},
      {"refused", 403, decl + "<Error><Code>AccessDenied</Code><Message>Access Denied</Message></Error>", 200,
       std::nullopt, ErrorKind::Auth, "create bucket failed: 403 Forbidden: AccessDenied: Access Denied", {"PUT"}},
      {"a code alone", 400, "<Error><Code>InvalidBucketName</Code></Error>", 200, std::nullopt, ErrorKind::Invalid,
       "create bucket failed: 400 Bad Request: InvalidBucketName", {"PUT"}},
      {"a proxy's page", 502, "<html>\n <body>\r\n  upstream  down\n </body>\n</html>\n", 200, std::nullopt,
       ErrorKind::Other, "create bucket failed: 502 Bad Gateway <html> <body> upstream down </body> </html>", {"PUT"}},
  };
  Runtime rt{1};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::RecordingServer server([&c](const testing::RecordedRequest& r) {
      if (r.method == "HEAD") return testing::RecordedReply{c.head_status, {}, ""};
      return testing::RecordedReply{c.status, {}, c.body};
    });
    ASSERT_TRUE(server.ok());
    Profile p;
    p.endpoint = fmt::format("http://127.0.0.1:{}", server.port());
    p.bucket = "nb";
    p.access_key = "AK";
    p.path_style = true;
    p.allow_http = true;
    auto done = asio::co_spawn(rt.executor(), s3_create_bucket(p, "SK"), asio::use_future).get();
    if (c.made) {
      ASSERT_TRUE(done) << done.error().message;
      EXPECT_EQ(*done, *c.made);
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().kind, c.kind);
      EXPECT_EQ(done.error().message, c.message);
    }
    std::vector<std::string> methods;
    for (const auto& r : server.requests()) {
      methods.push_back(r.method);
      EXPECT_EQ(r.target, "/nb");
      EXPECT_NE(field(r, "authorization"), "");
    }
    EXPECT_EQ(methods, c.methods);
  }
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
  EXPECT_EQ(*made, BucketMade::Created);
  auto after = asio::co_spawn(rt.executor(), multipart_upload(t, path, "a.txt"), asio::use_future).get();
  EXPECT_TRUE(after) << after.error().message;
  // Made again: s3rver answers BucketAlreadyExists to its owner, whose HEAD it answers.
  auto again = asio::co_spawn(rt.executor(), s3_create_bucket(t.profile, t.secret_key), asio::use_future).get();
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(*again, BucketMade::AlreadyOwned);
  // A key s3rver does not know gets its refusal as the code and message alone.
  Profile stranger = t.profile;
  stranger.access_key = "NOT-A-KEY";
  auto refused = asio::co_spawn(rt.executor(), s3_create_bucket(stranger, t.secret_key), asio::use_future).get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::Auth);
  EXPECT_EQ(refused.error().message, "create bucket failed: 403 Forbidden: InvalidAccessKeyId: The AWS Access Key Id you "
                                     "provided does not exist in our records.");
}

}  // namespace
}  // namespace quarn::s3
