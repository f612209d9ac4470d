// The security headers on every kind of answer the daemon gives, and the CSRF token: served by
// /api/csrf, asked for by every state-changing route with its row's text, compared exactly, never
// asked of a read, and new with every run of the real program.
#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/env.hpp"
#include "core/httpd/reply.hpp"
#include "core/json.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/daemon/daemon_proc.hpp"
#include "tests/support/daemon/in_process.hpp"
#include "webd/http/route_defs.hpp"
#include "webd/http/router.hpp"
#include "webd/http/security_headers.hpp"
#include "webd/http/web_request.hpp"

namespace quarn::webd {
namespace {

using testing::DaemonClient;
using testing::DaemonReply;
using testing::InProcessDaemon;

// Each header line of the answer whose name is `name` (any case).
std::vector<std::string> header_lines(const DaemonReply& reply, std::string_view name) {
  // Only the line's side is lowered below, so name must be given in lower case. Several lines of
  // one name give several entries, in the order sent.
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < reply.head.size()) {
    auto end = reply.head.find("\r\n", at);
    // A last line without its CRLF runs to the end of the head; at then lands two past the size
    // and the loop ends.
    if (end == std::string::npos) end = reply.head.size();
    const std::string line = reply.head.substr(at, end - at);
    const auto colon = line.find(':');
    // The colon's index is the length of the line's name, so other lengths drop out before any
    // character is compared. The status line and the blank line have no colon and give npos, which
    // matches no name.
    if (colon == name.size()) {
      bool same = true;
      for (std::size_t i = 0; i < colon; ++i) same = same && std::tolower(static_cast<unsigned char>(line[i])) == name[i];
      // The value keeps the space after the colon, which is why expect_security_headers puts one
      // in front of what it expects.
      if (same) out.push_back(line.substr(colon + 1));
    }
    at = end + 2;
  }
  return out;
}

// Looks at raw header lines and not at one looked-up value, so a header sent twice fails as surely
// as one left out. The what text names the case in the output, since many answers pass through
// here.
void expect_security_headers(const DaemonReply& reply, const std::string& what) {
  const std::pair<std::string_view, std::string_view> expected[] = {
      {"x-frame-options", "DENY"},
      {"content-security-policy", CONTENT_SECURITY_POLICY},
      {"x-content-type-options", "nosniff"},
      {"referrer-policy", "no-referrer"},
  };
  for (const auto& [name, value] : expected) {
    const auto lines = header_lines(reply, name);
    // The assertion must stop here on any other count, as the next line reads lines[0]. It leaves
    // this helper only: the calling test goes on to its next case, though it is marked as failed.
    ASSERT_EQ(lines.size(), 1u) << what << ": " << name << "\n" << reply.head;
    EXPECT_EQ(lines[0], " " + std::string(value)) << what << ": " << name;
  }
}

TEST(SecurityHeaders, ThePolicyIsTheEightDirectivesWithoutInlineScript) {
  // The positions agree when the first script-src is followed directly by 'self' and a semicolon.
  // With 'unsafe-inline' added after 'self', the left search would give npos while the right still
  // gives a position.
  EXPECT_EQ(CONTENT_SECURITY_POLICY.find("script-src 'self';"), CONTENT_SECURITY_POLICY.find("script-src"));
  // Images and connections (fetch and the events socket, which 'self' covers) go to the daemon only.
  EXPECT_NE(CONTENT_SECURITY_POLICY.find("; img-src 'self';"), std::string_view::npos);
  // This directive is matched at the very end of the policy, without a semicolon, so a directive
  // appended after it or another source added to it fails here.
  EXPECT_TRUE(CONTENT_SECURITY_POLICY.ends_with("; connect-src 'self'"));
  // The schemes are listed one by one because none contains another: "ws:" is not found inside
  // "wss:", nor "http:" inside "https:". The star catches wildcard hosts as well as a bare
  // wildcard.
  for (const char* wide : {"ws:", "wss:", "https:", "http:", "data:", "*"})
    EXPECT_EQ(CONTENT_SECURITY_POLICY.find(wide), std::string_view::npos) << wide;
}

TEST(SecurityHeaders, NoCacheKeepsTheEntryUrlOrTheCsrfToken) {
  InProcessDaemon daemon;
  ASSERT_TRUE(daemon.serving());
  auto no_token = daemon.client();
  // With the client's own token gone, the one in the query is all that can admit the request.
  // Another test here shows the same kind of client getting a 401 without it.
  no_token.token.reset();
  const auto entry = no_token.get("/?token=" + std::string(testing::IN_PROCESS_TOKEN));
  EXPECT_EQ(entry.status, 303);
  EXPECT_EQ(entry.header("cache-control"), "no-store");
  const auto csrf = daemon.client().get("/api/csrf");
  EXPECT_EQ(csrf.status, 200);
  EXPECT_EQ(csrf.header("cache-control"), "no-store");
}

TEST(SecurityHeaders, NoRouteAndAWrongMethodSayWhyInJson) {
  InProcessDaemon daemon;
  ASSERT_TRUE(daemon.serving());
  const auto client = daemon.client();
  const auto none = client.get("/api/nothing-here");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.header("content-type"), "application/json");
  // The body is compared byte for byte, so the order of the keys and the absence of spaces count
  // too.
  EXPECT_EQ(none.body, R"({"error":"not found","ok":false,"status":404})");
  const auto wrong = client.send("PUT", "/api/settings");
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(wrong.header("content-type"), "application/json");
  EXPECT_EQ(wrong.body, R"({"error":"method not allowed","ok":false,"status":405})");
  // Giving the refusal a JSON body must not cost it its other headers. Only the presence of allow
  // is checked, not the methods it lists.
  EXPECT_TRUE(wrong.header("allow"));
}

