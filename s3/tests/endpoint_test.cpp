// Endpoint parsing, object addresses and key joining over their edge cases.

#include "s3/endpoint.hpp"

#include <gtest/gtest.h>

namespace quarn::s3 {
namespace {

struct EndpointCase {
  std::string endpoint;
  bool allow_http;
  std::string region;
  std::string scheme;  // empty: refused with `error`
  std::string host;
  std::optional<std::uint16_t> port;
  std::string error;
};

TEST(S3Endpoint, ParsesOrRefusesEndpoints) {
  const char* no_http = "endpoint uses http:// but allow_http is not enabled for this profile";
  const EndpointCase cases[] = {
      {"", false, "", "https", "s3.us-east-1.amazonaws.com", {}, ""},
      {"  \t", false, " eu-west-3 ", "https", "s3.eu-west-3.amazonaws.com", {}, ""},
      {"  https://S3.Example.COM:9000/some/path?q=1#f  ", false, "", "https", "s3.example.com", 9000, ""},
      {"https://h.example:443", false, "", "https", "h.example", {}, ""},
      {"http://h.example:80", true, "", "http", "h.example", {}, ""},
      {"http://127.0.0.1:9000", false, "", "", "", {}, no_http},
      {"http://127.0.0.1:9000", true, "", "http", "127.0.0.1", 9000, ""},
      {"HTTP://h.example", false, "", "", "", {}, no_http},
      {"HTTP://h.example", true, "", "http", "h.example", {}, ""},
      {"http://[::1]:9000", true, "", "http", "[::1]", 9000, ""},
      {"host:9000", false, "", "", "", {}, "endpoint has no host"},
      {"mailto:someone@example.com", false, "", "", "", {}, "endpoint has no host"},
      {"s3.example.com", false, "", "", "", {}, "bad endpoint URL: "},
      {"https://h:port", false, "", "", "", {}, "bad endpoint URL: "},
      {"https://user:pw@h.example/x", false, "", "https", "h.example", {}, ""},
  };
  for (const auto& c : cases) {
    Profile p;
    p.endpoint = c.endpoint;
    p.allow_http = c.allow_http;
    p.region = c.region;
    p.bucket = "b";
    auto e = s3_endpoint_url(p);
    if (c.scheme.empty()) {
      ASSERT_FALSE(e) << c.endpoint << " gave " << e->scheme << " " << e->host << " " << e->port.value_or(0);
      EXPECT_EQ(e.error().kind, ErrorKind::Invalid);
      EXPECT_EQ(e.error().message.substr(0, c.error.size()), c.error) << c.endpoint;
      if (c.error.ends_with(": ")) {
        EXPECT_GT(e.error().message.size(), c.error.size());
      }
      continue;
    }
    ASSERT_TRUE(e) << c.endpoint << ": " << e.error().message;
    EXPECT_EQ(e->scheme, c.scheme) << c.endpoint;
    EXPECT_EQ(e->host, c.host) << c.endpoint;
    EXPECT_EQ(e->port, c.port) << c.endpoint;
  }
}

TEST(S3Endpoint, RefusesBucketsThatWouldChangeTheAddress) {
  for (const std::string& bad : std::vector<std::string>{"", "a b", "a/b", "a?b", "a#b", "u@h", "h:1", "a\\b", "caf\xC3\xA9", "a\tb", "a\x7f"}) {
    Profile p;
    p.bucket = bad;
    auto e = s3_endpoint_url(p);
    ASSERT_FALSE(e) << bad;
    EXPECT_EQ(e.error().message, "bad bucket name: " + bad);
  }
  for (const std::string& good : std::vector<std::string>{"b", "my.bucket-01", "UPPER_case", "x~y!$&'()*+,;=%"}) {
    Profile p;
    p.bucket = good;
    EXPECT_TRUE(s3_endpoint_url(p)) << good;
  }
}

TEST(S3Endpoint, ObjectAddressesInBothStyles) {
  struct Case {
    std::string endpoint;
    bool path_style;
    std::optional<std::string> key;
    std::string host, path, url;
  };
  const Case cases[] = {
      {"http://[::1]:9000", true, "a/b.txt", "[::1]:9000", "/b/a/b.txt", "http://[::1]:9000/b/a/b.txt"},
      {"https://h", false, "x y/z", "b.h", "/x%20y/z", "https://b.h/x%20y/z"},
      {"https://h", true, std::nullopt, "h", "/b", "https://h/b"},
      {"https://h", false, std::nullopt, "b.h", "/", "https://b.h/"},
      {"https://h:443", false, "k", "b.h", "/k", "https://b.h/k"},
      {"https://h:8443", false, "p//a/../b/./c", "b.h:8443", "/p//a/../b/./c", "https://b.h:8443/p//a/../b/./c"},
  };
  for (const auto& c : cases) {
    Profile p;
    p.endpoint = c.endpoint;
    p.allow_http = true;
    p.path_style = c.path_style;
    p.bucket = "b";
    auto e = s3_endpoint_url(p);
    ASSERT_TRUE(e) << c.endpoint;
    const auto a = object_url(p, *e, c.key);
    EXPECT_EQ(a.host, c.host);
    EXPECT_EQ(a.path, c.path);
    EXPECT_EQ(a.url, c.url);
  }
}

TEST(S3Keys, JoinKeyAndJoinKeyParts) {
  struct Join {
    std::string prefix, name, key;
  };
  for (const auto& c : {Join{"backups", "  /photos/ ", "backups/photos"}, Join{"", "/a/", "a"}, Join{"p", "///", "p"},
                        Join{"p/", "a", "p//a"}, Join{"", "  ", ""}, Join{" p ", "x", " p /x"}})
    EXPECT_EQ(join_key(c.prefix, c.name), c.key) << c.prefix << "|" << c.name;
  EXPECT_EQ(join_key_parts({"a/", "/b//c", ".keep"}), "a/b/c/.keep");
  EXPECT_EQ(join_key_parts({"", "/", ""}), "");
  EXPECT_EQ(join_key_parts({" a\\b ", "c"}), " a\\b /c");
}

TEST(S3Keys, NoSuchBucketIsRecognisedInAnyCase) {
  EXPECT_TRUE(is_no_such_bucket("request x: <Code>NoSuchBucket</Code>"));
  EXPECT_TRUE(is_no_such_bucket("NOSUCHBUCKET"));
  EXPECT_TRUE(is_no_such_bucket("The specified Bucket Does Not Exist"));
  EXPECT_FALSE(is_no_such_bucket("AccessDenied"));
  EXPECT_FALSE(is_no_such_bucket(""));
}

}  // namespace
}  // namespace quarn::s3
