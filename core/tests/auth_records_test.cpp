/*
 * Pins the exact text and the reading rules of the records, tokens, URLs and pages that sign-in
 * exchanges. The tests hand literal input straight to the encoders and decoders and compare
 * results, so they share no state and can run in any order. Written records are compared byte for
 * byte, while parser errors are mostly matched by their opening words. Optional members may be
 * null or absent, but a missing required member or a wrongly typed one is refused.
 */
#include <gtest/gtest.h>

#include "core/auth/sign_in.hpp"
#include "core/auth/sign_in_records.hpp"
#include "core/http.hpp"
#include "core/tests/auth_fixture.hpp"

using namespace quarn;
using namespace quarn::auth;
using quarn::test::jwt;

TEST(StoredRecord, WritesMembersInFixedOrderWithNullsAndReadsBack) {
  // The quote inside the refresh token exercises escaping: r"1 has to come out as r\"1. The two
  // empty optionals must be written as null instead of being left out.
  const Stored s{.refresh_token = "r\"1",
                 .subject = "sub-1",
                 .username = "ann",
                 .email = std::nullopt,
                 .picture = "https://p/x.png",
                 .plan = std::nullopt,
                 .issuer = "https://id/realms/q",
                 .client_id = "quarn-native"};
  const std::string text = encode_stored(s);
  EXPECT_EQ(text,
            "{\"refresh_token\":\"r\\\"1\",\"subject\":\"sub-1\",\"username\":\"ann\",\"email\":null,"
            "\"picture\":\"https://p/x.png\",\"plan\":null,\"issuer\":\"https://id/realms/q\","
            "\"client_id\":\"quarn-native\"}");
  EXPECT_EQ(decode_stored(text).value(), s);
}