// The answers come from different places: handlers, the route table, and the checks made before
// either. Each has its own way to reply, so one that went out without the shared step would show
// up under its name.
TEST(SecurityHeaders, EveryKindOfAnswerCarriesThem) {
  InProcessDaemon daemon;
  ASSERT_TRUE(daemon.serving());
  const auto client = daemon.client();
  auto no_token = client;
  no_token.token.reset();
  auto foreign = client;
  // The port stays the right one, so the name alone makes this host foreign.
  foreign.host = "evil.example:" + std::to_string(daemon.port());
  // The requests are sent while this array is being filled, top to bottom, and the loop below only
  // inspects the stored replies. The oversized body is 2 * 1024 * 1024 + 1 = 2,097,153 bytes, one
  // more than 2 MiB. The refused post works on a copy of the client, so dropping its CSRF token
  // leaves the other cases alone.
  const struct {
    std::string what;
    DaemonReply reply;
    int status;
  } cases[] = {
      {"csrf", client.get("/api/csrf"), 200},
      {"handler", client.get("/api/settings"), 200},
      {"no route", client.get("/api/nothing-here"), 404},
      {"wrong method", client.send("PUT", "/api/settings"), 405},
      {"body too large", client.post("/api/cloud/rm", std::string(2'097'153, 'a')), 413},
      {"no token", no_token.get("/api/csrf"), 401},
      {"foreign host", foreign.get("/api/csrf"), 403},
      {"csrf refused", [&] { auto c = client; c.csrf.reset(); return c.post("/api/settings"); }(), 403},
      {"entry redirect", no_token.get("/?token=" + std::string(testing::IN_PROCESS_TOKEN)), 303},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.reply.status, c.status) << c.what;
    expect_security_headers(c.reply, c.what);
  }
}

// A handler that sets the guarded names itself, with values the daemon must not let through. The
// test below serves it from a router of its own.
boost::asio::awaitable<void> own_headers(WebRequest& req) {
  auto res = httpd::plain_text_reply(200, "mine");
  // Calling set and then insert leaves two lines of this name. Replacing just one of them would
  // leave two in the answer, and the helper's count of exactly one would fail.
  res.set("x-frame-options", "SAMEORIGIN");
  res.insert("x-frame-options", "ALLOW-FROM x");
  res.set("content-security-policy", "default-src *");
  // This name is not among the four security headers, so it has to arrive as written here.
  res.set("cache-control", "public, max-age=86400");
  co_await req.respond(std::move(res));
}

