// The daemon's route tables: their size and rules, and, served with every handler replaced by one
// that names its row, how each path and method is reached (literal before parameter, HEAD through
// GET, 405 with `allow`, what is no route) and what the body rules let through.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/httpd/reply.hpp"
#include "tests/support/daemon/in_process.hpp"
#include "webd/http/route_defs.hpp"
#include "webd/http/router.hpp"
#include "webd/http/web_request.hpp"

namespace quarn::webd {
namespace {

using testing::InProcessDaemon;

// Rows of the tag table store their pattern without the common prefix, so "/contacts/{tag}" has to
// become "/api/tag/contacts/{tag}" before it can be compared or requested.
std::string full_pattern(const WebRoute& row, bool tag) {
  return (tag ? std::string(TAG_PREFIX) : std::string()) + std::string(row.pattern);
}

TEST(RouteDefs, TheTablesHoldEveryPathAndMethod) {
  // A path with two methods has two rows but counts once here. The tables have 103 + 27 = 130 rows
  // on 120 paths, and the 130 are also the sum of the methods: 40 + 85 + 5.
  std::set<std::string> paths;
  std::map<Method, int> handlers;
  std::set<WebHandler> distinct;
  for (bool tag : {false, true}) {
    for (const auto& row : tag ? tag_route_defs() : root_route_defs()) {
      paths.insert(full_pattern(row, tag));
      ++handlers[row.method];
      distinct.insert(row.handler);
    }
  }
  EXPECT_EQ(root_route_defs().size(), 103u);  // 102 handlers and the page's modules
  EXPECT_EQ(tag_route_defs().size(), 27u);
  EXPECT_EQ(paths.size(), 120u);
  EXPECT_EQ(handlers[Method::Get], 40);
  EXPECT_EQ(handlers[Method::Post], 85);
  EXPECT_EQ(handlers[Method::Delete], 5);
  // A row with a fourth method would add a key to the map and fail here, even if the three counts
  // above still held.
  EXPECT_EQ(handlers.size(), 3u) << "only GET, POST and DELETE are routed";
  // One handler per row, but for the page at "/" and "/index.html".
  EXPECT_EQ(distinct.size(), 129u);
  // Shows which two rows share a handler, which the count of 129 for 130 rows leaves open.
  EXPECT_EQ(root_route_defs()[0].handler, root_route_defs()[1].handler);
}

TEST(RouteDefs, BodyAndCsrfRulesFollowTheMethod) {
  // The rows that refuse with the BAD_CSRF text; every other POST or DELETE row must carry
  // CSRF_REFUSAL.
  const std::set<std::string> bad_csrf = {"/api/st/start", "/api/st/cancel", "/api/bench/start", "/api/bench/cancel"};
  int streamed = 0;
  for (bool tag : {false, true}) {
    for (const auto& row : tag ? tag_route_defs() : root_route_defs()) {
      const auto path = full_pattern(row, tag);
      // GET rows have neither a body rule nor a CSRF text, so the checks further down concern only
      // POST and DELETE.
      if (row.method == Method::Get) {
        EXPECT_EQ(row.body, BodyRule::None) << path;
        EXPECT_EQ(row.csrf, "") << path;
        continue;
      }
      EXPECT_EQ(row.csrf, bad_csrf.contains(path) ? BAD_CSRF : CSRF_REFUSAL) << path;
      if (path == "/api/host/upload") {
        EXPECT_EQ(row.body, BodyRule::Stream);
        ++streamed;
      } else {
        // POST rows have the table read the body before the handler runs; DELETE rows take none.
        EXPECT_EQ(row.body, row.method == Method::Post ? BodyRule::Bytes : BodyRule::None) << path;
      }
    }
  }
  // The check for the streamed row sits inside a branch, so it would pass unnoticed if the upload
  // path were renamed or dropped. The count proves the branch ran once.
  EXPECT_EQ(streamed, 1);
}

// Copies of both tables whose handlers answer which row they are, with the parameters, the body
// the table read and, on a streamed route, the bytes streamed.
std::vector<WebRoute>& echo_rows(bool tag);

// Stands in for every handler and answers with the table and index of the matched row, for example
// "tag:16 tag=bob". The tests can thus see which row the router chose without running any real
// handler.
boost::asio::awaitable<void> echo(WebRequest& req) {
  const auto& root = echo_rows(false);
  const bool is_root = &req.route >= root.data() && &req.route < root.data() + root.size();
  const auto& rows = echo_rows(!is_root);
  // The index is the distance between addresses, so it relies on req.route being the element of
  // the vector itself. A router that handed over a copy of the row would break it.
  std::string out = (is_root ? "root:" : "tag:") + std::to_string(&req.route - rows.data());
  for (const auto& p : req.params) out += " " + p.name + "=" + p.value;
  // Rows whose body the table did not read print no body part at all, which keeps the body rules
  // visible in the answer.
  if (req.body) out += " body:" + std::to_string(req.body->size());
  if (req.route.body == BodyRule::Stream) {
    auto next = req.body_source();
    std::uint64_t total = 0;
    while (true) {
      auto chunk = co_await next();
      // An empty chunk marks the end. A read error also ends the loop, so a broken upload shows up
      // as a total that is too small.
      if (!chunk || chunk->empty()) break;
      total += chunk->size();
    }
    out += " streamed:" + std::to_string(total);
  }
  co_await req.ex.respond(httpd::plain_text_reply(200, out));
}

// Both vectors are built on first use and then live until the program ends. Routers and echo's
// index arithmetic point into them, so no test may add or remove rows: that could move the
// elements.
std::vector<WebRoute>& echo_rows(bool tag) {
  static std::vector<WebRoute> root = [] {
    std::vector<WebRoute> rows(root_route_defs().begin(), root_route_defs().end());
    // Only the handler is replaced. Pattern, method, body rule and CSRF text stay those of the
    // real tables, so it is their routing that is tested.
    for (auto& r : rows) r.handler = echo;
    return rows;
  }();
  static std::vector<WebRoute> tags = [] {
    std::vector<WebRoute> rows(tag_route_defs().begin(), tag_route_defs().end());
    for (auto& r : rows) r.handler = echo;
    return rows;
  }();
  return tag ? tags : root;
}

// Each test serves both echo tables from its own daemon, in the same root and tag roles as the
// real ones.
class Routes : public ::testing::Test {
 protected:
  static InProcessDaemon::Options echo_options() {
    InProcessDaemon::Options o;
    o.make_router = [](const AppState& state) {
      return std::make_shared<const WebRouter>(state, echo_rows(false), echo_rows(true));
    };
    return o;
  }
  InProcessDaemon daemon_{echo_options()};
};

std::string method_text(Method m) { return std::string(httpd::method_name(m)); }

// The pattern with each "{name}" as the segment "v-name".
std::string sample_path(std::string pattern) {
  // In "/contacts/{tag}" the braces are at 10 and 14, so 5 characters give way to "v-tag". The new
  // text holds no brace, so searching again from the start comes to an end.
  for (auto open = pattern.find('{'); open != std::string::npos; open = pattern.find('{')) {
    const auto close = pattern.find('}', open);
    pattern.replace(open, close - open + 1, "v-" + pattern.substr(open + 1, close - open - 1));
  }
  return pattern;
}

// Requests every row of both tables and expects its own index back, so a row hidden by an earlier
// one would be noticed.
TEST_F(Routes, EveryRowIsReachedByItsPathAndMethod) {
  ASSERT_TRUE(daemon_.serving());
  const auto client = daemon_.client();
  for (bool tag : {false, true}) {
    const auto& rows = echo_rows(tag);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const auto& row = rows[i];
      const auto path = sample_path(full_pattern(row, tag));
      std::string expected = (tag ? "tag:" : "root:") + std::to_string(i);
      if (row.pattern.find('{') != std::string_view::npos) {
        // Only the first parameter is added to the expected text, while echo prints all of them. A
        // pattern with two parameters would fail here until this is extended.
        const auto open = row.pattern.find('{');
        const auto name = std::string(row.pattern.substr(open + 1, row.pattern.find('}') - open - 1));
        expected += " " + name + "=v-" + name;
      }
      // The two bytes are the "{}" sent with every POST below.
      if (row.body == BodyRule::Bytes) expected += " body:2";
      if (row.body == BodyRule::Stream) expected += " streamed:2";
      const auto reply = client.send(method_text(row.method), path, row.method == Method::Post ? "{}" : "",
                                     row.method == Method::Post ? "application/json" : "");
      EXPECT_EQ(reply.status, 200) << method_text(row.method) << " " << path;
      EXPECT_EQ(reply.body, expected) << method_text(row.method) << " " << path;
      if (row.method == Method::Get) {
        // HEAD runs the GET handler and sends its status and headers only.
        const auto head = client.send("HEAD", path);
        EXPECT_EQ(head.status, 200) << path;
        // The length must be that of the text the GET answer would have had, although no body is
        // sent.
        EXPECT_EQ(head.header("content-length"), std::to_string(expected.size())) << path;
        EXPECT_EQ(head.body, "") << path;
      }
    }
  }
}

TEST_F(Routes, LiteralsComeBeforeParametersAndTheRestIsNoRoute) {
  ASSERT_TRUE(daemon_.serving());
  const auto client = daemon_.client();
  // Looks a row up by pattern and method, because a path may have a row for each method. An
  // unknown pair gives a text that no reply equals, so the test fails with a readable message.
  auto tag_row = [](std::string_view pattern, Method method) {
    const auto& rows = echo_rows(true);
    for (std::size_t i = 0; i < rows.size(); ++i)
      if (rows[i].pattern == pattern && rows[i].method == method) return "tag:" + std::to_string(i);
    return std::string("no such row");
  };
  EXPECT_EQ(tag_row("/contacts/{tag}", Method::Delete), "tag:16");  // the table's row 14
  // The accept and request paths would also fit "/contacts/{tag}"; their expected texts have no
  // tag value, so the literal row must have won. The last target shows that a parameter is
  // percent-decoded, as UTF-8 and with its space.
  for (const auto& [target, body] : std::initializer_list<std::pair<std::string, std::string>>{
           {"/api/tag/contacts/accept", tag_row("/contacts/accept", Method::Delete)},
           {"/api/tag/contacts/request", tag_row("/contacts/request", Method::Delete)},
           {"/api/tag/contacts/bob", tag_row("/contacts/{tag}", Method::Delete) + " tag=bob"},
           {"/api/tag/contacts/b%C3%B6b%20x", tag_row("/contacts/{tag}", Method::Delete) + " tag=b\xC3\xB6" "b x"},
       }) {
    const auto reply = client.del(target);
    EXPECT_EQ(reply.status, 200) << target;
    EXPECT_EQ(reply.body, body) << target;
  }
  // Near misses of real paths: a slash at the end or doubled at the start, another letter case, a
  // segment too many. None is corrected or redirected to the route it resembles.
  for (const auto& target : {"/api/settings/", "/api/tag", "/api/tag/", "/api/tag/resolve/", "/locales/a/b",
                             "/api/tag/me/", "//api/settings", "/API/settings", "/ui/", "/ui/a/b"}) {
    const auto reply = client.get(target);
    EXPECT_EQ(reply.status, 404) << target;
    EXPECT_EQ(reply.body, R"({"error":"not found","ok":false,"status":404})") << target;
  }
  // Only GET (with HEAD), POST and DELETE are routed; another method is told what the path takes.
  for (const auto& method : {"PUT", "PATCH", "OPTIONS", "TRACE"}) {
    const auto reply = client.send(method, "/api/settings");
    EXPECT_EQ(reply.status, 405) << method;
    // HEAD is listed although no row names it, because a GET row answers it too.
    EXPECT_EQ(reply.header("allow"), "GET,HEAD,POST") << method;
  }
  // Routed methods get the same 405 on a path that lacks them, and `allow` lists only the methods
  // of that path.
  EXPECT_EQ(client.get("/api/host/upload").header("allow"), "POST");
  EXPECT_EQ(client.post("/api/tag/contacts/bob").header("allow"), "DELETE");
  EXPECT_EQ(client.del("/api/tag/offers").header("allow"), "GET,HEAD,POST");
}

TEST_F(Routes, WholeBodiesAreCappedAndTheUploadIsNot) {
  ASSERT_TRUE(daemon_.serving());
  const auto client = daemon_.client();
  const std::size_t cap = 2'097'152;
  // Takes the first row with the pattern, whatever its method, so it suits paths that have a
  // single row.
  auto row_of = [](std::string_view pattern) {
    const auto& rows = echo_rows(false);
    for (std::size_t i = 0; i < rows.size(); ++i)
      if (rows[i].pattern == pattern) return "root:" + std::to_string(i);
    return std::string("no such row");
  };
  EXPECT_EQ(client.post("/api/cloud/rm", std::string(cap, 'a')).body, row_of("/api/cloud/rm") + " body:2097152");
  // Bodies are bytes to the table: no content type or encoding is asked for.
  EXPECT_EQ(client.post("/api/cloud/rm", "\xff\xfe", "").body, row_of("/api/cloud/rm") + " body:2");
  // One byte over the cap is refused, while the request of exactly 2097152 bytes above went
  // through. The next check asks the same of a row in the tag table.
  const auto over = client.post("/api/cloud/rm", std::string(cap + 1, 'a'));
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(client.post("/api/tag/claim", std::string(cap + 1, 'a')).status, 413);
  // 3 MiB is 3145728 bytes, well over the cap for whole bodies. The full count in the answer shows
  // that the streamed route is not held to that cap and loses no bytes.
  const auto upload = client.post("/api/host/upload", std::string(3 * 1024 * 1024, 'u'), "application/octet-stream");
  EXPECT_EQ(upload.status, 200);
  EXPECT_EQ(upload.body, row_of("/api/host/upload") + " streamed:3145728");
}

}  // namespace
}  // namespace quarn::webd
