// The cloud layer's shared replies: error bodies and statuses, the recipient's refusals, the plan's
// entitlement to store, request fields read with their limits, and the public page headers.
#include "signal-server/cloud/detail/cloud_reply.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "signal-server/http/detail/reply.hpp"
#include "signal-server/tests/log_capture.hpp"

namespace quarn::hub {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Checks the reply builders as plain functions: each test builds an error, a plan, a set of
// request headers or a JSON value, passes it on and compares the status and body that come back.
// reply_of drops the headers, so header_of reads those one at a time. Bodies are compared as exact
// text with their keys in alphabetical order, so a changed wording or key order fails here.
// LogCapture joins in where the cause of a failure must reach the log and not the client.
struct Reply {
  unsigned status;
  std::string body;
  friend bool operator==(const Reply&, const Reply&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Reply& r) { return os << r.status << " " << r.body; }
};
Reply reply_of(const StringResponse& res) { return {res.result_int(), res.body()}; }
std::string header_of(const StringResponse& res, std::string_view name) { return std::string(res[name]); }

const std::string FREE_PLAN_BODY =
    R"({"error":"qCloud storage is not included in the Free plan )" "\u2014" R"( upgrade to store files in the cloud"})";

TEST(CloudErrorReply, StatusesAndBodies) {
  struct Case {
    CloudError error;
    Reply reply;
  };
  // UINT64_MAX must come out with all its digits, so the counter may not pass through a signed or
  // floating type on its way to JSON. The last row has quotes in the message, which must be
  // escaped or the body would no longer parse.
  const Case cases[] = {
      {{CloudError::QuotaExceeded{5, 10}}, {507, R"({"error":"storage quota exceeded","limit":10,"used":5})"}},
      {{CloudError::TrafficExceeded{"egress", 5, 10}},
       {429, R"({"error":"monthly egress limit exceeded","kind":"egress","limit":10,"used":5})"}},
      {{CloudError::TrafficExceeded{"ingress", UINT64_MAX, 1}},
       {429, R"({"error":"monthly ingress limit exceeded","kind":"ingress","limit":1,"used":18446744073709551615})"}},
      {{CloudError::BadRequest{"size \"x\" is wrong"}}, {400, R"({"error":"size \"x\" is wrong"})"}},
  };
  for (const auto& c : cases) {
    const auto res = cloud_error_reply(c.error);
    EXPECT_EQ(reply_of(res), c.reply);
    EXPECT_EQ(header_of(res, "content-type"), "application/json");
  }
}

TEST(CloudErrorReply, InternalTextGoesOnlyToTheLog) {
  testing::LogCapture log;
  const auto error = CloudError::internal("head", Error(ErrorKind::Io, "disk on fire at /srv/x"));
  // std::get throws when the variant holds another alternative, so this line also checks that
  // internal() built an Internal detail.
  EXPECT_EQ(std::get<CloudError::Internal>(error.detail).error.kind, ErrorKind::Io);
  const auto res = cloud_error_reply(error);
  EXPECT_EQ(reply_of(res), (Reply{500, R"({"error":"storage backend error"})"}));
  EXPECT_THAT(res.body(), Not(HasSubstr("disk")));
  const auto text = log.text();
  EXPECT_THAT(text, HasSubstr("warn"));
  EXPECT_THAT(text, HasSubstr(R"("event":"cloud_error")"));
  // The step and the cause are joined as "step: message" in the log, which is what ties a bare 500
  // seen by a client to its reason.
  EXPECT_THAT(text, HasSubstr(R"("reason":"head: disk on fire at /srv/x")"));
  EXPECT_THAT(text, HasSubstr("quarn_signal_server::cloud"));
}

// A database out of reach is told apart by its kind alone: the object store refusing its connection
// (Unreachable) or a statement the server refused (Io) stays the backend's error.
TEST(CloudErrorReply, InternalFailuresAnswerByTheirKind) {
  struct Case {
    std::string step;
    Error cause;
    Reply reply;
  };
  const std::string backend = R"({"error":"storage backend error"})";
  const std::string database = R"({"error":"storage database unavailable"})";
  const Case cases[] = {
      {"pg", Error(ErrorKind::Io, "ERROR: relation missing"), {500, backend}},
      {"head", Error(ErrorKind::Unreachable, "connect 127.0.0.1:9000: refused"), {500, backend}},
      {"pg pool", Error(ErrorKind::ConnectionLost, "database connect: connection refused"), {503, database}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    // A fresh capture for each row, so that a reason found below can't be left over from the row
    // before.
    testing::LogCapture log;
    const auto res = cloud_error_reply(CloudError::internal(c.step, c.cause));
    EXPECT_EQ(reply_of(res), c.reply);
    // cloud_internal_reply gets the cause without a step and must choose the same status and body,
    // so that both ways to answer an internal failure agree.
    EXPECT_EQ(reply_of(cloud_internal_reply(c.cause)), c.reply);
    EXPECT_THAT(log.text(), HasSubstr(R"("reason":")" + c.step + ": " + c.cause.message + "\""));
  }
}

TEST(RecipientErrorReply, AnotherAccountSeesNoFigures) {
  const CloudError quota{CloudError::QuotaExceeded{5, 10}}, traffic{CloudError::TrafficExceeded{"ingress", 5, 10}},
      bad{CloudError::BadRequest{"no"}};
  const std::string full = R"({"error":"the recipient cannot accept more files right now"})";
  // The flag says whether the storage belongs to an account other than the caller's. With true, a
  // quota of 5 used out of 10 turns into a fixed sentence without numbers, while the status still
  // tells quota (507) from traffic (429). A bad request passes through unchanged because it speaks
  // of the caller's own input.
  const auto recipient = [](bool other, const CloudError& e) { return reply_of(cloud_error_reply(recipient_error(other, e))); };
  EXPECT_EQ(recipient(true, quota), (Reply{507, full}));
  EXPECT_EQ(recipient(true, traffic), (Reply{429, full}));
  EXPECT_EQ(recipient(true, bad), reply_of(cloud_error_reply(bad)));
  EXPECT_EQ(recipient(false, quota), reply_of(cloud_error_reply(quota)));
  EXPECT_EQ(recipient(false, traffic), reply_of(cloud_error_reply(traffic)));
}

TEST(UploadEntitlement, FreePlanStoresOnlyItsSends) {
  const UploadCaller account{UploadCaller::Account{"u"}};
  const UploadCaller portal{UploadCaller::PortalPackage{"owner", "pkg", "tok"}};
  // The form of a send path: .send/, 32 lower-case hex digits, then the file.
  const std::string send = ".send/0123456789abcdef0123456789abcdef/a.txt";
  EXPECT_TRUE(check_upload_entitlement(Plan::Basic, account, "docs/a"));
  EXPECT_TRUE(check_upload_entitlement(Plan::Max, portal, "docs/a"));
  EXPECT_TRUE(check_upload_entitlement(Plan::Free, account, send));
  auto refused = check_upload_entitlement(Plan::Free, account, "docs/a");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::Auth);
  EXPECT_EQ(reply_of(error_reply(refused.error())), (Reply{403, FREE_PLAN_BODY}));
  // A portal upload into a Free owner's storage is refused even on a send path, which the owner's
  // own account may use. The uploader reads the neutral recipient text, so the owner's plan is not
  // given away.
  refused = check_upload_entitlement(Plan::Free, portal, send);
  ASSERT_FALSE(refused);
  EXPECT_EQ(reply_of(error_reply(refused.error())),
            (Reply{403, R"({"error":"the recipient cannot accept more files right now"})"}));
}

