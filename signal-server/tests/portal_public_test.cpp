// The portal's public page and metadata on the hub in-process against PostgreSQL: the page's bytes
// and headers, the metadata's exact bodies through availability, brand and password, the lockout
// of a guessing network and the per-network request budget behind a trusted proxy.
#include "signal-server/pages/portal_public.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "signal-server/tests/portal_uploader_fixture.hpp"

namespace quarn::hub::testing {
namespace {

using ::testing::HasSubstr;

// Compared as the complete header value up to its line end, so a reordered or added directive
// fails the test too. Everything is closed by default; inline script and style are opened for the
// single document, and connections to its own origin for the metadata call.
constexpr const char* CSP =
    "default-src 'none'; style-src 'self' 'unsafe-inline'; script-src 'unsafe-inline'; connect-src 'self'; img-src 'self'; "
    "frame-ancestors 'none'; base-uri 'none'; form-action 'none'";
const std::string NO_CLOUD = error_json("cloud storage is not configured on this server");

// Adds the metadata request and its expected body to the uploader fixture. The hub is not running
// until a test calls start, which lets each test choose its options.
class PortalPublic : public PortalUploaderFixture {
 protected:
  // Limits are counted per network, so a test passes another network to get a fresh count or
  // another host of the same one to share it.
  Answer meta(const std::string& token, const std::string& headers = {}, const std::string& network = NET_A) {
    return request("GET", "/storage/p/" + token + "/meta", {}, headers, network);
  }
  // Bodies are compared as exact text, so the keys stand in the hub's alphabetical order. That is
  // why rest goes first: it is empty or a brand member ending in a comma, and brand sorts before
  // maxFiles. The default limit is 10,737,418,240 bytes; the cast comes before the shift because
  // 10 << 30 does not fit a 32-bit int.
  static std::string meta_body(const std::string& rest, bool password = false, std::int64_t max = std::int64_t(10) << 30) {
    return R"({)" + rest + R"("maxFiles":500,"maxPackageBytes":)" + std::to_string(max) + R"(,"message":"","name":"Invoices","passwordRequired":)" +
           (password ? "true" : "false") + R"(,"requireEmail":false})";
  }
};

TEST_F(PortalPublic, ThePageIsOneDocumentForEveryTokenWithItsPolicyAndHeaders) {
  start();
  const std::string token = add_portal();
  const Answer known = request("GET", "/storage/p/" + token);
  // The page answers 200 with the same bytes even for a token that does not exist; the difference
  // shows first in the metadata, checked at the end.
  const Answer unknown = request("GET", "/storage/p/no-such-portal");
  for (const Answer& a : {known, unknown}) {
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, std::string(portal_page_html()));
    EXPECT_TRUE(has(a, "\r\ncontent-type: text/html; charset=utf-8\r\n")) << a.head;
    EXPECT_TRUE(has(a, std::string("\r\ncontent-security-policy: ") + CSP + "\r\n")) << a.head;
    EXPECT_TRUE(no_store_headers(a)) << a.head;
  }
  EXPECT_THAT(known.body, HasSubstr("<title>quarn — send files</title>"));
  // The page learns the portal only from its metadata call.
  EXPECT_EQ(known.body.find(token), std::string::npos);
  EXPECT_EQ(meta("no-such-portal").body, error_json("no such portal"));
}

TEST_F(PortalPublic, WithoutCloudStorageThePageIsRefusedBareAndTheMetadataWithItsHeaders) {
  // Without a database there is no cloud store, which the assertion confirms before the two
  // refusals are compared. They share status and body and differ in headers alone.
  start(CloudHubOptions{.with_database = false});
  ASSERT_FALSE(state->cloud_store);
  const Answer page = request("GET", "/storage/p/x");
  EXPECT_EQ(page.status, 503);
  EXPECT_EQ(page.body, NO_CLOUD);
  EXPECT_TRUE(none_of_the_headers(page)) << page.head;
  const Answer m = meta("x");
  EXPECT_EQ(m.status, 503);
  EXPECT_EQ(m.body, NO_CLOUD);
  EXPECT_TRUE(no_store_headers(m)) << m.head;
}

TEST_F(PortalPublic, MetadataBodiesFollowTheStateThePlanAndThePassword) {
  start();
  set_brand(OWNER, "Acme \"Docs\"", true);
  set_brand("premium-owner", "Acme", true);
  // With neither a name nor a logo the brand member is left out entirely, rather than sent empty,
  // although the plan is one that could show it.
  set_brand("max-owner", "", false);  // nothing to show
  const std::string basic = add_portal();
  const std::string premium = add_portal({.owner = "premium-owner", .plan = "premium"});
  // The capital letter and trailing space are deliberate input: the plan must still count as
  // premium, and the brand is expected in this portal's answers.
  const std::string locked = add_portal({.password = "s3cret", .owner = "premium-owner", .plan = "Premium "});
  const std::string bare = add_portal({.password = "s3cret", .owner = "max-owner", .plan = "max"});
  const std::string odd = add_portal({.message = "<b>\"hi\"</b>\x01", .dest_path = "Secret/Folder", .require_email = true,
                                      .max_package_bytes = 7, .max_daily_bytes = 99, .day_bytes = 5, .day_start = 4,
                                      .expires_at = now() + 1, .owner = "nobody-recorded", .plan = std::nullopt});
  const std::string brand = R"("brand":{"logo":true,"name":"Acme"},)";
  const std::string removed = R"({"error":"this portal was removed","reason":"removed"})";

  struct Case {
    const char* what;
    std::string token;
    std::string headers;
    int status;
    std::string body;
  };
  // The 401 answers carry the brand as well, so the password gate can show it before anyone has
  // signed in. After the right password passwordRequired remains true: it describes the portal,
  // not the request.
  const std::vector<Case> cases = {
      {"a Basic owner's stored brand is not sent", basic, {}, 200, meta_body("")},
      {"a Premium owner's brand rides along", premium, {}, 200, meta_body(brand)},
      {"no header", locked, {}, 401, "{" + brand + R"("error":"password required","passwordRequired":true})"},
      {"wrong password", locked, pass_header("nope"), 401, "{" + brand + R"("error":"wrong password","passwordRequired":true})"},
      {"right password", locked, pass_header("s3cret"), 200, meta_body(brand, true)},
      {"an empty brand is no brand", bare, {}, 401, R"({"error":"password required","passwordRequired":true})"},
      {"owner text as JSON strings only", odd, {}, 200,
       R"({"maxFiles":500,"maxPackageBytes":7,"message":"<b>\"hi\"</b>\u0001","name":"Invoices","passwordRequired":false,"requireEmail":true})"},
      {"unknown token", "f00", {}, 404, error_json("no such portal")},
  };
  for (const Case& c : cases) {
    const Answer a = meta(c.token, c.headers);
    EXPECT_EQ(a.status, c.status) << c.what;
    EXPECT_EQ(a.body, c.body) << c.what;
    EXPECT_TRUE(no_store_headers(a)) << c.what << "\n" << a.head;
  }

