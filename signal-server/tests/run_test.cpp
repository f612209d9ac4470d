// `run` and the shared state: start-up lines, the address database, the database handle, and the
// real hub answering on every route.
#include "signal-server/hub/lib.hpp"

#include <fstream>

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pqxx/pqxx>

#include "signal-server/base/unix_time.hpp"
#include "signal-server/state/hub_state.hpp"
#include "signal-server/tag/tag.hpp"
#include "signal-server/tests/auth_fixture.hpp"
#include "signal-server/tests/hub_child.hpp"
#include "tests/support/mmdb.hpp"
#include "tests/support/postgres.hpp"

namespace quarn::hub {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::HubChild;

// Checks hub start-up from two sides. The HubRun tests call build_hub_state in process with a
// Captured environment and console, then inspect the returned state and the exact text it logged.
// The HubServing tests share one running hub, started by the suite set-up, and send it raw HTTP on
// the port read from its start-up output. The last test starts a hub of its own, with sign-in
// required and a store directory but no database, and compares the answers with and without a
// token.
struct Captured {
  std::string err;
  std::map<std::string, std::string> vars;
  // The first callback holds a pointer to this object, so the Captured must outlive the Console
  // and stay where it is. Each line gets its newline here, which is why expected texts end in one.
  // Text sent to the second callback is dropped and cannot be asserted on.
  Console console() {
    return Console{[this](std::string_view l) { err.append(l).append("\n"); }, [](std::string_view) {}};
  }
  // Only names put in `vars` exist for the hub, so the real process environment cannot change a
  // result. A missing name gives nullopt, which differs from a variable set to an empty string.
  EnvLookup env() {
    return [this](const std::string& n) -> std::optional<std::string> {
      auto it = vars.find(n);
      return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
  }
};

// Compared as the whole output or as its tail, so one additional start-up line after it makes a
// test fail.
const std::string AUTH_LINE = "quarn-signal: auth disabled (open signaling)\n";

TEST(HubRun, BareStateWritesOnlyTheAuthLine) {
  Captured c;
  // The spaces around 5 must be ignored when the limit is read. The "0" must stay a limit of zero
  // and not fall back to a default, while ShareDl, which is not set here, shows its default of
  // 600.
  c.vars = {{"QUARN_RATE_SHARE_ZIP", " 5 "}, {"QUARN_RATE_LOGO", "0"}};
  HubConfig config;
  config.admin_token = "adm";
  config.usage_token = "use";
  auto state = build_hub_state(config, c.env(), c.console());
  EXPECT_EQ(c.err, AUTH_LINE);  // no budgets line without cloud storage
  EXPECT_FALSE(state->geoip);
  EXPECT_FALSE(state->db.pool);
  EXPECT_FALSE(state->cloud_store);
  EXPECT_FALSE(state->tags);
  EXPECT_FALSE(state->auth_state.required);
  EXPECT_EQ(state->admin_token, "adm");
  EXPECT_FALSE(state->forget_token);
  EXPECT_EQ(state->usage_token, "use");
  EXPECT_EQ(state->budgets.limit(BudgetKind::ShareZip), 5u);
  EXPECT_EQ(state->budgets.limit(BudgetKind::Logo), 0u);
  EXPECT_EQ(state->budgets.limit(BudgetKind::ShareDl), 600u);
  EXPECT_FALSE(state->cloud_quic_info.get());
  EXPECT_FALSE(state->speedtest_tcp_info.get());
  // The slot accepts one value: the first set succeeds, the second returns false and leaves the
  // first in place, so the advertised address is unchanged afterwards.
  EXPECT_TRUE(state->cloud_quic_info.set({"quic.example:443", "ab"}));
  EXPECT_FALSE(state->cloud_quic_info.set({"other:1", "cd"}));
  EXPECT_EQ(state->cloud_quic_info.get()->advertise, "quic.example:443");
}

TEST(HubRun, GeoIpDatabaseGivesCountryAndCity) {
  testing::TempDir dir("quarn-geo");
  const std::string path = dir.path() + "/city.mmdb";
  ASSERT_TRUE(quarn::testing::write_city_mmdb(path, {{"203.0.113.0/24", "NZ", "Wellington"},
                                                     {"2001:db8:1::/48", "DE", "Köln"},
                                                     {"198.51.100.0/25", "JP", ""}}));
  Captured c;
  HubConfig config;
  config.geoip_db = path;
  auto state = build_hub_state(config, c.env(), c.console());
  EXPECT_EQ(c.err, AUTH_LINE);
  ASSERT_TRUE(state->geoip);
  auto at = [&](const char* ip) { return geo_lookup(state->geoip.get(), *IpAddr::parse(ip)); };
  EXPECT_EQ(at("203.0.113.77"), (GeoLocation{"NZ", "Wellington"}));
  // An IPv4 address in its IPv6-mapped form has to find the IPv4 network, here as 203.0.113.1.
  EXPECT_EQ(at("::ffff:203.0.113.1"), (GeoLocation{"NZ", "Wellington"}));
  EXPECT_EQ(at("2001:db8:1:ffff::1"), (GeoLocation{"DE", "Köln"}));
  EXPECT_EQ(at("198.51.100.5"), (GeoLocation{"JP", std::nullopt}));
  EXPECT_EQ(at("198.51.100.200"), GeoLocation{});
  EXPECT_EQ(at("2001:db8:2::1"), GeoLocation{});
  // A null database yields an empty location, so a hub started without one can use the same call.
  EXPECT_EQ(geo_lookup(nullptr, *IpAddr::parse("203.0.113.77")), GeoLocation{});
}

TEST(HubRun, UnusableGeoIpFilesAreReportedOnce) {
  testing::TempDir dir("quarn-geo");
  const std::string junk = dir.path() + "/junk.mmdb";
  std::ofstream(junk) << "not a database at all";
  const std::string missing = dir.path() + "/missing.mmdb";
  // An empty reason selects the opposite check below: the junk file exists, so its message must
  // not claim that the file is missing.
  for (const auto& [path, reason] : {std::pair{missing, std::string("No such file or directory")},
                                     std::pair{junk, std::string("")}}) {
    Captured c;
    HubConfig config;
    config.geoip_db = path;
    auto state = build_hub_state(config, c.env(), c.console());
    EXPECT_FALSE(state->geoip);
    // Takes the first line with its newline. With no newline at all, npos + 1 wraps to 0 and
    // `first` is empty, so the prefix check fails and prints the output.
    const auto first = c.err.substr(0, c.err.find('\n') + 1);
    EXPECT_TRUE(first.starts_with("quarn-signal: geoip db " + path + ": ")) << c.err;
    EXPECT_TRUE(first.ends_with(" (geo will be 'unknown')\n")) << c.err;
    if (!reason.empty()) EXPECT_THAT(first, HasSubstr(reason));
    else EXPECT_THAT(first, Not(HasSubstr("No such file")));
    // Nothing but the auth line may follow, which proves that the geo message comes first and is
    // written once.
    EXPECT_EQ(c.err.substr(first.size()), AUTH_LINE);
  }
}

TEST(HubRun, DatabaseHandleWithAPool) {
  Captured c;
  HubConfig config;
  // The unclosed bracket makes the URL unreadable. The state is still built, only without a pool,
  // and the reason goes to the console.
  config.pg_url = "postgres://[bad";
  auto bad = build_hub_state(config, c.env(), c.console());
  EXPECT_FALSE(bad->db.pool);
  EXPECT_THAT(c.err, HasSubstr("quarn-signal: bad QUARN_PG url: "));

  quarn::testing::PostgresCluster pg;
  ASSERT_TRUE(pg.ok()) << pg.error();
  config.pg_url = pg.url();
  // A fresh capture keeps the error of the bad URL out of the exact comparison below.
  Captured d;
  auto state = build_hub_state(config, d.env(), d.console());
  EXPECT_EQ(d.err, AUTH_LINE);
  ASSERT_TRUE(state->db.pool);
  // The tag store comes with the pool, and only with it.
  ASSERT_TRUE(state->tags);
  // Compares the pointers: the tag store works on the hub's own pool and does not open a second
  // one.
  EXPECT_EQ(state->tags->pool, state->db.pool);
  EXPECT_FALSE(bad->tags);
  // The lease is declared before the transaction, so the transaction is destroyed first and ends
  // while its connection is still held.
  auto lease = state->db.pool->acquire();
  ASSERT_TRUE(lease) << lease.error().message;
  pqxx::work tx(**lease);
  EXPECT_EQ(tx.exec1("SELECT 40 + 2")[0].as<int>(), 42);
}

// The members are static because googletest creates a new fixture object for each test, while the
// hub is started once for the suite.
class HubServing : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Port 0 lets the system pick a free port, so the real number has to be read from the hub's
    // output.
    hub_ = new HubChild({"-addr", "127.0.0.1:0"});
    err_ = hub_->wait_for_err("quarn-signal: auth");
    // Zero stands for a port that was not found. The tests assert on it first and print the
    // captured output, since a fatal assertion could not be tied to one test here.
    port_ = testing::banner_port(err_).value_or(0);
  }
  static void TearDownTestSuite() { delete hub_; }
  static HubChild* hub_;
  static std::string err_;
  static std::uint16_t port_;
};
HubChild* HubServing::hub_ = nullptr;
std::string HubServing::err_;
std::uint16_t HubServing::port_ = 0;

