// s3_create_bucket: the request's shape per region on the recording server, what it makes of a
// bucket that exists and of refusals, and a bucket that s3rver then holds objects in and makes again.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/runtime.hpp"
#include "s3/multipart.hpp"
#include "s3/sigv4.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/process.hpp"
#include "tests/support/recording_server.hpp"
#include "tests/support/s3rver.hpp"

namespace quarn::s3 {
namespace {

namespace asio = boost::asio;

using namespace std::chrono_literals;

// Names are compared exactly, case included, and the first match wins. A missing header gives
// empty text, so comparing with "" is a test for presence.
std::string field(const testing::RecordedRequest& r, std::string_view name) {
  for (const auto& [n, v] : r.fields)
    if (n == name) return v;
  return {};
}

// The bucket "nb" at the recording server, path-style over plain HTTP.
Profile recorded_profile(const testing::RecordingServer& server) {
  Profile p;
  p.endpoint = fmt::format("http://127.0.0.1:{}", server.port());
  p.bucket = "nb";
  p.access_key = "AK";
  p.path_style = true;
  p.allow_http = true;
  return p;
}

// S3 takes a missing configuration to mean us-east-1 and does not accept that name as a
// LocationConstraint, so both an empty region and us-east-1 must send no body. The spaces in the
// last case show that the region is trimmed before it is compared.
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
    // A new server per case starts with an empty record, so the count of one request below belongs
    // to this case alone.
    testing::RecordingServer server([](const testing::RecordedRequest&) { return testing::RecordedReply{}; });
    ASSERT_TRUE(server.ok()) << server.error();
    Profile p = recorded_profile(server);
    p.region = c.region;
    auto done = asio::co_spawn(rt.executor(), s3_create_bucket(p, "SK"), asio::use_future).get();
    ASSERT_TRUE(done) << done.error().message;
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "PUT");
    EXPECT_EQ(reqs[0].target, "/nb");
    EXPECT_EQ(reqs[0].body, c.body) << c.region;
    // The hash has to cover the body as sent; for the cases without one it is the SHA-256 of empty
    // text.
    EXPECT_EQ(field(reqs[0], "x-amz-content-sha256"), sha256_hex(c.body)) << c.region;
    EXPECT_TRUE(field(reqs[0], "authorization").find("SignedHeaders=host;x-amz-content-sha256;x-amz-date") !=
                std::string::npos);
  }
}

// A bucket that is there already and the caller's is made; every other refusal reads as the
// service's code and message on one line, or its words when the body is no S3 error record.
TEST(CreateBucket, AnOwnedBucketIsMadeAndRefusalsShowTheServicesCodeAndMessage) {
  // Put in front of some replies and left out of others, so that the error record is found with
  // and without an XML declaration.
  const std::string decl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  struct Case {
    const char* what;
    unsigned status;
    std::string body;
    unsigned head_status;  // the answer to a HEAD of the bucket
    // Empty when an error is expected; the kind and message below are compared in that case alone.
    std::optional<BucketMade> made;
    ErrorKind kind;
    std::string message;
    std::vector<std::string> methods;
  };
  // BucketAlreadyOwnedByYou settles the matter by itself, whereas BucketAlreadyExists does not say
  // whose bucket it is and calls for a HEAD: 200 means the caller can reach it, 403 that it is
  // another's. In the last case the body is no error record, so its words are shown with each run
  // of spaces and line breaks folded to one space.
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
    // The handler refers to the case by reference; the server is destroyed at the end of each
    // pass, before `c` moves on.
    testing::RecordingServer server([&c](const testing::RecordedRequest& r) {
      if (r.method == "HEAD") return testing::RecordedReply{c.head_status, {}, ""};
      return testing::RecordedReply{c.status, {}, c.body};
    });
    ASSERT_TRUE(server.ok());
    Profile p = recorded_profile(server);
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
      // Applies to the PUT and to the HEAD that may follow: both address the bucket itself, and
      // both must be signed.
      EXPECT_EQ(r.target, "/nb");
      EXPECT_NE(field(r, "authorization"), "");
    }
    // Compares the order as well as the number, so a HEAD sent after a reply that already settled
    // the matter fails the case.
    EXPECT_EQ(methods, c.methods);
  }
}

