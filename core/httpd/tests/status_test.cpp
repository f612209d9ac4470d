/*
 * Checks how an error becomes an HTTP answer: its kind gives a default status, a hint carried in
 * the error overrides that, and the message becomes the `error` member of a JSON body. The tests
 * go from the kind table to the hint, then the bare JSON replies, and end with error_reply, which
 * joins status and body.
 */
#include "core/httpd/status.hpp"

#include <gtest/gtest.h>

#include <iterator>
#include <string>

namespace quarn::httpd {
namespace {

namespace http = boost::beast::http;

TEST(StatusFor, EachKindHasItsStatus) {
  const struct {
    ErrorKind kind;
    unsigned status;
  } cases[] = {
      {ErrorKind::Invalid, 400},     {ErrorKind::Auth, 401},    {ErrorKind::NotFound, 404},
      {ErrorKind::Conflict, 409},    {ErrorKind::Locked, 423},  {ErrorKind::Unreachable, 502},
      {ErrorKind::Timeout, 504},     {ErrorKind::Other, 500},   {ErrorKind::Io, 500},
      {ErrorKind::Cancelled, 500},   {ErrorKind::Closed, 500},  {ErrorKind::ConnectionLost, 500},
      {ErrorKind::Paused, 500},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(status_for(c.kind), c.status) << static_cast<int>(c.kind);
    // An Error built without a hint falls back to its kind, so both calls must agree, for example
    // on 504 for Timeout.
    EXPECT_EQ(status_for(Error(c.kind, "x")), c.status) << static_cast<int>(c.kind);
  }
}

TEST(StatusFor, HintWinsOverKindAndSurvivesContext) {
  const Error gone = with_status(ErrorKind::NotFound, 410, "this link has expired");
  EXPECT_EQ(gone.kind, ErrorKind::NotFound);
  EXPECT_EQ(status_for(gone), 410u);
  // Adding context must carry the 410 along; were it lost, NotFound would turn this into 404.
  const Error step = gone.context("share");
  EXPECT_EQ(status_for(step), 410u);
  EXPECT_EQ(step.message, "share: this link has expired");
  EXPECT_EQ(status_for(Error(gone).context("moved")), 410u);

  // A hint that is the kind's own status is not kept.
  EXPECT_EQ(with_status(ErrorKind::Invalid, 400, "bad").http_status, 0);
  // Other alone gives 500, so a 503 can only come from the hint.
  auto failed = fail_with_status(ErrorKind::Other, 503, "not configured");
  EXPECT_EQ(failed.error().kind, ErrorKind::Other);
  EXPECT_EQ(status_for(failed.error()), 503u);
}

TEST(JsonReply, WritesStatusTypeAndBodyOnly) {
  const auto res = json_reply(207, R"({"a":1})");
  EXPECT_EQ(res.result_int(), 207u);
  EXPECT_EQ(res.body(), R"({"a":1})");
  EXPECT_EQ(res[http::field::content_type], "application/json");
  // Counts header fields: a Content-Length set by json_reply as well would make this 2.
  EXPECT_EQ(std::distance(res.begin(), res.end()), 1);
}

TEST(JsonReply, ErrorBodyEscapesTheMessage) {
  const struct {
    std::string message;
    std::string body;
  } cases[] = {
      {"size must be > 0", R"({"error":"size must be > 0"})"},
      {"", R"({"error":""})"},
      {"a \"quoted\" \\ path\n", R"({"error":"a \"quoted\" \\ path\n"})"},
      {"caf\xc3\xa9", "{\"error\":\"caf\xc3\xa9\"}"},
  };
  // The quoted path case holds a real newline, which must come out as a backslash and an n, while
  // UTF-8 bytes pass through unescaped.
  for (const auto& c : cases) {
    EXPECT_EQ(json_error_body(c.message), c.body);
    const auto res = json_error_reply(409, c.message);
    EXPECT_EQ(res.result_int(), 409u);
    EXPECT_EQ(res.body(), c.body);
    EXPECT_EQ(res[http::field::content_type], "application/json");
  }
}

TEST(ErrorReply, StatusFromKindOrHintAndMessageAsBody) {
  const auto by_kind = error_reply(Error(ErrorKind::Conflict, "offer not available"));
  EXPECT_EQ(by_kind.result_int(), 409u);
  EXPECT_EQ(by_kind.body(), R"({"error":"offer not available"})");
  // Invalid alone would give 400.
  const auto by_hint = error_reply(with_status(ErrorKind::Invalid, 413, "file too large"));
  EXPECT_EQ(by_hint.result_int(), 413u);
  EXPECT_EQ(by_hint.body(), R"({"error":"file too large"})");
}

}  // namespace
}  // namespace quarn::httpd
