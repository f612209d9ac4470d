// The hub's route table served over loopback with handlers that echo what they were given: every
// path and method, `allow`, precedence, parameters, HEAD, the body gates; and the reply helpers.
#include "signal-server/http/detail/route_table.hpp"

#include <algorithm>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/write.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/runtime.hpp"
#include "signal-server/http/detail/reply.hpp"
#include "signal-server/hub/routes.hpp"
#include "signal-server/http/http_server.hpp"
#include "signal-server/state/hub_state.hpp"
#include "signal-server/tests/hub_child.hpp"

namespace quarn::hub {
namespace {

namespace asio = boost::asio;
using ::testing::HasSubstr;

// `status` stays 0 when the reply is too short to hold a status line, so a dropped connection
// fails a status check instead of throwing.
struct Answer {
  int status = 0;
  std::string head;  // status line and headers
  std::string body;
};

// Splits at the first blank line. `head` ends before the last header's CRLF, so a search for a
// whole "\r\nName: value\r\n" line misses the last header unless the caller appends a CRLF. The
// body is kept as received, chunk framing included.
Answer parse_answer(const std::string& raw) {
  Answer a;
  const auto end = raw.find("\r\n\r\n");
  a.head = raw.substr(0, end);
  if (end != std::string::npos) a.body = raw.substr(end + 4);
  // "HTTP/1.1 " takes 9 characters, so the three digits of the code sit at offsets 9 to 11.
  if (raw.size() > 12) a.status = std::stoi(raw.substr(9, 3));
  return a;
}

// A row's name in the echo: its method and pattern.
std::string label(const Route& row) { return std::string(method_name(row.method)) + " " + std::string(row.pattern); }

// Echoes the handler's name, the method it saw, the parameters and the body the table read.
RouteHandler echo(std::string name) {
  // The coroutine reads `name` through the closure, so the stored handler has to outlive each
  // reply it is writing.
  return [name = std::move(name)](HubRequest& req) -> asio::awaitable<void> {
    std::string out = name + "|" + std::string(req.ex.request().method_string()) + "|";
    for (const auto& p : req.params) out += p.name + "=" + p.value + ";";
    out += "|";
    if (req.json) out += "json:" + json::to_string(*req.json);
    if (req.text) out += "text:" + *req.text;
    auto res = plain_text_reply(200, out);
    // Lets a HEAD test see which handler ran, since that reply carries no body.
    res.set("x-handler", name);
    co_await req.ex.respond(std::move(res));
  };
}

// Each test gets its own server: `SetUp` binds, builds the table and starts the thread; `send`
// makes one request per connection; `TearDown` stops the runtime and joins.
class RouteTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system pick a free port, so test runs side by side don't collide. The port
    // has to be read before the listener is moved into the thread.
    auto l = bind_tcp_listener("127.0.0.1:0");
    ASSERT_TRUE(l);
    port_ = l->local_addr()->port;
    auto state = std::make_shared<HubState>(HubConfig{}, AuthState{}, nullptr, DbHandle{}, default_budget_limits());
    // The substitute returns an echo for every row, so no row's own handler runs and a state built
    // from defaults is enough.
    table_ = std::make_shared<const RouteTable>(
        hub_routes(), state, [](const Route& row) -> std::optional<RouteHandler> { return echo(label(row)); });
    server_ = std::thread([this, l = std::move(*l), router = router_for(table_)]() mutable {
      (void)serve_http(rt_, std::move(l), router);
    });
  }
  void TearDown() override {
    // The stop has to come first, because the join waits for `serve_http` to return. If the bind
    // in `SetUp` failed, no thread was started and there is nothing to join.
    rt_.stop();
    if (server_.joinable()) server_.join();
  }

  // `headers` is pasted in as it stands, so each header in it must end with its own CRLF.
  Answer send(const std::string& method, const std::string& target, const std::string& body = {},
              const std::string& headers = {}) {
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: hub\r\nConnection: close\r\n" + headers;
    // POST, PUT and PATCH send "Content-Length: 0" even for an empty body; other methods send a
    // length only when there is a body.
    if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH")
      req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    return parse_answer(testing::http_request(port_, req));
  }

  Runtime rt_{2};
  std::thread server_;
  std::uint16_t port_ = 0;
  std::shared_ptr<const RouteTable> table_;
};