  // Availability comes before the password; expiry counts from its own second.
  struct Gone {
    const char* what;
    std::string set;
    std::string body;
  };
  // Each row sets every weaker reason along with the one expected, which fixes the precedence:
  // removed before expired, expired before closed.
  const std::vector<Gone> gone = {
      {"revoked, expired and off", "revoked = TRUE, enabled = FALSE, expires_at = 1", removed},
      {"expired at this second and off", "enabled = FALSE, expires_at = " + std::to_string(now()),
       R"({"error":"this portal has expired","reason":"expired"})"},
      {"off", "enabled = FALSE", R"({"error":"this portal is closed","reason":"closed"})"},
  };
  for (const Gone& g : gone) {
    // Clears all three conditions first; otherwise the revoked flag of the first row would decide
    // the later ones too.
    sql("UPDATE cloud_portals SET revoked = FALSE, enabled = TRUE, expires_at = NULL WHERE token = '" + locked + "'");
    sql("UPDATE cloud_portals SET " + g.set + " WHERE token = '" + locked + "'");
    // Sent without a password header to a locked portal, so a 410 instead of a 401 shows that
    // availability is checked first.
    const Answer a = meta(locked);
    EXPECT_EQ(a.status, 410) << g.what;
    EXPECT_EQ(a.body, g.body) << g.what;
    EXPECT_TRUE(no_store_headers(a)) << g.what;
  }

  // Only a plan that shows a brand reads one: a failing read is then a warning and no brand.
  sql("ALTER TABLE cloud_branding RENAME TO cloud_branding_gone");
  // Basic has to be asked before premium: the log keeps what premium's failed read writes, and the
  // check that no warning was logged would then fail.
  EXPECT_EQ(meta(basic).body, meta_body(""));
  EXPECT_FALSE(log.has("brand: ")) << log.text();
  EXPECT_EQ(meta(premium).body, meta_body(""));
  EXPECT_TRUE(log.has("brand: ")) << log.text();

