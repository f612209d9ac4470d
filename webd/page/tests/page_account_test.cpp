// The header's account corner in headless Chromium against the daemon's router in this process,
// a real identity provider (the test plays its browser) and the real hub on PostgreSQL, whose tag
// service hands out the profile key.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/core.h>

#include "core/auth/sign_in.hpp"
#include "core/clock.hpp"
#include "core/runtime.hpp"
#include "core/auth/token_store.hpp"
#include "core/sealed.hpp"
#include "core/json.hpp"
#include "core/json_writer.hpp"
#include "core/userdirs.hpp"
#include "signal/bearer.hpp"
#include "signal/limits.hpp"
#include "signal-server/tests/hub_child.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/daemon/in_process.hpp"
#include "tests/support/keyring.hpp"
#include "tests/support/oidc_provider.hpp"
#include "tests/support/page_browser/page_browser.hpp"
#include "tests/support/page_browser/page_steps.hpp"
#include "tests/support/postgres_suite.hpp"
#include "tests/support/process.hpp"
#include "tests/support/scoped_env.hpp"
#include "webd/state/session_entry.hpp"
#include "webd/tags/tag_supervisor.hpp"

namespace quarn::webd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quarn::testing::InProcessDaemon;
using quarn::testing::PageBrowser;
using quarn::testing::ScopedEnv;

// Every URL the sign-in client opens, kept for the test to follow through the provider's pages.
class OpenedUrls {
 public:
  void open(const std::string& url) {
    std::lock_guard lock(mu_);
    urls_.push_back(url);
    cv_.notify_all();
  }
  // The n-th URL (from 1), once opened; empty after a generous wait.
  std::string wait(std::size_t n) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, 180s, [&] { return urls_.size() >= n; })) return {};
    return urls_[n - 1];
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> urls_;
};

class AccountPage : public quarn::testing::PostgresSuite {
 protected:
  static void SetUpTestSuite() {
    PostgresSuite::SetUpTestSuite();
    keyring_ = new quarn::testing::KeyringSession();
    provider_ = new quarn::testing::OidcProvider();
  }
  static void TearDownTestSuite() {
    delete provider_;
    delete keyring_;
    PostgresSuite::TearDownTestSuite();
  }

  void SetUp() override {
    PostgresSuite::SetUp();
    if (IsSkipped()) return;
    QUARN_NEED_BROWSER();
    ASSERT_TRUE(keyring_->ok()) << keyring_->error();
    ASSERT_TRUE(provider_->ok()) << provider_->error();
    provider_->forget_browser_session();
    create_database("webdpage");
    hub_.emplace(std::vector<std::string>{"-addr", "127.0.0.1:0"},
                 hub::testing::signed_in_hub_env(url(), provider_->issuer()));
    const auto port = hub::testing::banner_port(hub_->wait_for_err("quarn-signal listening on "));
    ASSERT_TRUE(port);
    issuer_.emplace("QUARN_OIDC_ISSUER", provider_->issuer().c_str());
    client_id_.emplace("QUARN_OIDC_CLIENT_ID", provider_->client_id().c_str());
    InProcessDaemon::Options options;
    options.seed.signal_url = fmt::format("ws://127.0.0.1:{}/ws", *port);
    daemon_.emplace(std::move(options));
    ASSERT_TRUE(daemon_->serving());
    auth::SignInSeams seams;
    seams.browser_wait = 180s;
    seams.open_browser = [this](const std::string& url) { opened_.open(url); };
    auth::set_sign_in_seams(seams);
    set_signal_bearer(std::nullopt);
    clear_hub_plan();
  }
  void TearDown() override {
    stop_supervisor();
    daemon_.reset();
    (void)auth::sign_out();
    auth::set_sign_in_seams({});
    set_signal_bearer(std::nullopt);
    clear_hub_plan();
    set_active_account(std::nullopt);
  }

  std::string config() const {
    json::Object o;
    o.set("entry", fmt::format("http://127.0.0.1:{}/?token={}", daemon_->port(), quarn::testing::IN_PROCESS_TOKEN));
    o.set("csrf", std::string(quarn::testing::IN_PROCESS_CSRF));
    o.set("shots", PageBrowser::shots_dir().string());
    o.set("sync", steps_.sync_dir());
    std::string out;
    json::Writer(out).value(json::Value(std::move(o)));
    return out;
  }
  bool reached(const std::string& name, std::future<std::map<std::string, std::string>>& script) const {
    return steps_.reached(name, script, std::chrono::seconds(180));
  }
  void go(const std::string& name) const { steps_.go(name); }