// The storage page's rules send the region's body to AWS alone and read any 409 as a bucket that
// is there and a refusal as its whole body; the command line's defaults keep theirs.
CreateBucketRules page_rules() {
  // Fields not set here keep their defaults, among them the status's reason text, which is why the
  // page's refusals read "403 Forbidden".
  CreateBucketRules rules;
  rules.body_only_without_endpoint = true;
  rules.conflict = BucketConflict::AnyIsMade;
  rules.whole_body_in_refusal = true;
  rules.send_failure_prefix = "create-bucket request failed: ";
  return rules;
}

const std::string EU_BODY =
    "<CreateBucketConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
    "<LocationConstraint>eu-central-1</LocationConstraint></CreateBucketConfiguration>";

TEST(CreateBucket, TheBodyGoesToAwsAloneUnderThePagesRules) {
  // An empty endpoint stands for AWS. The same region with an endpoint of its own gives a body
  // under the default rules and none under the page's, and a region of one space counts as no
  // region at all.
  const struct {
    const char* what;
    std::string endpoint, region;
    bool page;
    std::string body;
  } cases[] = {
      {"aws, page", "", "eu-central-1", true, EU_BODY},
      {"aws without a region, page", "", " ", true, ""},
      {"own endpoint, page", "https://s3.example.com", "eu-central-1", true, ""},
      {"aws, command line", "", "eu-central-1", false, EU_BODY},
      {"own endpoint, command line", "https://s3.example.com", "eu-central-1", false, EU_BODY},
  };
  // A fixed moment, 2025-03-09 12:34:56 UTC, so that the request does not depend on when the test
  // runs.
  const AmzDates dates = amz_dates(std::chrono::sys_days{std::chrono::year{2025} / 3 / 9} + 12h + 34min + 56s);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Profile p;
    p.endpoint = c.endpoint;
    p.region = c.region;
    p.bucket = "nb";
    p.access_key = "AK";
    // This call builds and signs the request without sending it, so the endpoints in the table are
    // never contacted.
    auto made = create_bucket_request(p, "SK", c.page ? page_rules() : CreateBucketRules{}, dates);
    ASSERT_TRUE(made) << made.error().message;
    EXPECT_EQ(made->body, c.body);
    // Looked up by position, so the test also fixes the header's place in the list.
    EXPECT_EQ(made->request.headers[1].name, "x-amz-content-sha256");
    EXPECT_EQ(made->request.headers[1].value, sha256_hex(c.body));
  }
}

// Checks the signing against an independent implementation: a Python script gets the same inputs,
// and its canonical request and authorization must match to the byte.
TEST(CreateBucket, TheAwsRequestMatchesBotocore) {
  if (!testing::have_program("/usr/bin/python3")) GTEST_SKIP() << "python3 missing: run scripts/setup";
  const AmzDates dates = amz_dates(std::chrono::sys_days{std::chrono::year{2025} / 3 / 9} + 12h + 34min + 56s);
  Profile p;
  // The spaces around the region and the access key have to disappear, as the oracle is given both
  // without them. The secret is passed on with its spaces, so trimming it on one side alone would
  // change the signature.
  p.region = " eu-central-1 ";
  p.bucket = "nb";
  p.access_key = " AKIDEXAMPLE ";
  const std::string secret = " secret/with+chars ";
  auto made = create_bucket_request(p, secret, page_rules(), dates);
  ASSERT_TRUE(made) << made.error().message;
  // Without an endpoint or path style the bucket becomes part of the host name, which leaves "/"
  // as the path and an empty key for the oracle.
  EXPECT_EQ(made->request.url, "https://nb.s3.eu-central-1.amazonaws.com/");
  nlohmann::json c = {{"kind", "header"}, {"method", "PUT"}, {"base", "https://nb.s3.eu-central-1.amazonaws.com"},
                      {"key", ""}, {"params", nlohmann::json::array()}, {"headers", nlohmann::json::array()},
                      {"payload_hash", sha256_hex(EU_BODY)}, {"access", "AKIDEXAMPLE"}, {"secret", secret},
                      {"region", "eu-central-1"}, {"time", dates.request}};
  // The case travels as JSON and the run is limited to 60 seconds, so a hanging script fails the
  // test instead of blocking it.
  const auto run = testing::run_command({"/usr/bin/python3", quarn::testing::source_path().string() + "/tests/support/sigv4_oracle.py"},
                                        {}, 60s, nlohmann::json{{"cases", {c}}}.dump());
  ASSERT_EQ(run.exit_code, 0) << run.output;
  const auto result = nlohmann::json::parse(run.output)["results"][0];
  // Compared before the authorization because a difference here shows which part is wrong, while a
  // signature that differs says nothing about the cause.
  EXPECT_EQ(made->request.canonical, result["canonical"].get<std::string>());
  EXPECT_EQ(made->request.headers.back().name, "authorization");
  EXPECT_EQ(made->request.headers.back().value, result["authorization"].get<std::string>());
}

