// `quarn login`, `logout` and `whoami`: against a scripted provider with an in-memory token store,
// and the device sign-in against a real provider with the tokens in a real Secret Service.

#include <gtest/gtest.h>

#include <thread>

#include "cli/commands/account.hpp"
#include "cli/tests/command_output.hpp"
#include "core/auth/sign_in.hpp"
#include "core/auth/sign_in_records.hpp"
#include "core/auth/token_store.hpp"
#include "core/http.hpp"
#include "core/keychain.hpp"
#include "core/settings/settings.hpp"
#include "core/tests/auth_fixture.hpp"
#include "core/version.hpp"
#include "tests/support/keyring.hpp"
#include "tests/support/oidc_provider.hpp"

namespace quarn::cli {
namespace {

using Outcome = testing::CommandOutput;

// Runs the account commands as coroutines on a runtime, with both output streams captured, and
// checks the printed text together with what remains in the token store. In the scripted fixture a
// test queues the token answer, calls browse, runs the login and then joins the browser thread, in
// that order. The second fixture runs login, whoami and logout in one sequence against the same
// stored tokens. Both fixtures set the provider through environment variables, so these must be in
// place before a command starts.
template <class Task>
Outcome capture(Runtime& rt, Task task) {
  return testing::capture_command([&] { return quarn::test::run_task(rt, std::move(task)); });
}

class AccountCmd : public quarn::test::AuthTest {
 protected:
  // The stub provider has to be listening before its address can go into the environment, hence
  // the check on op_.http first.
  void SetUp() override {
    AuthTest::SetUp();
    ASSERT_TRUE(op_.http.ok());
    issuer_env_ = std::make_unique<quarn::test::ScopedEnv>("QUARN_OIDC_ISSUER", op_.issuer());
    client_env_ = std::make_unique<quarn::test::ScopedEnv>("QUARN_OIDC_CLIENT_ID", "cli");
    DispatchServices services;
    // The key fetch records the address it was given and then fails. Tests can so see which hub
    // was asked, and also that a login survives the failure.
    services.fetch_profile_key = [this](std::string url) -> boost::asio::awaitable<Result<void>> {
      fetched_from_.push_back(url);
      co_return fail(ErrorKind::Other, "key service unreachable");
    };
    set_dispatch_services(std::move(services));
  }
  // A test that ends before its own join leaves browser_ joinable, and destroying a joinable
  // std::thread terminates the process. The dispatch services hold a lambda that captures this
  // fixture, so they are cleared before it goes away.
  void TearDown() override {
    if (browser_.joinable()) browser_.join();
    set_dispatch_services({});
    AuthTest::TearDown();
  }

  // Puts an encoded record straight into the in-memory store, without a sign-in. Issuer and client
  // id equal the values SetUp placed in the environment, so the record belongs to the configured
  // provider.
  void store(std::string username, std::optional<std::string> email, std::optional<std::string> plan) {
    store_->entries["tokens"] = auth::encode_stored({.refresh_token = "rt-1", .subject = "s", .username = std::move(username),
                                                     .email = std::move(email), .plan = std::move(plan),
                                                     .issuer = op_.issuer(), .client_id = "cli"});
  }

  // The browser: answers the redirect with `query` (after code and state) once the flow opens it.
  void browse(std::string query) {
    // Starts from the current seams and replaces open_browser alone, so the others keep their
    // behaviour.
    auto seams = auth::sign_in_seams();
    seams.open_browser = [this, query](const std::string& url) {
      std::string redirect, state;
      for (const auto& [k, v] : http::form_decode(url.substr(url.find('?') + 1))) {
        if (k == "redirect_uri") redirect = v;
        if (k == "state") state = v;
      }
      // A separate thread lets open_browser return at once, so the sign-in can go on to serve the
      // redirect. The strings are captured by value because the thread outlives this callback.
      // With the query "&error=access_denied" the request ends in
      // "?code=c&state=<state>&error=access_denied". Assigning to a thread that is still joinable
      // terminates the process, so each login must be joined before the next one.
      browser_ = std::thread([redirect, state, query] {
        auto client = http::Client::create().value();
        (void)client.send({.url = redirect + "?code=c&state=" + state + query});
      });
    };
    auth::set_sign_in_seams(seams);
  }