  // Follows the n-th opened URL as `login`, signed in at the provider afresh.
  void browse(std::size_t n, const std::string& login, const std::string& extra = {}) {
    const std::string url = opened_.wait(n);
    ASSERT_FALSE(url.empty()) << "no browser opened";
    provider_->forget_browser_session();
    provider_->browse(url + extra, login);
  }

  // The daemon's account task, as its start-up runs it. Its clients hold connections of this
  // runtime's, which outlives the daemon's state.
  void start_supervisor() {
    supervisor_ = SessionTask::spawn(supervisor_rt_.executor(), run_tag_supervisor(daemon_->state(), TagSupervisorHooks{}));
  }
  void stop_supervisor() {
    if (!supervisor_) return;
    supervisor_->abort();
    for (int i = 0; i < 6000 && !supervisor_->finished(); ++i) std::this_thread::sleep_for(10ms);
    supervisor_.reset();
    auth::set_sign_in_refused_listener({});
  }

  static inline quarn::testing::KeyringSession* keyring_ = nullptr;
  static inline quarn::testing::OidcProvider* provider_ = nullptr;
  Runtime supervisor_rt_{2};
  std::shared_ptr<SessionTask> supervisor_;
  std::optional<hub::testing::HubChild> hub_;
  std::optional<ScopedEnv> issuer_;
  std::optional<ScopedEnv> client_id_;
  std::optional<InProcessDaemon> daemon_;
  OpenedUrls opened_;
  quarn::testing::PageSteps steps_;
};

TEST_F(AccountPage, SignInsSignOutAndTwoFactorSetUpAsTheHeaderShowsThem) {
  auto script = steps_.run_text(quarn::testing::source_path() / "webd/page/tests/page_account.js", config(),
                                std::chrono::seconds(900));
  ASSERT_TRUE(reached("device", script));
  std::string code;
  std::ifstream(fs::path(steps_.sync_dir()) / "device.code") >> code;
  EXPECT_EQ(provider_->approve_device(code, "dana"), "");
  go("device");
  std::size_t n = 0;
  ASSERT_TRUE(reached("browser", script));
  go("browser");
  browse(++n, "erin+basic");
  ASSERT_TRUE(reached("pending", script));
  ASSERT_FALSE(opened_.wait(++n).empty());
  go("pending");
  ASSERT_TRUE(reached("signed-out", script));
  go("signed-out");
  browse(n, "carol");
  ASSERT_TRUE(reached("frank", script));
  go("frank");
  browse(++n, "frank");
  const std::map<std::string, std::string> outcomes = {
      {"success", ""}, {"cancelled", "&test_action_status=cancelled"}, {"none", "&test_action_status=none"}};
  for (const char* lang : {"en", "de"})
    for (const char* outcome : {"success", "cancelled", "none"}) {
      const std::string step = fmt::format("twofa-{}-{}", lang, outcome);
      ASSERT_TRUE(reached(step, script)) << step;
      go(step);
      browse(++n, "frank", outcomes.at(outcome));
    }
  auto out = script.get();
  ASSERT_EQ(out["error"], "");
  EXPECT_EQ(out["signedOut"], "Not signed in Sign in");
  EXPECT_NE(out["deviceText"].find("and enter the code:  " + code), std::string::npos) << out["deviceText"];
  EXPECT_EQ(out["copied"], code);
  EXPECT_FALSE(code.empty());
  EXPECT_EQ(out["deviceReloaded"], "true");
  EXPECT_EQ(out["dana"], "dana <dana@example.test> Two-factor authentication… Sign out Switch account");
  EXPECT_EQ(out["browserReloaded"], "true");
  EXPECT_EQ(out["erin"],
            "erin+basic <erin+basic@example.test> basic Two-factor authentication… Sign out Switch account");
  EXPECT_EQ(out["pendingReloaded"], "true");
  EXPECT_EQ(out["pendingNotice"], "Signing in failed: signed out while the sign-in was pending");
  EXPECT_EQ(out["afterPending"], "Not signed in Sign in");
  EXPECT_EQ(out["twofa en success"], "Two-factor authentication is set up.");
  EXPECT_EQ(out["twofa en cancelled"], "Two-factor set-up was cancelled.");
  EXPECT_EQ(out["twofa en none"], "The two-factor set-up ended without saying whether it was completed.");
  EXPECT_EQ(out["twofa de success"], "Die Zwei-Faktor-Authentifizierung ist eingerichtet.");
  EXPECT_EQ(out["twofa de cancelled"], "Die Einrichtung der Zwei-Faktor-Authentifizierung wurde abgebrochen.");
  EXPECT_EQ(out["twofa de none"], "Die Einrichtung endete, ohne zu melden, ob sie abgeschlossen wurde.");
  EXPECT_EQ(out["twofaSameDocument"], "true");
  EXPECT_EQ(out["faults"], "");
  EXPECT_EQ(active_account(), "frank");
}

