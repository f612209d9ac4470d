// The account routes against a real identity provider (its browser played by the test) and the
// real hub on PostgreSQL, whose tag service hands out the profile key: who is signed in, the
// browser and device sign-ins with the key fetched and the profile sealed, the refusals, a
// sign-out that overtakes a pending sign-in or set-up, and the two-factor set-up's outcomes.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/core.h>

#include "core/auth/sign_in.hpp"
#include "core/auth/token_store.hpp"
#include "core/env.hpp"
#include "core/json.hpp"
#include "core/sealed.hpp"
#include "core/userdirs.hpp"
#include "signal/bearer.hpp"
#include "signal/limits.hpp"
#include "signal-server/tests/hub_child.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/daemon/in_process.hpp"
#include "tests/support/keyring.hpp"
#include "tests/support/oidc_provider.hpp"
#include "tests/support/ports.hpp"
#include "tests/support/postgres_suite.hpp"
#include "tests/support/process.hpp"
#include "tests/support/scoped_env.hpp"
#include "webd/account/sign_in_routes.hpp"
#include "webd/api/s3api/tests/s3api_fixture.hpp"
#include "webd/events/tests/page_socket.hpp"

namespace quarn::webd {
namespace {

using namespace std::chrono_literals;
using quarn::testing::DaemonReply;
using quarn::testing::InProcessDaemon;
using quarn::testing::ScopedEnv;

// Given to the hub as QUARN_OIDC_AUDIENCE at start, alongside the provider's issuer and key set
// address.
constexpr const char* AUDIENCE = "urn:quarn:api";

// The browser: every URL the sign-in client opens is kept; the test follows each through the
// provider's pages when it chooses.
class BrowserRecorder {
 public:
  // Runs on the thread of the sign-in flow while the test thread may be blocked in wait(), so the
  // list is changed under the lock and the waiter is woken.
  void open(const std::string& url) {
    std::lock_guard lock(mu_);
    urls_.push_back(url);
    cv_.notify_all();
  }
  // The n-th URL (from 1), once opened; empty after a generous wait.
  std::string wait(std::size_t n) {
    // Numbers start at 1, and 0 must not be passed: it would satisfy the predicate at once and
    // then index before the first element.
    std::unique_lock lock(mu_);
    // The predicate is checked before sleeping, so a URL opened earlier is returned at once.
    // Nothing is ever removed from the list, so a test may ask for the same number twice, once to
    // see that the flow is pending and again to follow it.
    if (!cv_.wait_for(lock, 120s, [&] { return urls_.size() >= n; })) return {};
    return urls_[n - 1];
  }
  // Does not wait, so a zero proves something only after the request in question has been
  // answered.
  std::size_t count() {
    std::lock_guard lock(mu_);
    return urls_.size();
  }