TEST(StoredRecord, ReadingRules) {
  // The outer braces are left off so that each case can put further members before or after this
  // valid set.
  const std::string base = R"("refresh_token":"r","subject":"s","username":"u","issuer":"i","client_id":"c")";
  // Unknown members are ignored and optional members may be missing.
  auto ok = decode_stored("{\"zz\":[1,{}]," + base + "}");
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_FALSE(ok->picture);
  EXPECT_EQ(ok->client_id, "c");

  struct Case {
    std::string text;
    std::string expected_start;
  };
  // Each entry breaks one rule in an otherwise valid record, so the expected message can only come
  // from that rule.
  const Case bad[] = {
      {"{" + base + ",\"subject\":\"t\"}", "duplicate field `subject`"},
      {"{" + base + "} x", "trailing characters"},
      {R"({"refresh_token":"r","subject":"s","username":"u","client_id":"c"})", "missing field `issuer`"},
      {"{" + base + ",\"email\":5}", "invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : bad) {
    auto r = decode_stored(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_TRUE(r.error().message.starts_with(c.expected_start)) << r.error().message;
  }
}

// The access token kept beside the record: a damaged entry is never served (the reader refuses it,
// and the refresh goes to the provider instead).
TEST(SharedAccessRecord, ReadsBackWhatItWritesAndRefusesTheRest) {
  const SharedAccess a{.access_token = "at", .expiry = 1767225600, .grant = std::string(64, 'a')};
  const std::string text = encode_shared_access(a);
  EXPECT_EQ(text, R"({"access_token":"at","expiry":1767225600,"grant":")" + std::string(64, 'a') + "\"}");
  EXPECT_EQ(decode_shared_access(text).value(), a);
  // The cases are a missing expiry, a negative one, one given as a string, a null token, text that
  // is not JSON, and a valid record with one extra character, which shows that the whole input
  // must be consumed.
  for (const std::string& bad : std::vector<std::string>{R"({"access_token":"at","grant":"g"})", R"({"access_token":"at","expiry":-1,"grant":"g"})",
                                R"({"access_token":"at","expiry":"9","grant":"g"})", R"({"access_token":null,"expiry":9,"grant":"g"})",
                                "not json", text + "x"}) {
    EXPECT_FALSE(decode_shared_access(bad)) << bad;
  }
}

TEST(TokenClaims, Table) {
  struct Case {
    std::string token;
    std::optional<TokenClaims> expected;
  };
  // The expected values list subject, username, e-mail, picture and plan. The username is the
  // preferred name if it is not empty, then the e-mail if there is one, then the subject. In the
  // plan array [3,"","pro"] the number is passed over and the empty string is the first string, so
  // the result is no plan, not "pro". A plan of the wrong type is dropped, but a numeric subject
  // or a repeated member rejects the whole token.
  const Case cases[] = {
      {jwt(R"({"sub":"s1","preferred_username":"ann","email":"a@x","picture":null,"plan":"pro"})"),
       TokenClaims{"s1", "ann", "a@x", std::nullopt, "pro"}},
      // An empty preferred name falls back past a missing e-mail to the subject.
      {jwt(R"({"sub":"s2","preferred_username":""})"), TokenClaims{"s2", "s2"}},
      // An e-mail is the name even when empty.
      {jwt(R"({"sub":"s3","email":""})"), TokenClaims{"s3", "", ""}},
      {jwt(R"({"preferred_username":"x"})"), TokenClaims{"", "x"}},
      // Only the first string of a plan array counts.
      {jwt(R"({"sub":"s","plan":[3,"","pro"]})"), TokenClaims{"s", "s"}},
      {jwt(R"({"sub":"s","plan":[false,"team"]})"), TokenClaims{"s", "s", std::nullopt, std::nullopt, "team"}},
      {jwt(R"({"sub":"s","plan":{"a":1}})"), TokenClaims{"s", "s"}},
      {"no-dots-here", std::nullopt},
      {jwt(R"({"sub":1})"), std::nullopt},
      {jwt(R"({"sub":"s","sub":"t"})"), std::nullopt},
      {jwt(R"({"sub":"s"} [])"), std::nullopt},
      {jwt("[1]"), std::nullopt},
      // {"sub":"a"} is 11 bytes: its base64url ends in one padding "=" when padded.
      {"h." + quarn::test::b64url(R"({"sub":"a"})") + "=.s", std::nullopt},
      {"h.e30+.s", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_token_claims(c.token), c.expected) << c.token;
}

TEST(Base64Url, StrictDecoding) {
  // Two bytes are 16 bits, written as three characters of 6 bits with 2 bits unused. 0xfb 0xff
  // splits into 62, 63 and 60, which are "-", "_" and "8". The "9" tried below is 61, which sets
  // one of the unused bits.
  EXPECT_EQ(quarn::test::b64url("\xfb\xff"), "-_8");
  EXPECT_EQ(base64url_decode("-_8").value(), (std::vector<std::uint8_t>{0xfb, 0xff}));
  EXPECT_FALSE(base64url_decode("-_9"));  // non-zero unused bits
  EXPECT_FALSE(base64url_decode("abcde"));  // one character left over
  EXPECT_FALSE(base64url_decode("ab=="));
}

TEST(OAuthError, Messages) {
  // An empty description counts like a null one: the code stands alone, without a trailing colon.
  EXPECT_EQ(oauth_error_message(R"({"error":"invalid_grant","error_description":""})"), "invalid_grant");
  EXPECT_EQ(oauth_error_message(R"({"error":"invalid_grant","error_description":"Token is not active"})"),
            "invalid_grant: Token is not active");
  EXPECT_EQ(oauth_error_message(R"({"error":"x","error_description":null,"more":1})"), "x");
  // A body that is not JSON, or whose error member is not a string, yields no message instead of a
  // parse failure.
  EXPECT_EQ(oauth_error_message("<html><body>Bad Gateway</body></html>"), std::nullopt);
  EXPECT_EQ(oauth_error_message(R"({"error":7})"), std::nullopt);
}

TEST(OAuthRecords, DiscoveryAndTokenAnswers) {
  auto d = decode_discovery(R"({"authorization_endpoint":"a","token_endpoint":"t","device_authorization_endpoint":null})");
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->device_authorization_endpoint);
  auto missing = decode_discovery(R"({"authorization_endpoint":"a"})");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message.starts_with("missing field `token_endpoint`"));

  auto t = decode_token_response(R"({"access_token":"a","expires_in":null,"refresh_token":null,"scope":""})");
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->expires_in);
  EXPECT_FALSE(t->refresh_token);
  // A lifetime is unsigned, so a negative number is refused rather than wrapped into a huge one.
  EXPECT_FALSE(decode_token_response(R"({"access_token":"a","expires_in":-1})"));
}

TEST(HttpForm, EncodesAndDecodes) {
  // A space becomes "+", so a literal "+" has to become %2B or the two could not be told apart
  // when decoding. Form encoding also escapes "~", which ordinary URL escaping leaves as it is.
  const http::FormPairs pairs{{"scope", "openid profile"}, {"redirect_uri", "http://127.0.0.1:5/callback"}, {"x", "a+b~"}};
  const auto text = http::form_encode(pairs);
  EXPECT_EQ(text, "scope=openid+profile&redirect_uri=http%3A%2F%2F127.0.0.1%3A5%2Fcallback&x=a%2Bb%7E");
  EXPECT_EQ(http::form_decode(text), pairs);
  // Decoding is lenient: the malformed escape %zz stays as written, the empty piece between the
  // two ampersands is dropped, and a name without "=" gets an empty value.
  EXPECT_EQ(http::form_decode("a=%zz&&b&c=%41"), (http::FormPairs{{"a", "%zz"}, {"b", ""}, {"c", "A"}}));
}

