// The cloud sign-in gate: its refusals in order, and the plan from the claim word.
#include "signal-server/auth/cloud_gate.hpp"

#include <gtest/gtest.h>

#include "signal-server/tests/auth_fixture.hpp"

namespace quarn::hub {

// GoogleTest finds this by argument-dependent lookup, so it stands in the hub namespace; a failed
// comparison then prints as "401 missing bearer token" instead of raw bytes.
void PrintTo(const GateRefusal& r, std::ostream* os) { *os << r.status << " " << r.message; }

namespace {

using namespace quarn::hub::testing;

TEST(ParsePlan, ClaimWords) {
  struct Case {
    std::optional<std::string> word;
    Plan plan;
  };
  // The outer blanks and the case of a word do not count: "PREMIUM " gives Premium and " Max\t"
  // gives Max. A blank inside does, so "pre mium" is unknown. Unknown, empty and absent words all
  // end at Free, so a misspelt claim grants nothing paid.
  for (const auto& c : {Case{"basic", Plan::Basic}, Case{"PREMIUM ", Plan::Premium}, Case{" Max\t", Plan::Max},
                        Case{"max", Plan::Max}, Case{"free", Plan::Free}, Case{"gold", Plan::Free},
                        Case{"", Plan::Free}, Case{"pre mium", Plan::Free}, Case{std::nullopt, Plan::Free}})
    EXPECT_EQ(parse_plan(c.word), c.plan) << c.word.value_or("(none)");
  EXPECT_EQ(plan_name(Plan::Premium), "premium");
}

class Gate : public ::testing::Test {
 protected:
  // The state is handed a pointer to clock_, so it must not outlive the fixture; the tests keep it
  // in a local.
  std::unique_ptr<AuthState> make(bool required) {
    auto s = make_auth_state(AuthConfig{required, ISSUER, jwks_.url(), AUDIENCE}, AuthOptions{JWKS_FETCH_TIMEOUT, &clock_});
    return std::make_unique<AuthState>(std::move(*s));
  }
  // Runs the coroutine to its end on rt_, so a test reads the outcome as a plain value.
  std::expected<BearerUser, GateRefusal> gate(const AuthState& auth, std::optional<std::string> authorization) {
    return run_task(rt_, bearer_user(auth, std::move(authorization)));
  }
  std::expected<BearerUser, GateRefusal> paid(const AuthState& auth, std::optional<std::string> authorization) {
    return run_task(rt_, paid_plan_user(auth, std::move(authorization)));
  }
  // The extra claims are pasted in right after "exp", so they must be empty or start with a comma,
  // as in ,"sub":"a". The expiry is 60 seconds past clock_, the same clock the state checks
  // against.
  std::string token(std::string_view claims) {
    return "Bearer " + jwks_.k1.token(header("RS256", "k1"),
                                      fmt::format(R"({{"iss":"{}","aud":"{}","exp":{}{}}})", ISSUER, AUDIENCE,
                                                  clock_.unix_now() + 60, claims));
  }

  ManualClock clock_;
  JwksServer jwks_;
  Runtime rt_{2};
};

TEST_F(Gate, RefusalsInOrder) {
  const auto open = make(false);
  // The token here is good, so the 503 can only come from the auth setting, which is looked at
  // before the header.
  EXPECT_EQ(gate(*open, token(R"(,"sub":"a")")).error(),
            (GateRefusal{503, "cloud storage requires the hub to run with auth (QUARN_REQUIRE_AUTH)"}));
  const auto auth = make(true);
  EXPECT_EQ(gate(*auth, std::nullopt).error(), (GateRefusal{401, "missing bearer token"}));
  EXPECT_EQ(gate(*auth, "Token abc").error(), (GateRefusal{401, "missing bearer token"}));
  EXPECT_EQ(gate(*auth, "Bearer abc").error(),
            (GateRefusal{401, "invalid token: bad token header: not a compact JWS (expected three dot-separated "
                              "segments)"}));
  EXPECT_EQ(gate(*auth, token("")).error(), (GateRefusal{401, "token has no subject"}));
  EXPECT_EQ(gate(*auth, token(R"(,"sub":"")")).error(), (GateRefusal{401, "token has no subject"}));
  // One fetch serves the whole test: the two signed tokens without a subject share it, and the 503
  // and the malformed "abc" add none.
  EXPECT_EQ(jwks_.requests(), 1u);  // nothing was fetched before a token was there to check
}

TEST_F(Gate, UserWithPlan) {
  const auto auth = make(true);
  EXPECT_EQ(gate(*auth, token(R"(,"sub":"u1","preferred_username":"Uma","plan":" PREMIUM ")")).value(),
            (BearerUser{"u1", "Uma", Plan::Premium}));
  // Neither the user name nor the plan is needed to sign in; this gate lets a Free user through.
  EXPECT_EQ(gate(*auth, token(R"(,"sub":"u2")")).value(), (BearerUser{"u2", std::nullopt, Plan::Free}));
}

TEST_F(Gate, PlanGateAdmitsPaidPlansOnly) {
  const GateRefusal free_plan{
      403, "qCloud storage is not included in the Free plan \u2014 upgrade to store files in the cloud"};
  const auto auth = make(true);
  EXPECT_EQ(paid(*auth, token(R"(,"sub":"u1")")).error(), free_plan);
  // An unknown word is refused just like a missing one, since both parse to Free.
  EXPECT_EQ(paid(*auth, token(R"(,"sub":"u1","plan":"gold")")).error(), free_plan);
  EXPECT_EQ(paid(*auth, token(R"(,"sub":"u1","plan":" Premium ")")).value().plan, Plan::Premium);
  // substr(7) drops "Bearer " so that another spelling of the scheme can go in front. The
  // lower-case form is accepted, the upper-case one below is not.
  EXPECT_EQ(paid(*auth, "bearer " + token(R"(,"sub":"u1","plan":"basic")").substr(7)).value().plan, Plan::Basic);
  // The sign-in refusals come first and unchanged.
  EXPECT_EQ(paid(*auth, "BEARER " + token(R"(,"sub":"u1","plan":"max")").substr(7)).error(),
            (GateRefusal{401, "missing bearer token"}));
  EXPECT_EQ(paid(*auth, token(R"(,"sub":"","plan":"max")")).error(), (GateRefusal{401, "token has no subject"}));
  const auto open = make(false);
  EXPECT_EQ(paid(*open, token(R"(,"sub":"u1","plan":"max")")).error().status, 503u);
}

}  // namespace
}  // namespace quarn::hub
