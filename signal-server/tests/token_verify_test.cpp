// Bearer-token verification against a key-set server written for the test: signature and claim
// checks, then the key cache with its single fetch, refetch gap and failures.
#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "signal-server/tests/auth_fixture.hpp"

namespace quarn::hub {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace quarn::hub::testing;

// The tests sign tokens with the keys of a loopback key-set server and pass them to
// verify_bearer_token, so a result depends on the token, the key set being served and the clock.
// The fixture's make ties an AuthState to a server URL and to clock_, verify runs the coroutine on
// rt_ to its end, and error_of turns a refusal into text to compare. Expiry and the refetch gap
// follow clock_, which tests advance by hand. The server's request count then tells a cached key
// from a fetched one.
class TokenVerify : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running, so no test goes on with auth_ still
    // null.
    ASSERT_TRUE(jwks_.k1.ok() && jwks_.k2.ok());
    auth_ = make(AUDIENCE);
  }

  // An empty url stands for the fixture's own server, and nullopt leaves the audience
  // unconfigured. The state is given a pointer to clock_, so the clock has to outlive it.
  std::unique_ptr<AuthState> make(std::optional<std::string> audience, std::string url = {}) {
    AuthConfig config{true, ISSUER, url.empty() ? jwks_.url() : url, std::move(audience)};
    auto state = make_auth_state(std::move(config), AuthOptions{std::chrono::milliseconds(1500), &clock_});
    EXPECT_TRUE(state) << state.error().message;
    return std::make_unique<AuthState>(std::move(*state));
  }

  // A payload with the claims a good token carries; `extra` replaces or adds members.
  std::string payload(std::string_view extra = "", bool with_defaults = true) const {
    std::string p = "{";
    if (with_defaults)
      p += fmt::format(R"("iss":"{}","aud":"{}","exp":{},"sub":"alice")", ISSUER, AUDIENCE, clock_.unix_now() + 300);
    // The extra text is appended, not merged: passing a `sub` on top of the defaults gives a
    // payload with `sub` twice, which one refusal case relies on. To change or drop a default
    // claim, pass with_defaults as false and spell out the whole set.
    if (!extra.empty()) p += (with_defaults ? "," : "") + std::string(extra);
    return p + "}";
  }

  Result<Claims> verify(const AuthState& auth, std::string token) {
    return run_task(rt_, verify_bearer_token(auth, std::move(token)));
  }
  Result<Claims> verify(std::string token) { return verify(*auth_, std::move(token)); }
  // A token accepted against expectation gives "(accepted)", so the caller's comparison fails with
  // readable text instead of reading an error that is not there.
  std::string error_of(std::string token) {
    auto r = verify(std::move(token));
    EXPECT_FALSE(r);
    return r ? std::string("(accepted)") : r.error().message;
  }
  // The body is signed as it stands, so a test can put a valid signature on a payload that is not
  // even an object.
  std::string k1(std::string_view body) const { return jwks_.k1.token(header("RS256", "k1"), body); }

  // Members are destroyed in reverse order: auth_ goes before the runtime, the server and the
  // clock it points to.
  ManualClock clock_;
  JwksServer jwks_;
  Runtime rt_{2};
  std::unique_ptr<AuthState> auth_;
};

TEST_F(TokenVerify, GoodTokenGivesItsClaims) {
  // White space in the plan is kept, and an `nbf` in the year 2096 does not stop the token.
  auto c = verify(k1(payload(R"("preferred_username":"Alice","plan":" Premium ","nbf":4000000000)")));
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(*c, (Claims{"alice", "Alice", " Premium "}));
  EXPECT_EQ(jwks_.requests(), 1u);

  // Null names and plans are absent; a missing subject is empty (the gates refuse it).
  auto bare = verify(k1(fmt::format(R"({{"iss":"{}","aud":["{}"],"exp":{},"preferred_username":null,"plan":null}})",
                                    ISSUER, AUDIENCE, clock_.unix_now())));
  // `exp` equals the current second here and still passes, thanks to the leeway; the audience is
  // accepted as a one-element array.
  ASSERT_TRUE(bare) << bare.error().message;
  EXPECT_EQ(*bare, Claims{});
}

