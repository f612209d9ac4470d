// The tag client's request path: where its base comes from, which bases may receive the token, and
// how the hub's answers become TagErrors.

#include "tag/client.hpp"

#include <gtest/gtest.h>

#include <map>

#include "tag/operations.hpp"
#include "tag/tests/tag_fixture.hpp"
#include "tests/support/http_stub.hpp"
#include "tests/support/recording_server.hpp"
#include "tests/support/scoped_env.hpp"

namespace quarn::tag {
namespace {

using testing::HttpStub;
using testing::RecordedReply;
using testing::RecordedRequest;
using testing::RecordingServer;
using testing::ScopedEnv;
using testing::StubRequest;
using testing::StubResponse;

// Compared whole with the error's display text, with the client's base in place of `{}`, so any
// change to the client's wording has to be made here too.
constexpr const char* REFUSAL =
    "refusing to send the sign-in token to {}: use https:// and list the host in QUARN_SIGNAL_TRUSTED_HOSTS";

class TagClientTest : public test::TagTest {};

// Checks the base twice: as the plain function gives it and as a built client carries it, so the
// two cannot drift apart.
TEST(TagBaseUrl, FromTheSignallingUrlOrTheOverride) {
  struct Case {
    const char* signal;
    const char* over;  // QUARN_TAG_URL, unset when null
    const char* base;
  };
  const Case cases[] = {
      {"wss://hub.example/ws", nullptr, "https://hub.example/tag"},
      {" wss://hub.example/ws/ ", nullptr, "https://hub.example/tag"},
      {"wss://hub.example/ws/ws", nullptr, "https://hub.example/ws/tag"},
      {"ws://127.0.0.1:9000/ws", nullptr, "http://127.0.0.1:9000/tag"},
      {"https://hub.example/", nullptr, "https://hub.example/tag"},
      {"quic://hub.example/ws", nullptr, "quic://hub.example/tag"},
      {"wss://hub.example/ws", "   ", "https://hub.example/tag"},
      {"wss://hub.example/ws", "///", "https://hub.example/tag"},
      {"wss://hub.example/ws", " https://h/x/ ", "https://h/x"},
      {"wss://hub.example/ws", "https://h/x//", "https://h/x"},
  };
  for (const auto& c : cases) {
    ScopedEnv over("QUARN_TAG_URL", c.over);
    EXPECT_EQ(tag_base_url(c.signal), c.base) << c.signal << " / " << (c.over ? c.over : "(unset)");
    EXPECT_EQ(tag_client(c.signal).base, c.base);
  }
}

// A kept client is shared while its base stays, and built anew when the signalling URL or the
// override gives another.
TEST(KeptTagClient, SharedUntilTheBaseChanges) {
  struct Step {
    const char* signal;
    const char* over;  // QUARN_TAG_URL, unset when null
    bool same;         // the HTTP client of the step before
  };
  const Step steps[] = {
      {"wss://hub.example/ws", nullptr, false},  {" wss://hub.example/ws/ ", nullptr, true},
      {"wss://other.example/ws", nullptr, false}, {"wss://other.example/ws", "https://h/x", false},
      {"wss://hub.example/ws", "https://h/x/", true}, {"wss://hub.example/ws", nullptr, false},
  };
  KeptTagClient kept;
  // Null before the first step, which therefore expects a different client. Holding the previous
  // client here also keeps it alive during the next `get`, so a new client cannot be given the old
  // one's address and pass for the same.
  std::shared_ptr<const quarn::http::StreamClient> before;
  for (const auto& s : steps) {
    ScopedEnv over("QUARN_TAG_URL", s.over);
    const TagClient c = kept.get(s.signal);
    ASSERT_TRUE(c.http);
    EXPECT_EQ(c.base, tag_base_url(s.signal)) << s.signal;
    EXPECT_EQ(c.http == before, s.same) << s.signal << " / " << (s.over ? s.over : "(unset)");
    before = c.http;
  }
}

// The stub plays the hub under a name that is not loopback, pinned to its address; the https rows
// need a TLS server, which the recording server provides under the same name.
TEST_F(TagClientTest, TheTokenGoesOnlyToTrustedBases) {
  // Both servers answer with a profile that decodes, so a row that is allowed to send ends in
  // success and not in a decoding error.
  HttpStub plain([](const StubRequest&) { return StubResponse{200, R"({"claimed":false})"}; });
  RecordingServer tls([](const RecordedRequest&) { return RecordedReply{200, {}, R"({"claimed":false})"}; },
                      {"hub.example"});
  ASSERT_TRUE(plain.ok());
  ASSERT_TRUE(tls.ok()) << tls.error();
  http::StreamClientOptions to_plain;
  to_plain.pin = http::PinnedHost{"hub.example", {{"127.0.0.1", plain.port()}}};
  http::StreamClientOptions to_tls;
  to_tls.pin = http::PinnedHost{"hub.example", {{"127.0.0.1", tls.port()}}};
  // The TLS server's certificate comes from its own authority. Without this root the handshake
  // would fail, and the rows expected to send would fail for a reason that has nothing to do with
  // trust.
  to_tls.extra_root_pems = {tls.ca_pem()};

  struct Row {
    std::string signal;     // the signalling URL the client is built from
    const char* tag_url;    // QUARN_TAG_URL
    const char* listed;     // QUARN_SIGNAL_TRUSTED_HOSTS
    bool sent;
    // Null for the loopback row, which names its address directly and needs neither a pin nor an
    // extra root.
    const http::StreamClientOptions* options;
  };
  const std::string ws = fmt::format("ws://hub.example:{}/ws", plain.port());
  // The rows keep bare pointers into this string and `https_over`, so both must outlive the loop.
  const std::string http_over = fmt::format("http://hub.example:{}/tag", plain.port());
  const std::string https_base = fmt::format("https://hub.example:{}", tls.port());
  const std::string https_over = https_base + "/tag";
  // Plain http to a host that is not loopback is refused even when the host is listed; https needs
  // the very host in the list, and another name there does not help. Loopback passes over plain
  // http with no list. Where an override is set, its host is what counts: `elsewhere.example` is
  // not listed, yet the row with `https_over` sends, because the base is on `hub.example`.
  const std::vector<Row> rows = {
      {ws, nullptr, nullptr, false, &to_plain},
      {ws, nullptr, "hub.example", false, &to_plain},
      {"wss://elsewhere.example/ws", http_over.c_str(), "hub.example", false, &to_plain},
      {https_base + "/ws", nullptr, nullptr, false, &to_tls},
      {https_base + "/ws", nullptr, "other.example", false, &to_tls},
      {https_base + "/ws", nullptr, "hub.example", true, &to_tls},
      {"wss://elsewhere.example/ws", https_over.c_str(), "hub.example", true, &to_tls},
      {fmt::format("ws://127.0.0.1:{}/ws", plain.port()), nullptr, nullptr, true, nullptr},
  };
  for (const auto& row : rows) {
    ScopedEnv tag_url("QUARN_TAG_URL", row.tag_url);
    ScopedEnv listed("QUARN_SIGNAL_TRUSTED_HOSTS", row.listed);
    *fetches_ = 0;
    // Both servers serve all rows, so each row is measured by the growth of the sum. For TLS it is
    // connections that count, so even a handshake without a request would show up in a refused
    // row.
    const auto before = plain.requests().size() + tls.connections();
    TagClient c = tag_client(row.signal, row.options ? *row.options : http::StreamClientOptions{});
    // The token function bumps the counter that `fetches_` points to. A refused row must leave it
    // at zero: the base is judged before a token is even asked for.
    c.token = [n = fetches_]() { return test::counted_token(n); };
    auto r = run(fetch_tag_profile(c));
    const auto reached = plain.requests().size() + tls.connections() - before;
    if (row.sent) {
      EXPECT_TRUE(r) << c.base << ": " << r.error().display();
      EXPECT_EQ(*fetches_, 1) << c.base;
      EXPECT_EQ(reached, 1u) << c.base;
    } else {
      ASSERT_FALSE(r) << c.base;
      EXPECT_EQ(r.error().variant, TagError::Variant::Other);
      EXPECT_EQ(r.error().display(), fmt::format(REFUSAL, c.base));
      EXPECT_EQ(*fetches_, 0) << c.base;
      EXPECT_EQ(reached, 0u) << c.base;
    }
  }
  // Of the rows above, just the loopback one reaches the plain server, so this checks the token on
  // that row's request.
  for (const auto& req : plain.requests()) EXPECT_EQ(req.headers.at("authorization"), std::string("Bearer ") + test::TEST_TOKEN);
}

TEST_F(TagClientTest, SignedOutSendsNothing) {
  // The stub would accept a request: `{}` with status 200 is a success for `request_contact`, so a
  // call that went out without a token would not pass for a refusal.
  HttpStub stub([](const StubRequest&) { return StubResponse{200, "{}"}; });
  auto c = client_for(stub.base_url() + "/tag");
  c.token = test::no_token;
  auto profile = run(fetch_tag_profile(c));
  ASSERT_FALSE(profile);
  EXPECT_EQ(profile.error().variant, TagError::Variant::NotSignedIn);
  EXPECT_EQ(profile.error().display(), "not signed in");
  EXPECT_EQ(profile.error().kind, ErrorKind::Auth);
  EXPECT_FALSE(run(request_contact(c, "bob")));
  EXPECT_FALSE(run(fetch_profile_key(c)));
  EXPECT_TRUE(stub.requests().empty());
}

// A sign-in provider in trouble (Unreachable) is Other with its kind and its words; a sign-in that
// is missing or refused, a sealed profile or an unreadable store is "not signed in"; nothing is sent.
TEST_F(TagClientTest, OnlyARefusedSignInIsNotSignedInAndAProviderOutageKeepsItsKind) {
  HttpStub stub([](const StubRequest&) { return StubResponse{200, "{}"}; });
  struct Case {
    ErrorKind kind;
    const char* text;
    TagError::Variant variant;
    const char* display;
  };
  // Serves as both the provider's error and the expected display, so the text has to come through
  // unchanged, with no prefix.
  const char* outage = "the sign-in provider could not be reached (OIDC discovery (x): connect refused) \u2014 try again later";
  const Case cases[] = {
      {ErrorKind::Auth, "session expired (x) \u2014 run `quarn login`", TagError::Variant::NotSignedIn, "not signed in"},
      {ErrorKind::Locked, "profile locked", TagError::Variant::NotSignedIn, "not signed in"},
      {ErrorKind::Other, "keychain open: Couldn't access platform secure storage", TagError::Variant::NotSignedIn,
       "not signed in"},
      {ErrorKind::Unreachable, outage, TagError::Variant::Other, outage},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.text);
    auto c = client_for(stub.base_url() + "/tag");
    // A coroutine lambda reads its captures through the closure object, so whatever holds this
    // function must outlive the coroutine it returns. Capturing the row by value keeps the closure
    // independent of the loop's reference.
    c.token = [row]() -> asio::awaitable<Result<std::string>> { co_return fail(row.kind, row.text); };
    auto profile = run(fetch_tag_profile(c));
    ASSERT_FALSE(profile);
    EXPECT_EQ(profile.error().variant, row.variant);
    EXPECT_EQ(profile.error().display(), row.display);
    // "Not signed in" reports Auth whatever the provider's own kind was, so Locked and Other are
    // both turned into Auth; the outage keeps Unreachable.
    EXPECT_EQ(profile.error().kind, row.variant == TagError::Variant::NotSignedIn ? ErrorKind::Auth : row.kind);
  }
  EXPECT_TRUE(stub.requests().empty());
}

TEST_F(TagClientTest, AHubThatCannotBeReachedIsANetworkError) {
  std::uint16_t port = 0;
  {
    // Binds a free port and gives it up at the end of the block, so the connection below finds no
    // listener. The port has to be read before the stub is destroyed.
    HttpStub gone([](const StubRequest&) { return StubResponse{}; });
    port = gone.port();
  }
  auto r = run(fetch_tag_profile(client_for(fmt::format("http://127.0.0.1:{}/tag", port))));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().variant, TagError::Variant::Other);
  // Just the prefix is fixed, since the rest is the connection's own error text.
  EXPECT_TRUE(r.error().display().starts_with("network: ")) << r.error().display();
  EXPECT_EQ(r.error().kind, ErrorKind::Unreachable);
}