// Expects a complete answer with the blank line that ends the headers; the 4 skips that separator.
std::string body_of(const std::string& answer) { return answer.substr(answer.find("\r\n\r\n") + 4); }

TEST_F(HubServing, RoutesWithoutTheirServiceAnswerAClearRefusal) {
  ASSERT_NE(port_, 0) << err_;
  EXPECT_TRUE(err_.ends_with(AUTH_LINE)) << err_;
  struct Case {
    const char* path;
    const char* error;
  };
  // Two kinds of refusal share status 503: one names the setting that is needed, the other says
  // that storage is not configured.
  for (const auto& c : {Case{"/geo?ip=1.2.3.4", "the address lookup requires the hub to run with auth (QUARN_REQUIRE_AUTH)"},
                        Case{"/storage/speedtest/down", "cloud storage requires the hub to run with auth (QUARN_REQUIRE_AUTH)"},
                        Case{"/storage/status", "cloud storage is not configured on this server"},
                        Case{"/storage/quic-info", "cloud storage is not configured on this server"},
                        Case{"/storage/s/tok/meta", "cloud storage is not configured on this server"},
                        Case{"/tag/me", "quarntag requires the hub to run with auth (QUARN_REQUIRE_AUTH)"},
                        Case{"/tag/profile-key", "quarntag requires the hub to run with auth (QUARN_REQUIRE_AUTH)"}}) {
    const auto answer = testing::http_get(port_, c.path);
    EXPECT_THAT(answer, HasSubstr("HTTP/1.1 503 Service Unavailable\r\n")) << c.path;
    EXPECT_THAT(answer, HasSubstr("Content-Type: application/json\r\n")) << c.path;
    // Doubled braces are how fmt writes a literal brace. Comparing the whole body also rules out
    // additional fields.
    EXPECT_EQ(body_of(answer), fmt::format(R"({{"error":"{}"}})", c.error)) << c.path;
  }
  // The speed test's public routes are served; a hub without data planes has none to advertise.
  EXPECT_EQ(body_of(testing::http_get(port_, "/storage/speedtest/ping")), R"({"ok":true})");
  EXPECT_EQ(body_of(testing::http_get(port_, "/storage/speedtest-info")), R"({"enabled":false})");
  // The admin routes are served: without QUARN_ADMIN_TOKEN they refuse everyone.
  EXPECT_THAT(testing::http_get(port_, "/admin/stats"), HasSubstr("HTTP/1.1 401 Unauthorized\r\n"));
  EXPECT_THAT(testing::http_get(port_, "/"), HasSubstr("HTTP/1.1 404 Not Found\r\n"));
  // The signalling endpoint is served: a plain GET is not an upgrade.
  EXPECT_THAT(testing::http_get(port_, "/ws"), HasSubstr("HTTP/1.1 400 Bad Request\r\n"));
  // The expected text spans two lines, so Allow must directly follow the status line.
  EXPECT_THAT(testing::http_request(port_, "OPTIONS /ws HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"),
              HasSubstr("HTTP/1.1 405 Method Not Allowed\r\nAllow: GET,HEAD\r\n"));
}