// The system's clocks, the wall one as far ahead as the test moved it: the cached access token
// expires without waiting for it.
class AheadWallClock final : public Clock {
 public:
  std::chrono::system_clock::time_point wall_now() override { return std::chrono::system_clock::now() + ahead.load(); }
  std::chrono::steady_clock::time_point mono_now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
  std::atomic<std::chrono::seconds> ahead{std::chrono::seconds(0)};
};

TEST_F(AccountPage, AGrantTheProviderRefusesSignsEveryViewOutAtOnceAndSignInWorksAgain) {
  start_supervisor();
  AheadWallClock clock;
  set_app_clock(&clock);
  struct Restore {
    ~Restore() { set_app_clock(nullptr); }
  } restore;
  auto script = steps_.run_text(quarn::testing::source_path() / "webd/page/tests/page_refused_grant.js", config(),
                                std::chrono::seconds(900));
  std::size_t n = 0;
  const auto ended = [&script] {
    return script.wait_for(0s) == std::future_status::ready ? script.get()["error"] : std::string("still running");
  };
  ASSERT_TRUE(reached("first", script)) << ended();
  go("first");
  browse(++n, "gina");

  ASSERT_TRUE(reached("revoked", script)) << ended();
  auto stored = auth::load_stored_login();
  ASSERT_TRUE(stored && *stored);
  ASSERT_EQ(provider_->revoke((*stored)->refresh_token), "");
  clock.ahead = std::chrono::seconds(3600);
  go("revoked");

  ASSERT_TRUE(reached("again", script)) << ended();
  clock.ahead = std::chrono::seconds(0);
  go("again");
  browse(++n, "gina");

  auto out = script.get();
  ASSERT_EQ(out["error"], "");
  EXPECT_EQ(out["signedIn"], "gina <gina@example.test> Two-factor authentication… Sign out Switch account");
  EXPECT_EQ(out["tagBefore"], "true");
  EXPECT_EQ(out["headerAfter"], "Not signed in Sign in");
  EXPECT_EQ(out["tagAfter"], "false");
  EXPECT_NE(out["cloudAfter"].find("Sign in to use cloud storage"), std::string::npos) << out["cloudAfter"];
  EXPECT_EQ(out["headerAgain"], "gina <gina@example.test> Two-factor authentication… Sign out Switch account");
  EXPECT_EQ(out["cloudAgain"], "cloud");
  EXPECT_EQ(out["tagAgain"], "true");
  EXPECT_EQ(out["faults"], "");
  // The new sign-in is a new grant: its token is not the refused one.
  auto again = auth::load_stored_login();
  ASSERT_TRUE(again && *again);
  EXPECT_NE((*again)->refresh_token, (*stored)->refresh_token);
  EXPECT_FALSE(auth::sign_in_refused(**again));
}


TEST_F(AccountPage, AGrantRefusedBetweenTheSupervisorsPassesLeavesNoLockedSettingsBesideSignedOut) {
  // The supervisor parked after each pass while `held`: the routes answer between a refusal and
  // the pass that follows it, as at a start whose first pass has not run yet. The gate is shared
  // with the supervisor's hook, which runs on until the fixture stops it: released as the test
  // ends, the parked pass wakes after this body has returned, and must find its mutex still there.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool held = false, parked = false;
  };
  const auto gate = std::make_shared<Gate>();
  TagSupervisorHooks hooks;
  hooks.pass_ended = [gate] {
    std::unique_lock lock(gate->mu);
    gate->parked = true;
    gate->cv.notify_all();
    gate->cv.wait(lock, [&] { return !gate->held; });
    gate->parked = false;
  };
  const auto hold = [gate](bool on) {
    std::unique_lock lock(gate->mu);
    gate->held = on;
    gate->cv.notify_all();
    if (on) ASSERT_TRUE(gate->cv.wait_for(lock, 180s, [&] { return gate->parked; }));
  };
  supervisor_ = SessionTask::spawn(supervisor_rt_.executor(), run_tag_supervisor(daemon_->state(), hooks));
  struct Release {
    std::function<void()> release;
    ~Release() { release(); }
  } release{[&] { hold(false); }};
  AheadWallClock clock;
  set_app_clock(&clock);
  struct Restore {
    ~Restore() { set_app_clock(nullptr); }
  } restore;

  // Signed in in the browser: the profile sealed with the hub's key, a setting stored in it.
  auto client = daemon_->client();
  auto login = std::async(std::launch::async, [&client] { return client.post("/api/auth/login", "{}"); });
  browse(1, "hana");
  ASSERT_EQ(login.get().status, 200);
  ASSERT_TRUE(profile_sealed());
  ASSERT_EQ(client.post("/api/settings", R"({"theme":"dark"})").status, 200);

  // Its key gone, as at a start where the hub could not hand it out: locked, still signed in.
  hold(true);
  derive_profile_key(std::nullopt);
  ASSERT_EQ(client.get("/api/settings").status, 423);

  // The provider refuses the grant at the next refresh.
  auto stored = auth::load_stored_login();
  ASSERT_TRUE(stored && *stored);
  ASSERT_EQ(provider_->revoke((*stored)->refresh_token), "");
  clock.ahead = std::chrono::seconds(3600);
  Runtime rt{1};
  auto refresh = boost::asio::co_spawn(rt.executor(), auth::access_token(), boost::asio::use_future);
  const auto token = refresh.get();
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().kind, ErrorKind::Auth);

  // Signed out for every route at once, before the supervisor's next pass.
  const auto whoami = json::parse(client.get("/api/auth/whoami").body);
  ASSERT_TRUE(whoami && whoami->as_object());
  EXPECT_FALSE(*whoami->as_object()->find("signedIn")->as_bool());
  const auto settings = client.get("/api/settings");
  EXPECT_EQ(settings.status, 200) << settings.body;
  EXPECT_EQ(settings.body.find(R"("theme":"dark")"), std::string::npos) << settings.body;
  hold(false);
}

