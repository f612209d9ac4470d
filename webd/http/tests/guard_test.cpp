// The request guard over real sockets: what the peer, Host, Origin, token header and cookie let
// through to the route table, the entry redirect and its cookie, the 401 page, and that the table's
// own 404 comes only after both checks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/daemon/in_process.hpp"
#include "tests/support/process.hpp"
#include "tests/support/scoped_env.hpp"
#include "webd/http/guard.hpp"
#include "webd/http/host_rules.hpp"

namespace quarn::webd {
namespace {

using testing::DaemonClient;
using testing::DaemonReply;
using testing::InProcessDaemon;

const std::string TOKEN(testing::IN_PROCESS_TOKEN);

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

TEST(HostRules, LoopbackNamesAreStrict) {
  for (const auto& [host, loopback] : std::initializer_list<std::pair<std::string_view, bool>>{
           {"localhost", true},   {"127.0.0.1", true},    {"::1", true},          {"127.9.9.9", true},
           {"0:0:0:0:0:0:0:1", true}, {"LOCALHOST", false}, {"localhost.", false},  {"127.1", false},
           {"127.000.0.1", false}, {"127.0.0.256", false}, {"::1%lo", false},      {"::ffff:127.0.0.1", false},
           {"0.0.0.0", false},     {"", false},            {"128.0.0.1", false},   {"127.0.0.1.", false},
       })
    EXPECT_EQ(is_loopback_host(host), loopback) << host;
  for (const auto& [value, host] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
           {"[::1]:7777", "::1"}, {"[::1", "::1"}, {"localhost:7777", "localhost"}, {"::1:7777", ""}, {"box", "box"}})
    EXPECT_EQ(host_part(value), host) << value;
}

// Two daemons with one extra allowed host: one on IPv4 loopback, one on both families, where an
// IPv4 peer arrives IPv4-mapped. In the table, {port} is the daemon's port and {other} another one.
class Guard : public ::testing::Test {
 protected:
  static InProcessDaemon::Options options(std::string address) {
    InProcessDaemon::Options o;
    o.address = std::move(address);
    o.seed.allowed_hosts = {"box.lan"};
    return o;
  }
  InProcessDaemon v4_{options("127.0.0.1")};
  InProcessDaemon dual_{options("::")};
};

TEST_F(Guard, WhatReachesTheTable) {
  ASSERT_TRUE(v4_.serving() && dual_.serving());
  constexpr int PASSES = 0;  // past both checks: the table's answer (here a 404)
  struct Case {
    std::string peer;  // "127.0.0.1", "127.0.0.2", "::1", or "mapped" (127.0.0.1 as ::ffff:127.0.0.1)
    std::optional<std::string> host;
    std::optional<std::string> origin;
    std::optional<std::string> token;  // x-quarn-token
    std::optional<std::string> cookie;
    int status;
    std::string method = "GET";
    std::string target = "/nowhere";
  };
  const std::string good_cookie = "quarn_local=" + TOKEN;
  const std::vector<Case> cases = {
      // Host names from a local peer.
      {"127.0.0.1", "127.0.0.1:{port}", {}, TOKEN, {}, PASSES},
      {"127.0.0.1", "LOCALHOST:{port}", {}, TOKEN, {}, PASSES},
      {"127.0.0.1", "127.9.9.9:{port}", {}, TOKEN, {}, PASSES},
      {"127.0.0.2", "localhost:{port}", {}, TOKEN, {}, PASSES},
      {"::1", "[::1]:{port}", {}, TOKEN, {}, PASSES},
      {"127.0.0.1", "0.0.0.0:{port}", {}, TOKEN, {}, 403},
      {"127.0.0.1", "localhost.:{port}", {}, TOKEN, {}, 403},
      {"127.0.0.1", "", {}, TOKEN, {}, 403},
      {"127.0.0.1", {}, {}, TOKEN, {}, 403},
      {"127.0.0.1", "127.1:{port}", {}, TOKEN, {}, 403},
      // A name that rebinds to loopback is not this machine's.
      {"127.0.0.1", "attacker.example:{port}", {}, TOKEN, {}, 403},
      // Ports: only the daemon's, 80 when none is named.
      {"127.0.0.1", "127.0.0.1:{other}", {}, TOKEN, {}, 403},
      {"127.0.0.1", "127.0.0.1", {}, TOKEN, {}, 403},
      {"127.0.0.1", "127.0.0.1:", {}, TOKEN, {}, 403},
      {"127.0.0.1", "127.0.0.1:{port}x", {}, TOKEN, {}, 403},
      // Origins.
      {"127.0.0.1", "127.0.0.1:{port}", "http://localhost:{port}", TOKEN, {}, PASSES},
      {"127.0.0.1", "127.0.0.1:{port}", "http://127.0.0.1:{port}", TOKEN, {}, PASSES},
      {"::1", "[::1]:{port}", "http://[::1]:{port}", TOKEN, {}, PASSES},
      {"127.0.0.1", "127.0.0.1:{port}", "http://localhost:{other}", TOKEN, {}, 403},
      {"127.0.0.1", "127.0.0.1:{port}", "http://127.0.0.1", TOKEN, {}, 403},
      {"127.0.0.1", "127.0.0.1:{port}", "https://localhost:{port}", TOKEN, {}, 403},
      {"127.0.0.1", "127.0.0.1:{port}", "null", TOKEN, {}, 403},
      {"127.0.0.1", "127.0.0.1:{port}", "http://evil.example:{port}", TOKEN, {}, 403},
      {"127.0.0.1", "127.0.0.1:{port}", "http://evil@localhost:{port}", TOKEN, {}, 403},
      // The extra allowed name, from a remote peer too; loopback names only from local peers.
      {"mapped", "BOX.lan:{port}", {}, TOKEN, {}, PASSES},
      {"mapped", "box.lan:{port}", "http://box.lan:{port}", TOKEN, {}, PASSES},
      {"127.0.0.1", "box.lan:{port}", {}, TOKEN, {}, PASSES},
      {"mapped", "localhost:{port}", {}, TOKEN, {}, 403},
      {"mapped", "127.0.0.1:{port}", {}, TOKEN, {}, 403},
      {"mapped", "box.lan:{other}", {}, TOKEN, {}, 403},
      // The token: the header alone decides when it is there; else the first quarn_local pair.
      {"127.0.0.1", "127.0.0.1:{port}", {}, {}, {}, 401},
      {"127.0.0.1", "127.0.0.1:{port}", {}, "", {}, 401},
      {"127.0.0.1", "127.0.0.1:{port}", {}, TOKEN + "x", {}, 401},
      {"127.0.0.1", "127.0.0.1:{port}", {}, TOKEN.substr(0, TOKEN.size() - 1), {}, 401},
      {"127.0.0.1", "127.0.0.1:{port}", {}, TOKEN, "quarn_local=wrong", PASSES},
      {"127.0.0.1", "127.0.0.1:{port}", {}, "wrong", good_cookie, 401},
      {"127.0.0.1", "127.0.0.1:{port}", {}, {}, good_cookie, PASSES},
      {"127.0.0.1", "127.0.0.1:{port}", {}, {}, "a=b;  quarn_local  =  " + TOKEN + "  ; c=d", PASSES},
      {"127.0.0.1", "127.0.0.1:{port}", {}, {}, "quarn_local=wrong; " + good_cookie, 401},
      {"127.0.0.1", "127.0.0.1:{port}", {}, {}, "quarn_local", 401},
      {"127.0.0.1", "127.0.0.1:{port}", {}, {}, "Quarn_local=" + TOKEN, 401},
      // A value that is not text counts as absent: a Host so fails, an Origin so is not looked at,
      // and a token header so leaves the cookie to decide.
      {"127.0.0.1", "localhost\x80:{port}", {}, TOKEN, {}, 403},
      {"127.0.0.1", "127.0.0.1:{port}", "http://\x80", TOKEN, {}, PASSES},
      {"127.0.0.1", "127.0.0.1:{port}", {}, "\x80" + TOKEN, good_cookie, PASSES},
      // The origin check comes first: a good token does not help a foreign page.
      {"127.0.0.1", "127.0.0.1:{port}", "http://evil.example", {}, good_cookie, 403},
      // The entry redirect: GET of "/" or "/index.html" whose first token piece is the token.
      {"127.0.0.1", "127.0.0.1:{port}", {}, {}, {}, 303, "GET", "/?token=" + TOKEN},
      {"127.0.0.1", "127.0.0.1:{port}", {}, {}, {}, 303, "GET", "?token=" + TOKEN},
      {"127.0.0.1", "127.0.0.1:{port}", {}, {}, {}, 303, "GET", "/index.html?a=1&token&token=" + TOKEN},
      {"127.0.0.1", "127.0.0.1:{port}", {}, {}, {}, 401, "GET", "/?token=wrong&token=" + TOKEN},
      {"127.0.0.1", "127.0.0.1:{port}", {}, {}, {}, 401, "GET", "/?tok=" + TOKEN},
      {"127.0.0.1", "127.0.0.1:{port}", {}, {}, {}, 401, "GET", "/?token=" + replace_all(TOKEN, "-", "%2D")},
      {"127.0.0.1", "127.0.0.1:{port}", {}, {}, {}, 401, "HEAD", "/?token=" + TOKEN},
      {"127.0.0.1", "127.0.0.1:{port}", {}, {}, {}, 401, "POST", "/?token=" + TOKEN},
      {"127.0.0.1", "127.0.0.1:{port}", {}, {}, {}, 401, "GET", "/app.js?token=" + TOKEN},
      {"127.0.0.1", "127.0.0.1:{port}", {}, {}, {}, 401, "GET", "/"},
      // Opened again with the cookie there: still sent to the path without the token.
      {"127.0.0.1", "127.0.0.1:{port}", {}, {}, good_cookie, 303, "GET", "/?token=" + TOKEN},
      {"127.0.0.1", "127.0.0.1:{port}", {}, TOKEN, {}, 303, "GET", "/index.html?token=" + TOKEN},
      {"127.0.0.1", "127.0.0.1:{port}", {}, {}, good_cookie, PASSES, "GET", "/?token=wrong"},
      {"127.0.0.1", "attacker.example:{port}", {}, {}, {}, 403, "GET", "/?token=" + TOKEN},
  };
  for (const auto& c : cases) {
    const bool on_dual = c.peer == "::1" || c.peer == "mapped";
    const auto& daemon = on_dual ? dual_ : v4_;
    DaemonClient client = daemon.client(c.peer == "::1" ? "::1" : "127.0.0.1");
    if (c.peer == "127.0.0.2") client.source = "127.0.0.2";
    const std::string port = std::to_string(daemon.port());
    const std::string other = std::to_string(daemon.port() == 65535 ? 65534 : daemon.port() + 1);
    auto fill = [&](const std::optional<std::string>& v) -> std::optional<std::string> {
      if (!v) return v;
      return replace_all(replace_all(*v, "{port}", port), "{other}", other);
    };
    client.host = fill(c.host);
    client.origin = fill(c.origin);
    client.token = c.token;
    if (c.cookie) client.extra_headers.push_back("Cookie: " + *c.cookie);
    const auto reply = client.send(c.method, c.target);
    const auto what = c.peer + " Host=" + c.host.value_or("(none)") + " Origin=" + c.origin.value_or("(none)") +
                      " token=" + c.token.value_or("(none)") + " cookie=" + c.cookie.value_or("(none)") + " " +
                      c.method + " " + c.target;
    ASSERT_NE(reply.status, 0) << what;
    if (c.status == PASSES) {
      EXPECT_THAT(reply.status, ::testing::Not(::testing::AnyOf(303, 401, 403))) << what;
      if (c.target == "/nowhere") {
        EXPECT_EQ(reply.status, 404) << what;
      }
      continue;
    }
    EXPECT_EQ(reply.status, c.status) << what;
    if (c.status == 403) {
      EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8") << what;
      EXPECT_EQ(reply.body, "cross-origin or non-loopback request rejected") << what;
    }
    if (c.status == 303) {
      const auto path = c.target.substr(0, c.target.find('?'));
      EXPECT_EQ(reply.header("location"), path.empty() ? "/" : path) << what;
      EXPECT_EQ(reply.header("set-cookie"), "quarn_local=" + TOKEN + "; Path=/; SameSite=Strict; HttpOnly") << what;
      EXPECT_EQ(reply.body, "") << what;
    }
  }
}

// A browser's fetch metadata: only the daemon's own page and what the user opened get past the
// origin check; another page of this machine (another port is the same site, and sends the cookie)
// is refused even where it sends no Origin, as a no-cors read does not.
TEST_F(Guard, FetchMetadataOfAnotherPageIsRefused) {
  ASSERT_TRUE(v4_.serving());
  const std::string good_cookie = "quarn_local=" + TOKEN;
  for (const auto& [site, status] : std::initializer_list<std::pair<std::string, int>>{
           {"same-origin", 404}, {"none", 404}, {"Same-Origin", 404}, {" none ", 404},
           {"same-site", 403}, {"cross-site", 403}, {"", 403}, {"elsewhere", 403}}) {
    for (const bool with_cookie : {false, true}) {
      auto client = v4_.client();
      if (with_cookie) {
        client.token.reset();
        client.extra_headers.push_back("Cookie: " + good_cookie);
      }
      client.extra_headers.push_back("Sec-Fetch-Site: " + site);
      const auto reply = client.send("GET", "/nowhere");
      EXPECT_EQ(reply.status, status) << "'" << site << "' cookie " << with_cookie;
      if (status == 403) {
        EXPECT_EQ(reply.body, "cross-origin or non-loopback request rejected") << site;
      }
    }
  }
}

TEST_F(Guard, TheTablesAnswersComeAfterBothChecks) {
  ASSERT_TRUE(v4_.serving());
  // The entry redirect's headers in their order: location, then the cookie.
  auto client = v4_.client();
  client.token.reset();
  const auto redirect = client.get("/?token=" + TOKEN);
  EXPECT_LT(redirect.head.find("\r\nLocation: /"), redirect.head.find("\r\nSet-Cookie: "));
  for (const auto& target : {"/nowhere", "/api/settings/", "/api/settings"}) {
    auto foreign = v4_.client();
    foreign.host = "evil.example:" + std::to_string(v4_.port());
    EXPECT_EQ(foreign.send("PUT", target).status, 403) << target;
    auto anonymous = v4_.client();
    anonymous.token.reset();
    EXPECT_EQ(anonymous.send("PUT", target).status, 401) << target;
    EXPECT_THAT(v4_.client().send("PUT", target).status, ::testing::AnyOf(404, 405)) << target;
  }
}

TEST_F(Guard, OnlyTheFirstValueOfAHeaderCounts) {
  ASSERT_TRUE(v4_.serving());
  const std::string own = "127.0.0.1:" + std::to_string(v4_.port());
  struct Case {
    std::optional<std::string> host;
    std::optional<std::string> token;
    std::string extra;  // a second line of the same header
    int status;
  };
  for (const auto& c : std::initializer_list<Case>{
           {own, TOKEN, "Host: evil.example", 404},
           {"evil.example", TOKEN, "Host: " + own, 403},
           {own, TOKEN, "Origin: http://evil.example", 404},
           {own, TOKEN, "x-quarn-token: wrong", 404},
           {own, "wrong", "x-quarn-token: " + TOKEN, 401},
       }) {
    auto client = v4_.client();
    client.host = c.host;
    client.token = c.token;
    client.extra_headers = {c.extra};
    EXPECT_EQ(client.get("/nowhere").status, c.status) << c.host.value_or("") << " + " << c.extra;
  }
}

TEST(UnauthorizedPage, NamesTheTokenFileEscaped) {
  const std::string intro =
      "<!doctype html><meta charset=\"utf-8\"><title>quarn</title><h1>quarn</h1><p>This page needs the local access "
      "token of the running daemon. Start quarn again — it opens an authorized page for you.</p><p>Scripted clients "
      "send the token from <code>";
  const std::string outro = "</code> in the <code>x-quarn-token</code> header.</p>";
  testing::TempDir dir("quarn-webd-page");
  const auto root = std::filesystem::path(dir.path()) / "a&b<c>d&amp;";
  testing::ScopedEnv env("QUARN_CONFIG_ROOT", root.string());
  const auto escaped = dir.path() + "/a&amp;b&lt;c>d&amp;amp;/webd-token";
  EXPECT_EQ(unauthorized_page(), intro + escaped + outro);

  // The daemon answers it as the 401, not to be cached.
  InProcessDaemon daemon;
  ASSERT_TRUE(daemon.serving());
  auto client = daemon.client();
  client.token.reset();
  const auto reply = client.get("/api/settings");
  EXPECT_EQ(reply.status, 401);
  EXPECT_EQ(reply.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(reply.header("cache-control"), "no-store");
  EXPECT_EQ(reply.body, intro + escaped + outro);
}

TEST(SameToken, ComparesWholeTexts) {
  EXPECT_TRUE(same_token("abc", "abc"));
  EXPECT_TRUE(same_token("", ""));
  for (const auto& other : {"abd", "ab", "abcd", "", "ABC", "xbc"}) EXPECT_FALSE(same_token(other, "abc")) << other;
}

}  // namespace
}  // namespace quarn::webd
