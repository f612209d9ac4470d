// The cloud routes' frame, error bodies, status and folder relays through the daemon's real guard
// and table, against a scripted hub: what the page gets back byte for byte, and what reached the
// hub (nothing, when the frame refuses).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "cloud/client.hpp"
#include "cloud/store.hpp"
#include "core/json.hpp"
#include "tests/support/daemon/in_process.hpp"
#include "tests/support/http_stub.hpp"
#include "tests/support/jwt_signer.hpp"
#include "webd/cloud/cloud_frame.hpp"
#include "webd/cloud/tests/cloud_session.hpp"

namespace quarn::webd {
namespace {

using testing::DaemonReply;
using testing::HttpStub;
using testing::InProcessDaemon;
using testing::StubRequest;
using testing::StubResponse;

// Goes both into the token's `iss` claim and into the stored sign-in, so the two name the same
// issuer.
constexpr const char* ISSUER = "http://127.0.0.1:9/realms/q";
// Markup used as part of a file name in the listing test, which expects it back unaltered. It
// holds no quote or backslash, so it can be pasted into a JSON string as it is.
constexpr const char* HOSTILE = "<img src=x onerror=alert(1)>";

InProcessDaemon::Options daemon_for(const std::string& signal_url) {
  InProcessDaemon::Options o;
  o.seed = InProcessDaemon::default_seed();
  o.seed.signal_url = signal_url;
  return o;
}

// A daemon whose hub is a scripted stub: each request's answer is looked up by its path and query.
class CloudRoutes : public ::testing::Test {
 protected:
  // The sign-in comes last because the token is stored in the configuration folder of the
  // in-process daemon, which must exist by then. A fatal failure here keeps the test body from
  // running.
  void SetUp() override {
    ASSERT_TRUE(hub_.ok());
    ASSERT_TRUE(daemon_.serving());
    test::sign_in(token_, ISSUER);
  }

  // The hub's answer to `target` ("/storage/list?path=a") from now on.
  void answer(const std::string& target, StubResponse response) {
    // `lookup` reads the same list whenever the stub handles a request, so both sides take the
    // mutex and answers can be added while the daemon is running.
    std::lock_guard lock(mutex_);
    // Appended, not replaced: an earlier answer for the same target stays in the list but is
    // shadowed by this one.
    answers_.emplace_back(target, std::move(response));
  }
  // Matches the whole target, query and percent-encoding included, and ignores the method. A path
  // the daemon encodes differently therefore finds no answer, and the test sees a 404 instead.
  StubResponse lookup(const StubRequest& r) {
    std::lock_guard lock(mutex_);
    // Searched from the newest entry back, so a test can script `/storage/status` a second time
    // and get the later answer from then on.
    for (auto it = answers_.rbegin(); it != answers_.rend(); ++it)
      if (it->first == r.target) return it->second;
    return StubResponse{404, R"({"error":"no such route"})"};
  }
  // One "METHOD target" line for each request the stub has recorded, in the order `requests()`
  // gives them.
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : hub_.requests()) out.push_back(r.method + " " + r.target);
    return out;
  }
  std::string signal_url() const { return fmt::format("ws://127.0.0.1:{}/ws", hub_.port()); }

  // The members below depend on their order. The token needs the key, the stub's handler uses the
  // mutex and the answers, and the daemon needs the stub's port. Destruction runs in reverse, so
  // the daemon goes before the hub, and the hub before the list its handler reads.
  quarn::testing::RsaSigner key_;
  std::string token_ = test::account_token(key_, ISSUER, "quarn-api", "webd-cloud", "premium");
  std::mutex mutex_;
  std::vector<std::pair<std::string, StubResponse>> answers_;
  HttpStub hub_{[this](const StubRequest& r) { return lookup(r); }};
  InProcessDaemon daemon_{daemon_for(signal_url())};
};

