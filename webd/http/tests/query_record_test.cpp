// Query strings read into a query record through the daemon's real guard and table: decoding,
// defaults, unknown names, and the one plain-text refusal for a repeated, unreadable or missing
// member.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "tests/support/daemon/in_process.hpp"
#include "webd/http/json_body.hpp"
#include "webd/http/query_record.hpp"
#include "webd/http/router.hpp"

namespace quarn::webd {
namespace {

using testing::InProcessDaemon;

// A history-like query: one member required, a text that defaults to empty, two numbers.
struct PageQuery {
  // Required means that the name must be there, not that its value has text: "?peer=" is accepted
  // and gives an empty peer.
  std::string peer;
  // An absent base and an empty one look the same to the handler.
  std::string base;
  // Optional, so that an absent number can be told from 0.
  std::optional<std::int64_t> before;
  std::optional<std::int64_t> limit;
  // Ties each query name to whether it is required and to the member it fills. The member's type
  // decides the parsing: text is taken as decoded, while the optional integers must parse as
  // signed 64-bit decimals.
  static constexpr QueryField<PageQuery> QUERY[] = {
      {"peer", true, &PageQuery::peer},
      {"base", false, &PageQuery::base},
      {"before", false, &PageQuery::before},
      {"limit", false, &PageQuery::limit},
  };
};

std::string shown(const std::optional<std::int64_t>& n) { return n ? std::to_string(*n) : "none"; }

// Like a real handler, it sends the reader's refusal unchanged and stops. Otherwise it prints all
// four members, so that defaults show in the answer too.
boost::asio::awaitable<void> echo_query(WebRequest& req) {
  auto q = read_query<PageQuery>(req);
  if (!q) {
    co_await req.respond(std::move(q.error()));
    co_return;
  }
  co_await req.respond(
      text_reply(200, "peer=" + q->peer + " base=" + q->base + " before=" + shown(q->before) + " limit=" + shown(q->limit)));
}

TEST(QueryRecords, DecodedIntoTheRecordOrRefusedInPlainText) {
  // A GET row has no CSRF text, hence the empty braces.
  static const WebRoute rows[] = {{Method::Get, "/q", BodyRule::None, {}, echo_query}};
  InProcessDaemon::Options o;
  o.make_router = [](const AppState& state) {
    return std::make_shared<const WebRouter>(state, rows, std::span<const WebRoute>());
  };
  InProcessDaemon daemon(o);
  ASSERT_TRUE(daemon.serving());
  const std::string REFUSED = "Failed to deserialize query string: ";
  // Decoding comes before parsing: "%2B20" becomes "+20" and reads as 20, while "+20" becomes a
  // space and 20 and is refused. 9223372036854775807 is the largest value that fits, and one more
  // is too large. Unknown names may repeat, but a known name may not, even with the same value
  // twice.
  const struct {
    std::string query;
    int status;
    std::string body;
  } cases[] = {
      {"?peer=bob", 200, "peer=bob base= before=none limit=none"},
      {"?peer=b%C3%B6b+x&base=%20a%2Bb&before=-5&limit=%2B20", 200, "peer=böb x base= a+b before=-5 limit=20"},
      {"?limit=3&unknown=1&unknown=2&peer=", 200, "peer= base= before=none limit=3"},
      {"?before=9223372036854775807&peer=p", 200, "peer=p base= before=9223372036854775807 limit=none"},
      {"", 400, REFUSED + "missing field `peer`"},
      {"?base=a", 400, REFUSED + "missing field `peer`"},
      {"?peer=a&peer=b", 400, REFUSED + "duplicate field `peer`"},
      {"?peer=a&base=x&base=x", 400, REFUSED + "duplicate field `base`"},
      {"?peer=a&limit=ten", 400, REFUSED + "invalid digit found in string"},
      {"?peer=a&limit=+20", 400, REFUSED + "invalid digit found in string"},  // "+" is a space
      {"?peer=a&limit=", 400, REFUSED + "cannot parse integer from empty string"},
      {"?peer=a&before=9223372036854775808", 400, REFUSED + "number too large to fit in target type"},
  };
  for (const auto& c : cases) {
    // Adds the query to the message of every failed check in this round.
    SCOPED_TRACE(c.query);
    const auto reply = daemon.client().get("/q" + c.query);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    // Checked for every case, since the echo and the refusals are both plain text.
    EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8");
  }
}

}  // namespace
}  // namespace quarn::webd