TEST_F(TokenVerify, RefusedTokens) {
  const auto now = clock_.unix_now();
  struct Case {
    std::string token;
    std::string error;
  };
  // Cases that pass false write out their claims, so that one claim can be missing or wrong. Their
  // `exp` stays inside the accepted range unless expiry is the point: now - 61 is the first second
  // beyond the leeway.
  const Case cases[] = {
      // The published key as an HMAC secret: the classic algorithm confusion.
      {quarn::testing::hs256_token(jwks_.k1.jwk("k1"), header("HS256", "k1"), payload()),
       "token rejected: algorithm HS256 is not accepted (RS256 only)"},
      {quarn::testing::es256_token(header("ES256", "k1"), payload()),
       "token rejected: algorithm ES256 is not accepted (RS256 only)"},
      {jwks_.k2.token(header("RS256", "k1"), payload()), "token rejected: invalid signature"},
      {k1(payload(fmt::format(R"("iss":"{}","exp":{})", ISSUER, now + 60), false)),
       "token rejected: missing required claim `aud`"},
      {k1(payload(fmt::format(R"("aud":"{}","exp":{},"sub":"a")", AUDIENCE, now + 60), false)),
       "token rejected: missing required claim `iss`"},
      {k1(payload(fmt::format(R"("iss":"{}/","aud":"{}","exp":{})", ISSUER, AUDIENCE, now + 60), false)),
       "token rejected: invalid issuer"},
      {k1(payload(fmt::format(R"("iss":"{}","aud":["other","x"],"exp":{})", ISSUER, now + 60), false)),
       "token rejected: invalid audience"},
      {k1(payload(fmt::format(R"("iss":"{}","aud":"{}")", ISSUER, AUDIENCE), false)),
       "token rejected: missing required claim `exp`"},
      {k1(payload(fmt::format(R"("iss":"{}","aud":"{}","exp":{})", ISSUER, AUDIENCE, now - 61), false)),
       "token rejected: token expired"},
      {k1(payload(fmt::format(R"("iss":"{}","aud":"{}","exp":"{}")", ISSUER, AUDIENCE, now + 60), false)),
       "token rejected: claim `exp` is not a number"},
      {k1(payload(R"("sub":"mallory")")), "token rejected: claims: duplicate field `sub` at line 1 column "},
      {k1(payload(fmt::format(R"("iss":"{}","aud":"{}","exp":{},"sub":null)", ISSUER, AUDIENCE, now), false)),
       "token rejected: claims: invalid type for `sub`: null, expected a string"},
      {k1(payload(R"("plan":7)")), "token rejected: claims: invalid type for `plan`"},
      {k1("[1,2]"), "token rejected: claims: the payload is not a JSON object"},
      {k1(payload()) + ".x", "token rejected: not a compact JWS (expected three dot-separated segments)"},
      {jwks_.k1.token(R"({"alg":"RS256"})", payload()), "token has no `kid`"},
      {"abc.def", "bad token header: not a compact JWS (expected three dot-separated segments)"},
      {"e30.e30.e30", "bad token header: header has no `alg`"},
      {"!!.e30.e30", "bad token header: header is not base64url"},
  };
  // Only the start is compared, because some messages go on with details such as a column number.
  for (const auto& c : cases) EXPECT_THAT(error_of(c.token), StartsWith(c.error)) << c.token;
}

TEST_F(TokenVerify, ExpiryLeewayIsSixtySeconds) {
  const auto now = clock_.unix_now();
  auto at = [&](std::int64_t exp) {
    return k1(fmt::format(R"({{"iss":"{}","aud":"{}","exp":{}}})", ISSUER, AUDIENCE, exp));
  };
  // The bound is inclusive: 60 seconds past `exp` is accepted, 61 is not.
  EXPECT_TRUE(verify(at(now - 60)));
  EXPECT_EQ(error_of(at(now - 61)), "token rejected: token expired");
  clock_.advance(std::chrono::milliseconds(999));  // still the same whole second
  EXPECT_TRUE(verify(at(now - 60)));
}

TEST_F(TokenVerify, AudienceIsIgnoredWhenNoneIsConfigured) {
  auto open = make(std::nullopt);
  const auto now = clock_.unix_now();
  // A foreign audience, one of the wrong type and none at all: without a configured audience, even
  // the claim's type is not checked.
  for (const auto& aud : {std::string(R"(,"aud":"someone-else")"), std::string(R"(,"aud":[1])"), std::string()}) {
    auto c = verify(*open, k1(fmt::format(R"({{"iss":"{}","exp":{},"sub":"s"{}}})", ISSUER, now, aud)));
    EXPECT_TRUE(c) << aud << ": " << c.error().message;
  }
  // The replaced range starts at the opening quote and is two longer than AUDIENCE, so the quoted
  // string becomes an array. One matching entry is enough for auth_, which does have an audience
  // configured.
  EXPECT_TRUE(verify(k1(payload().replace(payload().find(AUDIENCE) - 1, std::string(AUDIENCE).size() + 2,
                                          fmt::format(R"(["x","{}"])", AUDIENCE)))));
}