// The cases without a token fix the order of the checks: a wrong content type gives 415 and broken
// JSON gives 400 even though the token is missing too, while a well-formed body without a token
// gives 403.
TEST_F(CloudRoutes, TheFrameJudgesTheBodyThenTheCsrfTokenBeforeAnythingReachesTheHub) {
  const std::string csrf(testing::IN_PROCESS_CSRF);
  std::string off_by_last = csrf;
  // Changes the last character whatever it was: an `f` becomes `e`, anything else becomes `f`. The
  // length stays the same, so only a comparison that reaches the last byte can tell the two apart.
  off_by_last.back() = off_by_last.back() == 'f' ? 'e' : 'f';
  // 2,097,153 blanks. They are not valid JSON either, so the 413 expected below also shows that
  // the length is judged before the parse.
  const std::string big(2 * 1024 * 1024 + 1, ' ');
  // Shared start of the 422 answers. The column each of them ends with is the length of the body:
  // `{"dir":true}` has 12 characters, and `{"from":"a","to":1}` has 19, although the wrong value
  // itself stands at 18.
  const std::string record = "Failed to deserialize the JSON body into the target type: ";
  const struct {
    std::string route, body, content_type;
    std::optional<std::string> csrf;
    int status;
    std::string answer;
  } cases[] = {
      {"/api/cloud/list", "{}", "text/plain", std::nullopt, 415, "Expected request with `Content-Type: application/json`"},
      {"/api/cloud/list", "{}", "application/json", off_by_last, 403, "missing or invalid CSRF token"},
      // A blank at either end is the header's optional white space, gone before any route sees it;
      // one byte more is a different token.
      {"/api/cloud/list", "{}", "application/json", csrf + "0", 403, "missing or invalid CSRF token"},
      {"/api/cloud/list", "{}", "application/json", csrf.substr(1), 403, "missing or invalid CSRF token"},
      {"/api/cloud/mkdir", R"({"path":"a"})", "application/json", std::nullopt, 403, "missing or invalid CSRF token"},
      {"/api/cloud/list", big, "application/json", csrf, 413, "Failed to buffer the request body: length limit exceeded"},
      {"/api/cloud/list", "{", "application/json", std::nullopt, 400,
       "Failed to parse the request body as JSON: EOF while parsing an object at line 1 column 1"},
      {"/api/cloud/rm", R"({"dir":true})", "application/json", csrf, 422, record + "missing field `path` at line 1 column 12"},
      {"/api/cloud/rename", R"({"from":"a","to":1})", "application/json", csrf, 422,
       record + "to: invalid type: integer `1`, expected a string at line 1 column 19"},
      {"/api/cloud/move", R"({"from":"a"})", "application/json", csrf, 422, record + "missing field `to` at line 1 column 12"},
      {"/api/cloud/copy", R"({"from":"a","to":"b","dir":"yes"})", "application/json", csrf, 422,
       record + "dir: invalid type: string \"yes\", expected a boolean at line 1 column 33"},
  };
  for (const auto& c : cases) {
    // The cut keeps the body of over two million blanks out of the failure trace.
    SCOPED_TRACE(c.route + " " + c.body.substr(0, 40));
    // A new client for each case, so the token set for one case cannot carry over into the next.
    auto client = daemon_.client();
    client.csrf = c.csrf;
    const DaemonReply reply = client.post(c.route, c.body, c.content_type);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.answer);
    // The frame's own refusals are plain text with a real HTTP status, unlike hub errors, which
    // reach the page as JSON under a 200.
    EXPECT_EQ(reply.header("content-type").value_or(""), "text/plain; charset=utf-8");
  }
  // The message is evaluated only when the expectation fails, and then there is at least one
  // request for `front()` to return.
  EXPECT_TRUE(hub_.requests().empty()) << targets().front();
}