TEST(CreateBucket, ThePagesRulesReadEvery409AsThereAndARefusalWhole) {
  const std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>AccessDenied</Code>"
                          "<Message>Access Denied</Message></Error>";
  // Under these rules the status alone decides a 409, so an empty body counts as made too. In the
  // refusal the white space around the body goes, but the line break inside the XML stays, unlike
  // the folding under the default rules.
  const struct {
    unsigned status;
    std::string body;
    std::optional<BucketMade> made;
    std::string message;
  } cases[] = {
      {409, "<Error><Code>BucketAlreadyExists</Code></Error>", BucketMade::AlreadyOwned, ""},
      {409, "", BucketMade::AlreadyOwned, ""},
      {403, "\n " + xml + " \n", std::nullopt, "create bucket failed: 403 Forbidden " + xml},
  };
  Runtime rt{1};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    testing::RecordingServer server([&c](const testing::RecordedRequest&) { return testing::RecordedReply{c.status, {}, c.body}; });
    ASSERT_TRUE(server.ok());
    Profile p = recorded_profile(server);
    auto done = asio::co_spawn(rt.executor(), s3_create_bucket(p, "SK", {}, page_rules()), asio::use_future).get();
    if (c.made) {
      ASSERT_TRUE(done) << done.error().message;
      EXPECT_EQ(*done, *c.made);
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().message, c.message);
    }
    // No second look: the HEAD the command line's rule sends is not asked for.
    EXPECT_EQ(server.requests().size(), 1u);
  }
  // A request that cannot be sent names itself.
  Profile closed;
  // Nothing is expected to listen on port 1, so the connection is refused and no status ever
  // arrives.
  closed.endpoint = "http://127.0.0.1:1";
  closed.bucket = "nb";
  closed.path_style = true;
  closed.allow_http = true;
  auto unsent = asio::co_spawn(rt.executor(), s3_create_bucket(closed, "SK", {}, page_rules()), asio::use_future).get();
  ASSERT_FALSE(unsent);
  // The rest of the message depends on how the connection failed, so the comparison covers the
  // prefix from page_rules() alone.
  EXPECT_TRUE(unsent.error().message.starts_with("create-bucket request failed: ")) << unsent.error().message;
}