 private:
  // Guards urls_, which is written by the flows and read by the test.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> urls_;
};

// The keyring and the provider live for the whole suite; the database, hub, daemon and browser
// record are made anew for each test. The daemon runs inside the test process, so the tests can
// read and reset the account state it keeps there, and must do so, since that state outlives the
// daemon.
class SignInRoutes : public quarn::testing::PostgresSuite {
 protected:
  static void SetUpTestSuite() {
    // The base comes up first and goes down last, with the provider and keyring deleted in reverse
    // order of creation.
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
    // A skip raised in the base SetUp only returns from that function, so without this check the
    // rest would run with no database behind it.
    if (IsSkipped()) return;
    ASSERT_TRUE(keyring_->ok()) << keyring_->error();
    ASSERT_TRUE(provider_->ok()) << provider_->error();
    // The provider is shared by the suite, so a browser session left by the previous test could
    // otherwise answer for the wrong login.
    provider_->forget_browser_session();
    // Comes before the hub, which is handed the database's url() when it starts.
    create_database("webdauth");
    // Port 0 lets the system choose a free port; the real one is then read from the banner the hub
    // prints, which also shows that it is listening.
    hub_.emplace(std::vector<std::string>{"-addr", "127.0.0.1:0"},
                 std::map<std::string, std::string>{{"QUARN_PG", url()},
                                                    {"QUARN_REQUIRE_AUTH", "on"},
                                                    {"QUARN_OIDC_ISSUER", provider_->issuer()},
                                                    {"QUARN_OIDC_JWKS", provider_->issuer() + "/jwks"},
                                                    {"QUARN_OIDC_AUDIENCE", AUDIENCE}});
    const std::string err = hub_->wait_for_err("quarn-signal listening on ");
    const auto port = hub::testing::banner_port(err);
    ASSERT_TRUE(port) << err;
    // The hub got its settings through its own environment map; these overrides are for the
    // sign-in client, which runs in this process.
    issuer_.emplace("QUARN_OIDC_ISSUER", provider_->issuer().c_str());
    client_id_.emplace("QUARN_OIDC_CLIENT_ID", provider_->client_id().c_str());
    InProcessDaemon::Options options;
    // Needs the hub's port, so the daemon can only be built after the banner has been read.
    options.seed.signal_url = fmt::format("ws://127.0.0.1:{}/ws", *port);
    daemon_.emplace(std::move(options));
    ASSERT_TRUE(daemon_->serving());

    // The seams are process-wide and the lambda holds this fixture's address, so TearDown has to
    // replace them before browser_ is destroyed.
    auth::SignInSeams seams;
    seams.browser_wait = 120s;
    seams.open_browser = [this](const std::string& url) { browser_.open(url); };
    auth::set_sign_in_seams(seams);
    // Bearer and plan are process-wide too; a test must not start with what an earlier one left
    // behind.
    set_signal_bearer(std::nullopt);
    clear_hub_plan();
  }
  void TearDown() override {
    // Flows still running are waited for before anything is cleared, as one that ended later could
    // store tokens or set the account again. The 180 s exceed the 120 s browser wait, which leaves
    // an abandoned flow time to give up by itself.
    for (auto& f : pending_)
      if (f.valid()) f.wait_for(180s);
    (void)auth::sign_out();
    // Drops the lambda that points at this fixture.
    auth::set_sign_in_seams({});
    set_signal_bearer(std::nullopt);
    clear_hub_plan();
    set_active_account(std::nullopt);
  }

  quarn::testing::DaemonClient client() const { return daemon_->client(); }

  // A POST that waits for a person at the browser, sent from a thread of its own.
  std::shared_future<DaemonReply> post_async(std::string route, std::string body = "{}") {
    // Client, route and body are copied into the thread, so nothing it uses depends on the
    // caller's stack.
    auto c = client();
    std::shared_future<DaemonReply> f =
        std::async(std::launch::async, [c, route, body] { return c.post(route, body); }).share();
    // A second handle to the same reply, so that TearDown can wait for the request even if a
    // failed assertion left the test early.
    pending_.push_back(f);
    return f;
  }
  static DaemonReply reply_of(const std::shared_future<DaemonReply>& f) {
    // On a timeout an empty reply is returned, so the caller's check of status or body fails
    // instead of blocking in get().
    if (f.wait_for(180s) != std::future_status::ready) return {};
    return f.get();
  }

  // Follows the n-th opened URL as `login`, signing in at the provider afresh; `extra` goes on
  // the authorization request.
  void browse(std::size_t n, const std::string& login, const std::string& extra = {}) {
    // Blocks until the flow has opened its URL, so it can be called right after post_async.
    const std::string url = browser_.wait(n);
    // A fatal assertion in a helper returns from the helper only; the calling test goes on and
    // fails at its own check of the reply.
    ASSERT_FALSE(url.empty()) << "no browser opened";
    // Without this a second sign-in as bob could go through on the session alice left at the
    // provider.
    provider_->forget_browser_session();
    // The extra text is appended as it stands, so it has to begin with an ampersand to continue
    // the URL's query.
    provider_->browse(url + extra, login);
  }