TEST(SecurityHeaders, AHandlersOwnAreReplacedAndItsCacheControlKept) {
  // Static storage keeps the row valid for as long as any router refers to it, and lets the lambda
  // below name it without a capture. The CSRF text is empty because the row is a GET.
  static const WebRoute rows[] = {{Method::Get, "/own", BodyRule::None, {}, own_headers}};
  InProcessDaemon::Options o;
  o.make_router = [](const AppState& state) {
    return std::make_shared<const WebRouter>(state, rows, std::span<const WebRoute>());
  };
  InProcessDaemon daemon(o);
  ASSERT_TRUE(daemon.serving());
  const auto reply = daemon.client().get("/own");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "mine");
  expect_security_headers(reply, "own headers");
  EXPECT_EQ(reply.header("cache-control"), "public, max-age=86400");
}

TEST(Csrf, TheTokenIsServedAsJson) {
  InProcessDaemon daemon;
  ASSERT_TRUE(daemon.serving());
  auto client = daemon.client();
  // Dropping the client's token first shows that the route needs none, and makes fetch_csrf below
  // fill it from the daemon, so the last comparison tests a fetched value.
  client.csrf.reset();
  const auto reply = client.get("/api/csrf");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("content-type"), "application/json");
  EXPECT_EQ(reply.body, "{\"csrf\":\"" + std::string(testing::IN_PROCESS_CSRF) + "\"}");
  ASSERT_TRUE(client.fetch_csrf());
  EXPECT_EQ(client.csrf, daemon.state().csrf_token);
}