TEST_F(TagClientTest, RepliesBecomeTagErrors) {
  using V = TagError::Variant;
  struct Case {
    unsigned status;
    std::string body;
    V variant;
    std::string text;
    ErrorKind kind;
  };
  // For 409, an array under `suggestions` makes the error Taken, even an empty one; a string there
  // or no such member makes it Conflict with the hub's text. Elements that are not strings are
  // dropped: `["a",7,null,"b"]` shows as `a, b`. A 503 is Unsupported whatever its body. If
  // `error` is missing or no string, the text is `request failed`, and Other puts the status in
  // front: `500: request failed`. The one `R"x(` delimiter is needed because that body itself
  // contains `)"`.
  const std::vector<Case> cases = {
      {409, R"({"error":"taken","suggestions":[]})", V::Taken, "that tag is taken", ErrorKind::Conflict},
      {409, R"({"error":"taken","suggestions":["a","b"]})", V::Taken, "that tag is taken (try: a, b)", ErrorKind::Conflict},
      {409, R"({"error":"taken","suggestions":["a",7,null,"b"]})", V::Taken, "that tag is taken (try: a, b)",
       ErrorKind::Conflict},
      {409, R"({"error":"tag already claimed by this account"})", V::Conflict, "tag already claimed by this account",
       ErrorKind::Conflict},
      {409, R"({"error":"x","suggestions":"a"})", V::Conflict, "x", ErrorKind::Conflict},
      {503, R"x({"error":"quarntag is not configured on this server (needs QUARN_PG)"})x", V::Unsupported,
       "this server does not support quarntag", ErrorKind::NotFound},
      {503, "<html>down</html>", V::Unsupported, "this server does not support quarntag", ErrorKind::NotFound},
      {502, "<html><body>Bad Gateway</body></html>", V::Other, "502: request failed", ErrorKind::Other},
      {500, R"({"error":7})", V::Other, "500: request failed", ErrorKind::Other},
      {418, R"({"error":"short and stout"})", V::Other, "418: short and stout", ErrorKind::Other},
      {400, R"({"error":"invalid pubkey"})", V::BadRequest, "invalid pubkey", ErrorKind::Invalid},
      {400, "", V::BadRequest, "request failed", ErrorKind::Invalid},
      {401, R"({"error":"unauthorized"})", V::NotSignedIn, "not signed in", ErrorKind::Auth},
      {404, R"({"error":"not found"})", V::NotFound, "not found", ErrorKind::NotFound},
      {429, R"({"error":"slow down"})", V::RateLimited, "rate limited \u2014 try again shortly", ErrorKind::Unreachable},
  };
  // The case number travels in the query, so one stub can answer all cases: case 3 asks for
  // suggestions to `c3`, arrives as `base=c3` and gets `cases[3]`. The pointers hold because
  // `cases` is const and never grows.
  std::map<std::string, const Case*> by_query;
  for (std::size_t i = 0; i < cases.size(); ++i) by_query["base=c" + std::to_string(i)] = &cases[i];
  HttpStub stub([&](const StubRequest& r) {
    const Case& c = *by_query.at(r.query);
    return StubResponse{c.status, c.body, c.body.starts_with("<") ? "text/html" : "application/json"};
  });
  auto client = client_for(stub.base_url() + "/tag");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    auto r = run(suggest_tags(client, "c" + std::to_string(i)));
    ASSERT_FALSE(r) << c.status << " " << c.body;
    EXPECT_EQ(r.error().variant, c.variant) << c.body;
    EXPECT_EQ(r.error().display(), c.text) << c.body;
    EXPECT_EQ(format_tag_error(r.error()), c.text) << c.body;
    EXPECT_EQ(r.error().kind, c.kind) << c.body;
  }
}

