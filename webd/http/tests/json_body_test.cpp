// Request bodies read into records through the daemon's real guard and table: the content-type,
// size, syntax and record refusals with their exact statuses and texts (line and column
// included), every record's defaults and array form, and the body read before the CSRF check.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "tests/support/daemon/in_process.hpp"
#include "webd/http/json_body.hpp"
#include "webd/http/router.hpp"
#include "webd/http/security_headers.hpp"
#include "webd/records/requests.hpp"

namespace quarn::webd {
namespace {

using namespace records;
using testing::InProcessDaemon;

// The show overloads print a decoded record's fields as one line of text. echo_record picks the
// overload by record type, so a case can check a decoded record by comparing the reply's body.
std::string show(const TokenReq& r) { return "token=" + r.token; }
std::string show(const PathReq& r) { return "path=" + r.path; }
std::string show(const MoveReq& r) {
  // std::to_string turns a flag into 0 or 1. The body ["a","b",true] therefore shows as "from=a
  // to=b dir=1 overwrite=0": the third array element fills dir, and the absent overwrite keeps its
  // default of false.
  return "from=" + r.from + " to=" + r.to + " dir=" + std::to_string(r.dir) + " overwrite=" + std::to_string(r.overwrite);
}
// The twelve fields print in the order the array form takes them, so one string checks both the
// names and the positions. The three flags stand together without a separator: true, false, true
// gives "101". With only name, provider and bucket sent, the text is "|n|p|||b|||000|", where
// every empty slot is a default.
std::string show(const SaveReq& r) {
  return r.id + "|" + r.name + "|" + r.provider + "|" + r.endpoint + "|" + r.region + "|" + r.bucket + "|" +
         r.access_key + "|" + r.secret + "|" + std::to_string(r.path_style) + std::to_string(r.allow_http) +
         std::to_string(r.checksum) + "|" + r.prefix;
}
// The JSON name is transferId, while the member is transfer_id; the "/end" case checks that the
// two are tied together.
std::string show(const EndReq& r) { return "transferId=" + r.transfer_id; }
std::string show(const IdReq& r) { return "id=" + r.id; }
std::string show(const PeerReq& r) { return "tag=" + r.tag; }

// What a state-changing handler does first: its body, then the CSRF token.
template <class R>
boost::asio::awaitable<void> echo_record(WebRequest& req) {
  // A failed read carries a finished HTTP answer as its error, so the handler passes it on
  // unchanged. The status and text that the cases compare are those read_json_body chose.
  auto record = co_await read_json_body<R>(req);
  if (!record) {
    co_await req.respond(std::move(record.error()));
    // Without this return the handler would go on to use a record that does not exist and answer
    // the same request twice.
    co_return;
  }
  // The refusal text comes from the matched row, not from the handler. This runs only once the
  // record has been decoded, and that order is what TheBodyIsReadBeforeTheCsrfCheck relies on.
  if (auto refused = check_csrf(req, req.route.csrf)) {
    co_await req.respond(std::move(*refused));
    co_return;
  }
  co_await req.respond(text_reply(200, show(*record)));
}

// Each test gets its own daemon, whose root table is replaced by the echo rows below. Requests
// still travel over a socket and through the guard before they reach a handler.
class JsonBodies : public ::testing::Test {
 protected:
  // The rows are a static array, so they outlive each router built over them, and the lambda can
  // name them without a capture. "/token" and "/token-read" share a handler and differ only in who
  // reads the body, which lets the tests show that both ways give the same answers.
  static InProcessDaemon::Options options() {
    // The body left to the handler, as a JSON route's row leaves it, and one the table reads first.
    static const WebRoute rows[] = {
        {Method::Post, "/token", BodyRule::None, CSRF_REFUSAL, echo_record<TokenReq>},
        {Method::Post, "/token-read", BodyRule::Bytes, CSRF_REFUSAL, echo_record<TokenReq>},
        {Method::Post, "/save", BodyRule::None, CSRF_REFUSAL, echo_record<SaveReq>},
        {Method::Post, "/path", BodyRule::None, CSRF_REFUSAL, echo_record<PathReq>},
        {Method::Post, "/move", BodyRule::None, CSRF_REFUSAL, echo_record<MoveReq>},
        {Method::Post, "/end", BodyRule::None, CSRF_REFUSAL, echo_record<EndReq>},
        {Method::Post, "/id", BodyRule::None, CSRF_REFUSAL, echo_record<IdReq>},
        {Method::Post, "/peer", BodyRule::None, CSRF_REFUSAL, echo_record<PeerReq>},
    };
    InProcessDaemon::Options o;
    o.make_router = [](const AppState& state) {
      // The second table, for the tag routes, is left empty; only the rows above can be reached.
      return std::make_shared<const WebRouter>(state, rows, std::span<const WebRoute>());
    };
    return o;
  }
  InProcessDaemon daemon_{options()};
};

// The view covers a whole string literal, so data() ends in a null character and can initialize
// the std::string members of the cases below.
constexpr std::string_view JSON = "application/json";
// Opens every 400 answer: the text is not valid JSON, or it ends too early.
const std::string SYNTAX = "Failed to parse the request body as JSON: ";
// Opens every 422 answer: the JSON read so far is well formed but does not fit the record. The
// member's name and a colon follow when the fault lies in a member's value.
const std::string RECORD = "Failed to deserialize the JSON body into the target type: ";

TEST_F(JsonBodies, RefusalsAndDecodingsFollowOneRule) {
  ASSERT_TRUE(daemon_.serving());
  const auto client = daemon_.client();
  // A thousand arrays inside each other, given as the value of an unknown member. The case expects
  // 200, so skipping a value must have no nesting limit that this depth reaches.
  const std::string deep = std::string(1000, '[') + std::string(1000, ']');
  const struct {
    std::string route, body, content_type;
    int status;
    std::string answer;
  } cases[] = {
      // Content types: JSON in any case, with parameters or as a +json suffix; nothing else.
      {"/token", R"({"token":"a"})", "application/json; charset=utf-8", 200, "token=a"},
      {"/token", R"({"token":"a"})", "APPLICATION/JSON", 200, "token=a"},
      {"/token", R"({"token":"a"})", "application/vnd.quarn+json", 200, "token=a"},
      {"/token", R"({"token":"a"})", "text/plain", 415, "Expected request with `Content-Type: application/json`"},
      {"/token", R"({"token":"a"})", "", 415, "Expected request with `Content-Type: application/json`"},
      {"/token-read", R"({"token":"a"})", "text/json", 415, "Expected request with `Content-Type: application/json`"},
      // The text itself.
      {"/token", "", JSON.data(), 400, SYNTAX + "EOF while parsing a value at line 1 column 0"},
      {"/token", "   ", JSON.data(), 400, SYNTAX + "EOF while parsing a value at line 1 column 3"},
      {"/token", R"({"token":"a"} x)", JSON.data(), 400, SYNTAX + "trailing characters at line 1 column 15"},
      {"/token", R"(["a",])", JSON.data(), 400, SYNTAX + "trailing comma at line 1 column 6"},
      {"/token", R"(["a","b"])", JSON.data(), 400, SYNTAX + "trailing characters at line 1 column 6"},
      {"/token", "[\n  \"a\",\n  \"b\"\n]", JSON.data(), 400, SYNTAX + "trailing characters at line 3 column 3"},
      {"/token", R"({"token":"a","x":{"y":[1,}})", JSON.data(), 400, SYNTAX + "expected value at line 1 column 26"},
      {"/token-read", R"({"token":)", JSON.data(), 400, SYNTAX + "token: EOF while parsing a value at line 1 column 9"},
      // The record: fields missing, repeated, null or of the wrong type; names match exactly.
      {"/token", "{}", JSON.data(), 422, RECORD + "missing field `token` at line 1 column 2"},
      {"/token", R"({"Token":"a"})", JSON.data(), 422, RECORD + "missing field `token` at line 1 column 13"},
      {"/token", R"({"token":"a","token":"b"})", JSON.data(), 422, RECORD + "duplicate field `token` at line 1 column 21"},
      {"/token", R"({"token":null})", JSON.data(), 422,
       RECORD + "token: invalid type: null, expected a string at line 1 column 14"},
      {"/token", R"({"token":5})", JSON.data(), 422,
       RECORD + "token: invalid type: integer `5`, expected a string at line 1 column 11"},
      {"/token", "{\n  \"token\": 5\n}", JSON.data(), 422,
       RECORD + "token: invalid type: integer `5`, expected a string at line 3 column 0"},
      {"/token", "{\n  \"token\": [1]\n}", JSON.data(), 422,
       RECORD + "token: invalid type: sequence, expected a string at line 2 column 12"},
      {"/token", "5", JSON.data(), 422, RECORD + "invalid type: integer `5`, expected struct TokenReq at line 1 column 1"},
      {"/token", R"("a")", JSON.data(), 422,
       RECORD + "invalid type: string \"a\", expected struct TokenReq at line 1 column 3"},
      // Values passed over, however deep, and the array form.
      {"/token", R"({"x":{"y":[1,{"z":[]}],"w":"\u00e9"},"token":"a"})", JSON.data(), 200, "token=a"},
      {"/token", R"({"token":"a","deep":)" + deep + "}", JSON.data(), 200, "token=a"},
      {"/token", R"(["a"])", JSON.data(), 200, "token=a"},
      {"/token", "[]", JSON.data(), 422, RECORD + "invalid length 0, expected struct TokenReq with 1 element at line 1 column 2"},
      {"/save", R"({"name":"n","provider":"p","bucket":"b"})", JSON.data(), 200, "|n|p|||b|||000|"},
      {"/save", R"(["i","n","p","e","r","b","k","s",true,false,true,"x"])", JSON.data(), 200, "i|n|p|e|r|b|k|s|101|x"},
      {"/save", R"({"bucket":"b"})", JSON.data(), 422, RECORD + "missing field `name` at line 1 column 14"},
      {"/save", R"({"name":"n","provider":"p","bucket":"b","pathStyle":"yes"})", JSON.data(), 422,
       RECORD + "pathStyle: invalid type: string \"yes\", expected a boolean at line 1 column 58"},
      {"/save", R"({"endpoint":null,"name":"n","provider":"p","bucket":"b"})", JSON.data(), 422,
       RECORD + "endpoint: invalid type: null, expected a string at line 1 column 17"},
      {"/save", R"(["i","n","p","e","r"])", JSON.data(), 422,
       RECORD + "invalid length 5, expected struct SaveReq with 12 elements at line 1 column 21"},
      {"/save", "[]", JSON.data(), 422, RECORD + "invalid length 1, expected struct SaveReq with 12 elements at line 1 column 2"},
      {"/path", "{}", JSON.data(), 200, "path="},
      {"/path", "[]", JSON.data(), 200, "path="},
      {"/path", R"({"path":"a/b"})", JSON.data(), 200, "path=a/b"},
      {"/move", R"({"from":"a","to":"b"})", JSON.data(), 200, "from=a to=b dir=0 overwrite=0"},
      {"/move", R"(["a","b",true])", JSON.data(), 200, "from=a to=b dir=1 overwrite=0"},
      {"/move", R"({"from":"a"})", JSON.data(), 422, RECORD + "missing field `to` at line 1 column 12"},
      {"/end", R"({"transferId":"t-1"})", JSON.data(), 200, "transferId=t-1"},
      {"/id", R"(["p1"])", JSON.data(), 200, "id=p1"},
      {"/peer", R"({"tag":"bob"})", JSON.data(), 200, "tag=bob"},
      {"/peer", R"({"tag":true})", JSON.data(), 422,
       RECORD + "tag: invalid type: boolean `true`, expected a string at line 1 column 12"},
  };
  for (const auto& c : cases) {
    const auto reply = client.send("POST", c.route, c.body, c.content_type);
    EXPECT_EQ(reply.status, c.status) << c.route << " " << c.body;
    EXPECT_EQ(reply.body, c.answer) << c.route << " " << c.body;
    // Refusals must be plain text, whether they come from the content type, the syntax or the
    // record. The type of a 200 answer is not checked here.
    if (c.status != 200) {
      EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8") << c.body;
    }
  }
}

// The limit counts the bytes of the whole body and includes the cap itself: 2097152 bytes pass and
// one more is refused.
TEST_F(JsonBodies, TheWholeBodyIsCappedAtTwoMebibytes) {
  ASSERT_TRUE(daemon_.serving());
  const auto client = daemon_.client();
  const std::size_t cap = 2'097'152;
  const std::string head = R"({"token":"a","pad":")";
  // The opening text is 20 bytes and the closing quote and brace are 2, so the padding is 2097152
  // - 20 - 2 = 2097130 bytes. The padding sits in a member the record does not know, so the answer
  // stays "token=a".
  const std::string full = head + std::string(cap - head.size() - 2, 'x') + "\"}";
  // If the arithmetic above were off by one, the two checks below would no longer test the exact
  // edge, so the test stops here.
  ASSERT_EQ(full.size(), cap);
  // Both ways of reading the body must keep the same limit and give the same refusal text.
  for (const auto* route : {"/token", "/token-read"}) {
    EXPECT_EQ(client.post(route, full).body, "token=a") << route;
    // A space after the object is valid JSON, so the refusal can only come from the length.
    const auto over = client.post(route, full + " ");
    EXPECT_EQ(over.status, 413) << route;
    EXPECT_EQ(over.body, "Failed to buffer the request body: length limit exceeded") << route;
  }
}

// Three requests without the CSRF token, each failing one step later than the last: syntax, then
// record, then token. If the token were checked first, all three would answer 403.
TEST_F(JsonBodies, TheBodyIsReadBeforeTheCsrfCheck) {
  ASSERT_TRUE(daemon_.serving());
  auto client = daemon_.client();
  // Only the CSRF token is dropped. The client keeps its access token, so the guard still lets the
  // request through to the handler.
  client.csrf.reset();
  const auto malformed = client.post("/token", "{");
  EXPECT_EQ(malformed.status, 400);
  EXPECT_EQ(malformed.body, SYNTAX + "EOF while parsing an object at line 1 column 1");
  // "[]" is well-formed JSON but lacks the one element TokenReq needs, so it passes the syntax
  // step and fails at the record.
  EXPECT_EQ(client.post("/token", "[]").status, 422);
  const auto refused = client.post("/token", R"({"token":"a"})");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, CSRF_REFUSAL);
}

}  // namespace
}  // namespace quarn::webd
