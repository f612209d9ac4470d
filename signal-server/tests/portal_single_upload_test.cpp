// A declared file of a portal package sent whole in one request, on the hub in-process against
// PostgreSQL with the folder store (and once an s3rver bucket): the declared size and its headers,
// the bodies that do not match it and what the day keeps of them, and the refusals sent before the
// body.
#include "signal-server/portal/portal_single_upload.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "signal-server/tests/portal_package_fixture.hpp"

namespace quarn::hub::testing {
namespace {

class PortalSingleUpload : public PortalUpload {
 protected:
  std::string target(const std::string& token, const Package& p, const std::string& path) {
    return fmt::format("/storage/p/{}/file?pkg={}&grant={}&path={}", token, p.id, p.grant, path);
  }
  // A request whose head is written as given: no size header unless the test names one.
  Answer raw(const std::string& method, const std::string& target, const std::string& headers,
             const std::string& body) {
    return parse_answer(http_request(port, method + " " + target + " HTTP/1.1\r\nHost: hub\r\nConnection: close\r\n" +
                                               "X-Forwarded-For: " + NET_A + "\r\n" + headers + "\r\n" + body));
  }
  std::int64_t usage_bytes() {
    const auto r = sql(std::string("SELECT bytes FROM cloud_usage WHERE user_sub = '") + OWNER + "'");
    return r.empty() ? 0 : r[0][0].as<std::int64_t>();
  }
};

TEST_F(PortalSingleUpload, TheDeclaredSizeDecidesAndTheDayKeepsOnlyWhatArrived) {
  start();
  const std::string token = add_portal();
  for (const std::string method : {"PUT", "POST"}) {
    const Package p = create(token, {{"a.txt", 10}, {"b.txt", 10}});
    const std::int64_t day = day_bytes(token);
    const std::int64_t usage = usage_bytes();

    const Answer unsized = raw(method, target(token, p, "a.txt"), "", "");
    EXPECT_EQ(unsized.status, 411) << method;
    EXPECT_EQ(unsized.body, error_json("Content-Length or X-Quarn-Size is required")) << method;
    EXPECT_TRUE(no_store_headers(unsized)) << method;
    EXPECT_EQ(day_bytes(token), day) << method;

    struct Case {
      std::string what;
      std::string headers;
      std::string body;
      std::string error;
      std::int64_t day_kept;
    };
    const std::vector<Case> cases = {
        {"half of the declared size", "X-Quarn-Size: 10\r\nContent-Length: 5\r\n", "12345",
         "body shorter than the declared size", 5},
        {"one byte too many", "X-Quarn-Size: 10\r\nContent-Length: 11\r\n", "12345678901", "body exceeds the declared size", 10},
    };
    std::int64_t kept = 0;
    for (const Case& c : cases) {
      const Answer a = raw(method, target(token, p, "a.txt"), c.headers, c.body);
      EXPECT_EQ(a.status, 400) << method << " " << c.what;
      EXPECT_EQ(a.body, error_json(c.error)) << method << " " << c.what;
      kept += c.day_kept;
      EXPECT_EQ(day_bytes(token), day + kept) << method << " " << c.what;
      EXPECT_EQ(usage_bytes(), usage) << method << " " << c.what;
      EXPECT_EQ(stored_bytes(folder_of(p) + "/a.txt").substr(0, 1), "<") << method << " " << c.what;
    }

    const Answer a = raw(method, target(token, p, "a.txt"), "X-Quarn-Size: 10\r\nContent-Length: 10\r\n", "0123456789");
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.body, R"({"ok":true,"size":10})");
    EXPECT_TRUE(no_store_headers(a));
    EXPECT_EQ(stored_bytes(folder_of(p) + "/a.txt"), "0123456789");
    EXPECT_EQ(recorded(p, "a.txt").substr(0, 7), "1|10|t|") << method;
    EXPECT_EQ(usage_bytes(), usage + 10);

    const Answer again = raw(method, target(token, p, "a.txt"), "Content-Length: 10\r\n", "0123456789");
    EXPECT_EQ(again.status, 400);
    EXPECT_EQ(again.body, error_json("file already uploaded"));
  }
}

TEST_F(PortalSingleUpload, ARefusalIsSentBeforeTheBodyIsAskedFor) {
  CloudHubOptions options;
  options.env["QUARN_CLOUD_LIMITS"] = R"({"basic":{"storageBytes":100,"ingressBytes":0,"egressBytes":0}})";
  start(std::move(options));
  const std::string token = add_portal();
  const Package p = create(token, {{"a.txt", 10}});
  // The owner's storage fills up after the package was created.
  sql(std::string("UPDATE cloud_usage SET bytes = 95 WHERE user_sub = '") + OWNER + "'");
  struct Case {
    std::string what;
    std::string target;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"a wrong grant", target(token, Package{p.id, std::string(p.grant.size(), '0')}, "a.txt"), 404,
       error_json("no such package")},
      {"an undeclared file", target(token, p, "other.txt"), 400, error_json("file is not declared in this package")},
      {"the owner's storage full", target(token, p, "a.txt"), 507,
       error_json("the recipient cannot accept more files right now")},
  };
  for (const Case& c : cases) {
    const std::string head = "PUT " + c.target + " HTTP/1.1\r\nHost: hub\r\nConnection: close\r\nX-Forwarded-For: " +
                             NET_A + "\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n";
    HeldRequest held(port, head, "");
    ASSERT_TRUE(held.ok());
    // Nothing of the body is sent: the answer must come without it.
    const Answer a = held.finish("");
    EXPECT_EQ(a.status, c.status) << c.what;
    EXPECT_EQ(a.body, c.body) << c.what;
    EXPECT_EQ(a.head.find("100 Continue"), std::string::npos) << c.what;
  }
  EXPECT_EQ(stored_bytes(folder_of(p) + "/a.txt").substr(0, 1), "<");
  // The refused booking gave its charge back.
  EXPECT_EQ(day_bytes(token), 0);
}

TEST_F(PortalSingleUpload, FortyMebibytesThroughAnObjectStoreArriveEqual) {
  CloudHubOptions options;
  options.s3_backend = true;
  start(std::move(options));
  if (IsSkipped()) return;
  const std::string token = add_portal();
  const std::string data = pattern(40 * MIB, 's');
  const Package p = create(token, {{"big.bin", data.size()}});
  const Answer a = request("PUT", target(token, p, "big.bin"), data);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(digest(stored_bytes(folder_of(p) + "/big.bin")), digest(data));
  EXPECT_EQ(day_bytes(token), static_cast<std::int64_t>(data.size()));
}

}  // namespace
}  // namespace quarn::hub::testing