  // Comes last because the table is not renamed back, and without it no portal can be looked up.
  // The answer is a general error that names neither table nor cause.
  sql("ALTER TABLE cloud_portals RENAME TO cloud_portals_gone");
  const Answer failed = meta(basic);
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, error_json("storage backend error"));
  EXPECT_TRUE(no_store_headers(failed));
}

TEST_F(PortalPublic, GuessingLocksTheNetworkOutWhileOthersAndTheMissingHeaderStayAsTheyWere) {
  start();
  const std::string token = add_portal({.password = "right"});
  // Two hex digits make a byte, so this is a 16-byte salt with a hash of 31 bytes, one short of
  // the required length.
  const std::string odd_hash = add_portal({.raw_salt_hex = std::string(32, 'a'), .raw_hash_hex = std::string(62, 'b')});
  const std::string required = R"({"error":"password required","passwordRequired":true})";
  const std::string wrong = R"({"error":"wrong password","passwordRequired":true})";

  // Neither a missing header nor one with a byte outside visible ASCII is counted.
  for (int i = 0; i < 25; ++i) {
    // Fifty uncounted requests in all, well past the 20 that lock, so counting even one of the two
    // kinds would change the answers.
    EXPECT_EQ(meta(token).body, required);
    EXPECT_EQ(meta(token, pass_header("caf\xc3\xa9")).body, required);
  }
  // An empty header is a wrong password, and rotating hosts inside one /64 share the count.
  EXPECT_EQ(meta(token, pass_header("")).body, wrong);
  // Nineteen guesses after the empty one make 20, each still answered as wrong. They split evenly,
  // ten per host, so a count kept per host would not reach the limit and the next loop would fail.
  for (int i = 1; i < 20; ++i)
    EXPECT_EQ(meta(token, pass_header("guess" + std::to_string(i)), i % 2 ? NET_A_OTHER_HOST : NET_A).body, wrong);

  // Even the right password is refused now, from both hosts. The wait is at most 900 seconds, the
  // 15 minutes of the lockout.
  for (const char* network : {NET_A, NET_A_OTHER_HOST}) {
    const Answer a = meta(token, pass_header("right"), network);
    EXPECT_EQ(a.status, 429) << network;
    EXPECT_EQ(a.body, error_json("too many password attempts; try again later"));
    EXPECT_GE(retry_after(a), 1);
    EXPECT_LE(retry_after(a), 900);
    EXPECT_TRUE(no_store_headers(a));
  }
  // The lockout applies to attempts: a request without a password still gets the plain 401, and
  // another network can open the portal.
  EXPECT_EQ(meta(token).body, required);
  EXPECT_EQ(meta(token, pass_header("right"), NET_B).status, 200);

  // A stored hash that is not 32 bytes long opens for nothing.
  EXPECT_EQ(meta(odd_hash, pass_header("right"), NET_B).body, wrong);
}

TEST_F(PortalPublic, MetadataIsChargedPerForwardedNetworkBeforeAnyLookup) {
  start();
  const std::string open = add_portal();
  const std::string locked = add_portal({.password = "pw"});
  const std::string closed = add_portal({.enabled = false});
  // Unknown tokens, refused passwords and closed portals pay like any other request.
  const std::vector<std::pair<std::string, int>> spend = {{"unknown", 404}, {locked, 401}, {closed, 410}, {open, 200}};
  // Spends the whole budget of 600 requests, 150 on each of the four tokens. ASSERT stops at the
  // first wrong status, since later ones would say nothing new.
  for (int i = 0; i < 600; ++i) {
    const auto& [token, status] = spend[i % spend.size()];
    ASSERT_EQ(meta(token).status, status) << i;
  }
  // The next request is refused even from the other host of the network. The unknown token gets
  // 429 instead of its 404, which shows that the charge is made before the portal is looked up.
  for (const std::string& token : {open, std::string("unknown")}) {
    const Answer a = meta(token, {}, NET_A_OTHER_HOST);
    EXPECT_EQ(a.status, 429);
    EXPECT_EQ(a.body, error_json("too many requests from your network; try again later"));
    EXPECT_GE(retry_after(a), 1);
    EXPECT_TRUE(no_store_headers(a));
  }
  EXPECT_EQ(meta(open, {}, NET_B).status, 200);
  // The page itself charges nothing.
  EXPECT_EQ(request("GET", "/storage/p/" + open).status, 200);
}

}  // namespace
}  // namespace quarn::hub::testing