// Turns a pattern into a path that matches it: "/storage/send/{id}/complete" gives
// "/storage/send/x/complete".
std::string concrete(std::string_view pattern) {
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '{') {
      out += "x";
      // Lands on the closing brace, and the loop's own step moves past it. Every '{' in a pattern
      // needs its '}'.
      i = pattern.find('}', i);
    } else {
      out += pattern[i];
    }
  }
  return out;
}

TEST_F(RouteTableTest, EveryPathAndMethodReachesItsHandler) {
  const auto rows = hub_routes();
  // The paths in the order they first come, each with the `allow` its rows make.
  std::vector<std::pair<std::string_view, std::string>> paths;
  for (const auto& m : rows) {
    const auto path = concrete(m.pattern);
    // A row that requires JSON would answer 415 or 400 before its handler ran, so it gets the
    // smallest valid body. The other rules, optional JSON included, accept an empty one.
    const bool json = m.body == BodyRule::Json;
    const auto a = send(std::string(method_name(m.method)), path + "?q=1", json ? "{}" : "",
                        json ? "Content-Type: application/json\r\n" : "");
    EXPECT_EQ(a.status, 200) << m.pattern << " " << method_name(m.method);
    EXPECT_TRUE(a.body.starts_with(label(m) + "|" + std::string(method_name(m.method)) + "|")) << a.body;
    // Looked up by pattern, so rows of one path are gathered even when they are not next to each
    // other in the table.
    auto at = std::find_if(paths.begin(), paths.end(), [&](const auto& p) { return p.first == m.pattern; });
    if (at == paths.end()) at = paths.insert(paths.end(), {m.pattern, std::string()});
    // A GET row also answers HEAD, so rows GET then DELETE make "GET,HEAD,DELETE".
    at->second += (at->second.empty() ? "" : ",") + std::string(method_name(m.method)) + (m.method == Method::Get ? ",HEAD" : "");
  }
  for (const auto& [pattern, allow] : paths) {
    const auto refused = send("OPTIONS", concrete(pattern));
    EXPECT_EQ(refused.status, 405) << pattern;
    EXPECT_THAT(refused.head, HasSubstr("\r\nAllow: " + allow + "\r\n")) << pattern;
    EXPECT_EQ(refused.body, "");
  }
  // The loops above take their expectations from `hub_routes()` itself and would pass with a row
  // missing. These two counts catch that, and must change whenever a route is added or removed.
  EXPECT_EQ(paths.size(), 81u);  // with the pages' style sheet, /storage/page.css
  EXPECT_EQ(rows.size(), 99u);
}

TEST_F(RouteTableTest, AllowListsMethodsInRegistrationOrder) {
  struct Case {
    const char* path;
    const char* allow;
  };
  // Written out by hand, unlike the lists built in the test above. HEAD comes straight after GET
  // wherever the GET row stands, as in "POST,GET,HEAD".
  for (const auto& c : {Case{"/ws", "GET,HEAD"}, Case{"/admin/history", "GET,HEAD,DELETE"},
                        Case{"/tag/offers", "POST,GET,HEAD"}, Case{"/storage/file", "PUT,GET,HEAD,DELETE"},
                        Case{"/storage/share/abc", "DELETE,PATCH"},
                        Case{"/storage/p/abc/upload/status", "GET,HEAD,POST"},
                        Case{"/storage/p/abc/file", "PUT,POST"}}) {
    // `match` looks at the path alone; the method is only weighed afterwards, which is what
    // separates a 405 from a 404.
    auto m = table_->match(c.path);
    ASSERT_TRUE(m) << c.path;
    EXPECT_EQ(table_->allow(m->route), c.allow) << c.path;
  }
  const auto a = send("GET", "/storage/p/abc/file");
  EXPECT_EQ(a.status, 405);
  EXPECT_THAT(a.head, HasSubstr("\r\nAllow: PUT,POST\r\n"));
  // A method that no row uses still gets 405 on a known path.
  EXPECT_EQ(send("PROPFIND", "/storage/list").status, 405);
  EXPECT_THAT(send("PUT", "/storage/p/abc/upload/status").head, HasSubstr("\r\nAllow: GET,HEAD,POST\r\n"));
}

