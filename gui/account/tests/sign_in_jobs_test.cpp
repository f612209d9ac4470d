// The account's browser jobs against a real identity provider, the tokens kept by a real Secret
// Service and the browser played by the test: the two-factor set-up's outcomes, the provider's
// prompts in the status line, a failing provider, a self-hosted hub whose provider is not named,
// and a sign-out that overtakes a job.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/auth/sign_in.hpp"
#include "core/auth/token_store.hpp"
#include "core/userdirs.hpp"
#include "gui/account/sign_in_jobs.hpp"
#include "gui/account/sign_out.hpp"
#include "gui/app/gui_app.hpp"
#include "gui/i18n/i18n.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/keyring.hpp"
#include "tests/support/oidc_provider.hpp"
#include "tests/support/process.hpp"
#include "tests/support/scoped_env.hpp"

namespace quarn::gui {
namespace {

using namespace std::chrono_literals;
using quarn::testing::ScopedEnv;

// Each URL a job opens is kept; the test lets each one go through the provider's pages as a login
// of its choice, with extra query text the provider reads (the set-up's status to echo).
class AccountJobs : public ::testing::Test {
 protected:
  void SetUp() override {
    set_active_account(std::nullopt);
    if (!keyring_.ok()) GTEST_SKIP() << keyring_.error();
    ASSERT_TRUE(provider_->ok()) << provider_->error();
    issuer_.emplace("QUARN_OIDC_ISSUER", provider_->issuer().c_str());
    client_.emplace("QUARN_OIDC_CLIENT_ID", provider_->client_id().c_str());
    auth::SignInSeams seams;
    seams.browser_wait = 120s;
    seams.open_browser = [this](const std::string& url) {
      {
        std::lock_guard lock(mu_);
        urls_.push_back(url);
      }
      cv_.notify_all();
    };
    auth::set_sign_in_seams(seams);
    set_language("en");
  }
  void TearDown() override {
    for (std::thread& t : browsers_)
      if (t.joinable()) t.join();
    (void)auth::sign_out();
    auth::set_sign_in_seams({});
    set_active_account(std::nullopt);
  }

  // The n-th URL opened (1-based), waited for.
  std::string opened(std::size_t n) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, 120s, [&] { return urls_.size() >= n; })) return "";
    return urls_[n - 1];
  }
  // The n-th browser goes through as `login`, on a thread of its own.
  void browse(std::size_t n, const std::string& login, const std::string& extra = "") {
    const std::string url = opened(n);
    ASSERT_FALSE(url.empty()) << "no browser opened";
    provider_->forget_browser_session();
    browsers_.emplace_back([this, url, login, extra] { provider_->browse(url + extra, login); });
  }
  // Claims and runs one job the way a click does; its end is the future's.
  std::future<void> start(AccountJob kind) {
    const auto generation = claim_account_job(app_.sign_in);
    EXPECT_TRUE(generation);
    return boost::asio::co_spawn(app_.runtime->executor(),
                                 account_job(kind, app_.signal_url, app_.sign_in, generation.value_or(0), app_.repaint),
                                 boost::asio::use_future);
  }
  SignInState finished(std::future<void>& job) {
    EXPECT_EQ(job.wait_for(120s), std::future_status::ready);
    return app_.sign_in.copy();
  }

  quarn::testing::TempDir root_{"quarn-gui-account-jobs"};
  ScopedEnv root_env_{"QUARN_CONFIG_ROOT", root_.path().c_str()};
  quarn::testing::KeyringSession keyring_;
  std::unique_ptr<quarn::testing::OidcProvider> provider_ = std::make_unique<quarn::testing::OidcProvider>();
  std::optional<ScopedEnv> issuer_, client_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> urls_;
  std::vector<std::thread> browsers_;
  GuiApp app_;
};

TEST_F(AccountJobs, TheTwoFactorSetUpShowsWhatTheProviderSaid) {
  const struct {
    std::string extra;
    std::string info;
  } cases[] = {
      {"", "Two-factor authentication is set up."},
      {"&test_action_status=cancelled", "Two-factor setup was cancelled \u2014 nothing changed."},
      {"&test_action_status=none", "Two-factor setup finished \u2014 check your account."},
  };
  std::size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.info);
    app_.sign_in.with([](SignInState& s) { s.error = "an earlier failure"; });
    auto job = start(AccountJob::TwoFactor);
    const SignInState started = app_.sign_in.copy();
    EXPECT_TRUE(started.signing_in);
    EXPECT_TRUE(started.error.empty());
    const std::string url = opened(++n);
    EXPECT_NE(url.find("kc_action=CONFIGURE_TOTP"), std::string::npos) << url;
    // While the browser is open the status line carries the provider's prompt with the address.
    const SignInState waiting = app_.sign_in.copy();
    EXPECT_NE(waiting.status.find("If it doesn't open, visit:"), std::string::npos) << waiting.status;
    EXPECT_NE(waiting.status.find(url), std::string::npos) << waiting.status;
    start_account_job(app_, AccountJob::TwoFactor);  // a second click while one runs
    browse(n, "frank", c.extra);
    const SignInState s = finished(job);
    EXPECT_FALSE(s.signing_in);
    EXPECT_EQ(s.status, c.info);
    EXPECT_TRUE(s.error.empty()) << s.error;
    EXPECT_EQ(s.account_id, "frank");
    EXPECT_EQ(s.name, "frank <frank@example.test>");
  }
  std::lock_guard lock(mu_);
  EXPECT_EQ(urls_.size(), n) << "a click while a job ran opened a browser";
}