  json::Object object_of(const DaemonReply& r) {
    auto v = json::parse(r.body);
    // Fatal assertions need a function returning void, so this one records the failure and hands
    // back an empty object, from which member() then gives "<absent>".
    EXPECT_TRUE(v && v->as_object()) << r.body;
    return v && v->as_object() ? *v->as_object() : json::Object{};
  }
  std::string member(const json::Object& o, std::string_view key) {
    // The value comes back as JSON text: a string keeps its quotes, as in "jack" with them, while
    // false and null are bare words. A null member is therefore distinct from an absent one.
    const json::Value* v = o.find(key);
    return v ? json::to_string(*v) : "<absent>";
  }

  bool stored_tokens() const {
    // Looks in the keyring itself with a separate tool, not through the auth code under test. A
    // lookup that prints nothing counts as no tokens.
    return !keyring_->secret_tool({"lookup", "service", "quarn.auth", "entry", "tokens"}).output.empty();
  }

  static inline quarn::testing::KeyringSession* keyring_ = nullptr;
  static inline quarn::testing::OidcProvider* provider_ = nullptr;
  std::optional<hub::testing::HubChild> hub_;
  std::optional<ScopedEnv> issuer_;
  std::optional<ScopedEnv> client_id_;
  // Declared after the hub and the environment overrides, so it is destroyed before them and they
  // stay in place while it shuts down.
  std::optional<InProcessDaemon> daemon_;
  BrowserRecorder browser_;
  // Declared last and so destroyed first: dropping the last handle to a std::async result blocks
  // until its thread ends, and the daemon it talks to is still there at that point.
  std::vector<std::shared_future<DaemonReply>> pending_;
};

TEST(AccountLabel, NameAndMailUnlessTheyAreTheSame) {
  // An empty mail counts as none, and a mail equal to the name is shown once. An empty name is not
  // special: the label then starts with the space that precedes the bracket.
  const struct {
    std::string username;
    std::optional<std::string> email;
    std::string label;
  } cases[] = {
      {"ann", std::nullopt, "ann"},
      {"ann", "", "ann"},
      {"ann@x.test", "ann@x.test", "ann@x.test"},
      {"ann", "ann@x.test", "ann <ann@x.test>"},
      {"", "ann@x.test", " <ann@x.test>"},
  };
  for (const auto& c : cases) {
    auth::SignedInProfile p;
    p.username = c.username;
    p.email = c.email;
    EXPECT_EQ(account_label(p), c.label) << c.username;
  }
}

TEST_F(SignInRoutes, WhoamiShowsTheStoredSignInAndTheCachedLimitsOnly) {
  const auto c = client();
  auto nobody = c.get("/api/auth/whoami");
  EXPECT_EQ(nobody.status, 200);
  EXPECT_EQ(nobody.header("cache-control"), "no-store");
  EXPECT_EQ(nobody.body,
            R"({"email":null,"maxFileSize":0,"picture":null,"plan":null,"signedIn":false,"subject":null,"user":null})");

  // Limits the hub sent are shown while nobody is signed in.
  set_hub_limits("premium", 5000);
  EXPECT_EQ(c.get("/api/auth/whoami").body,
            R"({"email":null,"maxFileSize":5000,"picture":null,"plan":"premium","signedIn":false,"subject":null,"user":null})");
  // Limits from the hub take precedence over the stored plan, so they are removed before the
  // stored one is checked.
  clear_hub_plan();

  auto login = post_async("/api/auth/login");
  browse(1, "erin+basic");
  ASSERT_EQ(reply_of(login).status, 200);
  // The stored plan, until the hub sends one.
  EXPECT_EQ(c.get("/api/auth/whoami").body,
            R"({"email":"erin+basic@example.test","maxFileSize":0,"picture":null,"plan":"basic","signedIn":true,)"
            R"("subject":"erin+basic","user":"erin+basic <erin+basic@example.test>"})");
}

TEST_F(SignInRoutes, ABrowserSignInFetchesTheKeyAndSealsTheProfileAtTheHub) {
  const auto c = client();
  auto login = post_async("/api/auth/login", "{}");
  browse(1, "alice");
  const auto reply = reply_of(login);
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body, R"({"subject":"alice","user":"alice <alice@example.test>"})");
  // The default body asks for no broker, so the hint must be missing here; the second sign-in
  // below checks the opposite.
  EXPECT_EQ(browser_.wait(1).find("kc_idp_hint"), std::string::npos);
  EXPECT_EQ(active_account(), "alice");
  EXPECT_TRUE(signal_bearer().has_value());
  // The hub took the account's token and gave its key: the profile is sealed with it.
  EXPECT_TRUE(cached_profile_key().has_value());
  EXPECT_TRUE(profile_sealed());
  EXPECT_TRUE(stored_tokens());