TEST_F(HubServing, HeadGivesStatusAndHeadersOnly) {
  ASSERT_NE(port_, 0) << err_;
  const auto answer =
      testing::http_request(port_, "HEAD /admin/healthz HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(answer, HasSubstr("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(answer, HasSubstr("Content-Length: 2\r\n"));  // "ok"
  // The length still describes the two bytes a GET would carry, but the answer must stop at the
  // blank line.
  EXPECT_TRUE(answer.ends_with("\r\n\r\n")) << answer;
}

TEST_F(HubServing, JsonBodyCapComesBeforeTheHandler) {
  ASSERT_NE(port_, 0) << err_;
  auto post = [](const std::string& body) {
    return testing::http_request(port_, "POST /tag/messages HTTP/1.1\r\nHost: h\r\nConnection: close\r\n"
                                        "Content-Type: application/json\r\nContent-Length: " +
                                            std::to_string(body.size()) + "\r\n\r\n" + body);
  };
  std::string exact = R"({"to":"bob","body":")";
  // Fills the body to exactly 2 MiB: 2097152 bytes less the 20 of the opening text and the 2 of
  // the closing quote and brace leaves 2097130 letters.
  exact += std::string((2u << 20) - exact.size() - 2, 'a') + "\"}";
  // A body of exactly the cap reaches the handler, which refuses for lack of auth. The `re`
  // delimiter is needed because the text itself contains a parenthesis followed by a quote.
  EXPECT_EQ(body_of(post(exact)), R"re({"error":"quarntag requires the hub to run with auth (QUARN_REQUIRE_AUTH)"})re");
  // One more byte, still valid JSON, gets 413 in place of the handler's refusal, so the size is
  // checked first.
  EXPECT_THAT(post(exact + " "), HasSubstr("HTTP/1.1 413 Payload Too Large\r\n"));
}

