// End to end: an access token issued by a real OpenID provider on loopback, verified against the
// provider's own key set.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "signal-server/tests/auth_fixture.hpp"
#include "tests/support/oidc_provider.hpp"

namespace quarn::hub {
namespace {

using quarn::testing::run_command;

std::string member(const std::string& json_text, std::string_view name) {
  auto v = json::parse(json_text);
  if (!v || !v->as_object()) return {};
  const auto* m = v->as_object()->find(name);
  return m && m->as_string() ? *m->as_string() : std::string();
}

// Signs in as `login` through the device grant and gives the access token (empty on failure, with
// the reason in `why`).
std::string device_access_token(quarn::testing::OidcProvider& op, const std::string& login, std::string& why) {
  const auto start = run_command({"curl", "-s", "-d", "client_id=" + op.client_id(), "-d",
                                  "scope=openid offline_access api", op.issuer() + "/device/auth"});
  const auto device_code = member(start.output, "device_code");
  const auto user_code = member(start.output, "user_code");
  if (device_code.empty() || user_code.empty()) {
    why = "device/auth: " + start.output;
    return {};
  }
  if (auto e = op.approve_device(user_code, login); !e.empty()) {
    why = e;
    return {};
  }
  const auto token = run_command({"curl", "-s", "-d", "grant_type=urn:ietf:params:oauth:grant-type:device_code", "-d",
                                  "device_code=" + device_code, "-d", "client_id=" + op.client_id(),
                                  op.issuer() + "/token"});
  why = "token: " + token.output;
  return member(token.output, "access_token");
}

TEST(TokenFromProvider, VerifiesAgainstTheProvidersKeySet) {
  quarn::testing::OidcProvider op;
  ASSERT_TRUE(op.ok()) << op.error();
  std::string why;
  const auto token = device_access_token(op, "dana", why);
  ASSERT_FALSE(token.empty()) << why;

  Runtime rt(2);
  auto state_for = [&](std::string issuer, std::string audience) {
    AuthConfig config{true, std::move(issuer), op.issuer() + "/jwks", std::move(audience)};
    return std::make_unique<AuthState>(std::move(make_auth_state(std::move(config)).value()));
  };
  const auto good = state_for(op.issuer(), "urn:quarn:api");
  auto claims = testing::run_task(rt, verify_bearer_token(*good, token));
  ASSERT_TRUE(claims) << claims.error().message;
  EXPECT_EQ(claims->sub, "dana");
  EXPECT_TRUE(lookup_cached_key(*good, "k1"));

  const auto other_audience = state_for(op.issuer(), "urn:other");
  EXPECT_EQ(testing::run_task(rt, verify_bearer_token(*other_audience, token)).error().message,
            "token rejected: invalid audience");
  const auto slash_issuer = state_for(op.issuer() + "/", "urn:quarn:api");
  EXPECT_EQ(testing::run_task(rt, verify_bearer_token(*slash_issuer, token)).error().message,
            "token rejected: invalid issuer");
  // A changed signature character. Not the last one: its low bits are padding, which a decoder may
  // drop, leaving the signature as it was.
  std::string forged = token;
  char& changed = forged[forged.size() - 10];
  changed = changed == 'A' ? 'B' : 'A';
  EXPECT_THAT(testing::run_task(rt, verify_bearer_token(*good, forged)).error().message,
              ::testing::StartsWith("token rejected: "));
}

}  // namespace
}  // namespace quarn::hub