// The HTTP status towards the page stays 200 in every case. What the hub refused is told by the
// members of the body: `conflict` for 409, `quota` for 507, `traffic` for an egress 429, and
// `signedOut` for 401.
TEST_F(CloudRoutes, HubRefusalsBecomeErrorBodiesByTheirKind) {
  // `path` doubles as the key of the scripted answer, and an empty `answer` marks the case checked
  // by its two ends only. Sizes are shown in decimal units: 1073741824 bytes are 1.07 GB, rounded
  // to 1.1. The `R"j(` delimiter is needed where the text itself contains `)"`, which would end a
  // plain raw string.
  const struct {
    std::string path;
    unsigned status;
    std::string hub_body;
    std::string answer;
  } cases[] = {
      {"exists", 409, R"({"error":"destination exists"})",
       R"({"conflict":true,"error":"409: destination exists","ok":false,"status":409})"},
      {"gone", 404, R"({"error":"no such file"})", R"({"error":"404: no such file","ok":false,"status":404})"},
      {"busy", 503, R"({"error":"try later"})", R"({"error":"503: try later","ok":false,"status":503})"},
      {"full", 507, R"({"used":1073741824,"limit":1073741824})",
       R"j({"error":"storage quota exceeded (1.1 GB of 1.1 GB used)","ok":false,)j"
       R"("quota":{"limit":1073741824,"used":1073741824}})"},
      {"egress", 429, R"({"kind":"egress","used":5,"limit":5})",
       R"j({"error":"monthly egress limit exceeded (5 B of 5 B)","ok":false,"traffic":{"kind":"egress","limit":5,"used":5}})j"},
      {"slow", 429, R"({"error":"slow down"})", R"({"error":"429: slow down","ok":false,"status":429})"},
      {"expired", 401, R"({"error":"token expired"})", R"({"error":"not signed in: token expired","ok":false,"signedOut":true})"},
      // A signed-out cause that reads like a refusal carries no status.
      {"odd", 401, R"({"error":"409: conflict"})", R"({"error":"not signed in: 409: conflict","ok":false,"signedOut":true})"},
      {"garbled", 200, "not json", ""},
  };
  for (const auto& c : cases) answer("/storage/file?path=" + c.path, StubResponse{c.status, c.hub_body});
  const auto client = daemon_.client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const DaemonReply reply = client.post("/api/cloud/rm", fmt::format(R"({{"path":"{}"}})", c.path));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("content-type").value_or(""), "application/json");
    // The wording of the parse error in the middle is left open. Only the prefix and the closing
    // members are fixed.
    if (c.answer.empty()) {
      EXPECT_TRUE(reply.body.starts_with(R"({"error":"bad response: )")) << reply.body;
      EXPECT_TRUE(reply.body.ends_with(R"(","ok":false})")) << reply.body;
      continue;
    }
    EXPECT_EQ(reply.body, c.answer);
  }

  // A 2xx that is not the record the route expects.
  answer("/storage/list?path=", StubResponse{200, R"({"entries":[{"name":"a"}]})"});
  // `isDir` is the member complained of here. An entry without `size` or `modified` is accepted,
  // as the listing in the relay test shows.
  EXPECT_EQ(client.post("/api/cloud/list", "{}").body, R"({"error":"bad response: missing field `isDir`","ok":false})");
  // The count is unsigned, so -1 must be reported as a bad response and not wrap round to a huge
  // number.
  answer("/storage/move", StubResponse{200, R"({"count":-1})"});
  EXPECT_EQ(client.post("/api/cloud/move", R"({"from":"a","to":"b"})").body,
            R"({"error":"bad response: invalid value: integer `-1`, expected u64","ok":false})");
}