TEST_F(AccountJobs, ASignInLeavesNoStatusAndTakesThePlan) {
  auto job = start(AccountJob::SignIn);
  EXPECT_EQ(opened(1).find("kc_action"), std::string::npos);
  browse(1, "gina+premium");
  const SignInState s = finished(job);
  EXPECT_EQ(s.account_id, "gina+premium");
  EXPECT_EQ(s.plan, "premium");
  EXPECT_TRUE(s.status.empty()) << s.status;
  EXPECT_EQ(active_account(), "gina+premium");
}

TEST_F(AccountJobs, AFailingProviderFillsOnlyTheError) {
  app_.sign_in.with([](SignInState& s) {
    s.account_id = "erin";
    s.name = "erin <erin@example.test>";
  });
  provider_.reset();
  auto job = start(AccountJob::TwoFactor);
  const SignInState s = finished(job);
  EXPECT_FALSE(s.signing_in);
  EXPECT_NE(s.error.find("OIDC discovery"), std::string::npos) << s.error;
  EXPECT_EQ(s.name, "erin <erin@example.test>");
  EXPECT_EQ(s.account_id, "erin");
  EXPECT_TRUE(s.status.empty()) << s.status;
}

// The window set to a self-hosted hub with no QUARN_OIDC_ISSUER naming that hub's provider: the
// error says which setting does, and no browser opens at the built-in provider.
TEST_F(AccountJobs, ASelfHostedHubWithoutTheIssuerSettingSaysWhichSettingNamesIt) {
  issuer_.emplace("QUARN_OIDC_ISSUER", std::nullopt);
  app_.signal_url = "ws://127.0.0.1:8080/ws";
  auto job = start(AccountJob::SignIn);
  const SignInState s = finished(job);
  EXPECT_FALSE(s.signing_in);
  EXPECT_EQ(s.error, "the sign-in provider of the self-hosted hub ws://127.0.0.1:8080/ws is not known here: set "
                     "QUARN_OIDC_ISSUER to the issuer address of the provider that hub trusts (the hub's own "
                     "QUARN_OIDC_ISSUER), then sign in again");
  EXPECT_TRUE(s.status.empty()) << s.status;
  EXPECT_EQ(active_account(), std::nullopt);
  std::lock_guard lock(mu_);
  EXPECT_TRUE(urls_.empty());
}

// The window signs out while the provider's page is open; the sign-in finished afterwards in the
// browser is taken back: nobody signed in, nothing stored, the job no longer running.
TEST_F(AccountJobs, ASignOutWhileTheBrowserIsOpenWins) {
  for (const AccountJob kind : {AccountJob::SignIn, AccountJob::TwoFactor}) {
    std::size_t n = 0;
    {
      std::lock_guard lock(mu_);
      n = urls_.size() + 1;
    }
    auto job = start(kind);
    ASSERT_FALSE(opened(n).empty());
    sign_out_account(app_.sign_in, false);
    browse(n, "hal");
    const SignInState s = finished(job);
    EXPECT_FALSE(s.signing_in);
    EXPECT_FALSE(s.account_id);
    EXPECT_TRUE(s.name.empty() && s.status.empty() && s.error.empty()) << s.name << s.status << s.error;
    const auto stored = auth::load_stored_login();
    ASSERT_TRUE(stored) << stored.error().message;
    EXPECT_FALSE(stored->has_value());
    EXPECT_FALSE(active_account());
    EXPECT_FALSE(auth::cached_access_token());
  }
}

// The undo a stale job makes takes back only its own sign-in: one `quarn login` made meanwhile
// as somebody else stays stored, while this process forgets the job's account and token.
TEST_F(AccountJobs, TheUndoLeavesAnotherProgramsSignIn) {
  auto job = start(AccountJob::SignIn);
  browse(1, "ivy");
  ASSERT_EQ(finished(job).account_id, "ivy");
  ASSERT_TRUE(auth::cached_access_token());

  for (std::thread& t : browsers_) t.join();
  browsers_.clear();
  const std::string log = root_.path() + "/login.log";
  const std::map<std::string, std::string> env{{"QUARN_CONFIG_ROOT", root_.path()},
                                               {"QUARN_OIDC_ISSUER", provider_->issuer()},
                                               {"QUARN_OIDC_CLIENT_ID", provider_->client_id()},
                                               {"HOME", keyring_.home()},
                                               {"DBUS_SESSION_BUS_ADDRESS", keyring_.bus_address()},
                                               {"QUARN_TAG_URL", "http://127.0.0.1:1/tag"}};
  ASSERT_EQ(provider_->sign_in_device({quarn::testing::program_path("quarn"), "login", "--device"}, env, "jack", log), "");

  ASSERT_TRUE(auth::undo_sign_in("ivy"));
  auto stored = auth::load_stored_login();
  ASSERT_TRUE(stored && stored->has_value()) << quarn::testing::read_file_text(log);
  EXPECT_EQ((*stored)->subject, "jack");
  EXPECT_FALSE(active_account());
  EXPECT_FALSE(auth::cached_access_token());

  // Its own record it does take back.
  ASSERT_TRUE(auth::undo_sign_in("jack"));
  stored = auth::load_stored_login();
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->has_value());
}

}  // namespace
}  // namespace quarn::gui
