// The bearer token of a request, the sign-in settings and the hub's refusal to start on an unsafe one.
#include "signal-server/auth/auth.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "signal-server/tests/hub_child.hpp"

namespace quarn::hub {
namespace {

using ::testing::HasSubstr;
using testing::HubChild;

TEST(BearerToken, TakesTheTokenOfBothSpellings) {
  struct Case {
    std::optional<std::string_view> value;
    std::optional<std::string> token;
  };
  // Blanks and tabs around the token are cut, and a token that is then empty counts as none. A
  // control character such as a newline or 0x7f, or a byte beyond ASCII, refuses the whole value
  // instead of shortening it.
  const Case cases[] = {
      {"Bearer  abc ", "abc"},
      {"bearer x", "x"},
      {"Bearer \tx.y.z\t", "x.y.z"},
      {"BEARER x", std::nullopt},
      {"Bearer", std::nullopt},
      {"Bearer   ", std::nullopt},
      {"Basic abc", std::nullopt},
      {"Bearer ab\x7f", std::nullopt},
      {"Bearer \xc3\xa9t\xc3\xa9", std::nullopt},
      {"Bearer a\nb", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(bearer_token(c.value), c.token) << c.value.value_or("(none)");
}

// Stands in for the process environment. The map moves into the returned function, which therefore
// outlives the call, and a name that is set to "" stays distinct from one that is not set.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& n) -> std::optional<std::string> {
    auto it = vars.find(n);
    return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
}

TEST(AuthConfig, SwitchWords) {
  struct Case {
    const char* word;
    bool on;
  };
  // Words are trimmed and compared without case, and any word outside the accepted set means off,
  // not an error. So "2" and "enabled" leave sign-in off.
  for (const auto& c : {Case{" Yes ", true}, Case{"TRUE", true}, Case{"on", true}, Case{"1", true},
                        Case{"2", false}, Case{"enabled", false}, Case{"0", false}, Case{"false", false},
                        Case{"", false}}) {
    // Issuer and audience are present in every row, so the switch word is the only thing that
    // varies.
    auto config = read_auth_config(env_of({{"QUARN_REQUIRE_AUTH", c.word},
                                           {"QUARN_OIDC_ISSUER", "https://id.test/realms/q"},
                                           {"QUARN_OIDC_AUDIENCE", "quarn"}}));
    ASSERT_TRUE(config) << c.word << ": " << config.error().message;
    EXPECT_EQ(config->required, c.on) << c.word;
  }
}

TEST(AuthConfig, IssuerKeySetAndAudience) {
  auto c = read_auth_config(env_of({{"QUARN_REQUIRE_AUTH", "yes"},
                                    {"QUARN_OIDC_ISSUER", " https://id.test/realms/q/// "},
                                    {"QUARN_OIDC_JWKS", "   "},
                                    {"QUARN_OIDC_AUDIENCE", " quarn-api "}}));
  ASSERT_TRUE(c) << c.error().message;
  // Blanks are cut first and then all trailing slashes. Left in, they would double the slash in
  // the derived key-set address.
  EXPECT_EQ(c->issuer, "https://id.test/realms/q");
  // A key-set setting of blanks counts as unset, so the address is built from the cleaned issuer.
  EXPECT_EQ(c->jwks_url, "https://id.test/realms/q/protocol/openid-connect/certs");
  EXPECT_EQ(c->audience, "quarn-api");
  EXPECT_EQ(auth_status_line(*c),
            "quarn-signal: auth REQUIRED (issuer https://id.test/realms/q, jwks "
            "https://id.test/realms/q/protocol/openid-connect/certs)");

  // Kept with the switch off too; nothing is refused then.
  auto off = read_auth_config(env_of({{"QUARN_OIDC_ISSUER", "http://127.0.0.1:9/"}, {"QUARN_OIDC_JWKS", "http://k/certs"}}));
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->required);
  EXPECT_EQ(off->issuer, "http://127.0.0.1:9");
  // An explicit key-set address is taken as given and wins over the one derived from the issuer.
  EXPECT_EQ(off->jwks_url, "http://k/certs");
  EXPECT_FALSE(off->audience);
  EXPECT_EQ(auth_status_line(*off), "quarn-signal: auth disabled (open signaling)");
}

// The complete final line with its newline, so the test can compare the very end of the child's
// output.
const std::string ISSUER_FATAL =
    "quarn-signal: FATAL — QUARN_REQUIRE_AUTH is set but QUARN_OIDC_ISSUER is empty. Set QUARN_OIDC_ISSUER (e.g. "
    "https://id.example.com/realms/quarn) to enforce auth, or unset QUARN_REQUIRE_AUTH to run open signaling. "
    "Refusing to start.\n";

TEST(AuthStartup, EmptyIssuerIsRefusedFirst) {
  // The issuer " / " is trimmed to "/" and then loses its slash, which leaves it empty. Port 0
  // lets the system pick a free port.
  HubChild hub({"-addr", "127.0.0.1:0"}, {{"QUARN_REQUIRE_AUTH", "on"}, {"QUARN_OIDC_ISSUER", " / "}});
  const auto run = hub.wait();
  EXPECT_EQ(run.status, 1);
  ASSERT_THAT(run.err, HasSubstr("\nquarn-signal: limits — ")) << run.err;
  // The refusal is the last line: no status line, budgets, identity or data-plane line follows.
  EXPECT_TRUE(run.err.ends_with("\n" + ISSUER_FATAL)) << run.err;
  // The audience is unset as well, but only the first failed check is reported.
  EXPECT_THAT(run.err, ::testing::Not(HasSubstr("AUDIENCE")));
}

TEST(AuthStartup, MissingAudienceNamesTheIssuer) {
  // An audience of blanks counts as empty. The issuer is given with two trailing slashes and the
  // message must show it without them, which proves it names the cleaned value.
  HubChild hub({"-addr", "127.0.0.1:0"},
               {{"QUARN_REQUIRE_AUTH", "TRUE"}, {"QUARN_OIDC_ISSUER", "https://id.test/realms/q//"},
                {"QUARN_OIDC_AUDIENCE", "  "}, {"QUARN_CLOUD_QUIC_ADDR", "127.0.0.1:0"}});
  const auto run = hub.wait();
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.err.ends_with(
      "\nquarn-signal: FATAL — QUARN_REQUIRE_AUTH is set but QUARN_OIDC_AUDIENCE is empty. Token `aud` would NOT be "
      "validated, so any token from issuer https://id.test/realms/q — including one minted for another client in the "
      "realm — would be accepted. Set QUARN_OIDC_AUDIENCE and add a matching Keycloak audience mapper. Refusing to "
      "start.\n"))
      << run.err;
}

TEST(AuthStartup, RequiredAuthStartsWithItsStatusLine) {
  HubChild hub({"-addr", "127.0.0.1:0"}, {{"QUARN_REQUIRE_AUTH", " Yes "},
                                           {"QUARN_OIDC_ISSUER", "http://127.0.0.1:9/realms/q/"},
                                           {"QUARN_OIDC_AUDIENCE", "quarn-api"}});
  // This hub is meant to keep running, so the test waits for the line to appear instead of for the
  // process to end.
  const auto err = hub.wait_for_err("quarn-signal: auth");
  EXPECT_THAT(err, HasSubstr("\nquarn-signal: auth REQUIRED (issuer http://127.0.0.1:9/realms/q, jwks "
                             "http://127.0.0.1:9/realms/q/protocol/openid-connect/certs)\n"));
  // Printing the status line is not enough; the process must still be alive after it.
  EXPECT_TRUE(hub.running());
}

}  // namespace
}  // namespace quarn::hub