// Calls `cloud_error_body` directly, without a daemon. A refusal's code always leads the text, but
// it becomes a `status` member only when it is a plausible HTTP status: 100 and 599 do, 99 and 700
// do not.
TEST(CloudErrorBody, OnlyAnHttpRefusalCarriesAStatusAndOnlyARealOne) {
  using cloud::CloudError;
  const struct {
    CloudError error;
    std::string body;
  } cases[] = {
      {CloudError::refusal(100, "x"), R"({"error":"100: x","ok":false,"status":100})"},
      {CloudError::refusal(599, "x"), R"({"error":"599: x","ok":false,"status":599})"},
      {CloudError::refusal(99, "x"), R"({"error":"99: x","ok":false})"},
      {CloudError::refusal(700, "x"), R"({"error":"700: x","ok":false})"},
      // Text alone never makes a status.
      {CloudError::message(ErrorKind::Other, " 503 : busy"), R"({"error":" 503 : busy","ok":false})"},
      {CloudError::not_signed_in("409: x"), R"({"error":"not signed in: 409: x","ok":false,"signedOut":true})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::to_string(json::Value(cloud_error_body(c.error))), c.body);
}

TEST_F(CloudRoutes, AHubThatCannotOrMayNotBeReachedIsReportedWithoutAStatus) {
  // A port that was free a moment ago: nothing listens there.
  std::uint16_t closed = 0;
  // Listening makes the system pick a port and puts it in `closed`; closing the descriptor then
  // frees it again.
  const int fd = testing::listen_on_loopback(closed);
  ASSERT_GE(fd, 0);
  ::close(fd);
  // This daemon and the next run beside the fixture's own and rely on the sign-in stored by
  // `SetUp`. Without it they would answer with the signed-out body before the address mattered.
  InProcessDaemon unreachable(daemon_for(fmt::format("ws://127.0.0.1:{}/ws", closed)));
  ASSERT_TRUE(unreachable.serving());
  const DaemonReply refused = unreachable.client().post("/api/cloud/list", "{}");
  EXPECT_EQ(refused.status, 200);
  // The cause after `network: ` is left open; the absence of a `status` member is what the ending
  // checks.
  EXPECT_TRUE(refused.body.starts_with(R"({"error":"network: )")) << refused.body;
  EXPECT_TRUE(refused.body.ends_with(R"(","ok":false})")) << refused.body;

  // The token goes only to a hub this client trusts: no socket is opened for another.
  InProcessDaemon untrusted(daemon_for("ws://hub.example.test/ws"));
  ASSERT_TRUE(untrusted.serving());
  EXPECT_EQ(untrusted.client().post("/api/cloud/list", "{}").body,
            R"({"error":"refusing to send the sign-in token to http://hub.example.test/storage: use https:// and )"
            R"(list the host in QUARN_SIGNAL_TRUSTED_HOSTS","ok":false})");
}

TEST_F(CloudRoutes, StatusAnswersTheFiguresTheLaneAndTheStoredSpeedTest) {
  // Used both in the hub's answer and, member for member, in the expected reply. The hub's
  // `enabled` is not passed on to the page.
  const std::string figures = R"("limits":{"egressBytes":3,"ingressBytes":2,"storageBytes":1},"plan":"premium",)"
                              R"("traffic":{"egress":6,"ingress":5,"month":"2026-12"},"usage":{"bytes":4,"objects":9})";
  answer("/storage/status", StubResponse{200, R"({"enabled":true,)" + figures + "}"});
  const auto client = daemon_.client();
  EXPECT_EQ(client.get("/api/cloud/status").body,
            R"({"httpMode":"http1","limits":{"egressBytes":3,"ingressBytes":2,"storageBytes":1},"ok":true,)"
            R"("plan":"premium","protocol":"HTTP/1.1","speedtest":null,)"
            R"("traffic":{"egress":6,"ingress":5,"month":"2026-12"},"usage":{"bytes":4,"objects":9}})");

  // Figures that are not finite are null, and so is a QUIC figure the record does not have.
  const std::string base = fmt::format("http://127.0.0.1:{}/storage", hub_.port());
  // The QUIC figure is left unset on purpose, and two rates are given values that JSON has no
  // number for. All three must come out as null.
  cloud::SpeedtestRecord record;
  record.mb = 8;
  record.parallel = 4;
  record.single_up_bps = std::nan("");
  record.parallel_up_bps = std::numeric_limits<double>::infinity();
  record.single_down_bps = 1.5;
  record.parallel_down_bps = 2.25;
  record.protocol = "HTTP/2";
  // Stored under the hub's storage address, which is how the status route finds the record that
  // belongs to this hub.
  ASSERT_TRUE(cloud::remember_speedtest(base, record));
  auto reply = json::parse(client.get("/api/cloud/status").body);
  ASSERT_TRUE(reply);
  const json::Value* st = reply->as_object()->find("speedtest");
  ASSERT_TRUE(st && st->is_object());
  json::Object shown = *st->as_object();
  // Stamped with the time it was stored.
  ASSERT_TRUE(shown.find("at") && shown.find("at")->is_number());
  // The time differs from run to run, so it is checked for its type and then removed before the
  // rest is compared as text. `shown` is a copy for that reason.
  shown.erase("at");
  EXPECT_EQ(json::to_string(json::Value(shown)),
            R"({"mb":8,"parallel":4,"parallelDown":2.25,"parallelUp":null,"protocol":"HTTP/2","quicUp":null,)"
            R"("singleDown":1.5,"singleUp":null})");

  // A reply without one of its four records is a bad response.
  answer("/storage/status", StubResponse{200, R"({"plan":"premium","limits":[1,2,3],"usage":[9,4]})"});
  // `limits` and `usage` arrive as arrays here, yet the complaint is about the missing `traffic`
  // alone.
  EXPECT_EQ(client.get("/api/cloud/status").body, R"({"error":"bad response: missing field `traffic`","ok":false})");
  // Three status calls make three hub requests, so the figures are fetched anew each time.
  EXPECT_EQ(hub_.count("/storage/status"), 3u);
  // The bearer went with every request.
  for (const auto& r : hub_.requests()) EXPECT_EQ(r.headers.at("authorization"), "Bearer " + token_);
}

// The daemon is already running when the sign-out happens, so this also shows that a request goes
// by the sign-in stored at that moment.
TEST_F(CloudRoutes, StatusSignedOutAsksTheHubNothing) {
  test::sign_out();
  EXPECT_EQ(daemon_.client().get("/api/cloud/status").body,
            "{\"error\":\"not signed in: not signed in \u2014 run `quarn login`\",\"ok\":false,\"signedOut\":true}");
  EXPECT_EQ(daemon_.client().post("/api/cloud/mkdir", R"({"path":"a"})").body,
            "{\"error\":\"not signed in: not signed in \u2014 run `quarn login`\",\"ok\":false,\"signedOut\":true}");
  EXPECT_TRUE(hub_.requests().empty());
}

TEST_F(CloudRoutes, FolderRoutesRelayOneRequestEachAsSent) {
  answer("/storage/list?path=", StubResponse{200, R"({"entries":[],"path":""})"});
  // The key is the encoded path: a space becomes `%20`, the two UTF-8 bytes of `ä` become
  // `%C3%A4`, and the slash stays. The entries come unsorted, with members left out and a
  // different `path`. The page must get them in the same order, with `size` 0 and `modified` null
  // filled in, and with the path it asked for.
  answer("/storage/list?path=My%20Files/%C3%A4%20b",
         StubResponse{200, fmt::format(R"({{"entries":[{{"name":"z{}","isDir":false}},)"
                                       R"({{"name":".hidden","isDir":true,"size":3,"modified":null}},)"
                                       R"({{"name":"a","isDir":false,"size":5,"modified":-1}}],"path":"elsewhere"}})",
                                       HOSTILE)});
  // Success bodies differ on purpose, `{}`, an `ok` record and a bare `true`, and the page gets
  // the same `{"ok":true}` for each. The move answer lacks its figures, which then read as 0.
  answer("/storage/mkdir", StubResponse{200, "{}"});
  answer("/storage/rename", StubResponse{200, R"({"ok":true})"});
  answer("/storage/file?path=a/b", StubResponse{200, R"({"ok":true})"});
  answer("/storage/file?path=a/b&dir=1", StubResponse{200, "true"});
  answer("/storage/move", StubResponse{200, R"({"ok":true})"});
  answer("/storage/copy", StubResponse{200, R"({"count":2,"bytes":10})"});
  const auto client = daemon_.client();
  // Paths are relayed without being judged: `a b/../c` keeps its dots, and a rename of `x` to `x`
  // is still sent. For move and copy the daemon fills in `dir` and `overwrite` as false when the
  // page leaves them out.
  const struct {
    std::string route, body, answer, hub_request, hub_body;
  } cases[] = {
      {"list", "{}", R"({"entries":[],"ok":true,"path":""})", "GET /storage/list?path=", ""},
      {"list", R"({"path":"My Files/ä b"})",
       fmt::format(R"({{"entries":[{{"isDir":false,"modified":null,"name":"z{}","size":0}},)"
                   R"({{"isDir":true,"modified":null,"name":".hidden","size":3}},)"
                   R"({{"isDir":false,"modified":-1,"name":"a","size":5}}],"ok":true,"path":"My Files/ä b"}})",
                   HOSTILE),
       "GET /storage/list?path=My%20Files/%C3%A4%20b", ""},
      {"mkdir", R"({"path":"a b/../c"})", R"({"ok":true})", "POST /storage/mkdir", R"({"path":"a b/../c"})"},
      {"rename", R"({"from":"x","to":"x"})", R"({"ok":true})", "POST /storage/rename", R"({"from":"x","to":"x"})"},
      {"rm", R"({"path":"a/b"})", R"({"ok":true})", "DELETE /storage/file?path=a/b", ""},
      {"rm", R"({"path":"a/b","dir":true})", R"({"ok":true})", "DELETE /storage/file?path=a/b&dir=1", ""},
      {"move", R"({"from":"a","to":"b"})", R"({"bytes":0,"count":0,"ok":true})", "POST /storage/move",
       R"({"dir":false,"from":"a","overwrite":false,"to":"b"})"},
      {"copy", R"({"from":"a","to":"b","dir":true,"overwrite":true})", R"({"bytes":10,"count":2,"ok":true})",
       "POST /storage/copy", R"({"dir":true,"from":"a","overwrite":true,"to":"b"})"},
  };
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route + " " + c.body);
    const DaemonReply reply = client.post("/api/cloud/" + c.route, c.body);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, c.answer);
    const auto sent = hub_.requests();
    // `requests()` holds the whole history, so the size must grow by exactly one per case: 1 after
    // the first, 8 after the last. Stopping here on a mismatch also keeps `back()` below from
    // describing another case's request.
    ASSERT_EQ(sent.size(), seen + 1);
    seen = sent.size();
    EXPECT_EQ(sent.back().method + " " + sent.back().target, c.hub_request);
    EXPECT_EQ(sent.back().body, c.hub_body);
    // Requests without a body carry no expectation about their content type, so the header is
    // looked up only where a body was sent.
    if (!c.hub_body.empty()) {
      EXPECT_EQ(sent.back().headers.at("content-type"), "application/json");
    }
  }
}

}  // namespace
}  // namespace quarn::webd
