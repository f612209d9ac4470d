// Google's answers as the Drive client decodes them, and the reader that turns a failed status or
// an undecodable body into the call's error text.

#include "s3/gdrive_records.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/core.h>

#include "core/runtime.hpp"
#include "tests/support/recording_server.hpp"

namespace quarn::s3 {
namespace {

// The decoders are first called directly on JSON texts, to fix which fields are required, which
// may be null or absent, and how each kind of error begins. Then read_answer serves one canned
// reply from a loopback server and passes the response through read_drive_json. That covers the
// layer above: the HTTP status is judged before the body is decoded, and the error text carries
// the call's name and the clipped body.
TEST(DriveRecords, FileMetaFieldsAndTheirRules) {
  struct Case {
    const char* text;
    bool ok;
    const char* error_start = "";  // the reader's message begins so
  };
  // A null optional field counts as absent, unknown fields are skipped whatever their depth, and
  // white space may follow the object. A missing name, a size given as a number, a repeated field
  // or anything else after the closing brace fails the whole record.
  const Case cases[] = {
      {R"({"id":"1","name":"a","size":"12"})", true},
      {R"({"id":"1","name":"a","mimeType":null,"size":null,"modifiedTime":null})", true},
      {R"({"id":"1","name":"a","other":{"deep":[1,2]},"x":null})", true},
      {"{\"id\":\"1\",\"name\":\"a\"} \n", true},
      {R"({"id":"1"})", false, "missing field `name`"},
      {R"({"id":"1","name":"a","size":12})", false, "invalid type"},
      {R"({"id":"1","name":"a","name":"b"})", false, "duplicate field `name`"},
      {R"({"id":"1","name":"a"},)", false, ""},
      {R"({"id":"1","name":"a",})", false, ""},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto m = decode_file_meta(c.text);
    // error() may be called only when there is no value, hence the test of m inside the message.
    ASSERT_EQ(m.has_value(), c.ok) << (m ? "" : m.error().message);
    if (!c.ok) {
      EXPECT_EQ(m.error().kind, ErrorKind::Invalid);
      EXPECT_TRUE(m.error().message.starts_with(c.error_start)) << m.error().message;
    }
  }
  // Null (mimeType) and absent (modifiedTime) end up the same, and the size stays text; turning it
  // into a number is left to the caller.
  const auto m = decode_file_meta(R"({"id":"1","name":"a","size":"12","mimeType":null})");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->size, "12");
  EXPECT_FALSE(m->mimeType);
  EXPECT_FALSE(m->modifiedTime);
}

TEST(DriveRecords, AboutNeedsTheUsersAddress) {
  const auto about = decode_about(R"({"user":{"emailAddress":"u@example.com","displayName":"U"},"kind":"drive#about"})");
  ASSERT_TRUE(about.has_value());
  EXPECT_EQ(about->user.emailAddress, "u@example.com");

  // In turn: no address, no user, a number, a null and a repeated address. None of them may pass
  // as an account without an address.
  for (const char* bad : {R"({"user":{}})", R"({})", R"({"user":{"emailAddress":5}})", R"({"user":{"emailAddress":null}})",
                          R"({"user":{"emailAddress":"a","emailAddress":"b"}})"}) {
    EXPECT_FALSE(decode_about(bad).has_value()) << bad;
  }
  // The inner decoder also skips unknown nested values. The next line shows that it takes an array
  // too, with the fields matched by position.
  EXPECT_EQ(decode_drive_about_user(R"({"emailAddress":"u@x","displayName":{"a":[1]}})")->emailAddress, "u@x");
  EXPECT_EQ(decode_drive_about_user(R"(["u@x"])")->emailAddress, "u@x");
  EXPECT_TRUE(decode_drive_about_user(R"({})").error().message.starts_with("missing field `emailAddress`"));
  EXPECT_TRUE(decode_drive_about_user(R"({"emailAddress":null})")
                  .error().message.starts_with("invalid type: null, expected a string"));
  EXPECT_TRUE(decode_drive_about_user(R"({"emailAddress":"a","emailAddress":"b"})")
                  .error().message.starts_with("duplicate field `emailAddress`"));
}

TEST(DriveRecords, PagesIdsAndTokens) {
  const auto page = decode_drive_page(R"({"files":[{"id":"1","name":"a"},{"id":"2","name":"b"}],"nextPageToken":""})");
  ASSERT_TRUE(page.has_value());
  ASSERT_EQ(page->files.size(), 2u);
  EXPECT_EQ(page->files[1].id, "2");
  EXPECT_EQ(page->nextPageToken, "");
  // A page without "files" is an empty page, but one entry without a name fails the whole page
  // instead of being left out.
  EXPECT_TRUE(decode_drive_page("{}")->files.empty());
  EXPECT_FALSE(decode_drive_page(R"({"files":[{"id":"1"}]})").has_value());

  EXPECT_EQ(decode_id_only(R"({"id":"x","name":"n"})")->id, "x");
  EXPECT_FALSE(decode_id_only("{}").has_value());

  const auto t = decode_token_response(R"({"access_token":"at","expires_in":3599,"scope":"s","token_type":"Bearer"})");
  ASSERT_TRUE(t.has_value());
  // The lifetime is a JSON number here, unlike the file size, which comes as text.
  EXPECT_EQ(t->expires_in, 3599u);
  // Only the access token is required of these two, so callers must check for the refresh token
  // themselves.
  EXPECT_FALSE(t->refresh_token);
  EXPECT_TRUE(decode_token_response(R"({"refresh_token":"r"})").error().message.starts_with("missing field `access_token`"));
}

// One answer from a loopback server, read through read_drive_json.
template <class T>
Result<T> read_answer(testing::RecordedReply reply) {
  // The server gives the same reply to whatever it is asked. Server and runtime are locals, so
  // get() at the end has to block until the coroutine is done with both.
  testing::RecordingServer server([reply](const testing::RecordedRequest&) { return reply; });
  EXPECT_TRUE(server.ok()) << server.error();
  Runtime rt(1);
  // Captures nothing and takes the port as a parameter, which is copied into the coroutine frame,
  // so the frame doesn't depend on the lambda object.
  auto task = [](std::uint16_t port) -> boost::asio::awaitable<Result<T>> {
    auto client = http::StreamClient::create();
    // Transport failures return through the same Result as decoding errors, so a case that
    // couldn't connect shows the reason in its message.
    if (!client) co_return std::unexpected(client.error());
    http::StreamRequest request;
    request.url = fmt::format("http://127.0.0.1:{}/x", port);
    auto head = co_await client->send(std::move(request));
    if (!head) co_return std::unexpected(head.error());
    co_return co_await read_drive_json<T>("files.get", std::move(*head));
  };
  return boost::asio::co_spawn(rt.executor(), task(server.port()), boost::asio::use_future).get();
}

TEST(ReadDriveJson, FailedStatusesAndBadBodiesQuoteTheClippedBody) {
  // 599 one-byte characters plus a two-byte one are 600 characters in 601 bytes, which is why the
  // expected text below takes substr(0, 601) and none of the trailing y's.
  const std::string long_body = std::string(599, 'x') + "\u00e9" + std::string(100, 'y');
  struct Case {
    unsigned status;
    std::string body;
    std::string error;  // empty: decodes
    ErrorKind kind = ErrorKind::Invalid;
  };
  // A failed status wins even over a body that would decode, as in the 404 row. The kind follows
  // the status: 404 is NotFound, 401 is Auth, and 5xx is Unreachable, including 599, which has no
  // standard reason phrase and gets a placeholder.
  const Case cases[] = {
      {200, R"({"id":"1","name":"a"})", ""},
      {404, R"({"id":"1","name":"a"})", R"(files.get: HTTP 404 Not Found {"id":"1","name":"a"})", ErrorKind::NotFound},
      {503, long_body, "files.get: HTTP 503 Service Unavailable " + long_body.substr(0, 601), ErrorKind::Unreachable},
      {599, "", "files.get: HTTP 599 <unknown status code> ", ErrorKind::Unreachable},
      {401, "no", "files.get: HTTP 401 Unauthorized no", ErrorKind::Auth},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    const auto got = read_answer<FileMeta>({.status = c.status, .body = c.body});
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(got->name, "a");
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, c.error);
    EXPECT_EQ(got.error().kind, c.kind);
  }

  // A 2xx with an empty body: the parse text ends with the blank before the (empty) body.
  const auto empty = read_answer<FileMeta>({.status = 200});
  ASSERT_FALSE(empty.has_value());
  EXPECT_TRUE(empty.error().message.starts_with("files.get parse: ")) << empty.error().message;
  EXPECT_TRUE(empty.error().message.ends_with(" ")) << empty.error().message;
  // The record itself is complete and only the comma after it is wrong; the error quotes the body
  // as received.
  const auto comma = read_answer<FileMeta>({.status = 200, .body = R"({"id":"1","name":"a"},)"});
  ASSERT_FALSE(comma.has_value());
  EXPECT_TRUE(comma.error().message.ends_with(R"( {"id":"1","name":"a"},)")) << comma.error().message;
}

}  // namespace
}  // namespace quarn::s3
