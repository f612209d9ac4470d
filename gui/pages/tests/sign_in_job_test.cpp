// The pages' browser sign-in against a real identity provider, opened the way the program opens
// any address (xdg-open, which hands it to BROWSER: headless Chromium through the provider's pages):
// one job at a time, the account's name rule, a result dropped when the account changed, and the
// provider's error when it is gone.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "core/auth/account.hpp"
#include "core/auth/sign_in.hpp"
#include "core/auth/token_store.hpp"
#include "core/userdirs.hpp"
#include "gui/pages/sign_in_job.hpp"
#include "gui/pages/tests/sign_in_browser.hpp"
#include "tests/support/gui/gui_frames.hpp"
#include "tests/support/keyring.hpp"
#include "tests/support/oidc_provider.hpp"
#include "tests/support/process.hpp"
#include "tests/support/scoped_env.hpp"

namespace quarn::gui {
namespace {

using namespace std::chrono_literals;
using quarn::testing::ProcessEnv;
using quarn::testing::ScopedEnv;
using testing::RepaintRecorder;

class SignInJob : public ::testing::Test {
 protected:
  void SetUp() override {
    set_active_account(std::nullopt);
    QUARN_NEED_BROWSER();
    if (!keyring_.ok()) GTEST_SKIP() << keyring_.error();
    ASSERT_TRUE(provider_->ok()) << provider_->error();
    issuer_.emplace("QUARN_OIDC_ISSUER", provider_->issuer().c_str());
    client_.emplace("QUARN_OIDC_CLIENT_ID", provider_->client_id().c_str());
    browser_.write();
    auth::SignInSeams seams;
    seams.browser_wait = 120s;
    auth::set_sign_in_seams(seams);
  }
  void TearDown() override {
    release();
    (void)auth::sign_out();
    auth::set_sign_in_seams({});
    set_active_account(std::nullopt);
  }

  // Until the browser was handed `n` addresses, looked at every 50 ms for at most two minutes.
  bool wait_opened(int n) {
    const auto until = std::chrono::steady_clock::now() + 120s;
    while (browser_.opened_count() < n && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(50ms);
    return browser_.opened_count() >= n;
  }
  int opened() { return browser_.opened_count(); }
  void release() { browser_.release(); }
  // Until the job has ended (a repaint came with it no longer running), bounded; the provider's
  // prompts ask for frames of their own before that.
  SignInState wait_done(RepaintRecorder& repaint, std::uint64_t seen = 0) {
    for (int i = 0; i < 100 && app_.sign_in.copy().signing_in; ++i) {
      EXPECT_TRUE(repaint.wait_for_post_after(seen, 120s));
      seen = repaint.posts();
    }
    EXPECT_FALSE(app_.sign_in.copy().signing_in);
    return app_.sign_in.copy();
  }

  quarn::testing::TempDir root_{"quarn-gui-sign-in"};
  ScopedEnv root_env_{"QUARN_CONFIG_ROOT", root_.path().c_str()};
  quarn::testing::KeyringSession keyring_;
  std::unique_ptr<quarn::testing::OidcProvider> provider_ = std::make_unique<quarn::testing::OidcProvider>();
  std::optional<ScopedEnv> issuer_, client_;
  testing::SignInBrowser browser_{"erin"};
  // xdg-open runs with the process's own environment, which is set here before the application's
  // runtime starts its threads and put back after they are gone.
  ProcessEnv browser_env_{"BROWSER", browser_.command().c_str()};
  ProcessEnv data_dirs_{"XDG_DATA_DIRS", browser_.no_desktop().c_str()};
  ProcessEnv config_dirs_{"XDG_CONFIG_DIRS", browser_.no_desktop().c_str()};
  // Chromium drops its requests when this namespace's network changes; tests that change it wait.
  quarn::testing::HostNetworkLock calm_{quarn::testing::HostNetworkLock::Mode::Browse};
  GuiApp app_;
};

TEST_F(SignInJob, SignsInOnceWithTheAccountsName) {
  RepaintRecorder repaint(app_.repaint);
  spawn_sign_in(app_);
  ASSERT_TRUE(wait_opened(1));
  EXPECT_TRUE(app_.sign_in.copy().signing_in);
  spawn_sign_in(app_);  // a second click while the browser is open
  release();
  const SignInState s = wait_done(repaint);
  EXPECT_EQ(opened(), 1);
  ASSERT_TRUE(s.account_id) << s.error;
  EXPECT_EQ(*s.account_id, "erin");
  EXPECT_EQ(s.name, "erin <erin@example.test>");
  EXPECT_TRUE(s.error.empty()) << s.error;
}

TEST_F(SignInJob, ResultIsDroppedWhenTheAccountChangedMeanwhile) {
  RepaintRecorder repaint(app_.repaint);
  spawn_sign_in(app_);
  ASSERT_TRUE(wait_opened(1));
  app_.sign_in.with([](SignInState& s) { ++s.generation; });
  release();
  const SignInState s = wait_done(repaint);
  EXPECT_FALSE(s.account_id);
  EXPECT_TRUE(s.name.empty());
  EXPECT_TRUE(s.error.empty());
}

TEST_F(SignInJob, AGoneProviderLeavesItsErrorText) {
  provider_.reset();
  RepaintRecorder repaint(app_.repaint);
  spawn_sign_in(app_);
  const SignInState s = wait_done(repaint);
  EXPECT_EQ(opened(), 0);
  EXPECT_FALSE(s.account_id);
  EXPECT_NE(s.error.find("OIDC discovery"), std::string::npos) << s.error;
}

}  // namespace
}  // namespace quarn::gui