TEST_F(TokenVerify, KeysThatDoNotDecode) {
  // The body is set before the first verification, while the cache is still empty, so the first
  // miss loads this set.
  jwks_.set_body(R"({"keys":[{"kty":"RSA","kid":"bad","n":"***","e":"AQAB"},{"kty":"EC","kid":"ec","crv":"P-256"},)"
                 R"({"kid":"k1","kty":"RSA","n":"AQAB"}]})");
  EXPECT_EQ(error_of(jwks_.k1.token(header("RS256", "bad"), payload())), "decoding key: `n` is not base64url");
  EXPECT_EQ(error_of(jwks_.k1.token(header("RS256", "ec"), payload())), "token rejected: the key is not an RSA key");
  EXPECT_EQ(error_of(k1(payload())), "decoding key: missing `e`");
  // Entries that cannot be used neither spoil the set nor count as unknown: each gives its own
  // error when its kid is asked for, without another fetch.
  EXPECT_EQ(jwks_.requests(), 1u);
}

TEST_F(TokenVerify, SmallRsaKeysAreRefused) {
  // The token is properly signed and its key is in the set, so the key size is the only ground for
  // refusal.
  quarn::testing::RsaSigner small(1024);
  jwks_.set_body(JwksServer::key_set({{&small, "s"}}));
  EXPECT_EQ(error_of(small.token(header("RS256", "s"), payload())),
            "token rejected: RSA key of 1024 bits is outside 2048..8192");
}