// The desktop's rules: a 409 is the caller's bucket only when its code says so (nothing is probed),
// and a refusal is its status number and whole body.
TEST(CreateBucket, TheDesktopsRulesTakeOnlyAnOwnedConflictAndShowTheStatusAndBody) {
  // Differs from page_rules() in two ways that the cases show: a 409 needs the owner's code, and
  // the status appears without its reason text.
  CreateBucketRules rules;
  rules.body_only_without_endpoint = true;
  rules.whole_body_in_refusal = true;
  rules.status_without_reason = true;
  rules.conflict = BucketConflict::OwnedCodeOnly;
  const std::string owned = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>BucketAlreadyOwnedByYou</Code></Error>";
  const std::string exists = "<Error><Code>BucketAlreadyExists</Code></Error>";
  // The two 409 codes part here: owned is made, exists is a conflict. An empty body leaves the
  // message ending in the space after "409", since the separator is written regardless, and "
  // denied \n" loses its outer white space.
  const struct {
    unsigned status;
    std::string body;
    std::optional<BucketMade> made;
    ErrorKind kind;
    std::string message;
  } cases[] = {
      {200, "", BucketMade::Created, ErrorKind::Other, ""},
      {409, owned, BucketMade::AlreadyOwned, ErrorKind::Other, ""},
      {409, exists, std::nullopt, ErrorKind::Conflict, "create bucket failed: 409 " + exists},
      {409, "", std::nullopt, ErrorKind::Conflict, "create bucket failed: 409 "},
      {403, " denied \n", std::nullopt, ErrorKind::Auth, "create bucket failed: 403 denied"},
  };
  Runtime rt{1};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    testing::RecordingServer server([&c](const testing::RecordedRequest&) { return testing::RecordedReply{c.status, {}, c.body}; });
    ASSERT_TRUE(server.ok());
    Profile p = recorded_profile(server);
    auto done = asio::co_spawn(rt.executor(), s3_create_bucket(p, "SK", {}, rules), asio::use_future).get();
    if (c.made) {
      ASSERT_TRUE(done) << done.error().message;
      EXPECT_EQ(*done, *c.made);
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().kind, c.kind);
      EXPECT_EQ(done.error().message, c.message);
    }
    // Holds for BucketAlreadyExists too, which under the default rules would be followed by a
    // HEAD.
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

// Goes through the whole life of a bucket on a real S3 server: an upload fails without it,
// creation succeeds, the same upload then works, and creating it again reports it as already
// owned.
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
  // The stream is a temporary, closed at the end of this statement, so the file is complete on
  // disk before the first upload reads it.
  std::ofstream(path) << "hello";
  Runtime rt{1};
  // This failure is what gives the later success its meaning: it shows that the bucket was not
  // there beforehand and that s3rver does not create one on upload.
  auto before = asio::co_spawn(rt.executor(), multipart_upload(t, path, "a.txt"), asio::use_future).get();
  ASSERT_FALSE(before);
  auto made = asio::co_spawn(rt.executor(), s3_create_bucket(t.profile, t.secret_key), asio::use_future).get();
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(*made, BucketMade::Created);
  // Repeats the first upload with nothing changed but the bucket's existence.
  auto after = asio::co_spawn(rt.executor(), multipart_upload(t, path, "a.txt"), asio::use_future).get();
  EXPECT_TRUE(after) << after.error().message;
  // Made again: s3rver answers BucketAlreadyExists to its owner, whose HEAD it answers.
  auto again = asio::co_spawn(rt.executor(), s3_create_bucket(t.profile, t.secret_key), asio::use_future).get();
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(*again, BucketMade::AlreadyOwned);
  // A key s3rver does not know gets its refusal as the code and message alone.
  Profile stranger = t.profile;
  // Just the key id changes; the bucket exists and the secret is the right one, so the refusal can
  // be put down to the unknown id.
  stranger.access_key = "NOT-A-KEY";
  auto refused = asio::co_spawn(rt.executor(), s3_create_bucket(stranger, t.secret_key), asio::use_future).get();
  ASSERT_FALSE(refused);
  // The service's 403 becomes the Auth kind, and the message joins status, code and text on one
  // line without the XML around them.
  EXPECT_EQ(refused.error().kind, ErrorKind::Auth);
  EXPECT_EQ(refused.error().message, "create bucket failed: 403 Forbidden: InvalidAccessKeyId: The AWS Access Key Id you "
                                     "provided does not exist in our records.");
}

}  // namespace
}  // namespace quarn::s3
