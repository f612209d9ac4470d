// Sign-in against a real OpenID provider on loopback, with the tokens in a real Secret Service.

#include <gtest/gtest.h>

#include <thread>

#include "core/tests/auth_fixture.hpp"
#include "core/version.hpp"
#include "tests/support/keyring.hpp"
#include "tests/support/oidc_provider.hpp"

using namespace quarn;
using namespace quarn::auth;

namespace {

// GoogleTest calls TearDown even when SetUp skipped or failed, so nothing in TearDown may rely on
// the later steps of SetUp, such as the two environment variables being set.
class RealProvider : public quarn::test::LocalStateTest {
 protected:
  void SetUp() override {
    LocalStateTest::SetUp();
    // A machine without a usable Secret Service skips the test, while a provider that does not
    // start fails it. Either way SetUp returns here and the test body does not run.
    if (!keyring_.ok()) GTEST_SKIP() << keyring_.error();
    ASSERT_TRUE(op_.ok()) << op_.error();
    reset_seed_adoption();
    issuer_ = std::make_unique<quarn::test::ScopedEnv>("QUARN_OIDC_ISSUER", op_.issuer());
    client_ = std::make_unique<quarn::test::ScopedEnv>("QUARN_OIDC_CLIENT_ID", op_.client_id());
  }
  void TearDown() override {
    // Destroying a std::thread that is still joinable ends the process, so a body that returned
    // early must not leave one behind.
    if (browser_.joinable()) browser_.join();
    (void)sign_out();
    set_sign_in_seams({});
    LocalStateTest::TearDown();
  }

  // Lets the cache go stale so that the next access token is a refresh.
  void skip_ahead() {
    // Advances add up, so the second call in a test puts the clock 1200 seconds ahead, past the
    // lifetime of the token that the first refresh cached.
    clock_.advance(std::chrono::seconds(600));
    set_app_clock(&clock_);
  }

  quarn::testing::KeyringSession keyring_;
  quarn::testing::OidcProvider op_;
  std::unique_ptr<quarn::test::ScopedEnv> issuer_, client_;
  quarn::test::RecordingClock clock_;
  Runtime rt_{2};
  std::thread browser_;
};

TEST_F(RealProvider, DeviceSignInRefreshAndRevocation) {
  std::string approval = "not attempted";
  SignInSeams seams;
  // The user reads the code and approves it in a browser while the flow waits.
  seams.write_prompt = [&](std::string_view text) {
    // Approval finishes before this callback returns, so the flow resumes with the code already
    // decided. Text without a code leaves the approval string alone, and the assertion below then
    // reports "not attempted".
    if (const auto code = quarn::testing::device_code_in(text)) approval = op_.approve_device(*code, "dana");
  };
  set_sign_in_seams(seams);

  auto p = quarn::test::run_task(rt_, device_sign_in(DEFAULT_SIGNAL_URL));
  ASSERT_TRUE(p) << p.error().message << " / approval: " << approval;
  EXPECT_EQ(p->subject, "dana");
  EXPECT_EQ(p->email, "dana@example.test");  // filled in from the id token
  EXPECT_EQ(active_account(), "dana");
  auto first = load_stored_login().value().value();
  EXPECT_EQ(first.issuer, op_.issuer());
  EXPECT_FALSE(first.refresh_token.empty());
  const auto cached = cached_access_token();
  ASSERT_TRUE(cached);
  // While the cached token is fresh, access_token hands back the same one; the refresh is seen
  // only after the clock moves.
  EXPECT_EQ(quarn::test::run_task(rt_, access_token()).value(), *cached);

  skip_ahead();
  auto refreshed = quarn::test::run_task(rt_, access_token());
  ASSERT_TRUE(refreshed) << refreshed.error().message;
  EXPECT_NE(*refreshed, *cached);
  const auto second = load_stored_login().value().value();
  EXPECT_NE(second.refresh_token, first.refresh_token);  // rotated
  EXPECT_EQ(second.subject, "dana");

  // The rotated token is the one to revoke, because the next refresh will present it. Without the
  // clock step that follows, the cached access token would be returned and the provider never
  // asked.
  ASSERT_EQ(op_.revoke(second.refresh_token), "");
  skip_ahead();
  auto expired = quarn::test::run_task(rt_, access_token());
  ASSERT_FALSE(expired);
  // Only the start and the end of the message are fixed; the provider's own description sits
  // between them.
  EXPECT_TRUE(expired.error().message.starts_with("session expired (token endpoint: invalid_grant")) << expired.error().message;
  EXPECT_TRUE(expired.error().message.ends_with(" (HTTP 400 Bad Request)) — run `quarn login`")) << expired.error().message;
  EXPECT_EQ(load_stored_login().value().value(), second);  // left as it was
}

TEST_F(RealProvider, BrowserSignInThroughTheLoopbackCallback) {
  quarn::testing::CommandResult page;
  std::optional<std::string> stored_when_answered;
  SignInSeams seams;
  seams.write_prompt = [](std::string_view) {};
  seams.open_browser = [&](const std::string& url) {
    // The page load ends at the callback that this same sign-in has to answer, so it gets its own
    // thread rather than holding up the flow. The URL is copied because the reference may not
    // outlive the call.
    browser_ = std::thread([&, url] {
      page = op_.browse(url, "erin");
      auto r = keychain_read("tokens");
      if (r) stored_when_answered = *r;
    });
  };
  set_sign_in_seams(seams);

  auto r = quarn::test::run_task(rt_, browser_login(std::nullopt, false, DEFAULT_SIGNAL_URL));
  // The thread writes page and stored_when_answered, so both may be read only after this join.
  browser_.join();
  ASSERT_TRUE(r) << r.error().message << " / browser: " << page.output;
  EXPECT_EQ(r->profile.subject, "erin");
  EXPECT_EQ(r->profile.email, "erin@example.test");
  EXPECT_EQ(page.output, callback_page_html("Signed in ✓", "quarn has your sign-in. You can close this tab."));
  // The page came only after the sign-in was stored.
  ASSERT_TRUE(stored_when_answered);
  EXPECT_EQ(decode_stored(*stored_when_answered)->subject, "erin");
  EXPECT_EQ(active_account(), "erin");
}

}  // namespace