TEST_F(RouteTableTest, PathsMatchExactly) {
  // In turn: the root, a trailing slash, a different case, a doubled slash, an empty parameter, a
  // longer word, a missing parameter and one segment too many.
  for (const char* path : {"/", "/storage/list/", "/Storage/list", "/storage//list", "/storage/share/", "/wss",
                           "/tag/resolve", "/tag/resolve/a/b"}) {
    const auto a = send("GET", path);
    EXPECT_EQ(a.status, 404) << path;
    EXPECT_EQ(a.body, "") << path;
    EXPECT_THAT(a.head, ::testing::Not(HasSubstr("Content-Type"))) << path;
  }
  EXPECT_EQ(send("GET", "*").status, 404);
  // The query is cut off before matching, so the slashes in it add no segments and its pairs don't
  // show up as parameters.
  EXPECT_TRUE(send("GET", "/storage/list?path=/a/b&x").body.starts_with("GET /storage/list|GET||"));
  EXPECT_TRUE(send("GET", "/storage/list?").body.starts_with("GET /storage/list|GET||"));
}

TEST_F(RouteTableTest, LiteralSegmentsWinOverParameters) {
  // The literal `request` wins even though its path has no DELETE and `/tag/contacts/{tag}` does:
  // the answer is 405, with no fallback to the parameter.
  const auto request = send("DELETE", "/tag/contacts/request");
  EXPECT_EQ(request.status, 405);
  EXPECT_THAT(request.head, HasSubstr("\r\nAllow: POST\r\n"));
  EXPECT_EQ(send("DELETE", "/tag/contacts/alice").body, "DELETE /tag/contacts/{tag}|DELETE|tag=alice;|");
  EXPECT_THAT(send("PATCH", "/storage/portals/packages").head, HasSubstr("\r\nAllow: GET,HEAD\r\n"));
  EXPECT_EQ(send("DELETE", "/storage/portals/packages/abc").body, "DELETE /storage/portals/packages/{id}|DELETE|id=abc;|");
  EXPECT_EQ(send("POST", "/storage/p/T/package/P/complete", "{}", "Content-Type: application/json\r\n").body,
            "POST /storage/p/{token}/package/{id}/complete|POST|token=T;id=P;|json:{}");
  // The literal branch finds nothing further down, so the parameter takes the segment.
  EXPECT_EQ(send("GET", "/storage/portals/packages/packages").status, 405);
  EXPECT_EQ(send("GET", "/storage/portals/abc/packages").body, "GET /storage/portals/{token}/packages|GET|token=abc;|");
}

TEST_F(RouteTableTest, ParametersArePercentDecoded) {
  // The path is split into segments before decoding, so an encoded slash stays inside the
  // parameter instead of starting a new segment.
  EXPECT_EQ(send("GET", "/tag/resolve/a%2Fb").body, "GET /tag/resolve/{tag}|GET|tag=a/b;|");
  // A plus sign stays a plus in a path; only query strings turn it into a space.
  EXPECT_EQ(send("GET", "/tag/resolve/%C3%A9t%C3%A9+x").body, "GET /tag/resolve/{tag}|GET|tag=été+x;|");
  // "%25" decodes to "%", while "%zz" is not a hex escape and is kept as written, giving
  // "100%%zz".
  EXPECT_EQ(send("GET", "/tag/resolve/100%25%zz").body, "GET /tag/resolve/{tag}|GET|tag=100%%zz;|");
  // None of these decode to UTF-8: FF never occurs in it, C3 lacks its second byte, and ED A0 80
  // encodes a surrogate. The refusal names the parameter.
  for (const char* bad : {"/tag/resolve/%FF", "/tag/resolve/a%C3", "/tag/resolve/%ED%A0%80"}) {
    const auto a = send("GET", bad);
    EXPECT_EQ(a.status, 400) << bad;
    EXPECT_THAT(a.head, HasSubstr("text/plain; charset=utf-8"));
    EXPECT_THAT(a.body, HasSubstr("tag"));
  }
}

TEST_F(RouteTableTest, HeadRunsTheGetHandlerWithoutTheBody) {
  const auto a = send("HEAD", "/admin/healthz");
  EXPECT_EQ(a.status, 200);
  EXPECT_THAT(a.head, HasSubstr("\r\nx-handler: GET /admin/healthz\r\n"));
  const std::string body = "GET /admin/healthz|HEAD||";  // the handler saw HEAD
  // The length is that of the body GET would have sent, here 25 bytes. The added CRLF lets the
  // search match even when this is the last header.
  EXPECT_THAT(a.head + "\r\n", HasSubstr("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"));
  EXPECT_EQ(a.body, "");
  EXPECT_EQ(send("HEAD", "/tag/claim").status, 405);
}