// A provider that cannot answer while the page is open is no sign-out: the daemon's refresh fails
// with the provider's own words, the header, the tag state and the Cloud view keep the account,
// and no Sign in is offered; with the provider back the next status read has a token again.
TEST_F(AccountPage, AProviderOutageKeepsEveryViewSignedInAndTheNextReadAfterItWorks) {
  start_supervisor();
  AheadWallClock clock;
  set_app_clock(&clock);
  struct Restore {
    quarn::testing::OidcProvider* provider;
    ~Restore() {
      set_app_clock(nullptr);
      (void)provider->set_outage(quarn::testing::OidcProvider::Outage::Off);
    }
  } restore{provider_};
  auto script = steps_.run_text(quarn::testing::source_path() / "webd/page/tests/page_provider_outage.js", config(),
                                std::chrono::seconds(900));
  const auto ended = [&script] {
    return script.wait_for(0s) == std::future_status::ready ? script.get()["error"] : std::string("still running");
  };
  ASSERT_TRUE(reached("first", script)) << ended();
  go("first");
  browse(1, "gina");

  ASSERT_TRUE(reached("outage", script)) << ended();
  ASSERT_EQ(provider_->set_outage(quarn::testing::OidcProvider::Outage::TokenEndpoint503), "");
  clock.ahead = std::chrono::seconds(3600);
  go("outage");

  ASSERT_TRUE(reached("back", script)) << ended();
  ASSERT_EQ(provider_->set_outage(quarn::testing::OidcProvider::Outage::Off), "");
  const auto before = provider_->refresh_counts();
  go("back");

  auto out = script.get();
  ASSERT_EQ(out["error"], "");
  const std::string header = "gina <gina@example.test> Two-factor authentication\u2026 Sign out Switch account";
  EXPECT_NE(out["outageNotice"].find("the sign-in provider could not answer (token endpoint: HTTP 503"), std::string::npos)
      << out["outageNotice"];
  EXPECT_NE(out["outageNotice"].find("try again later"), std::string::npos) << out["outageNotice"];
  EXPECT_EQ(out["outageNotice"].find("not signed in"), std::string::npos) << out["outageNotice"];
  EXPECT_EQ(out["outageSignInOffered"], "false");
  EXPECT_EQ(out["outageCloud"], "true");
  EXPECT_EQ(out["outageHeader"], header);
  EXPECT_EQ(out["outageTag"], "true");
  EXPECT_EQ(out["backNotice"].find("sign-in provider"), std::string::npos) << out["backNotice"];
  EXPECT_EQ(out["backNotice"].find("not signed in"), std::string::npos) << out["backNotice"];
  EXPECT_EQ(out["backSignInOffered"], "false");
  EXPECT_EQ(out["backHeader"], header);
  EXPECT_EQ(out["backTag"], "true");
  EXPECT_EQ(out["faults"], "");
  const auto after = provider_->refresh_counts();
  EXPECT_GT(after.refreshes, before.refreshes) << "the provider back, the daemon refreshed";
  // The sign-in is the one made before the outage: nobody signed in again.
  auto stored = auth::load_stored_login();
  ASSERT_TRUE(stored && *stored);
  EXPECT_FALSE(auth::sign_in_refused(**stored));
}

}  // namespace
}  // namespace quarn::webd