  // A second sign-in, asking for the Google broker, replaces the first.
  auto google = post_async("/api/auth/login", R"({"google":true})");
  // The recorder counts on across sign-ins, so bob's URL is the second.
  browse(2, "bob");
  EXPECT_EQ(reply_of(google).body, R"({"subject":"bob","user":"bob <bob@example.test>"})");
  EXPECT_NE(browser_.wait(2).find("kc_idp_hint=google"), std::string::npos);
  EXPECT_EQ(active_account(), "bob");
  EXPECT_TRUE(cached_profile_key().has_value());
  EXPECT_TRUE(profile_sealed());
}

TEST_F(SignInRoutes, BadBodiesAndCsrfAreRefusedBeforeAnyBrowserOpens) {
  // One client sends a token that does not match, the other sends no header at all; both must get
  // the same refusal.
  auto bad_csrf = client();
  bad_csrf.csrf = std::string(64, '0');
  auto no_csrf = client();
  no_csrf.csrf.reset();
  // For the login route a malformed body wins over the bad token: a wrong type or a repeated key
  // gives 422, broken JSON 400, and only a good body reaches the 403. The set-up and sign-out
  // routes do not judge the body, so "not json" gets the 403 there.
  const struct {
    const quarn::testing::DaemonClient* client;
    std::string route;
    std::string body;
    int status;
    std::string text_prefix;
  } cases[] = {
      // The body is judged first, whatever the CSRF header says.
      {&bad_csrf, "/api/auth/login", R"({"google":"x"})", 422, "Failed to deserialize"},
      {&bad_csrf, "/api/auth/login", R"({"google":true,"google":false})", 422, "Failed to deserialize"},
      {&bad_csrf, "/api/auth/login", "{", 400, "Failed to parse"},
      {&bad_csrf, "/api/auth/login", "{}", 403, "missing or invalid CSRF token"},
      {&no_csrf, "/api/auth/login", R"({"device":true})", 403, "missing or invalid CSRF token"},
      {&bad_csrf, "/api/auth/setup-2fa", "not json", 403, "missing or invalid CSRF token"},
      {&bad_csrf, "/api/auth/logout", "{}", 403, "missing or invalid CSRF token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route + " " + c.body);
    const auto r = c.client->post(c.route, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(r.body.starts_with(c.text_prefix)) << r.body;
  }
  // Read after all replies are in, so zero means that none of the refused requests got as far as a
  // flow.
  EXPECT_EQ(browser_.count(), 0u);
  EXPECT_FALSE(stored_tokens());

  // A flow that fails answers its text.
  ScopedEnv gone("QUARN_OIDC_ISSUER", "http://127.0.0.1:1");
  // An empty array passes as a login body, so the request reaches discovery and fails there. The
  // status is 400 as for broken JSON, and only the text tells the two apart.
  const auto failed = client().post("/api/auth/login", "[]");
  EXPECT_EQ(failed.status, 400);
  EXPECT_TRUE(failed.body.starts_with("OIDC discovery (http://127.0.0.1:1/.well-known/openid-configuration)"))
      << failed.body;
  EXPECT_EQ(failed.header("content-type"), "text/plain; charset=utf-8");
}

TEST_F(SignInRoutes, ASignOutWhileASignInIsPendingWins) {
  const auto c = client();
  auto login = post_async("/api/auth/login");
  // The open URL shows that the flow has really begun; a sign-out sent earlier might come before
  // the sign-in instead of during it.
  ASSERT_FALSE(browser_.wait(1).empty());
  const auto out = c.post("/api/auth/logout", "ignored");
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, "");
  // A wait of zero only polls: the sign-out has been answered while the sign-in is still open, so
  // it neither waits for the flow nor ends it.
  EXPECT_EQ(login.wait_for(0s), std::future_status::timeout);

  // The browser part now succeeds at the provider, and the refusal comes only when the daemon
  // finishes the sign-in and finds the sign-out in between.
  browse(1, "carol");
  const auto late = reply_of(login);
  EXPECT_EQ(late.status, 409);
  EXPECT_EQ(late.body, "signed out while the sign-in was pending");
  EXPECT_EQ(member(object_of(c.get("/api/auth/whoami")), "signedIn"), "false");
  EXPECT_FALSE(stored_tokens());
  EXPECT_FALSE(active_account());
  EXPECT_FALSE(signal_bearer());

  // Signed in, then out: everything the account left in this process goes with it.
  auto again = post_async("/api/auth/login");
  browse(2, "carol");
  ASSERT_EQ(reply_of(again).status, 200);
  // Set by hand so that the whoami below can show them being dropped along with the account.
  set_hub_limits("max", 7);
  EXPECT_EQ(c.post("/api/auth/logout").status, 200);
  EXPECT_EQ(c.get("/api/auth/whoami").body,
            R"({"email":null,"maxFileSize":0,"picture":null,"plan":null,"signedIn":false,"subject":null,"user":null})");
  EXPECT_FALSE(stored_tokens());
  EXPECT_FALSE(signal_bearer());
  EXPECT_FALSE(cached_profile_key());
  // Nobody signed in: still fine.
  EXPECT_EQ(c.post("/api/auth/logout").status, 200);
}

// The undo of a sign-in the user signed out across takes back only its own record: a `quarn
// login` as somebody else, stored after it, stays, while the daemon forgets the account, its token
// and the hub bearer.
TEST_F(SignInRoutes, TheUndoOfAStaleSignInLeavesAnotherProgramsSignIn) {
  auto login = post_async("/api/auth/login");
  browse(1, "ivy");
  ASSERT_EQ(reply_of(login).status, 200);
  // Stands for the epoch a flow notes when it begins; finish_sign_in compares it with the current
  // one.
  const std::uint64_t snapshot = daemon_->state().sign_out_epoch->load();

  // The command line shares the daemon's configuration root and keyring.
  const std::optional<std::string> root = env_value("QUARN_CONFIG_ROOT");
  ASSERT_TRUE(root);
  const std::string log = *root + "/jack-login.log";
  // The keyring session's home and bus address make the child program write to the same keyring as
  // the daemon, which is how jack's record replaces ivy's.
  const std::map<std::string, std::string> env{{"QUARN_CONFIG_ROOT", *root},
                                               {"QUARN_OIDC_ISSUER", provider_->issuer()},
                                               {"QUARN_OIDC_CLIENT_ID", provider_->client_id()},
                                               {"HOME", keyring_->home()},
                                               {"DBUS_SESSION_BUS_ADDRESS", keyring_->bus_address()},
                                               {"QUARN_TAG_URL", "http://127.0.0.1:1/tag"}};
  ASSERT_EQ(provider_->sign_in_device({quarn::testing::program_path("quarn"), "login", "--device"}, env, "jack", log), "");
  // The store now holds jack while the daemon still has ivy in memory, the mismatch this test is
  // about.
  ASSERT_EQ(active_account(), "ivy");

  // Signed out across ivy's sign-in, which now ends.
  daemon_->state().sign_out_epoch->fetch_add(1);
  // Runs the coroutine on a private io_context. run() returns once the work is done, so the future
  // is ready when get() is called.
  auto finish = [&](std::string subject) {
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(io, finish_sign_in(daemon_->state(), snapshot, std::move(subject)),
                                      boost::asio::use_future);
    io.run();
    return done.get();
  };
  // The record stored is jack's, not ivy's, so it is kept, and only what the daemon holds in
  // memory is dropped.
  EXPECT_FALSE(finish("ivy"));
  auto stored = auth::load_stored_login();
  // The outer level tells whether the store could be read, the inner one whether it holds a login.
  ASSERT_TRUE(stored && stored->has_value()) << quarn::testing::read_file_text(log);
  EXPECT_EQ((*stored)->subject, "jack");
  EXPECT_FALSE(active_account());
  EXPECT_FALSE(auth::cached_access_token());
  EXPECT_FALSE(signal_bearer());
  // The subject shown comes from the stored record, as the daemon has no active account at this
  // point.
  EXPECT_EQ(member(object_of(client().get("/api/auth/whoami")), "subject"), R"("jack")");

  // A sign-in of the account stored is taken back whole.
  EXPECT_FALSE(finish("jack"));
  EXPECT_FALSE(stored_tokens());
  EXPECT_EQ(member(object_of(client().get("/api/auth/whoami")), "signedIn"), "false");
}

TEST_F(SignInRoutes, TheDeviceCodeReachesThePageAsASignInNotice) {
  webd::testing::PageSocket page(daemon_->port(), {.token = std::string(quarn::testing::IN_PROCESS_TOKEN)});
  ASSERT_TRUE(page.open()) << page.status();
  // Subscribed once a broadcast finds it.
  for (int i = 0; i < 6000 && daemon_->state().sessions->events.receiver_count() == 0; ++i)
    std::this_thread::sleep_for(10ms);
  // Polled for up to 6000 times 10 ms, a minute. The page has to be subscribed before the sign-in
  // starts, or the notice with the code could be broadcast before anyone receives it.
  ASSERT_EQ(daemon_->state().sessions->events.receiver_count(), 1u);

  // With both flags the device flow runs.
  auto login = post_async("/api/auth/login", R"({"device":true,"google":true})");
  ASSERT_TRUE(page.wait_messages(1));
  const auto notice = json::parse(page.messages()[0]);
  ASSERT_TRUE(notice && notice->as_object()) << page.messages()[0];
  const json::Object& shown = *notice->as_object();
  EXPECT_EQ(member(shown, "transferId"), R"("signin")");
  EXPECT_EQ(member(shown, "state"), R"("notices")");
  // Serialised text is searched, so a line break in the notice appears as a backslash and an n,
  // which is what the search below looks for.
  const std::string text = json::to_string(*shown.find("notices"));
  const std::string mark = "enter the code:  ";
  const auto at = text.find(mark);
  ASSERT_NE(at, std::string::npos) << text;
  // Takes what lies between the mark and the next line break. With the mark at 10, its 17
  // characters and a break at 35, the code starts at 27 and is 35 - 10 - 17 = 8 characters long.
  const std::string code = text.substr(at + mark.size(), text.find("\\n", at) - at - mark.size());
  EXPECT_EQ(provider_->approve_device(code, "dana"), "");

  const auto reply = reply_of(login);
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body, R"({"subject":"dana","user":"dana <dana@example.test>"})");
  // The google flag was set as well, so this shows that the device flow was chosen over the
  // browser one.
  EXPECT_EQ(browser_.count(), 0u);
  EXPECT_TRUE(profile_sealed());
}

TEST_F(SignInRoutes, TwoFactorSetUpAnswersTheProvidersStatus) {
  const auto c = client();
  auto login = post_async("/api/auth/login");
  browse(1, "frank");
  ASSERT_EQ(reply_of(login).status, 200);

  // The statuses are JSON fragments spliced into the expected body, so strings carry their own
  // quotes and a missing status is a bare null.
  const struct {
    std::string extra;
    std::string action_status;
  } cases[] = {
      {"", R"("success")"},
      {"&test_action_status=cancelled", R"("cancelled")"},
      {"&test_action_status=none", "null"},
  };
  // Counts the URLs opened so far, the sign-in's being the first. The three set-ups take 2 to 4,
  // gina's takes 5 and the last one 6.
  std::size_t opened = 1;
  for (const auto& c2 : cases) {
    SCOPED_TRACE(c2.action_status);
    auto setup = post_async("/api/auth/setup-2fa", "not json");
    // Fetched before browsing so that the request can be checked: it asks for the TOTP action and
    // names no broker.
    const std::string url = browser_.wait(++opened);
    EXPECT_NE(url.find("kc_action=CONFIGURE_TOTP"), std::string::npos) << url;
    EXPECT_EQ(url.find("kc_idp_hint"), std::string::npos) << url;
    browse(opened, "frank", c2.extra);
    const auto reply = reply_of(setup);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.body, R"({"action_status":)" + c2.action_status + R"(,"user":"frank <frank@example.test>"})");
  }
  // A cancelled set-up or one without a status leaves the account signed in, just as a successful
  // one does.
  EXPECT_EQ(active_account(), "frank");

