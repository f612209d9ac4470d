// The request path every cloud call shares: which bases may receive the token, how the hub's
// refusals become errors, and how long a busy hub asks to wait.

#include "cloud/request.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <map>

#include "cloud/tests/cloud_fixture.hpp"
#include "tests/support/recording_server.hpp"
#include "tests/support/scoped_env.hpp"

namespace quarn::cloud {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using testing::RecordedReply;
using testing::RecordedRequest;
using testing::RecordingServer;
using testing::ScopedEnv;

// Sends requests through the shared cloud request path to recording servers started inside each
// test, then checks both ends: the result or error the caller gets, and what the server saw. Most
// tests build a client for a server's base, call get() with a path below it and compare the
// error's variant, kind and display text. Connection counts, and in the first test the fixture's
// token fetch counter, show that a refused request stopped before it left. The last part covers
// the wait a busy hub asks for, and the environment variable that sets the retry time.
std::optional<std::string> field_of(const RecordedRequest& r, std::string_view name) {
  // The cast to unsigned char is needed because std::tolower has undefined behaviour for negative
  // values, which a plain char can hold for bytes above 127.
  const auto lower = [](std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  // The first match wins. A header sent with an empty value gives an empty string, so it stays
  // distinct from an absent one, which gives nullopt.
  for (const auto& [k, v] : r.fields)
    if (lower(k) == lower(name)) return v;
  return std::nullopt;
}

class CloudRequestTest : public test::CloudTest {
 protected:
  // The path is taken by value so it lives in the coroutine frame, but the client is only
  // referenced and must outlive the awaitable. The path is appended to base_url as it stands, so
  // it has to start with a slash.
  asio::awaitable<CloudResult<json::Value>> get(const CloudClient& c, std::string path) {
    http::StreamRequest r;
    r.url = c.base_url + path;
    co_return co_await cloud_request(c, std::move(r));
  }
};

// --- which bases receive the token -----------------------------------------------------------------

TEST_F(CloudRequestTest, TheTokenGoesOnlyToTrustedBases) {
  // The body is an empty JSON object rather than nothing, because a 200 with an empty body counts
  // as a bad response.
  const auto ok = [](const RecordedRequest&) { return RecordedReply{200, {}, "{}"}; };
  RecordingServer named(ok, {"hub.example"});
  RecordingServer plain(ok);
  RecordingServer v6(ok, {"::1"}, "::1");
  ASSERT_TRUE(named.ok()) << named.error();
  ASSERT_TRUE(plain.ok()) << plain.error();
  // The hub is reached by a name that is not loopback, pinned to the server's address.
  http::StreamClientOptions pinned;
  pinned.pin = http::PinnedHost{"hub.example", {{"127.0.0.1", named.port()}}};
  // The server's certificate authority is added as a root so that the row expected to succeed can
  // complete its TLS handshake.
  pinned.extra_root_pems = {named.ca_pem()};

  // A null listed leaves the variable unset, and null options mean default client options. The
  // options are borrowed pointers, so pinned and v6_roots must outlive the rows.
  struct Row {
    std::string base;
    const char* listed;
    bool sent;
    const http::StreamClientOptions* options;
  };
  http::StreamClientOptions v6_roots;
  v6_roots.extra_root_pems = {v6.ca_pem()};
  // The hub.example rows vary one condition at a time: http is refused even when the host is
  // listed, https is refused when the list is unset or names another host, and only https with the
  // host listed passes. The loopback address passes over plain http with no list at all.
  std::vector<Row> rows = {
      {fmt::format("http://hub.example:{}/storage", named.port()), nullptr, false, &pinned},
      {fmt::format("http://hub.example:{}/storage", named.port()), "hub.example", false, &pinned},
      {fmt::format("https://hub.example:{}/storage", named.port()), nullptr, false, &pinned},
      {fmt::format("https://hub.example:{}/storage", named.port()), "other.example", false, &pinned},
      {fmt::format("https://hub.example:{}/storage", named.port()), "hub.example", true, &pinned},
      {fmt::format("http://127.0.0.1:{}/storage", plain.port()), nullptr, true, nullptr},
  };
  // Hosts without IPv6 loopback skip that row.
  if (v6.ok()) rows.push_back({fmt::format("https://[::1]:{}/storage", v6.port()), nullptr, true, &v6_roots});
  for (const auto& row : rows) {
    // The setting lasts for one pass of the loop, so no row sees the list of the row before it.
    ScopedEnv listed("QUARN_SIGNAL_TRUSTED_HOSTS", row.listed);
    *fetches_ = 0;
    // Counts grow across rows, so each row is judged by the difference. Summing all three servers
    // also catches a connection made to the wrong one.
    const auto connections = named.connections() + plain.connections() + v6.connections();
    auto c = client_for(row.base, row.options ? *row.options : http::StreamClientOptions{});
    auto r = run(get(c, "/usage"));
    const auto opened = named.connections() + plain.connections() + v6.connections() - connections;
    if (row.sent) {
      // The streamed message is evaluated only when the check fails, so error() is not called on a
      // successful result.
      EXPECT_TRUE(r) << row.base << ": " << r.error().display();
      EXPECT_EQ(*fetches_, 1) << row.base;
      EXPECT_EQ(opened, 1u) << row.base;
    } else {
      ASSERT_FALSE(r) << row.base;
      EXPECT_EQ(r.error().display(),
                fmt::format("refusing to send the sign-in token to {}: use https:// and list the host in "
                            "QUARN_SIGNAL_TRUSTED_HOSTS",
                            row.base));
      // Zero fetches means the base is judged before the token is even asked for, not merely
      // before it is sent.
      EXPECT_EQ(*fetches_, 0) << row.base;
      EXPECT_EQ(opened, 0u) << row.base;
    }
  }
  // Comparing an optional with a string fails for an absent header as well as for a wrong value.
  for (const auto& req : named.requests()) EXPECT_EQ(field_of(req, "Authorization"), fmt::format("Bearer {}", test::TEST_TOKEN));
}

TEST_F(CloudRequestTest, WithoutATokenNothingIsSent) {
  RecordingServer server([](const RecordedRequest&) { return RecordedReply{200, {}, "{}"}; });
  auto c = client_for(fmt::format("http://127.0.0.1:{}/storage", server.port()));
  c.token = test::no_token;
  auto r = run(get(c, "/list?path="));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().variant, CloudError::Variant::NotSignedIn);
  // The words appear twice on purpose: the error puts its own "not signed in: " in front of the
  // token source's text, which starts the same way.
  EXPECT_EQ(r.error().display(), "not signed in: not signed in \u2014 run `quarn login`");
  EXPECT_EQ(server.connections(), 0u);
}

// A sign-in provider in trouble (Unreachable) keeps its kind and its words; a sign-in that is
// missing or refused, a sealed profile or an unreadable store is "not signed in"; nothing is sent.
TEST_F(CloudRequestTest, OnlyARefusedSignInIsNotSignedInAndAProviderOutageKeepsItsKind) {
  RecordingServer server([](const RecordedRequest&) { return RecordedReply{200, {}, "{}"}; });
  struct Case {
    // The text is both what the token source fails with and the base of the expected display, with
    // a prefix added only when signed_out is true.
    ErrorKind kind;
    const char* text;
    bool signed_out;
  };
  const Case cases[] = {
      {ErrorKind::Auth, "session expired (token endpoint: invalid_grant (HTTP 400 Bad Request)) \u2014 run `quarn login`", true},
      {ErrorKind::Locked, "profile locked", true},
      {ErrorKind::Other, "keychain open: Couldn't access platform secure storage", true},
      {ErrorKind::Unreachable, "the sign-in provider could not answer (token endpoint: HTTP 503) \u2014 try again later", false},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.text);
    auto c = client_for(fmt::format("http://127.0.0.1:{}/storage", server.port()));
    // A coroutine lambda reads its captures from the closure, not from its own frame. The closure
    // is kept in c.token, and c lives until run returns; row is captured by copy.
    c.token = [row]() -> asio::awaitable<Result<std::string>> { co_return fail(row.kind, row.text); };
    auto r = run(get(c, "/status"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().variant == CloudError::Variant::NotSignedIn, row.signed_out);
    // The signed-out rows all come back as Auth whatever their source kind: Locked with "profile
    // locked" becomes Auth with "not signed in: profile locked". Unreachable passes through with
    // kind and text unchanged.
    EXPECT_EQ(r.error().kind, row.signed_out ? ErrorKind::Auth : row.kind);
    EXPECT_EQ(r.error().display(), row.signed_out ? "not signed in: " + std::string(row.text) : std::string(row.text));
  }
  EXPECT_EQ(server.connections(), 0u);
}

TEST_F(CloudRequestTest, AHubThatCannotBeReachedIsANetworkError) {
  std::uint16_t port = 0;
  {
    // The server exists only to obtain a port; leaving the block destroys it, so the request goes
    // to a port it no longer serves.
    RecordingServer gone([](const RecordedRequest&) { return RecordedReply{}; });
    port = gone.port();
  }
  auto c = client_for(fmt::format("http://127.0.0.1:{}/storage", port));
  auto r = run(get(c, "/usage"));
  ASSERT_FALSE(r);
  // Only the prefix is compared, since the rest describes the connection failure and may differ
  // between systems.
  EXPECT_TRUE(r.error().display().starts_with("network: ")) << r.error().display();
  EXPECT_EQ(r.error().kind, ErrorKind::Unreachable);
  EXPECT_EQ(cloud_error_status(r.error()), std::nullopt);
}

// --- how refusals read -----------------------------------------------------------------------------

TEST_F(CloudRequestTest, RepliesBecomeErrors) {
  // The last member is what cloud_error_status must return. It is empty for quota, traffic and
  // sign-in errors even though the hub did answer with a status.
  struct Case {
    unsigned status;
    std::string body;
    CloudError::Variant variant;
    std::string text;
    std::optional<unsigned> status_field;
  };
  using V = CloudError::Variant;
  // A body that is not JSON, not an object or has a non-string error falls back to "request
  // failed". A moved count of -1 or 2.5 is dropped while the stopping point stays, and a rollback
  // is reported in place of the count. A 429 is a traffic limit only when the body has a kind;
  // otherwise it is an ordinary message. Sizes use decimal units, so 1073741824 bytes reads as 1.1
  // GB. Positions 0 and 14 are requested again after the loop, so inserting rows earlier shifts
  // them.
  const std::vector<Case> cases = {
      {404, R"({"error":"no such file"})", V::Message, "404: no such file", 404},
      {404, "", V::Message, "404: request failed", 404},
      {409, R"({"error":"exists"})", V::Message, "409: exists", 409},
      {500, "internal trouble", V::Message, "500: request failed", 500},
      {500, R"(["error"])", V::Message, "500: request failed", 500},
      {400, R"({"error":7})", V::Message, "400: request failed", 400},
      {409, R"({"error":"destination exists","failed":"b.txt","moved":3})", V::Message,
       "409: destination exists (3 moved; stopped at b.txt)", 409},
      {409, R"({"error":"destination exists","failed":"b.txt","moved":-1})", V::Message,
       "409: destination exists (stopped at b.txt)", 409},
      {409, R"({"error":"destination exists","failed":"b.txt","moved":2.5})", V::Message,
       "409: destination exists (stopped at b.txt)", 409},
      {507, R"({"used":1073741824,"limit":1073741824})", V::StorageQuota,
       "storage quota exceeded (1.1 GB of 1.1 GB used)", std::nullopt},
      {507, "", V::StorageQuota, "storage quota exceeded (0 B of 0 B used)", std::nullopt},
      {429, R"({"kind":"egress","used":5368709120,"limit":5368709120})", V::TrafficLimit,
       "monthly egress limit exceeded (5.4 GB of 5.4 GB)", std::nullopt},
      {429, R"({"kind":"egress"})", V::TrafficLimit, "monthly egress limit exceeded (0 B of 0 B)", std::nullopt},
      {429, R"({"error":"slow down","used":5})", V::Message, "429: slow down", 429},
      {401, R"({"error":"token expired"})", V::NotSignedIn, "not signed in: token expired", std::nullopt},
      {500, R"({"error":"move failed","failed":"x/3","moved":0,"rolledBack":true})", V::Message,
       "500: move failed (rolled back; stopped at x/3)", 500},
      {500, R"({"error":"move failed","failed":"x/3","moved":1,"rolledBack":false})", V::Message,
       "500: move failed (1 moved; stopped at x/3)", 500},
  };
  std::map<std::string, const Case*> by_target;
  // The map points into cases, which is const and so never reallocates. Both are declared before
  // the server whose handler refers to them, and so outlive it.
  for (std::size_t i = 0; i < cases.size(); ++i) by_target["/storage/case/" + std::to_string(i)] = &cases[i];
  RecordingServer server([&](const RecordedRequest& r) {
    const Case& c = *by_target.at(r.target);
    return RecordedReply{c.status, {{"Content-Type", "application/json"}}, c.body};
  });
  auto client = client_for(fmt::format("http://127.0.0.1:{}/storage", server.port()));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    auto r = run(get(client, "/case/" + std::to_string(i)));
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().variant, c.variant) << c.body;
    EXPECT_EQ(r.error().display(), c.text) << c.body;
    EXPECT_EQ(cloud_error_status(r.error()), c.status_field) << c.body;
    // The protocol is recorded for the client even when the reply is turned into an error.
    EXPECT_EQ(last_protocol(client), "HTTP \u00b7 HTTP/1.1 [http1]");
  }
  EXPECT_EQ(run(get(client, "/case/0")).error().kind, ErrorKind::NotFound);
  EXPECT_EQ(run(get(client, "/case/14")).error().kind, ErrorKind::Auth);
}