TEST_F(RouteTableTest, JsonBodiesAreReadBeforeTheHandler) {
  const std::string json = "Content-Type: application/json\r\n";
  EXPECT_EQ(send("POST", "/tag/claim", R"({"tag":"a"})", json).body, R"(POST /tag/claim|POST||json:{"tag":"a"})");
  // The media type is compared without regard to case, a "+json" suffix counts as JSON, and
  // parameters are ignored.
  EXPECT_EQ(send("POST", "/tag/claim", "{}", "Content-Type: Application/Vnd.Quarn+JSON; charset=utf-8\r\n").status,
            200);

  struct Case {
    std::string headers;
    std::string body;
    int status;
    std::string text;
  };
  // The gates in order: a wrong or absent type is 415 even when the body is valid JSON, broken or
  // empty JSON is 400, and JSON that parses but repeats a key is 422.
  for (const auto& c : std::initializer_list<Case>{
           {"", "{}", 415, "Expected request with `Content-Type: application/json`"},
           {"Content-Type: text/plain\r\n", "{}", 415, "Expected request with `Content-Type: application/json`"},
           {"Content-Type: application/jsonx\r\n", "{}", 415, "Expected request with `Content-Type: application/json`"},
           {json, "{\"tag\":", 400, "Failed to parse the request body as JSON: "},
           {json, "", 400, "Failed to parse the request body as JSON: "},
           {json, R"({"tag":"a","tag":"b"})", 422, "Failed to deserialize the JSON body into the target type: "},
       }) {
    const auto a = send("POST", "/tag/claim", c.body, c.headers);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_TRUE(a.body.starts_with(c.text)) << a.body;
    EXPECT_THAT(a.head, HasSubstr("text/plain; charset=utf-8"));
  }
}

TEST_F(RouteTableTest, WholeBodiesStopAtTwoMebibytes) {
  const std::string json = "Content-Type: application/json\r\n";
  std::string exact = R"({"to":"bob","body":")";
  // The 2 leaves room for the closing quote and brace, so the document is exactly at the limit.
  exact += std::string(WHOLE_BODY_LIMIT - exact.size() - 2, 'a') + "\"}";
  ASSERT_EQ(exact.size(), WHOLE_BODY_LIMIT);
  const auto ok = send("POST", "/tag/messages", exact, json);
  EXPECT_EQ(ok.status, 200);
  EXPECT_TRUE(ok.body.starts_with("POST /tag/messages|POST||json:")) << ok.body.substr(0, 80);

  // The opening text is 20 bytes long, so the extra letter falls inside the string value. The JSON
  // stays valid and only its size can be refused.
  const std::string over = exact.substr(0, 20) + "a" + exact.substr(20);
  const auto refused = send("POST", "/tag/messages", over, json);
  EXPECT_EQ(refused.status, 413);
  EXPECT_EQ(refused.body, "Failed to buffer the request body: length limit exceeded");

  // Without a length the limit applies as the chunks arrive.
  const auto chunked = parse_answer(testing::http_request(
      port_, "POST /tag/messages HTTP/1.1\r\nHost: hub\r\nConnection: close\r\n" + json +
                 "Transfer-Encoding: chunked\r\n\r\n200000\r\n" + over.substr(0, 0x200000) + "\r\n1\r\na\r\n0\r\n\r\n"));
  // The chunk size is hexadecimal: 0x200000 bytes fill the limit exactly and the 1-byte chunk goes
  // over it. The JSON is also cut short, so a 413 shows that the size is refused before parsing.
  EXPECT_EQ(chunked.status, 413);
}