TEST(HttpStatus, CodeAndReason) {
  EXPECT_EQ(http::status_text(400), "400 Bad Request");
  EXPECT_EQ(http::status_text(502), "502 Bad Gateway");
  EXPECT_EQ(http::status_text(599), "599 <unknown status code>");
  // The reason is looked up by exact code, so even a number in the success range gets the
  // placeholder.
  EXPECT_EQ(http::status_text(299), "299 <unknown status code>");
}

TEST(HttpUrl, LoopbackHosts) {
  for (const char* h : {"localhost", "127.0.0.1", "127.255.0.9", "::1", "[::1]"}) EXPECT_TRUE(http::is_loopback_host(h)) << h;
  // The match covers the entire host: a name that merely begins with a loopback address or with
  // localhost is an ordinary DNS name. The short form 127.1 is not accepted either.
  for (const char* h : {"128.0.0.1", "127.0.0.1.example", "localhost.example", "10.0.0.1", "127.1"})
    EXPECT_FALSE(http::is_loopback_host(h)) << h;
  auto u = http::split_url("https://[::1]:8443/a/b?c=d#frag");
  ASSERT_TRUE(u);
  // The brackets only delimit the address inside a URL, so the host comes back without them. The
  // fragment is likewise missing from the target, as it is not sent to a server.
  EXPECT_EQ(u->host, "::1");
  EXPECT_EQ(u->port, 8443);
  EXPECT_EQ(u->target, "/a/b?c=d");
  EXPECT_FALSE(http::split_url("ftp://x/"));
}

TEST(AuthorizationUrl, QueryPairsDependOnActionAndHint) {
  AuthorizationRequest r{.client_id = "c", .redirect_uri = "http://127.0.0.1:9/callback", .state = "st",
                         .code_challenge = "ch"};
  const std::string common =
      "response_type=code&client_id=c&redirect_uri=http%3A%2F%2F127.0.0.1%3A9%2Fcallback&"
      "scope=openid+profile+email+offline_access&state=st&code_challenge=ch&code_challenge_method=S256";
  EXPECT_EQ(authorization_url("https://id/auth", r).value(), "https://id/auth?" + common + "&prompt=select_account");
  // One request object is reused, so the hint set here must be cleared again before the action
  // case. An endpoint that already has a query is extended with "&" instead of a second "?".
  r.google = true;
  EXPECT_EQ(authorization_url("https://id/auth?x=1", r).value(),
            "https://id/auth?x=1&" + common + "&prompt=select_account&kc_idp_hint=google");
  r.google = false;
  r.action = "CONFIGURE_TOTP";
  // An action takes the place of the account chooser: prompt=select_account is gone and kc_action
  // stands there instead.
  EXPECT_EQ(authorization_url("https://id/auth", r).value(), "https://id/auth?" + common + "&kc_action=CONFIGURE_TOTP");
  auto bad = authorization_url("not a url", r);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message.starts_with("bad authorization_endpoint: "));
}

TEST(CallbackPage, ExactBytes) {
  EXPECT_EQ(callback_page_html("Done ✓", "Bye."),
            "<!doctype html><meta charset=utf-8><title>Done ✓</title><body style=\"font-family:system-ui,sans-serif;"
            "max-width:32rem;margin:4rem auto;text-align:center\"><h2>Done ✓</h2><p>Bye.</p></body>");
  // Content-Length is the byte count of the body; "not found" has 9.
  EXPECT_EQ(html_response_text("404 Not Found", "not found"),
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 9\r\n"
            "Connection: close\r\n\r\nnot found");
}

TEST(Pkce, ChallengeAndVerifier) {
  // RFC 7636 appendix B.
  EXPECT_EQ(pkce_s256("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  auto v = random_urlsafe_token();
  ASSERT_TRUE(v);
  // Without padding, 32 bytes are 256 bits and need 43 characters of 6 bits, the shortest verifier
  // PKCE allows. The 16 bytes below are 128 bits and need 22.
  EXPECT_EQ(v->size(), 43u);
  EXPECT_EQ(random_urlsafe(16)->size(), 22u);
}