TEST_F(TokenVerify, UnknownKeysFetchAtMostOncePerMinute) {
  EXPECT_TRUE(verify(k1(payload())));
  EXPECT_EQ(jwks_.requests(), 1u);
  EXPECT_TRUE(verify(k1(payload())));  // cached
  jwks_.set_body(JwksServer::key_set({{&jwks_.k1, "k1"}, {&jwks_.k2, "k2"}}));
  const auto k2_token = jwks_.k2.token(header("RS256", "k2"), payload());
  // One millisecond short of the gap, k2 is already being served but the hub does not ask for it.
  // At exactly 60,000 ms it may fetch again.
  clock_.advance(std::chrono::milliseconds(59'999));
  EXPECT_EQ(error_of(k2_token), "no JWKS key for kid k2");
  EXPECT_EQ(jwks_.requests(), 1u);
  clock_.advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(verify(k2_token));
  EXPECT_EQ(jwks_.requests(), 2u);
  // A set without the key: the fetch happens, the kid stays unknown, and the gap starts again.
  clock_.advance(std::chrono::seconds(60));
  EXPECT_EQ(error_of(jwks_.k2.token(header("RS256", "k3"), payload())), "no JWKS key for kid k3");
  EXPECT_EQ(error_of(jwks_.k2.token(header("RS256", "k4"), payload())), "no JWKS key for kid k4");
  // The k3 miss made the third request; k4 came at the same clock time, inside the new gap, and
  // made none.
  EXPECT_EQ(jwks_.requests(), 3u);
}

// A key is decoded once and kept with its set: a fetched set that no longer holds it (or holds
// another key under its kid) takes it out of use.
TEST_F(TokenVerify, KeysLeaveUseWithTheSetTheyCameIn) {
  // Signed before the rotation and valid for 300 seconds, so after the 60-second step it can fail
  // only because of the key.
  const auto old_k1 = k1(payload());
  EXPECT_TRUE(verify(old_k1));
  EXPECT_TRUE(verify(old_k1));
  EXPECT_EQ(jwks_.requests(), 1u);
  // The provider rotates: k2's key now stands under the name k1, beside a new k3.
  jwks_.set_body(JwksServer::key_set({{&jwks_.k2, "k1"}, {&jwks_.k2, "k3"}}));
  clock_.advance(std::chrono::seconds(60));
  // The unknown kid k3 is what forces the fetch. A k1 token would have been answered from the
  // cached set and left the old key in use.
  EXPECT_TRUE(verify(jwks_.k2.token(header("RS256", "k3"), payload())));
  EXPECT_EQ(jwks_.requests(), 2u);
  EXPECT_EQ(error_of(old_k1), "token rejected: invalid signature");
  EXPECT_TRUE(verify(jwks_.k2.token(header("RS256", "k1"), payload())));
}

TEST_F(TokenVerify, ConcurrentMissesForOneNewKeyShareOneRequest) {
  // The slow answer keeps the first fetch open long enough for the other two verifications to run
  // into it.
  jwks_.set_delay(std::chrono::milliseconds(300));
  const auto token = k1(payload());
  auto a = boost::asio::co_spawn(rt_.executor(), verify_bearer_token(*auth_, token), boost::asio::use_future);
  auto b = boost::asio::co_spawn(rt_.executor(), verify_bearer_token(*auth_, token), boost::asio::use_future);
  auto c = boost::asio::co_spawn(rt_.executor(), verify_bearer_token(*auth_, token), boost::asio::use_future);
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
  EXPECT_TRUE(c.get());
  EXPECT_EQ(jwks_.requests(), 1u);
}

TEST_F(TokenVerify, StatusIsIgnoredButTheBodyMustBeAKeySet) {
  jwks_.set_mode(JwksServer::Mode::HtmlPage);
  EXPECT_THAT(error_of(k1(payload())), StartsWith("JWKS parse: "));
  // A failed fetch records nothing: the next miss fetches at once.
  jwks_.set_mode(JwksServer::Mode::Status500);
  // The 500 answer still carries a usable key set, and that is enough for the token to pass.
  EXPECT_TRUE(verify(k1(payload())));
  EXPECT_EQ(jwks_.requests(), 2u);
  // In turn: `keys` is not an array, the top level is not an object, and an entry is not an
  // object.
  for (const char* body : {R"({"keys":{}})", R"([])", R"({"keys":[1]})"}) {
    jwks_.set_body(body);
    // The successful fetch above was recorded, so the gap must pass before the k2 miss reaches the
    // server again.
    clock_.advance(std::chrono::seconds(60));
    EXPECT_THAT(error_of(jwks_.k2.token(header("RS256", "k2"), payload())), StartsWith("JWKS parse: ")) << body;
  }
  EXPECT_TRUE(verify(k1(payload())));  // the old set is still in use
}

TEST_F(TokenVerify, UnreachableKeySetIsTriedOnEveryMiss) {
  // A server of its own, so the test can destroy it. The URL and both tokens are taken first,
  // since the signing keys go with it.
  auto server = std::make_unique<JwksServer>();
  const std::string url = server->url();
  auto auth = make(AUDIENCE, url);
  const auto good = server->k1.token(header("RS256", "k1"), payload());
  const auto unknown = server->k2.token(header("RS256", "k2"), payload());
  ASSERT_TRUE(verify(*auth, good));
  server.reset();  // the port is closed from now on
  // Past the gap left by the good token's fetch. The clock then stands still, so the three tries
  // below are not spaced out by it.
  clock_.advance(std::chrono::seconds(60));
  // No back-off: each miss tries again (a recorded fetch would turn these into "no JWKS key").
  for (int i = 0; i < 3; ++i) {
    auto r = verify(*auth, unknown);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message, StartsWith("JWKS fetch (" + url + "): ")) << i;
  }
  // The cached set survives the failed fetches, and only 60 of the token's 300 seconds have gone
  // by.
  EXPECT_TRUE(verify(*auth, good));
  EXPECT_TRUE(lookup_cached_key(*auth, "k1"));
  EXPECT_FALSE(lookup_cached_key(*auth, "k2"));
}

TEST_F(TokenVerify, HangingKeySetFailsAfterTheTimeOut) {
  jwks_.set_mode(JwksServer::Mode::Hang);
  // This waits in real time: clock_ is not advanced, yet the fetch still times out.
  auto r = verify(k1(payload()));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message, StartsWith("JWKS fetch (" + jwks_.url() + "): "));
  EXPECT_THAT(r.error().message, HasSubstr("timed out"));
  // The lock was given back and nothing was recorded.
  EXPECT_TRUE(auth_->cache->refresh_lock.try_lock().owns_lock());
  // With no fetch time recorded, the next miss is free to try at once.
  EXPECT_FALSE(auth_->cache->last_fetch);
  EXPECT_FALSE(auth_->cache->keys);
}

}  // namespace
}  // namespace quarn::hub