TEST_F(RouteTableTest, TextAndOptionalJsonBodies) {
  // A text row takes the body as it is, without asking for a content type, but still requires
  // UTF-8 and keeps the same size limit.
  EXPECT_EQ(send("PUT", "/admin/version-policy", "{\"minApp\":\"1.0\"}").body,
            "PUT /admin/version-policy|PUT||text:{\"minApp\":\"1.0\"}");
  const auto bad = send("PUT", "/admin/version-policy", "\xff\xfe");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "Request body didn't contain valid UTF-8");
  EXPECT_EQ(send("PUT", "/admin/version-policy", std::string(WHOLE_BODY_LIMIT + 1, 'a')).status, 413);

  // With optional JSON, the content type decides: without it the body is ignored and the handler
  // sees none, with it the body must parse or the answer is 400.
  EXPECT_EQ(send("POST", "/storage/send/abc/complete", "not json").body, "POST /storage/send/{id}/complete|POST|id=abc;|");
  EXPECT_EQ(send("POST", "/storage/send/abc/complete", R"({"maxDownloads":2})", "Content-Type: application/json\r\n")
                .body,
            R"(POST /storage/send/{id}/complete|POST|id=abc;|json:{"maxDownloads":2})");
  EXPECT_EQ(send("POST", "/storage/send/abc/complete", "not json", "Content-Type: application/json\r\n").status, 400);
}

asio::awaitable<void> nothing(HubRequest&) { co_return; }

TEST(RouteTableBuild, ProgrammingErrorsStopTheBuild) {
  // The table is built and dropped at once and no handler runs, so a null state will do.
  auto build = [](std::vector<Route> rows) { RouteTable t(rows, nullptr); };
  constexpr auto GET = Method::Get;
  constexpr auto POST = Method::Post;
  constexpr auto ANY = Guard::Public;
  constexpr auto NONE = BodyRule::None;
  EXPECT_THROW(build({{GET, "/a", ANY, NONE, nothing}, {GET, "/a", ANY, NONE, nothing}}), std::logic_error);
  // Two patterns may not name the parameter at the same position differently, even when one of
  // them goes on further.
  EXPECT_THROW(build({{GET, "/a/{x}", ANY, NONE, nothing}, {GET, "/a/{y}/b", ANY, NONE, nothing}}), std::logic_error);
  EXPECT_THROW(build({{GET, "a", ANY, NONE, nothing}}), std::logic_error);
  EXPECT_THROW(build({{GET, "/a//b", ANY, NONE, nothing}}), std::logic_error);
  // Allowed together: one pattern under two methods, a longer pattern that reuses the same name,
  // and a literal beside a parameter.
  EXPECT_NO_THROW(build({{GET, "/a/{x}", ANY, NONE, nothing},
                         {POST, "/a/{x}", ANY, NONE, nothing},
                         {GET, "/a/{x}/b", ANY, NONE, nothing},
                         {GET, "/a/b", ANY, NONE, nothing}}));
}

TEST(HubReplies, JsonErrorRepliesDifferOnlyInStatus) {
  // `prepare_payload` sets Content-Length, so the text compared is the full message as it would be
  // sent.
  auto text = [](StringResponse r) {
    r.prepare_payload();
    std::ostringstream os;
    os << r;
    return os.str();
  };
  const auto busy = text(json_error_reply(503, "nope \"x\""));
  const auto many = text(json_error_reply(429, "nope \"x\""));
  const std::string body = R"({"error":"nope \"x\""})";
  EXPECT_EQ(busy, "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body);
  // Compares from the first CRLF on, which leaves out just the status line.
  EXPECT_EQ(busy.substr(busy.find("\r\n")), many.substr(many.find("\r\n")));
  EXPECT_TRUE(many.starts_with("HTTP/1.1 429 Too Many Requests\r\n"));

  const auto limit = public_limit_reply(180);
  EXPECT_EQ(limit.result_int(), 429u);
  EXPECT_EQ(limit[http::field::retry_after], "180");
  EXPECT_EQ(limit.body(), R"({"error":"too many requests from your network; try again later"})");
}