TEST_F(TagClientTest, ASuccessThatDoesNotDecodeIsABadResponse) {
  HttpStub stub([](const StubRequest& r) {
    if (r.path == "/tag/me") return StubResponse{200, R"({"tag":"alice"})"};          // `claimed` missing
    if (r.path == "/tag/settings") return StubResponse{200, R"({"enabled":"yes"})"};  // wrong type
    if (r.path == "/tag/contacts") return StubResponse{200, "[] []"};                 // trailing data
    return StubResponse{200, "<html></html>", "text/html"};
  });
  auto c = client_for(stub.base_url() + "/tag");
  // Turns results of different types into one optional error. A call that wrongly succeeds gives
  // an empty optional, which the loop below reports.
  const auto error_of = [](const auto& r) { return r ? std::optional<TagError>() : std::optional(r.error()); };
  const std::vector<std::optional<TagError>> errors = {
      error_of(run(fetch_tag_profile(c))),
      error_of(run(set_tag_enabled(c, true))),
      error_of(run(list_contacts(c))),
      error_of(run(list_tag_offers(c))),
  };
  for (const auto& e : errors) {
    ASSERT_TRUE(e);
    EXPECT_EQ(e->variant, TagError::Variant::Other);
    EXPECT_TRUE(e->display().starts_with("bad response: ")) << e->display();
    // A reason must follow the prefix, though its wording is fixed just for the missing field
    // below.
    EXPECT_GT(e->display().size(), std::string_view("bad response: ").size());
  }
  EXPECT_EQ(errors[0]->display(), "bad response: missing field `claimed`");
}

}  // namespace
}  // namespace quarn::tag