TEST_F(CloudRequestTest, SuccessMustBeJson) {
  RecordingServer server([](const RecordedRequest& r) {
    if (r.target.ends_with("/empty")) return RecordedReply{200, {}, ""};
    if (r.target.ends_with("/text")) return RecordedReply{201, {}, "done"};
    return RecordedReply{200, {}, R"({"ok":true})"};
  });
  auto client = client_for(fmt::format("http://127.0.0.1:{}/storage", server.port()));
  for (const char* path : {"/empty", "/text"}) {
    auto r = run(get(client, path));
    ASSERT_FALSE(r) << path;
    EXPECT_TRUE(r.error().display().starts_with("bad response: ")) << r.error().display();
    // Some reason must follow the prefix, but its wording is left open.
    EXPECT_GT(r.error().display().size(), std::string_view("bad response: ").size());
    EXPECT_EQ(cloud_error_status(r.error()), std::nullopt);
  }
  auto ok = run(get(client, "/fine"));
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(*ok->as_object()->find("ok")->as_bool(), true);
}

TEST(CloudErrorStatus, OnlyRefusalsCarryAStatus) {
  EXPECT_EQ(cloud_error_status(CloudError::refusal(409, "exists")), 409u);
  // The status comes from how the error was built, not from its text: a message that merely starts
  // with "409:" has none.
  EXPECT_EQ(cloud_error_status(CloudError::message(ErrorKind::Other, "409: built elsewhere")), std::nullopt);
  EXPECT_EQ(cloud_error_status(CloudError::message(ErrorKind::Other, "+409: x")), std::nullopt);
  EXPECT_EQ(cloud_error_status(CloudError::storage_quota(1, 2)), std::nullopt);
  EXPECT_EQ(cloud_error_status(CloudError::not_signed_in("x")), std::nullopt);
  EXPECT_EQ(CloudError::refusal(409, "exists").kind, ErrorKind::Conflict);
}