// A hub that requires sign-in and has a store but no database: hosted storage is off. The tag
// routes ask who calls before they say the directory is missing; the storage routes say storage is
// off to everyone, signed in or not.
TEST(HubWithoutDatabase, TagRoutesAskForTheSignInFirstAndStorageRoutesForTheStore) {
  // The key server and the store directory are declared before the hub, so they are destroyed
  // after it and stay available while it runs.
  testing::JwksServer jwks;
  testing::TempDir store("quarn-hub-store");
  HubChild hub({"-addr", "127.0.0.1:0"}, {{"QUARN_REQUIRE_AUTH", "on"},
                                           {"QUARN_OIDC_ISSUER", testing::ISSUER},
                                           {"QUARN_OIDC_JWKS", jwks.url()},
                                           {"QUARN_OIDC_AUDIENCE", testing::AUDIENCE},
                                           {"QUARN_CLOUD_DIR", store.path()}});
  const auto port = testing::banner_port(hub.wait_for_err("quarn-signal listening on "));
  ASSERT_TRUE(port) << hub.wait(std::chrono::seconds(1)).err;
  // Issuer and audience repeat what the hub is configured with, and the expiry lies an hour ahead,
  // so the token stays valid for the whole test.
  const std::string signed_in =
      "Bearer " + jwks.k1.token(testing::header("RS256", "k1"),
                                fmt::format(R"({{"iss":"{}","aud":"{}","exp":{},"sub":"u1","plan":"premium"}})",
                                            testing::ISSUER, testing::AUDIENCE, unix_now() + 3600));
  const std::string no_store = "cloud storage is not configured on this server";
  struct Case {
    const char* method;
    const char* target;
    const char* body;  // sent as JSON when not empty
    std::string unsigned_error;
    std::string signed_error;
  };
  // Only the tag route has different errors in the two columns. The storage routes must answer
  // alike, or they would reveal that sign-in is checked before the store.
  const Case cases[] = {
      {"GET", "/tag/me", "", "missing bearer token", "quarntag is not configured on this server (needs QUARN_PG)"},
      {"GET", "/storage/list", "", no_store, no_store},
      {"GET", "/storage/status", "", no_store, no_store},
      {"POST", "/storage/upload/init", R"({"path":"a.bin","size":3})", no_store, no_store},
      {"PUT", "/storage/upload/part?id=abc&n=1", "", no_store, no_store},
      {"GET", "/storage/upload/status?id=abc", "", no_store, no_store},
      {"POST", "/storage/mkdir", R"({"path":"docs"})", no_store, no_store},
  };
  for (const auto& c : cases) {
    for (const bool with_token : {false, true}) {
      SCOPED_TRACE(fmt::format("{} {}{}", c.method, c.target, with_token ? " (signed in)" : ""));
      std::string req = fmt::format("{} {} HTTP/1.1\r\nHost: hub\r\nConnection: close\r\n", c.method, c.target);
      if (with_token) req += "Authorization: " + signed_in + "\r\n";
      // The upload part carries raw bytes, not JSON, so it gets a body here and no content type
      // below. GET requests send neither a body nor a length.
      const std::string body = *c.body ? c.body : (std::string_view(c.method) == "PUT" ? "abc" : "");
      if (*c.body) req += "Content-Type: application/json\r\n";
      if (!body.empty()) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
      const auto answer = testing::http_request(*port, req + "\r\n" + body);
      const std::string& error = with_token ? c.signed_error : c.unsigned_error;
      // The status follows from the expected error: 401 for the missing token, 503 for the rest.
      const char* status = error == "missing bearer token" ? "HTTP/1.1 401 Unauthorized\r\n"
                                                           : "HTTP/1.1 503 Service Unavailable\r\n";
      EXPECT_TRUE(answer.starts_with(status)) << answer;
      EXPECT_EQ(body_of(answer), fmt::format(R"({{"error":"{}"}})", error));
    }
  }
}

}  // namespace
}  // namespace quarn::hub