  // Ending on another account makes it the signed-in one, its key fetched, and stops frank's
  // storage connect on its way.
  const auto frank_key = cached_profile_key();
  ASSERT_TRUE(frank_key);
  webd::s3api_testing::HeldListing held;
  ASSERT_TRUE(held.ok());
  const auto saved = c.post("/api/s3/save", webd::s3api_testing::s3_form("held", held.endpoint(), "held", "sk-frank"));
  const std::string held_id = webd::s3api_testing::member_of(saved.body, "id");
  ASSERT_FALSE(held_id.empty()) << saved.body;
  // Holding starts only after the connection has been saved, so just the connect is caught by it.
  held.hold();
  auto connecting = post_async("/api/s3/connect", R"({"id":)" + held_id + "}");
  // The connect must have reached the storage endpoint before the account changes, or there would
  // be nothing under way to cancel.
  ASSERT_TRUE(held.wait_arrived(1));
  auto other = post_async("/api/auth/setup-2fa");
  browse(++opened, "gina");
  EXPECT_EQ(reply_of(other).body, R"({"action_status":"success","user":"gina <gina@example.test>"})");
  // The listing is still held here, so this answer can only come from the cancellation and not
  // from the storage replying.
  EXPECT_EQ(reply_of(connecting).body, R"({"cancelled":true,"ok":false})");
  // No trace of the attempt may remain: neither a connecting id nor an error for the new account
  // to see.
  EXPECT_EQ(c.get("/api/s3/state").body,
            R"({"connectedId":null,"connecting":false,"connectingId":null,"error":null,"missing":false})");
  held.release();
  EXPECT_EQ(active_account(), "gina");
  EXPECT_TRUE(cached_profile_key().has_value());
  EXPECT_TRUE(profile_sealed());