// Bodies the records of the built state-changing handlers take.
const std::map<std::string, std::string> BUILT_BODIES = {
    {"/api/confirm-sas", R"({"confirmId":"none","accept":false})"},
    {"/api/cloud/list", "{}"},
    {"/api/cloud/mkdir", "{}"},
    {"/api/cloud/rm", R"({"path":"x"})"},
    {"/api/cloud/rename", R"({"from":"x","to":"y"})"},
    {"/api/cloud/move", R"({"from":"x","to":"y"})"},
    {"/api/cloud/copy", R"({"from":"x","to":"y"})"},
    {"/api/cloud/cancel", R"({"id":"c1"})"},
    {"/api/cloud/upload", "{}"},
    {"/api/cloud/download", R"({"path":"x","name":"x"})"},
    {"/api/cloud/upload-confirm", R"({"token":"u9"})"},
    {"/api/cloud/cancel-all", "{}"},
    {"/api/cloud/share", R"({"path":"x"})"},
    {"/api/cloud/share-revoke", R"({"token":"x"})"},
    {"/api/cloud/share-update", R"({"token":"x"})"},
    {"/api/cloud/portals/create", R"({"name":"x"})"},
    {"/api/cloud/portals/update", R"({"token":"x"})"},
    {"/api/cloud/portals/enable", R"({"token":"x","enabled":true})"},
    {"/api/cloud/portals/delete", R"({"token":"x"})"},
    {"/api/cloud/portals/duplicate", R"({"token":"x"})"},
    {"/api/cloud/portals/packages", R"({"token":"x"})"},
    {"/api/cloud/portals/package-delete", R"({"id":"x"})"},
    {"/api/cloud/branding", "{}"},
    {"/api/cloud/branding/logo", "{}"},
    {"/api/cloud/branding/logo-delete", "{}"},
    {"/api/settings", "{}"},
    {"/api/profile/reset", "{}"},
    {"/api/pick", "{}"},
    {"/api/join", R"({"code":"","dest":""})"},
    {"/api/download", R"({"transferId":"x","indices":[]})"},
    {"/api/disconnect", R"({"transferId":"x"})"},
    // A speed test against a loopback port where nothing listens; the cancel row follows each start.
    {"/api/st/start", R"({"server":"http://127.0.0.1:1","secs":1})"},
    {"/api/st/cancel", "{}"},
    {"/api/bench/start", "{}"},
    {"/api/bench/cancel", "{}"},
    {"/api/cloud/speedtest", "{}"},
    {"/api/cloud/speedtest-forget", "{}"},
    // Sign-in rows go to an identity provider on a closed loopback port (the test's environment).
    {"/api/auth/login", "{}"},
    {"/api/auth/setup-2fa", "{}"},
    {"/api/auth/logout", "{}"},
    {"/api/diagnostics/clear", "{}"},
    {"/api/firewall/add", "{}"},
    {"/api/firewall/remove", "{}"},
    {"/api/host", R"({"paths":[]})"},
    {"/api/host/add", R"({"transferId":"x","paths":[]})"},
    {"/api/host/upload", "{}"},
    {"/api/host/remove", R"({"transferId":"x","index":0})"},
    {"/api/host/clear", R"({"transferId":"x"})"},
    {"/api/host/files", R"({"transferId":"x"})"},
    {"/api/pause", R"({"transferId":"x"})"},
    {"/api/speedtest", R"({"transferId":"x"})"},
    {"/api/host/speedtest", R"({"transferId":"x"})"},
    {"/api/speedtest/cancel", R"({"transferId":"x"})"},
    {"/api/speedtest/info", R"({"transferId":"x"})"},
    // Storage rows: ids no saved connection has, and forms that are refused or need no network.
    {"/api/s3/save", R"({"name":"","provider":"minio","bucket":""})"},
    {"/api/s3/delete", R"({"id":"x"})"},
    {"/api/s3/test", R"({"name":"n","provider":"dropbox","bucket":"b"})"},
    {"/api/s3/connect", R"({"id":"x"})"},
    {"/api/s3/connect-cancel", "{}"},
    {"/api/s3/create-bucket", R"({"id":"x"})"},
    {"/api/s3/disconnect", "{}"},
    {"/api/s3/gdrive-start", "{}"},
    {"/api/s3/list", "{}"},
    {"/api/s3/rm", R"({"key":"k"})"},
    {"/api/s3/rename", R"({"from":"a","to":"b"})"},
    {"/api/s3/mkdir", R"({"sub":"x"})"},
    {"/api/s3/upload", "{}"},
    {"/api/s3/download", R"({"name":"x"})"},
    {"/api/s3/cancel", R"({"id":"x"})"},
    {"/api/s3/cancel-all", "{}"},
    {"/api/s3/speedtest", "{}"},
    {"/api/s3/autotune", "{}"},
    // Tag rows: signed out, so nothing reaches a hub; the claim's handle is refused first.
    {"/api/tag/claim", R"({"tag":"ab"})"},
    {"/api/tag/settings", R"({"enabled":true})"},
    {"/api/tag/key", "{}"},
    // The people rows: handles too short to be tags, refused after the check and before any hub.
    {"/api/tag/contacts/request", R"({"tag":"ab"})"},
    {"/api/tag/contacts/accept", R"({"tag":"ab"})"},
    {"/api/tag/contacts/decline", R"({"tag":"ab"})"},
    {"/api/tag/contacts/{tag}", "{}"},
    {"/api/tag/pins/{tag}", "{}"},
    {"/api/tag/messages", R"({"to":"ab","body":"hi"})"},
    {"/api/tag/messages/{id}/delete", "{}"},
    {"/api/tag/chat-prefs", "{}"},
    // Offers: nothing to offer is refused before any hub; the answers to an offer meet no hub signed out.
    {"/api/tag/offers", R"({"to":"ab","paths":[]})"},
    {"/api/tag/offers/{id}/accept", "{}"},
    {"/api/tag/offers/{id}/decline", "{}"},
    {"/api/tag/offers/{id}/cancel", "{}"},
};

// Walks both route tables instead of a list of its own, so a new row is covered as soon as it is
// added. Each state-changing row is called twice, first without the token and then with it, with
// everything else equal; the change in the answer is then due to the token.
TEST(Csrf, EveryStateChangingRouteRefusesWithoutItWithItsRowsText) {
  // The benchmark row's run measures a folder of the test's; the sign-in rows reach no provider.
  testing::TempDir downloads("quarn-csrf-dl");
  // Set before the daemon is built and, being declared earlier, undone only after the daemon is
  // destroyed.
  EnvOverride no_provider({{"QUARN_OIDC_ISSUER", "http://127.0.0.1:9/realms/none"}});
  InProcessDaemon::Options options;
  options.seed = InProcessDaemon::default_seed();
  options.seed.download_dir = downloads.path();
  InProcessDaemon daemon(std::move(options));
  ASSERT_TRUE(daemon.serving());
  // This has to be in place before the walk, which posts /api/bench/start with a valid token and
  // so starts a run.
  daemon.state().bench->mib = 64;
  auto without = daemon.client();
  without.csrf.reset();
  const auto with = daemon.client();
  int walked = 0;
  for (bool tag : {false, true}) {
    for (const auto& row : tag ? tag_route_defs() : root_route_defs()) {
      // Tag rows hold patterns relative to the prefix, root rows hold whole paths. The path keeps
      // its braces because it is the key into BUILT_BODIES; the target is what goes on the wire.
      const std::string path = (tag ? std::string(TAG_PREFIX) : std::string()) + std::string(row.pattern);
      // Each parameter becomes a single x: in /api/tag/offers/{id}/accept the braces sit at 16 and
      // 19, so four characters are replaced, giving /api/tag/offers/x/accept. The search ends
      // because x brings in no new brace.
      std::string target = path;
      for (auto open = target.find('{'); open != std::string::npos; open = target.find('{'))
        target.replace(open, target.find('}', open) - open + 1, "x");
      const std::string method(httpd::method_name(row.method));
      // Only a 403 is ruled out for reads, not a particular success, since a path filled in with x
      // may name nothing that exists.
      if (row.method == Method::Get) {
        // Reads never ask for it: GET and HEAD without the header reach the handler.
        EXPECT_NE(without.send("GET", target).status, 403) << target;
        EXPECT_NE(without.send("HEAD", target).status, 403) << target;
        continue;
      }
      // Counts rows of both tables that change state, for the total checked after the loops.
      ++walked;
      // A built handler reads its record before the check, so it is sent one its record takes.
      const auto built = BUILT_BODIES.find(path);
      // A row missing from the map is taken for a placeholder and gets an empty record.
      const std::string body = built == BUILT_BODIES.end() ? "{}" : built->second;
      const auto refused = without.send(method, target, body, "application/json");
      EXPECT_EQ(refused.status, 403) << method << " " << target;
      // The text comes from the row itself, so a row carrying the wrong one of the two refusals
      // agrees with its own answer here; the exact texts are checked in OnlyTheExactTokenPasses.
      EXPECT_EQ(refused.body, row.csrf) << method << " " << target;
      EXPECT_EQ(refused.header("content-type"), "text/plain; charset=utf-8") << target;
      // With the token the handler runs: the placeholder's 501, or the built one's answer.
      const auto passed = with.send(method, target, body, "application/json").status;
      // Giving a placeholder row a real handler therefore needs an entry in BUILT_BODIES too, or
      // this still expects 501 and fails.
      if (built == BUILT_BODIES.end())
        EXPECT_EQ(passed, 501) << method << " " << target;
      else
        EXPECT_TRUE(passed != 403 && passed != 501) << method << " " << target << ": " << passed;
    }
  }
  // The total shows that the loops really ran over the tables. Adding or removing a state-changing
  // row means changing this number.
  EXPECT_EQ(walked, 90);
  // The runs those rows started end (cancelled) before the daemon goes.
  for (const auto& ended : {daemon.state().bench->ended, daemon.state().speedtest->ended})
    for (int i = 0; ended && !ended->load() && i < 3000; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// Sends the header lines by hand, so that missing, empty, repeated and malformed values can be
// told apart.
TEST(Csrf, OnlyTheExactTokenPasses) {
  InProcessDaemon daemon;
  ASSERT_TRUE(daemon.serving());
  const std::string token(testing::IN_PROCESS_CSRF);
  std::string not_text = token;
  // The length stays the same and only the last byte changes, to one outside ASCII, so neither a
  // length check nor a comparison of the beginning would refuse it.
  not_text.back() = '\xe9';
  std::string upper = token;
  // This tests letter case only while the fixed token has a lower-case a at index 10; a change of
  // that token has to keep it or move the index.
  upper[10] = 'A';
  // The two cases with a pair of lines belong together: the same values pass or fail by their
  // order alone. Accepting a match in any line would break the second, and taking the last line
  // would break both.
  const struct {
    std::string what;
    std::vector<std::string> lines;  // x-quarn-csrf header lines sent
    int status;
  } cases[] = {
      {"exact", {token}, 200},
      {"first of two counts", {token, "wrong"}, 200},
      {"absent", {}, 403},
      {"empty", {""}, 403},
      {"wrong", {std::string(64, 'f')}, 403},
      {"other case", {upper}, 403},
      {"shorter", {token.substr(0, 63)}, 403},
      {"longer", {token + "0"}, 403},
      {"not text", {not_text}, 403},
      {"second of two does not count", {"wrong", token}, 403},
  };
  for (const auto& c : cases) {
    auto client = daemon.client();
    // The client would otherwise send its own valid token besides the lines of the case.
    client.csrf.reset();
    // An empty entry still sends the header with nothing after it, which differs from the absent
    // case, where no line is sent.
    for (const auto& line : c.lines) client.extra_headers.push_back("X-Quarn-CSRF: " + line);
    const auto reply = client.post("/api/settings");
    EXPECT_EQ(reply.status, c.status) << c.what;
    if (c.status == 403) {
      EXPECT_EQ(reply.body, CSRF_REFUSAL) << c.what;
    }
  }
  // The benchmark and speed-test rows answer with their own text.
  auto client = daemon.client();
  // One character short at the front, so the rest is right but the whole is not. The refusal also
  // keeps this post from starting a benchmark.
  client.csrf = token.substr(1);
  EXPECT_EQ(client.post("/api/bench/start").body, BAD_CSRF);
}

// Runs the real program, because the in-process daemon of the other tests works with a fixed token
// and cannot show a new one being made.
TEST(Csrf, EachRunOfTheProgramHasItsOwnToken) {
  // Both runs share this home, so a CSRF token that was stored there and read back would come out
  // equal and fail the test.
  auto home = std::make_shared<testing::DaemonHome>(quarn::testing::program_path("quarnd"));
  ASSERT_TRUE(home->ok()) << home->error();
  // Fixing the access token leaves the CSRF token as the only credential that can differ between
  // the runs.
  const std::map<std::string, std::string> env = {{"QUARN_WEBD_TOKEN", "fixed-token-of-every-run"}};
  // Declared outside the block so that it outlives the first process and its client.
  std::string first_token;
  {
    testing::DaemonProc first(home, {.args = {"--no-open"}, .env = env});
    ASSERT_TRUE(first.ok()) << first.error();
    DaemonClient client("127.0.0.1", first.port(), first.token());
    ASSERT_TRUE(client.fetch_csrf());
    first_token = *client.csrf;
    EXPECT_EQ(first_token.size(), 64u);
    EXPECT_EQ(first_token.find_first_not_of("0123456789abcdef"), std::string::npos) << first_token;
    // The first run is over before the second starts on the same home.
    first.stop();
  }
  testing::DaemonProc second(home, {.args = {"--no-open"}, .env = env});
  ASSERT_TRUE(second.ok()) << second.error();
  // Stands for a page left open across a restart: the new port and a good access token, but the
  // CSRF token of the run before.
  DaemonClient stale("127.0.0.1", second.port(), second.token(), first_token);
  // The access token is the same in both runs; the page of the first run still fails.
  const auto refused = stale.post("/api/settings");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, CSRF_REFUSAL);
  DaemonClient fresh("127.0.0.1", second.port(), second.token());
  ASSERT_TRUE(fresh.fetch_csrf());
  EXPECT_NE(*fresh.csrf, first_token);
  // The same post that was refused above now passes, so the old token was the sole reason for the
  // refusal.
  EXPECT_EQ(fresh.post("/api/settings").status, 200);
}

}  // namespace
}  // namespace quarn::webd