TEST(HubReplies, QueryDecoding) {
  struct Case {
    std::string query;
    std::optional<std::string> reason;
  };
  // "%2B7" decodes to "+7", a valid number, and a repeated field that nobody asked for is no
  // error. 4294967296 is one above the 32-bit maximum, and the last `from` but one is one below
  // the 64-bit minimum. A bad character is reported ahead of overflow, as the trailing "x" shows.
  for (const auto& c : std::initializer_list<Case>{
           {"sub=alice&from=-5&limit=%2B7&other=1&other=2", std::nullopt},
           {"from=1", "missing field `sub`"},
           {"sub=a&sub=b", "duplicate field `sub`"},
           {"sub=a&limit=", "cannot parse integer from empty string"},
           {"sub=a&limit=-1", "invalid digit found in string"},
           {"sub=a&limit=+", "invalid digit found in string"},
           {"sub=a&limit=4294967296", "number too large to fit in target type"},
           {"sub=a&from=-9223372036854775809", "number too small to fit in target type"},
           {"sub=a&from=99999999999999999999x", "invalid digit found in string"},
       }) {
    std::string sub;
    std::optional<std::int64_t> from;
    std::optional<std::uint32_t> limit;
    QueryDecoder q(c.query);
    q.required_text("sub", sub).number("from", from).number("limit", limit);
    EXPECT_EQ(q.finish(), c.reason) << c.query;
  }
  std::string sub;
  std::optional<std::int64_t> from;
  std::optional<std::uint32_t> limit;
  std::optional<std::string> plan;
  // Pairs are split before decoding, so "%26" ends up as an ampersand inside `sub`. Both numbers
  // sit exactly on their type's limit and are accepted.
  QueryDecoder q("sub=a+b%20c%26&from=-9223372036854775808&limit=4294967295&plan=&x=%FF");
  EXPECT_FALSE(q.required_text("sub", sub).number("from", from).number("limit", limit).text("plan", plan).refusal());
  EXPECT_EQ(sub, "a b c&");
  EXPECT_EQ(from, INT64_MIN);
  EXPECT_EQ(limit, 4294967295u);
  // An empty text field is present and empty, not absent; an empty number, by contrast, is
  // refused.
  EXPECT_EQ(plan, "");
  EXPECT_EQ(q.pairs().back().second, "\xEF\xBF\xBD");  // undecodable bytes become U+FFFD

  QueryDecoder refused("");
  refused.required_text("sub", sub);
  // `refusal` wraps the reason that `finish` would give in a 400 reply, and is empty when every
  // field decoded.
  auto reply = refused.refusal();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->result_int(), 400u);
  EXPECT_EQ(reply->body(), "Failed to deserialize query string: missing field `sub`");
}

TEST(HubReplies, JsonContentTypes) {
  // Surrounding spaces and letter case don't matter, nor does a malformed parameter. A "+json"
  // suffix counts only at the end of the subtype, so "application/json+x" is refused below.
  for (const char* yes : {"application/json", "application/json; charset=utf-8", " APPLICATION/JSON ",
                          "application/problem+json", "application/json;x"})
    EXPECT_TRUE(is_json_content_type(yes)) << yes;
  for (const char* no : {"", "text/json", "application/jsonp", "application/json+x", "json", "application/"})
    EXPECT_FALSE(is_json_content_type(no)) << no;
}

TEST(AsyncMutexTest, CoroutinesTakeTurnsAcrossSuspensions) {
  Runtime rt(4);
  AsyncMutex mutex;
  // `inside` and `most` are plain integers guarded only by the mutex under test, while `done` is
  // guarded by `m`.
  int inside = 0, most = 0, done = 0;
  std::mutex m;
  std::condition_variable cv;
  for (int i = 0; i < 16; ++i) {
    asio::co_spawn(
        rt.executor(),
        [&]() -> asio::awaitable<void> {
          for (int round = 0; round < 5; ++round) {
            auto guard = co_await mutex.lock();
            const int now = ++inside;
            most = std::max(most, now);
            // Suspends while holding the lock, which gives the other coroutines time to get in if
            // the mutex failed to keep them out; `most` would then pass 1.
            asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
            co_await t.async_wait(asio::use_awaitable);
            --inside;
          }
          // The guard of the last round is already released here. No suspension happens while `m`
          // is held, so a standard mutex is fine.
          std::lock_guard l(m);
          ++done;
          cv.notify_all();
        },
        asio::detached);
  }
  std::unique_lock l(m);
  // The predicate covers coroutines that finish before the wait begins. The 80 turns of about 1 ms
  // each run one after another, so the minute is only a bound for a hang.
  ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(60), [&] { return done == 16; }));
  EXPECT_EQ(most, 1);
  // Every guard has been released by now, so the lock must be free to take without waiting.
  EXPECT_TRUE(mutex.try_lock().owns_lock());
}

}  // namespace
}  // namespace quarn::hub