  // A sign-out while the set-up is open wins over it.
  auto pending = post_async("/api/auth/setup-2fa");
  // Waits until the set-up is open at the browser, so that the sign-out falls inside it.
  ASSERT_FALSE(browser_.wait(++opened).empty());
  EXPECT_EQ(c.post("/api/auth/logout").status, 200);
  browse(opened, "gina");
  const auto late = reply_of(pending);
  EXPECT_EQ(late.status, 409);
  EXPECT_EQ(late.body, "signed out while the setup was pending");
  EXPECT_EQ(member(object_of(c.get("/api/auth/whoami")), "signedIn"), "false");
  EXPECT_FALSE(stored_tokens());
}

TEST_F(SignInRoutes, AKeyFetchThatFailsAfterTheSignInIsOnlyAConsoleLine) {
  // A daemon whose hub is not there.
  const std::uint16_t closed = quarn::testing::free_tcp_port();
  // A second daemon next to the fixture's. The browser seam is process-wide, so its sign-in lands
  // in the same recorder as URL number 1.
  InProcessDaemon::Options options;
  options.seed.signal_url = fmt::format("ws://127.0.0.1:{}/ws", closed);
  InProcessDaemon lonely(std::move(options));
  ASSERT_TRUE(lonely.serving());
  const auto c = lonely.client();
  ::testing::internal::CaptureStderr();
  auto login = std::async(std::launch::async, [c] { return c.post("/api/auth/login"); });
  browse(1, "hank");
  const auto reply = login.wait_for(180s) == std::future_status::ready ? login.get() : DaemonReply{};
  // Capture ends only after the reply is in, so the line has to be written before the login is
  // answered.
  const std::string console = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_NE(console.find("quarnd: profile key fetch after login failed: "), std::string::npos) << console;
  EXPECT_EQ(active_account(), "hank");
  // The sign-in stands although the key is missing: the account is active, but nothing has been
  // cached for it.
  EXPECT_FALSE(cached_profile_key());
}

}  // namespace
}  // namespace quarn::webd