// --- waiting for a busy hub ------------------------------------------------------------------------

TEST_F(CloudRequestTest, RetryAfterBodyWinsOverHeader) {
  struct Case {
    std::optional<std::string> header;
    std::string body;
    std::optional<std::chrono::milliseconds> wait;
  };
  // The body counts in milliseconds and the header in seconds, so 500 in the body beats a header
  // of 3 and gives 500ms. A body without a usable value falls back to the header. A plus sign is
  // accepted, while a negative number, an HTTP date and 18446744073709551616, one more than 64
  // unsigned bits hold, give no wait.
  const std::vector<Case> cases = {
      {"3", R"({"retryAfterMs":500})", 500ms},
      {" +7 ", "", 7s},
      {"3", "busy", 3s},
      {"-1", "", std::nullopt},
      {"Wed, 21 Oct 2015 07:28:00 GMT", "", std::nullopt},
      {"18446744073709551616", "", std::nullopt},
      {std::nullopt, R"({"retryAfterMs":500.5})", std::nullopt},
      {std::nullopt, R"({"retryAfterMs":-5})", std::nullopt},
      {std::nullopt, "", std::nullopt},
  };
  RecordingServer server([&](const RecordedRequest& r) {
    // The base has no path here, so the target is a slash and the row number: "/4" selects row 4.
    const auto& c = cases.at(std::stoul(r.target.substr(1)));
    RecordedReply reply{503, {{"x-quarn-busy", "1"}}, c.body};
    if (c.header) reply.headers.push_back({"Retry-After", *c.header});
    return reply;
  });
  auto client = client_for(fmt::format("http://127.0.0.1:{}", server.port()));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto wait = run([](const CloudClient& c, std::string url) -> asio::awaitable<std::optional<std::chrono::milliseconds>> {
      http::StreamRequest r;
      r.url = std::move(url);
      auto response = co_await c.http->send(std::move(r));
      // No row expects -1, so a failed send cannot pass for a reply that asks for no wait.
      if (!response) co_return std::chrono::milliseconds(-1);
      co_return co_await retry_after_delay(*response);
    }(client, fmt::format("{}/{}", client.base_url, i)));
    EXPECT_EQ(wait, cases[i].wait) << cases[i].header.value_or("(none)") << " " << cases[i].body;
  }
}

TEST(BusyRetrySecs, Table) {
  // Unset, empty, non-numeric and negative values all give the default of 120 seconds, but "0" is
  // a valid setting and stays zero.
  const std::pair<const char*, std::chrono::seconds> rows[] = {
      {nullptr, 120s}, {"", 120s}, {"abc", 120s}, {"-5", 120s}, {"+30", 30s}, {" 45 ", 45s}, {"0", 0s},
  };
  for (auto [text, secs] : rows) {
    ScopedEnv env("QUARN_CLOUD_BUSY_RETRY_SECS", text);
    EXPECT_EQ(busy_retry_secs(), secs) << (text ? text : "unset");
  }
}

}  // namespace
}  // namespace quarn::cloud
