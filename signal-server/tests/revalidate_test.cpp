// The 60-second tick of a signalling session: nothing on an open hub; on a hub that requires
// sign-in, the token verified again every 900 s and the 12-hour limit, all on a test clock. Also
// the policy limits a signed-in seat receives.
#include <gtest/gtest.h>

#include <fmt/core.h>

#include "core/clock.hpp"
#include "signal-server/signalling/frames.hpp"
#include "signal-server/policy/policy_store.hpp"
#include "signal-server/tests/auth_fixture.hpp"
#include "signal-server/tests/ws_fixture.hpp"

namespace quarn::hub {
namespace {

using testing::RawWs;
using testing::WsHub;
using std::chrono::seconds;

// Moves the clock, then sends a text the hub ignores and a Ping: the session's tick runs before
// the text is handled, and the Pong comes only once the text has been. Gives the answer: "pong", or
// the error frame that ended the session.
std::string tick_after(RawWs& ws, testing::ManualClock& clock, seconds by) {
  clock.advance(by);
  ws.text(R"({"type":"peerJoined","code":""})");
  ws.ping("t");
  while (auto f = ws.read()) {
    if (f->opcode == 10) return "pong";
    if (f->is_text()) {
      auto close = ws.read_data();
      if (!close || !close->is_close()) return "no close after " + f->payload;
      return f->payload;
    }
  }
  return "(end)";
}

class Revalidate : public ::testing::Test {
 protected:
  void SetUp() override { set_app_clock(&clock_); }
  void TearDown() override {
    hub_.reset();
    set_app_clock(nullptr);
  }
  void start_signed_in_hub() {
    AuthConfig config{true, testing::ISSUER, jwks_.url(), std::string(testing::AUDIENCE)};
    auto auth = make_auth_state(std::move(config), AuthOptions{seconds(10), &clock_});
    ASSERT_TRUE(auth);
    hub_ = std::make_unique<WsHub>(HubConfig{}, std::move(*auth));
  }
  std::string token(std::int64_t lifetime, std::string_view sub = "alice") const {
    auto payload = fmt::format(R"({{"iss":"{}","aud":"{}","exp":{},"sub":"{}","plan":"basic"}})", testing::ISSUER,
                               testing::AUDIENCE, clock_.unix_now() + lifetime, sub);
    return jwks_.k1.token(testing::header("RS256", "k1"), payload);
  }
  std::unique_ptr<RawWs> connect(const std::string& bearer) {
    auto ws = std::make_unique<RawWs>(hub_->port, "Authorization: Bearer " + bearer + "\r\n");
    EXPECT_EQ(ws->status, 101) << ws->body;
    auto limits = ws->read_data();  // the plan limits of a signed-in session
    EXPECT_TRUE(limits && limits->payload.find(R"("type":"limits")") != std::string::npos);
    return ws;
  }

  testing::ManualClock clock_;
  testing::JwksServer jwks_;
  std::unique_ptr<WsHub> hub_;
};

const std::string REAUTH = error_frame("", MSG_SESSION_EXPIRED_REAUTH);
const std::string RECONNECT = error_frame("", MSG_SESSION_EXPIRED_RECONNECT);

TEST_F(Revalidate, AnOpenHubNeverEndsASession) {
  hub_ = std::make_unique<WsHub>(HubConfig{});
  RawWs ws(hub_->port);
  EXPECT_EQ(tick_after(ws, clock_, seconds(50'000)), "pong");
  EXPECT_EQ(tick_after(ws, clock_, seconds(61)), "pong");
}

TEST_F(Revalidate, TokenIsCheckedAgainEvery900SecondsUntilItFails) {
  start_signed_in_hub();
  auto ws = connect(token(1000));
  // Ticks come a minute apart on the session's clock: at 899 s nothing is due, at 960 s the token
  // is verified again.
  EXPECT_EQ(tick_after(*ws, clock_, seconds(899)), "pong");
  EXPECT_EQ(tick_after(*ws, clock_, seconds(61)), "pong");
  // Expired at 1000 s, but not checked before 900 s have passed since 960 s.
  EXPECT_EQ(tick_after(*ws, clock_, seconds(100)), "pong");
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const auto answer = tick_after(*ws, clock_, seconds(800));
  auto out = ::testing::internal::GetCapturedStdout();
  out += ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(answer, REAUTH);
  EXPECT_NE(out.find(R"("event":"auth_revalidate_fail","session":1)"), std::string::npos) << out;
}

TEST_F(Revalidate, TwelveHoursEndTheSessionWithoutAVerification) {
  start_signed_in_hub();
  auto ws = connect(token(100'000));
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const auto answer = tick_after(*ws, clock_, seconds(43'200));
  auto out = ::testing::internal::GetCapturedStdout();
  out += ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(answer, RECONNECT);
  EXPECT_EQ(out.find("auth_revalidate_fail"), std::string::npos) << out;
}

TEST_F(Revalidate, AnEmptySubjectEndsAtItsFirstCheck) {
  start_signed_in_hub();
  auto ws = connect(token(100'000, ""));
  EXPECT_EQ(tick_after(*ws, clock_, seconds(899)), "pong");
  EXPECT_EQ(tick_after(*ws, clock_, seconds(61)), REAUTH);
}

TEST_F(Revalidate, SignedInSeatGetsThePolicyLimitsWithItsPlan) {
  start_signed_in_hub();
  VersionPolicy p;
  p.latest_app = "9.9";
  hub_->state->version_policy.set_policy_override(p);
  auto ws = connect(token(1000));
  ws->text(R"({"type":"join","code":"L","role":"sender"})");
  auto f = ws->read_data();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->payload, fmt::format(R"({{"type":"limits","code":"L","payload":{{"latestApp":"9.9","maxBytes":0,)"
                                    R"("plan":"basic","updateUrl":"{}"}}}})",
                                    DOWNLOAD_PAGE));
}

}  // namespace
}  // namespace quarn::hub