TEST(DeclaredSize, OwnHeaderFirstThenContentLength) {
  struct Case {
    std::optional<std::string> own;
    std::optional<std::string> length;
    std::optional<std::uint64_t> size;
  };
  // Surrounding spaces and tabs are dropped and one leading plus is accepted, so "+7" gives 7 and
  // wins over a Content-Length of 9. 18446744073709551616 is one more than 64 bits hold and must
  // give no size rather than wrap to 0. "4\xc2\xb2" is a 4 followed by a superscript two, which
  // must not pass as a digit. An empty own header still counts as present, so the 42 beside it is
  // not used.
  const Case cases[] = {
      {"42", std::nullopt, 42},
      {std::nullopt, " 42 ", 42},
      {"+7", "9", 7},
      {"\t18446744073709551615\t", std::nullopt, UINT64_MAX},
      {"18446744073709551616", std::nullopt, std::nullopt},
      {"abc", "42", std::nullopt},  // an unusable own header is not replaced by the other
      {"-1", std::nullopt, std::nullopt},
      {"+", std::nullopt, std::nullopt},
      {"", "42", std::nullopt},
      {"1 2", std::nullopt, std::nullopt},
      {"4\xc2\xb2", std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    http::request_header<> h;
    if (c.own) h.set("x-quarn-size", *c.own);
    if (c.length) h.set(http::field::content_length, *c.length);
    EXPECT_EQ(declared_size(h), c.size) << c.own.value_or("(none)") << " / " << c.length.value_or("(none)");
  }
}

TEST(LimitTextField, TrimmedAndCountedInCharacters) {
  struct Case {
    std::optional<std::string> text;
    std::optional<std::string> out;
  };
  // The limit of 5 counts characters and not bytes: the five emoji take 20 bytes in UTF-8 and
  // still fit. Trimming also removes the wide space U+3000, and a text of nothing but spaces
  // becomes no text at all.
  const Case cases[] = {
      {std::nullopt, std::nullopt}, {" \u3000 ", std::nullopt}, {" abc ", "abc"},
      {"ééééé", "ééééé"},           {" 😀😀😀😀😀 ", "😀😀😀😀😀"},
  };
  for (const auto& c : cases) {
    auto r = limit_text_field(c.text, "name", 5);
    ASSERT_TRUE(r) << c.text.value_or("(none)");
    EXPECT_EQ(*r, c.out);
  }
  // Six characters against a limit of five are refused, not cut. The field's name is passed in
  // because it opens the error text.
  auto refused = limit_text_field("abcdef", "message", 5);
  ASSERT_FALSE(refused);
  EXPECT_EQ(reply_of(error_reply(refused.error())),
            (Reply{400, R"j({"error":"message too long (max 5 characters)"})j"}));
}

TEST(CloudPathOr400, RefusalTextAsTheError) {
  // Outer spaces and slashes are stripped before the check, so " /a/b/ " becomes "a/b".
  EXPECT_EQ(checked_cloud_path(" /a/b/ ", false).value(), "a/b");
  // A ".." is refused outright and not resolved, although "a/../b" would come to plain "b".
  auto refused = checked_cloud_path("a/../b", false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(reply_of(error_reply(refused.error())), (Reply{400, R"({"error":"invalid path component"})"}));
}

TEST(PublicReplies, HeadersBodiesAndWaits) {
  // This reply already carries a longer cache time and a looser referrer policy, so the test shows
  // that the page headers replace earlier values.
  auto earlier = json_error_reply(404, "x");
  earlier.set(http::field::cache_control, "max-age=60");
  earlier.set("referrer-policy", "unsafe-url");
  const auto page = public_page_headers(std::move(earlier), "no-store");
  EXPECT_EQ(header_of(page, "Cache-Control"), "no-store");
  EXPECT_EQ(header_of(page, "Referrer-Policy"), "no-referrer");
  EXPECT_EQ(header_of(page, "X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(header_of(page, "X-Robots-Tag"), "noindex");
  // header_of returns a single value and would not show a second Cache-Control, so the fields are
  // counted as well.
  EXPECT_EQ(std::distance(page.base().begin(), page.base().end()), 5);  // content type and the four

  // The arguments are declared bytes, uploaded bytes and files, in that order. Without a brand its
  // key is left out of the body rather than sent as null.
  EXPECT_EQ(reply_of(package_pending_json(100, 40, 3, std::nullopt)),
            (Reply{202, R"({"declaredBytes":100,"error":"this package is still being uploaded","files":3,)"
                        R"("pending":true,"uploadedBytes":40})"}));
  json::Object brand;
  brand.set("name", "Acme");
  brand.set("logo", true);
  EXPECT_EQ(reply_of(package_pending_json(0, 0, 0, json::Value(std::move(brand)))),
            (Reply{202, R"({"brand":{"logo":true,"name":"Acme"},"declaredBytes":0,"error":"this package is still )"
                        R"(being uploaded","files":0,"pending":true,"uploadedBytes":0})"}));

  // A wait of 0 is raised to 1, so a refused client isn't told to retry at once; 37 goes out as it
  // is.
  for (auto [wait, header] : {std::pair<std::uint64_t, const char*>{0, "1"}, {37, "37"}}) {
    const auto busy = too_many_requests_reply("slow down", wait);
    EXPECT_EQ(reply_of(busy), (Reply{429, R"({"error":"slow down"})"}));
    EXPECT_EQ(header_of(busy, "Retry-After"), header);
  }

  const auto html = html_page_reply("<p>hi</p>");
  EXPECT_EQ(reply_of(html), (Reply{200, "<p>hi</p>"}));
  EXPECT_EQ(header_of(html, "content-type"), "text/html; charset=utf-8");
  // default-src 'none' blocks each kind of resource the policy doesn't name, fonts for example, so
  // a page that starts to load a new kind needs a change to this policy too.
  EXPECT_EQ(header_of(html, "content-security-policy"),
            "default-src 'none'; style-src 'self' 'unsafe-inline'; script-src 'unsafe-inline'; connect-src 'self'; "
            "img-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'");

  json::Object body;
  body.set("error", "busy");
  body.set("busy", true);
  // The extra header is added to a normal JSON reply and must not displace its content type.
  const auto with = response_with_header(503, json::Value(std::move(body)), "x-quarn-busy", "1");
  EXPECT_EQ(reply_of(with), (Reply{503, R"({"busy":true,"error":"busy"})"}));
  EXPECT_EQ(header_of(with, "x-quarn-busy"), "1");
  EXPECT_EQ(header_of(with, "content-type"), "application/json");
}

}  // namespace
}  // namespace quarn::hub
