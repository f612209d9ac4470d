// The signer against AWS's published S3 examples and, for a generated table, against botocore's
// signer run with the same fixed clock.

#include "s3/sigv4.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <ctime>

#include "s3/endpoint.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/process.hpp"

namespace quarn::s3 {
namespace {

using namespace std::chrono_literals;

constexpr const char* AWS_ACCESS = "AKIAIOSFODNN7EXAMPLE";
constexpr const char* AWS_SECRET = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";

std::chrono::system_clock::time_point utc(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

Profile aws_example_profile() {
  Profile p;
  p.bucket = "examplebucket";
  p.access_key = AWS_ACCESS;
  p.endpoint = "https://s3.amazonaws.com";
  return p;
}

TEST(Sigv4Published, HeaderExamplesGiveAwsSignatures) {
  struct Case {
    QueryPairs query;
    const char* signature;
  };
  const Case cases[] = {
      {{{"lifecycle", ""}}, "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
      {{{"prefix", "J"}, {"max-keys", "2"}}, "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
  };
  for (const auto& c : cases) {
    SigningInputs in;
    in.access_key = AWS_ACCESS;
    in.secret_key = AWS_SECRET;
    in.region = "us-east-1";
    in.method = "GET";
    in.host = "examplebucket.s3.amazonaws.com";
    in.path = "/";
    in.query = canonical_query(c.query);
    in.payload_hash = std::string(EMPTY_PAYLOAD_SHA256);
    in.dates = amz_dates(utc(2013, 5, 24, 0, 0, 0));
    EXPECT_EQ(sigv4_authorization(in),
              fmt::format("AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
                          "SignedHeaders=host;x-amz-content-sha256;x-amz-date, Signature={}",
                          c.signature))
        << in.query;
  }
}

TEST(Sigv4Published, PresignedGetGivesAwsUrl) {
  auto url = presign_get_url(aws_example_profile(), AWS_SECRET, "test.txt", 86400, utc(2013, 5, 24, 0, 0, 0));
  ASSERT_TRUE(url) << url.error().message;
  EXPECT_EQ(*url,
            "https://examplebucket.s3.amazonaws.com/test.txt?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential="
            "AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2Faws4_request&X-Amz-Date=20130524T000000Z&X-Amz-"
            "Expires=86400&X-Amz-SignedHeaders=host&X-Amz-Signature="
            "aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404");
}

TEST(Sigv4Encoding, KeysAndQueriesEncodeByteByByte) {
  EXPECT_EQ(uri_encode("a b+c=d?e#f%g/\xC3\xA9~-._", true), "a%20b%2Bc%3Dd%3Fe%23f%25g/%C3%A9~-._");
  EXPECT_EQ(uri_encode("x/y", false), "x%2Fy");
  EXPECT_EQ(canonical_query({{"uploadId", "u/1"}, {"partNumber", "3"}}), "partNumber=3&uploadId=u%2F1");
  EXPECT_EQ(canonical_query({{"uploads", ""}}), "uploads=");
  EXPECT_EQ(canonical_query({{"a", "2"}, {"a", "10"}, {"A", "z"}}), "A=z&a=10&a=2");
  EXPECT_EQ(canonical_query({}), "");
}

TEST(Sigv4Clock, DatesComeFromOneReadingAndStayWithTheRequest) {
  const auto before_midnight = utc(2024, 12, 31, 23, 59, 59) + 900ms;
  const AmzDates dates = amz_dates(before_midnight);
  EXPECT_EQ(dates.request, "20241231T235959Z");
  EXPECT_EQ(dates.scope, "20241231");
  Profile p = aws_example_profile();
  auto signed_request = sign_request(p, AWS_SECRET, {"GET", "k", {}, std::string(EMPTY_PAYLOAD_SHA256), {}}, dates);
  ASSERT_TRUE(signed_request);
  // Sending happens later; what goes out is what was signed.
  EXPECT_EQ(signed_request->headers[0].value, "20241231T235959Z");
  EXPECT_NE(signed_request->headers.back().value.find("/20241231/us-east-1/s3/aws4_request"), std::string::npos);
}

TEST(Sigv4Presign, ValidityIsClampedAndSignatureComesLast) {
  struct Case {
    std::uint64_t validity;
    const char* expires;
  };
  const Case cases[] = {{0, "X-Amz-Expires=1&"}, {10 * 86400, "X-Amz-Expires=604800&"}, {604799, "X-Amz-Expires=604799&"}};
  for (const auto& c : cases) {
    auto url = presign_get_url(aws_example_profile(), AWS_SECRET, "a b", c.validity, utc(2025, 1, 2, 3, 4, 5));
    ASSERT_TRUE(url);
    EXPECT_NE(url->find(c.expires), std::string::npos) << c.validity;
    const auto algorithm = url->find("?X-Amz-Algorithm=");
    const auto credential = url->find("&X-Amz-Credential=");
    const auto date = url->find("&X-Amz-Date=20250102T030405Z");
    const auto headers = url->find("&X-Amz-SignedHeaders=host");
    const auto sig = url->find("&X-Amz-Signature=");
    EXPECT_TRUE(algorithm < credential && credential < date && date < headers && headers < sig) << *url;
    EXPECT_EQ(url->size() - sig, std::string("&X-Amz-Signature=").size() + 64);
  }
  Profile anonymous = aws_example_profile();
  anonymous.access_key = "  ";
  auto refused = presign_get_url(anonymous, AWS_SECRET, "k", 60);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "presign needs an access key");
}

// One generated case: the profile and request on our side, the URL botocore is given on its side
// (built from the raw key with the quoting the AWS SDKs use for S3).
struct OracleCase {
  std::string name;
  std::string endpoint;
  bool path_style;
  std::string method;
  std::string key;
  QueryPairs query;
  std::string payload_hash;
  std::vector<SignedHeader> extra;
  std::string oracle_base;  // scheme, authority and, in path style, "/" + bucket
};

std::vector<OracleCase> oracle_cases() {
  const std::string empty(EMPTY_PAYLOAD_SHA256);
  const std::string unsigned_payload(UNSIGNED_PAYLOAD);
  const std::string body_hash = sha256_hex(std::string_view("<CompleteMultipartUpload/>"));
  return {
      {"awkward key", "https://s3.example.com", false, "PUT", "dir/a b+c=d?e#f%g\xC3\xA9.txt", {}, unsigned_payload, {},
       "https://bk.s3.example.com"},
      {"query value with slash", "https://s3.example.com", false, "GET", "k", {{"marker", "a/b"}}, empty, {},
       "https://bk.s3.example.com"},
      {"uploadId before partNumber", "http://127.0.0.1:9000", true, "PUT", "big/file.bin",
       {{"uploadId", "2~x/y=="}, {"partNumber", "7"}}, unsigned_payload, {}, "http://127.0.0.1:9000/bk"},
      {"uploads", "http://127.0.0.1:9000", true, "POST", "big/file.bin", {{"uploads", ""}}, empty, {},
       "http://127.0.0.1:9000/bk"},
      {"no query", "https://s3.example.com", true, "HEAD", "x", {}, empty, {}, "https://s3.example.com/bk"},
      {"default port written out", "https://S3.Example.com:443/ignored?q=1", false, "GET", "x", {}, empty, {},
       "https://bk.s3.example.com"},
      {"explicit port", "https://s3.example.com:8443", false, "GET", "x", {}, empty, {},
       "https://bk.s3.example.com:8443"},
      {"ipv6", "http://[::1]:9000", true, "GET", "a/b.txt", {}, empty, {}, "http://[::1]:9000/bk"},
      {"completion body", "https://s3.example.com", false, "POST", "big", {{"uploadId", "u1"}}, body_hash, {},
       "https://bk.s3.example.com"},
      {"extra x-amz headers", "https://s3.example.com", false, "PUT", "copy/dst",
       {},
       unsigned_payload,
       {{"x-amz-copy-source", "/bk/src%20key"}, {"x-amz-checksum-sha256", "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU="}},
       "https://bk.s3.example.com"},
      {"empty access key", "https://s3.example.com", false, "GET", "k", {}, empty, {}, "https://bk.s3.example.com"},
  };
}

TEST(Sigv4Oracle, GeneratedRequestsMatchBotocore) {
  if (!testing::have_program("/usr/bin/python3")) GTEST_SKIP() << "python3 missing: run scripts/setup";
  const auto when = utc(2025, 3, 9, 12, 34, 56);
  const AmzDates dates = amz_dates(when);
  nlohmann::json cases = nlohmann::json::array();
  std::vector<SignedRequest> ours;
  std::vector<std::string> presigned;
  for (const auto& c : oracle_cases()) {
    Profile p;
    p.endpoint = c.endpoint;
    p.path_style = c.path_style;
    p.allow_http = true;
    p.bucket = "bk";
    p.region = " eu-central-1 ";
    p.access_key = c.name == "empty access key" ? "" : " AKIDEXAMPLE ";
    const std::string secret = " secret/with+chars ";
    auto signed_request = sign_request(p, secret, {c.method, c.key, c.query, c.payload_hash, c.extra}, dates);
    ASSERT_TRUE(signed_request) << c.name << ": " << signed_request.error().message;
    ours.push_back(*signed_request);
    nlohmann::json headers = nlohmann::json::array();
    for (const auto& h : c.extra) headers.push_back({h.name, h.value});
    nlohmann::json params = nlohmann::json::array();
    for (const auto& [n, v] : c.query) params.push_back({n, v});
    const std::string access = c.name == "empty access key" ? "" : "AKIDEXAMPLE";
    cases.push_back({{"kind", "header"}, {"method", c.method}, {"base", c.oracle_base}, {"key", c.key},
                     {"params", params}, {"headers", headers}, {"payload_hash", c.payload_hash}, {"access", access},
                     {"secret", secret}, {"region", "eu-central-1"}, {"time", dates.request}});
    if (access.empty()) continue;
    auto url = presign_get_url(p, secret, c.key, 3600, when);
    ASSERT_TRUE(url) << c.name;
    presigned.push_back(*url);
    cases.push_back({{"kind", "presign"}, {"base", c.oracle_base}, {"key", c.key}, {"expires", 3600},
                     {"access", access}, {"secret", secret}, {"region", "eu-central-1"}, {"time", dates.request}});
  }
  const auto run = testing::run_command({"/usr/bin/python3", quarn::testing::source_path().string() + "/tests/support/sigv4_oracle.py"},
                               {}, 60s, nlohmann::json{{"cases", cases}}.dump());
  ASSERT_EQ(run.exit_code, 0) << run.output;
  const auto results = nlohmann::json::parse(run.output)["results"];
  ASSERT_EQ(results.size(), cases.size());
  std::size_t header_i = 0;
  std::size_t presign_i = 0;
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (cases[i]["kind"] == "presign") {
      EXPECT_EQ(presigned[presign_i++], results[i]["url"].get_ref<const std::string&>());
      continue;
    }
    const auto& mine = ours[header_i++];
    EXPECT_EQ(mine.canonical, results[i]["canonical"].get_ref<const std::string&>()) << cases[i].dump();
    EXPECT_EQ(mine.headers.back().value, results[i]["authorization"].get_ref<const std::string&>()) << cases[i].dump();
  }
}

}  // namespace
}  // namespace quarn::s3