  quarn::test::StubProvider op_;
  // Held by pointer because the values are known only in SetUp, once the provider has an address.
  std::unique_ptr<quarn::test::ScopedEnv> issuer_env_, client_env_;
  std::thread browser_;
  std::vector<std::string> fetched_from_;
};

// Being signed out is an answer and not a failure: the command succeeds, and the warning goes to
// stderr so that stdout holds just the one line.
TEST_F(AccountCmd, WhoamiWithNothingStoredWarnsAndSaysSo) {
  auto o = capture(rt_, run_whoami());
  ASSERT_TRUE(o.result) << o.result.error().message;
  EXPECT_EQ(o.out, "Not signed in. Run `quarn login`.\n");
  EXPECT_TRUE(o.err.starts_with("warning: session refresh failed — transfers via the public signaling server will be "
                                "rejected.\n  "))
      << o.err;
}

TEST_F(AccountCmd, WhoamiShowsTheNameAndThePlan) {
  struct Case {
    std::string username;
    std::optional<std::string> email, plan;
    std::string out;
  };
  // The plan is trimmed and lower-cased, so "Premium " prints as "premium". A missing plan and the
  // unknown "gold" both print as free with the 500 MB limit. The email is left out when it is
  // absent, empty or the same as the username.
  const Case cases[] = {
      {"ann", "ann@example.test", "Premium ", "ann <ann@example.test>\nplan: premium (max file size: unlimited)\n"},
      {"bob", std::nullopt, std::nullopt, "bob\nplan: free (max file size: 500 MB)\n"},
      {"cy@example.test", "cy@example.test", "max", "cy@example.test\nplan: max (max file size: unlimited)\n"},
      {"dee", "", "gold", "dee\nplan: free (max file size: 500 MB)\n"},
  };
  for (const Case& c : cases) {
    store(c.username, c.email, c.plan);  // the refresh fails (no token endpoint): a warning only
    auto o = capture(rt_, run_whoami());
    ASSERT_TRUE(o.result) << o.result.error().message;
    EXPECT_EQ(o.out, c.out);
  }
}

// Logging out with nothing stored succeeds with the same line as a real logout, so the command can
// be repeated.
TEST_F(AccountCmd, LogoutForgetsTheStoredSignIn) {
  auto nobody = capture(rt_, run_logout());
  ASSERT_TRUE(nobody.result);
  EXPECT_EQ(nobody.out, "Signed out.\n");
  store("ann", std::nullopt, std::nullopt);
  auto o = capture(rt_, run_logout());
  ASSERT_TRUE(o.result);
  EXPECT_EQ(o.out, "Signed out.\n");
  EXPECT_FALSE(store_->get("tokens"));
}

// A credential store that refuses to delete.
class StuckStore final : public TokenStore {
 public:
  // Reading reports no entry, yet logout must still fail in the test below. That holds only if it
  // calls remove without relying on a stored entry being found.
  Result<std::optional<std::string>> read(std::string_view) override { return std::optional<std::string>(); }
  Result<void> write(std::string_view, std::string_view) override { return {}; }
  Result<void> remove(std::string_view) override { return fail(ErrorKind::Other, "secret service: locked collection"); }
};

TEST_F(AccountCmd, LogoutFailsWithTheStoresErrorAndPrintsNothing) {
  set_token_store(std::make_shared<StuckStore>());
  auto o = capture(rt_, run_logout());
  // The fixture's store goes back before the first ASSERT, since a failed ASSERT leaves the test
  // at once.
  set_token_store(store_);
  ASSERT_FALSE(o.result);
  EXPECT_EQ(o.result.error().message, "secret service: locked collection");
  EXPECT_EQ(o.out, "");
}

TEST_F(AccountCmd, TwoFactorSetUpReportsItsStatusAndNothingElse) {
  struct Case {
    std::string query;
    std::string out;
  };
  const Case cases[] = {
      {"", "Signed in as tess <tess@example.test> — the server didn't report a 2FA setup status.\n"},
      {"&kc_action_status=success", "Two-factor authentication is set up for tess <tess@example.test>.\n"},
      {"&kc_action_status=cancelled", "Two-factor setup was cancelled — nothing changed.\n"},
      {"&kc_action_status=err%22x%1B", "Two-factor setup ended with status \"err\"x\\u{1b}\" (signed in as tess <tess@example.test>).\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    // Each row performs one code exchange and so needs its own queued token answer, in place
    // before the login starts.
    op_.queue("/token", quarn::test::token_answer(quarn::test::jwt(R"({"sub":"tess","preferred_username":"tess","email":"tess@example.test"})")));
    browse(c.query);
    // --device does not take the two-factor set-up off the browser.
    auto o = capture(rt_, run_login(Login{.google = false, .device = true, .setup_2fa = true}));
    browser_.join();
    ASSERT_TRUE(o.result) << o.result.error().message;
    EXPECT_EQ(o.out, c.out);
    // No request to the device endpoint shows that the browser flow was used although device is
    // set.
    EXPECT_EQ(op_.http.count("/device"), 0u);
  }
  // Setting up two-factor authentication does not fetch the profile key, unlike the plain login
  // tested next.
  EXPECT_TRUE(fetched_from_.empty());
}

// The failed fetch appears as a note on stderr, while the result and stdout are those of a
// successful login. With no --signal and no setting, the built-in hub is asked.
TEST_F(AccountCmd, BrowserLoginSignsInAndOnlyNotesAFailedKeyFetch) {
  op_.queue("/token", quarn::test::token_answer(quarn::test::jwt(R"({"sub":"web","preferred_username":"web","email":"web@example.test"})")));
  browse("");
  auto o = capture(rt_, run_login(Login{}));
  browser_.join();
  ASSERT_TRUE(o.result) << o.result.error().message;
  EXPECT_EQ(o.out, "Signed in as web <web@example.test>\n");
  EXPECT_NE(o.err.find("quarn: note: key service unreachable\n"), std::string::npos) << o.err;
  EXPECT_EQ(fetched_from_, std::vector<std::string>{std::string(DEFAULT_SIGNAL_URL)});
}

// The profile key comes from the hub given with --signal, else the one set with `config set signal`
// while signed out (the sign-in then changes which folder settings come from), else the built-in one.
TEST_F(AccountCmd, LoginFetchesTheKeyFromTheGivenOrConfiguredHub) {
  const std::string own = "ws://own.example:8080/ws";
  const std::string given = "wss://given.example/ws";
  struct Case {
    const char* what;
    std::string signal;
    std::optional<std::string> configured;
    std::string fetched;
  };
  // In the second row --signal equals the built-in address, which counts as not given, so the
  // setting wins. Its surrounding blanks are removed before use. An address that differs from the
  // built-in one beats the setting.
  const Case cases[] = {
      {"the setting", "", own, own},
      {"the setting, the built-in hub given as the default", DEFAULT_SIGNAL_URL, "  " + own + " ", own},
      {"--signal over the setting", given, own, given},
      {"--signal alone", given, std::nullopt, given},
      {"neither", "", std::nullopt, DEFAULT_SIGNAL_URL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The previous row left an account signed in. Signing out first makes the save below go to the
    // signed-out settings, where the login has to look.
    ASSERT_TRUE(auth::sign_out());
    AppSettings settings;
    // A row without a setting stores nullopt here, which also removes the value saved by the row
    // before it.
    settings.signal = c.configured;
    ASSERT_TRUE(save_settings_checked(settings));
    fetched_from_.clear();
    op_.queue("/token", quarn::test::token_answer(quarn::test::jwt(R"({"sub":"own","preferred_username":"own"})")));
    browse("");
    auto o = capture(rt_, run_login(Login{.signal = c.signal}));
    browser_.join();
    ASSERT_TRUE(o.result) << o.result.error().message;
    // The token has no email claim, so the name stands alone without angle brackets.
    EXPECT_EQ(o.out, "Signed in as own\n");
    EXPECT_EQ(fetched_from_, std::vector<std::string>{c.fetched});
  }
}

TEST_F(AccountCmd, AFailedSignInFailsWithTheClientsText) {
  // No token answer is queued, because the error in the redirect must end the flow before any code
  // exchange.
  browse("&error=access_denied");
  auto o = capture(rt_, run_login(Login{}));
  browser_.join();
  ASSERT_FALSE(o.result);
  EXPECT_EQ(o.result.error().message, "authorization error: access_denied");
  EXPECT_EQ(o.out, "");
}

// The device sign-in against a real provider, tokens in a real Secret Service.
class AccountWithRealProvider : public quarn::test::LocalStateTest {
 protected:
  void SetUp() override {
    LocalStateTest::SetUp();
    // A machine without a usable keyring skips the test, but a provider that does not start is a
    // failure.
    if (!keyring_.ok()) GTEST_SKIP() << keyring_.error();
    ASSERT_TRUE(op_.ok()) << op_.error();
    auth::reset_seed_adoption();
    issuer_ = std::make_unique<quarn::test::ScopedEnv>("QUARN_OIDC_ISSUER", op_.issuer());
    client_ = std::make_unique<quarn::test::ScopedEnv>("QUARN_OIDC_CLIENT_ID", op_.client_id());
  }
  // GoogleTest calls this even when SetUp skipped or failed, so it must not depend on issuer_ or
  // client_ being set. When they are set, they still apply during sign_out, because the members
  // are destroyed later.
  void TearDown() override {
    (void)auth::sign_out();
    auth::set_sign_in_seams({});
    LocalStateTest::TearDown();
  }

  // Members are destroyed in reverse order, so the runtime goes first, and the provider and
  // keyring outlast it.
  quarn::testing::KeyringSession keyring_;
  quarn::testing::OidcProvider op_;
  std::unique_ptr<quarn::test::ScopedEnv> issuer_, client_;
  Runtime rt_{2};
};

TEST_F(AccountWithRealProvider, DeviceLoginWhoamiAndLogout) {
  std::string prompt, approval = "not attempted";
  auth::SignInSeams seams;
  // The prompt may arrive in several pieces, so each is appended and searched for a code. Approval
  // happens inside this callback, which lets the waiting login finish without a second thread. Its
  // outcome is kept for the failure message below.
  seams.write_prompt = [&](std::string_view text) {
    prompt += text;
    if (const auto code = quarn::testing::device_code_in(text)) approval = op_.approve_device(*code, "dana");
  };
  auth::set_sign_in_seams(seams);

  auto login = capture(rt_, run_login(Login{.device = true}));
  ASSERT_TRUE(login.result) << login.result.error().message << " / approval: " << approval;
  EXPECT_EQ(login.out, "Signed in as dana <dana@example.test>\n");
  EXPECT_NE(prompt.find("and enter the code:  "), std::string::npos) << prompt;
  // This build has no key service: a note, and the sign-in stands.
  EXPECT_TRUE(login.err.starts_with("quarn: note: ")) << login.err;
  auto stored = auth::load_stored_login();
  // The outer result tells whether the store could be read, the inner optional whether a login is
  // there. After the logout the outer one must still succeed while the inner one is empty.
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->username, "dana");

  auto whoami = capture(rt_, run_whoami());
  ASSERT_TRUE(whoami.result) << whoami.result.error().message;
  EXPECT_EQ(whoami.out, "dana <dana@example.test>\nplan: free (max file size: 500 MB)\n");
  // The stored login can be refreshed at this provider, so the warning seen with the scripted one
  // must not appear.
  EXPECT_EQ(whoami.err, "");

  auto logout = capture(rt_, run_logout());
  ASSERT_TRUE(logout.result) << logout.result.error().message;
  EXPECT_EQ(logout.out, "Signed out.\n");
  auto gone = auth::load_stored_login();
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
}

}  // namespace
}  // namespace quarn::cli
