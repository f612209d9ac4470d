// The sign-in flows against a scripted provider on loopback, in virtual time.

#include <gtest/gtest.h>

#include <cctype>
#include <thread>

#include "core/clock.hpp"
#include "core/digest.hpp"
#include "core/shared_file_lock.hpp"
#include "core/tests/auth_fixture.hpp"
#include "core/version.hpp"
#include "tests/support/ports.hpp"

using namespace quarn;
using namespace quarn::auth;
using quarn::test::jwt;
using quarn::test::oauth_error;
using quarn::test::token_answer;
using quarn::testing::StubResponse;
using namespace std::chrono_literals;

namespace {

// Runs the flows against op_ by pointing the issuer and client settings at it for the length of
// each test. Helpers cover the device flow, the refresh and a browser played by a thread.
class StubFlows : public quarn::test::AuthTest {
 protected:
  void SetUp() override {
    AuthTest::SetUp();
    // The stub must be listening before its address becomes the issuer.
    ASSERT_TRUE(op_.http.ok());
    issuer_env_ = std::make_unique<quarn::test::ScopedEnv>("QUARN_OIDC_ISSUER", op_.issuer());
    client_env_ = std::make_unique<quarn::test::ScopedEnv>("QUARN_OIDC_CLIENT_ID", "cli");
  }
  void TearDown() override {
    // A test that leaves early through an ASSERT may not have joined the browser thread, and
    // destroying a joinable std::thread terminates the process.
    if (browser_.joinable()) browser_.join();
    AuthTest::TearDown();
  }

  // The extra text is spliced in before the closing brace, so it has to start with a comma, or be
  // empty for an answer with neither interval nor lifetime.
  void queue_device(std::string extra) {
    op_.queue("/device", {.body = R"({"device_code":"dc","user_code":"UC-1","verification_uri":"https://v/")" + extra + "}"});
  }
  Result<SignedInProfile> device() { return quarn::test::run_task(rt_, device_sign_in(DEFAULT_SIGNAL_URL)); }
  Result<std::string> token() { return quarn::test::run_task(rt_, access_token()); }
  void store_login(std::string issuer) {
    // Goes straight into the map, without a log line or the save path. The client id differs from
    // the "cli" of the environment, so a request shows which of the two the flow used.
    store_->entries["tokens"] = encode_stored({.refresh_token = "rt-1", .subject = "s", .username = "u",
                                               .issuer = std::move(issuer), .client_id = "stored-cli"});
  }
  std::vector<std::chrono::milliseconds> sleeps() { return clock_.recorded(); }

  // The "browser": once the flow opens the URL, `script` runs on its own thread with the redirect
  // URI and the state the URL carries.
  void browse_with(std::function<void(const std::string& redirect, const std::string& state)> script) {
    // Starts from the installed seams, since replacing them wholesale would lose the prompt
    // recorder.
    auto seams = sign_in_seams();
    seams.open_browser = [this, script](const std::string& url) {
      opened_ = url;
      const auto query = http::form_decode(url.substr(url.find('?') + 1));
      std::string redirect, state;
      for (const auto& [k, v] : query) {
        if (k == "redirect_uri") redirect = v;
        if (k == "state") state = v;
      }
      // The callback has to return so that the flow can go on to wait for the redirect, hence a
      // thread for the blocking requests. Assigning over a joinable thread terminates the process,
      // so join browser_ before the next flow opens a URL.
      browser_ = std::thread([script, redirect, state] { script(redirect, state); });
    };
    set_sign_in_seams(seams);
  }
  // A transport failure marks the test failed and yields an empty response, so a script on the
  // browser thread can run to its end.
  static http::Response get(const std::string& url) {
    auto client = http::Client::create().value();
    auto r = client.send({.url = url});
    EXPECT_TRUE(r) << r.error().message;
    return r.value_or(http::Response{});
  }
  Result<BrowserSignIn> browser(std::optional<std::string> action = std::nullopt, bool google = false) {
    return quarn::test::run_task(rt_, browser_login(std::move(action), google, DEFAULT_SIGNAL_URL));
  }

  quarn::test::StubProvider op_;
  // Declared after op_, so these go before the stub whose address they hold.
  std::unique_ptr<quarn::test::ScopedEnv> issuer_env_, client_env_;
  std::thread browser_;
  std::string opened_;
};

// --- device sign-in --------------------------------------------------------------------------------

TEST_F(StubFlows, DeviceIntervalZeroPollsEverySecond) {
  // An interval of 0 must not become a busy loop; the single recorded sleep of 1 s below shows the
  // floor, and that the flow waits before its first poll too.
  queue_device(R"(,"interval":0)");
  op_.queue("/token", token_answer(jwt(R"({"sub":"dev-1"})")));
  auto p = device();
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->subject, "dev-1");
  EXPECT_EQ(sleeps(), (std::vector<std::chrono::milliseconds>{1s}));
  EXPECT_EQ(prompt(), "To sign in, visit:\n  https://v/\nand enter the code:  UC-1\nWaiting for approval…\n");
  const auto reqs = op_.http.requests();
  const auto& poll = reqs.back();
  EXPECT_EQ(quarn::testing::form_value(poll.body, "grant_type"), "urn:ietf:params:oauth:grant-type:device_code");
  EXPECT_EQ(quarn::testing::form_value(poll.body, "client_id"), "cli");
  const auto verifier = quarn::testing::form_value(poll.body, "code_verifier");
  EXPECT_EQ(verifier.size(), 43u);
  // Request 0 is discovery, 1 the device authorization and the last one the poll.
  const auto& auth = reqs[1];
  // The challenge goes out with the first call and the verifier with the poll, so the flow must
  // keep one verifier for both; a new one per request would not match.
  EXPECT_EQ(quarn::testing::form_value(auth.body, "code_challenge"), pkce_s256(verifier));
  EXPECT_EQ(quarn::testing::form_value(auth.body, "scope"), "openid profile email offline_access");
  EXPECT_EQ(active_account(), "dev-1");
}

TEST_F(StubFlows, DeviceDefaultIntervalAndSlowDownAddUp) {
  // queue_device adds the last brace, so the body is one complete object, then a newline and a
  // second object.
  queue_device(R"(,"verification_uri_complete":"https://v/?c=UC-1","interval":null})" "\n" R"({"x":1)");
  // The run that fails to parse never polls, so these four answers are still untouched for the
  // second run.
  op_.queue("/token", oauth_error(400, "slow_down"));
  op_.queue("/token", oauth_error(400, "slow_down"));
  op_.queue("/token", oauth_error(400, "authorization_pending", "still waiting"));
  op_.queue("/token", token_answer(jwt(R"({"sub":"dev-2"})")));
  // The device answer above has trailing text: it must fail to parse.
  auto bad = device();
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message.starts_with("device auth parse: ")) << bad.error().message;

  // The malformed answer is still at the front, since a lone answer repeats, and would be served
  // once more if it were not cleared.
  op_.script["/device"].clear();
  queue_device(R"(,"verification_uri_complete":"https://v/?c=UC-1")");
  auto p = device();
  ASSERT_TRUE(p) << p.error().message;
  // With no interval given the wait starts at 5 s. Each slow_down adds 5 s for good, giving 10 and
  // then 15, and authorization_pending leaves it at 15. The failed first run contributes no sleep.
  EXPECT_EQ(sleeps(), (std::vector<std::chrono::milliseconds>{5s, 10s, 15s, 15s}));
  EXPECT_NE(prompt().find("(or open directly: https://v/?c=UC-1)\n"), std::string::npos);
}

TEST_F(StubFlows, DeviceFailures) {
  // A lifetime of 0 has run out before the first poll, so the token endpoint is not asked at all.
  queue_device(R"(,"expires_in":0)");
  auto expired = device();
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().message, "device code expired before approval");
  EXPECT_EQ(op_.http.count("/token"), 0u);

  op_.script["/device"].clear();
  queue_device("");
  // The body is not an OAuth error, so the message carries the raw text; the gateway's answer ends
  // the flow rather than counting as pending.
  op_.queue("/token", {.status = 502, .body = "<html>Bad Gateway</html>", .content_type = "text/html"});
  auto gateway = device();
  ASSERT_FALSE(gateway);
  EXPECT_EQ(gateway.error().message, "device grant failed: <html>Bad Gateway</html>");

  // Only the token script changes here: the single /device answer repeats for the next run.
  op_.script["/token"].clear();
  op_.queue("/token", oauth_error(400, "access_denied", "user said no"));
  EXPECT_EQ(device().error().message, "device grant failed: access_denied: user said no");

  op_.script["/device"].clear();
  // A refusal at the device endpoint is worded differently from one while polling: it names the
  // HTTP status and puts the OAuth error in brackets.
  op_.queue("/device", oauth_error(401, "invalid_client", "unknown"));
  EXPECT_EQ(device().error().message, "device authorization: HTTP 401 Unauthorized (invalid_client: unknown)");
}

TEST_F(StubFlows, DeviceNeedsADeviceEndpoint) {
  const auto base = op_.issuer();
  // An explicit null counts the same as a missing endpoint. The document also has no issuer field,
  // which discovery accepts.
  op_.discovery_body = R"({"authorization_endpoint":")" + base + R"(/auth","token_endpoint":")" + base +
                       R"(/token","device_authorization_endpoint":null})";
  auto r = device();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "this realm has no device_authorization_endpoint (enable the OAuth 2.0 Device Grant on the client)");
  // Discovery is the one request made, and the user has been shown nothing when the flow gives up.
  EXPECT_EQ(op_.http.requests().size(), 1u);
  EXPECT_EQ(prompt(), "");
}

TEST_F(StubFlows, ProbeFailureStopsTheSignInBeforeTheProvider) {
  // Every read now gives this instead of what was written, so the store cannot prove that it keeps
  // a secret. The flow finds out before discovery, rather than after the user has approved a
  // sign-in that could not be stored.
  store_->read_back_override = "";
  EXPECT_EQ(device().error().message, std::string(PROBE_REFUSAL));
  EXPECT_TRUE(op_.http.requests().empty());
}

// --- configuration and discovery ------------------------------------------------------------------

TEST(OidcConfigFromEnv, DefaultsAndTrimming) {
  {
    // A setting of blanks counts as unset and falls back to the built-in issuer.
    quarn::test::ScopedEnv i("QUARN_OIDC_ISSUER", "   ");
    quarn::test::ScopedEnv c("QUARN_OIDC_CLIENT_ID", std::nullopt);
    const auto cfg = oidc_config_from_env();
    EXPECT_TRUE(cfg.issuer.starts_with("https://"));
    EXPECT_FALSE(cfg.issuer.ends_with("/"));
    EXPECT_EQ(cfg.client_id, "quarn-native");
  }
  // All trailing slashes of the issuer go, so that a path can be appended with exactly one. The
  // client id is an opaque name and keeps its slash.
  quarn::test::ScopedEnv i("QUARN_OIDC_ISSUER", "https://id.test/realms/q///");
  quarn::test::ScopedEnv c("QUARN_OIDC_CLIENT_ID", "app/");
  EXPECT_EQ(oidc_config_from_env().issuer, "https://id.test/realms/q");
  EXPECT_EQ(oidc_config_from_env().client_id, "app/");
  // Blanks matter only when there is nothing else: a value with text in it is taken as it stands,
  // trailing space included.
  quarn::test::ScopedEnv j("QUARN_OIDC_ISSUER", "https://id.test/q ");
  EXPECT_EQ(oidc_config_from_env().issuer, "https://id.test/q ");
}

// The provider of a hub: the built-in hub's is the built-in provider, a self-hosted one's only the
// setting can name.
TEST(OidcConfigForHub, TheBuiltInHubOrTheSettingNamesTheProvider) {
  quarn::test::ScopedEnv unset("QUARN_OIDC_ISSUER", std::nullopt);
  // Asked for rather than written out, so the table follows a change of the built-in issuer.
  const std::string built_in_issuer = oidc_config_from_env().issuer;
  const std::string builtin(DEFAULT_SIGNAL_URL);
  const std::size_t host_at = builtin.find("://") + 3;
  const std::string host = builtin.substr(host_at, builtin.find('/', host_at) - host_at);
  std::string shouted = builtin;
  // toupper is undefined for negative values other than EOF, which a plain char can hold, hence
  // the cast to unsigned char first.
  for (char& ch : shouted) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    const char* name;
    std::string hub;
    std::optional<std::string> setting;
    std::optional<std::string> issuer;  // none: refused
  };
  // A setting with text wins for each hub it is paired with. Without one, the built-in hub in
  // either case, its former address and an empty hub lead to the built-in issuer, and the rest are
  // refused. The host must match as a whole: the built-in name as the start of a longer host does
  // not count, or a foreign hub could borrow the built-in provider.
  const Case cases[] = {
      {"the built-in hub", builtin, std::nullopt, built_in_issuer},
      {"the built-in hub in capitals", shouted, std::nullopt, built_in_issuer},
      {"the former built-in hub", LEGACY_SIGNAL_URL, std::nullopt, built_in_issuer},
      {"no hub named", "", std::nullopt, built_in_issuer},
      {"the built-in hub with the setting", builtin, "https://id.example.org/realms/x/", "https://id.example.org/realms/x"},
      {"a self-hosted hub with the setting", "wss://hub.example.org/ws", "https://id.example.org/realms/x/",
       "https://id.example.org/realms/x"},
      {"a loopback hub with the setting", "ws://127.0.0.1:8080/ws", "http://127.0.0.1:9/realms/q", "http://127.0.0.1:9/realms/q"},
      {"a self-hosted hub", "wss://hub.example.org/ws", std::nullopt, std::nullopt},
      {"a loopback hub", "ws://127.0.0.1:8080/ws", std::nullopt, std::nullopt},
      {"the built-in name inside another host", "wss://" + host + ".example.org/ws", std::nullopt, std::nullopt},
      {"a self-hosted hub with a blank setting", "wss://hub.example.org/ws", "  ", std::nullopt},
      {"not a URL", "hub.example.org", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    quarn::test::ScopedEnv setting("QUARN_OIDC_ISSUER", c.setting);
    const auto config = oidc_config_for_hub(c.hub);
    if (c.issuer) {
      ASSERT_TRUE(config) << config.error().message;
      EXPECT_EQ(config->issuer, *c.issuer);
      continue;
    }
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().kind, ErrorKind::Invalid);
    // The text names both the hub and the variable to set, and it is compared whole, so a change
    // of wording has to be made here as well.
    EXPECT_EQ(config.error().message, "the sign-in provider of the self-hosted hub " + c.hub +
                                          " is not known here: set QUARN_OIDC_ISSUER to the issuer address of the "
                                          "provider that hub trusts (the hub's own QUARN_OIDC_ISSUER), then sign in again");
  }
}

// Both flows stop there for a self-hosted hub, before the provider, the browser or the user hear of it.
TEST_F(StubFlows, ASelfHostedHubWithoutTheSettingStopsBothFlowsFirst) {
  // Hides the issuer the fixture set, since that setting would name a provider for the hub and
  // both flows would go on.
  quarn::test::ScopedEnv unset("QUARN_OIDC_ISSUER", std::nullopt);
  auto seams = sign_in_seams();
  // Records the URL without visiting it, so an empty opened_ below proves the browser was never
  // asked.
  seams.open_browser = [this](const std::string& url) { opened_ = url; };
  set_sign_in_seams(seams);
  const std::string hub = "ws://127.0.0.1:8080/ws";
  auto device = quarn::test::run_task(rt_, device_sign_in(hub));
  auto browser = quarn::test::run_task(rt_, browser_login(std::nullopt, false, hub));
  ASSERT_FALSE(device);
  ASSERT_FALSE(browser);
  // Both flows have to refuse with the same kind and text.
  for (const Error& error : {device.error(), browser.error()}) {
    EXPECT_EQ(error.kind, ErrorKind::Invalid);
    EXPECT_TRUE(error.message.starts_with("the sign-in provider of the self-hosted hub " + hub +
                                          " is not known here: set QUARN_OIDC_ISSUER"))
        << error.message;
  }
  EXPECT_TRUE(op_.http.requests().empty());
  EXPECT_EQ(opened_, "");
  EXPECT_EQ(prompt(), "");
  EXPECT_EQ(active_account(), std::nullopt);
}

TEST_F(StubFlows, DiscoveryStripsSlashesAndChecksTheDocument) {
  quarn::test::ScopedEnv i("QUARN_OIDC_ISSUER", op_.issuer() + "///");
  const auto cfg = oidc_config_from_env();
  auto d = quarn::test::run_task(rt_, discover(cfg.issuer, auth_http_client().value()));
  ASSERT_TRUE(d) << d.error().message;
  EXPECT_EQ(d->token_endpoint, op_.issuer() + "/token");
  // The three slashes added above are gone: the well-known path follows the host directly, without
  // a doubled slash.
  EXPECT_EQ(op_.http.requests().at(0).target, "/.well-known/openid-configuration");

  // Valid JSON alone is not enough; the error names the missing field.
  op_.discovery_body = R"({"authorization_endpoint":"http://127.0.0.1/auth"})";
  d = quarn::test::run_task(rt_, discover(cfg.issuer, auth_http_client().value()));
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().message.starts_with("OIDC discovery parse: missing field `token_endpoint`")) << d.error().message;
}

TEST_F(StubFlows, DiscoveryRefusesPlainHttpAwayFromLoopback) {
  // The stub's own loopback address is accepted elsewhere in these tests, while the same scheme on
  // another host is refused, with the discovery URL in the message.
  auto d = quarn::test::run_task(rt_, discover("http://id.example.test", auth_http_client().value()));
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().message.starts_with("OIDC discovery (http://id.example.test/.well-known/openid-configuration): "))
      << d.error().message;
  // The issuer passes here, but an endpoint inside the document is held to the same rule.
  // Otherwise a discovery answer could send tokens over plain HTTP to another host. The message
  // names the offending endpoint as well as the discovery URL.
  op_.discovery_body = R"({"authorization_endpoint":"https://id/auth","token_endpoint":"http://id.example.test/token"})";
  d = quarn::test::run_task(rt_, discover(op_.issuer(), auth_http_client().value()));
  ASSERT_FALSE(d);
  EXPECT_NE(d.error().message.find("http://id.example.test/token"), std::string::npos);
  EXPECT_TRUE(d.error().message.starts_with("OIDC discovery (" + op_.issuer()));
}

TEST_F(StubFlows, DiscoveryTimeoutKeepsItsPrefix) {
  auto seams = sign_in_seams();
  seams.http_timeout = 300ms;
  set_sign_in_seams(seams);
  // The stub answers ten times later than the 300 ms limit, so the limit is what ends the request.
  op_.discovery_delay = 3s;
  auto d = quarn::test::run_task(rt_, discover(op_.issuer(), auth_http_client().value()));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message,
            "OIDC discovery (" + op_.issuer() + "/.well-known/openid-configuration): timed out after 300 ms");
}

// --- refresh ---------------------------------------------------------------------------------------

TEST_F(StubFlows, RefreshUsesTheStoredSignInAndRotatesTheToken) {
  // Nothing is stored yet, so the call fails with the hint to log in.
  EXPECT_EQ(token().error().message, "not signed in — run `quarn login`");
  store_login(op_.issuer());
  op_.queue("/token", token_answer(jwt(R"({"sub":"s","plan":"pro"})"), "rt-2"));
  auto t = token();
  ASSERT_TRUE(t) << t.error().message;
  const auto body = op_.http.requests().back().body;
  // The token and the client id both come from the stored record: "stored-cli", not the "cli" in
  // the environment. A refresh token belongs to the client it was issued to, so a changed setting
  // must not leak into a refresh.
  EXPECT_EQ(body, "grant_type=refresh_token&refresh_token=rt-1&client_id=stored-cli");
  const auto s = decode_stored(store_->get("tokens").value()).value();
  // The rotated token must replace rt-1 in the store, because a provider that rotates may refuse
  // the old one next time. The plan is read from the new access token's payload.
  EXPECT_EQ(s.refresh_token, "rt-2");
  EXPECT_EQ(s.plan, "pro");
  EXPECT_EQ(token().value(), *t);  // from the cache
  EXPECT_EQ(op_.http.count("/token"), 1u);
}

TEST_F(StubFlows, ShortLivedTokenIsStillReturned) {
  store_login(op_.issuer());
  // Thirty seconds of life is too short to cache, so the first caller gets the token and the
  // second call refreshes again. The answer has no refresh token, which must leave the stored rt-1
  // in place rather than erase it. "brief" is no JWT and is handed on unchanged.
  op_.queue("/token", token_answer("brief", std::nullopt, 30));
  EXPECT_EQ(token().value(), "brief");
  EXPECT_EQ(token().value(), "brief");
  EXPECT_EQ(op_.http.count("/token"), 2u);
  EXPECT_EQ(decode_stored(store_->get("tokens").value())->refresh_token, "rt-1");
}

TEST_F(StubFlows, RefreshFailureWording) {
  store_login(op_.issuer());
  op_.queue("/token", oauth_error(400, "invalid_grant", ""));
  EXPECT_EQ(token().error().message, "session expired (token endpoint: invalid_grant (HTTP 400 Bad Request)) — run `quarn login`");
  // A retry needs a different token in the store. Here it still holds the refused rt-1, so
  // spending it again would only repeat the refusal.
  EXPECT_EQ(op_.http.count("/token"), 1u) << "the stored token is unchanged: not tried again";

  // Discovery failing is the provider's trouble too, never an expired session.
  op_.discovery_body = "{}";
  auto d = token();
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().message.starts_with("the sign-in provider could not answer (OIDC discovery parse: "))
      << d.error().message;

  // Replaces the record with one whose issuer is a port nothing was listening on, so the
  // connection itself fails and the text says "reached" instead of "answer".
  store_login(fmt::format("http://127.0.0.1:{}", quarn::testing::free_tcp_port()));
  auto down = token();
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().message.starts_with("the sign-in provider could not be reached (OIDC discovery (http://127.0.0.1:"))
      << down.error().message;
}

// Another program of the same sign-in refreshed while this one's refresh was on its way, and the
// provider rotates refresh tokens: the one this program read is refused, the stored successor works.
TEST_F(StubFlows, ARefusedRefreshTriesOnceMoreWithTheTokenAnotherProgramStoredMeanwhile) {
  store_login(op_.issuer());
  auto refused = oauth_error(400, "invalid_grant", "");
  // The delay keeps the refusal on its way long enough for the store to change underneath it.
  refused.delay = 300ms;
  op_.queue("/token", refused);
  op_.queue("/token", token_answer(jwt(R"({"sub":"s"})"), "rt-3"));
  // Spawned directly, because run_task would block and the test has to act while the refresh is
  // running.
  auto pending = boost::asio::co_spawn(rt_.executor(), access_token(), boost::asio::use_future);
  // Waits until the stub has seen the first request, for at most about a second (500 rounds of 2
  // ms). Storing rt-2 earlier could let the first request pick it up, and nothing would be
  // refused.
  for (int i = 0; i < 500 && op_.http.count("/token") == 0; ++i) std::this_thread::sleep_for(2ms);
  (void)store_->write("tokens", encode_stored({.refresh_token = "rt-2", .subject = "s", .username = "u",
                                                 .issuer = op_.issuer(), .client_id = "stored-cli"}));
  auto t = pending.get();
  ASSERT_TRUE(t) << t.error().message;
  ASSERT_EQ(op_.http.count("/token"), 2u);
  const auto body = op_.http.requests().back().body;
  // The retry reads the record afresh and sends rt-2; its answer then leaves rt-3 in the store.
  EXPECT_EQ(body, "grant_type=refresh_token&refresh_token=rt-2&client_id=stored-cli");
  EXPECT_EQ(decode_stored(store_->get("tokens").value())->refresh_token, "rt-3");

}

// Callers that miss the cache together wait for one refresh and take its outcome: the refresh
// token each would spend is the one just spent. The callers share one thread, so all of them are
// waiting before the first refresh can end; the answers are neither cached nor kept (a lifetime
// of 30 seconds is too short to serve), so only the shared outcome spares the second request.
TEST_F(StubFlows, CallersMissingTheCacheTogetherShareOneRefresh) {
  struct Case {
    const char* name;
    StubResponse answer;
    std::string outcome;  // the token, or the failure's text
  };
  // Success and failure are both shared: a refusal must reach the waiting callers as it is, not
  // make each of them try in turn.
  const std::vector<Case> cases = {
      {"short-lived token", token_answer("brief", "rt-2", 30), "brief"},
      {"refused", oauth_error(400, "invalid_grant", "grant revoked"),
       "session expired (token endpoint: invalid_grant: grant revoked (HTTP 400 Bad Request)) — run `quarn login`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store_login(op_.issuer());
    // The stub counts over the whole test, so each case compares with the count at its start.
    const std::size_t before = op_.http.count("/token");
    op_.queue("/token", c.answer);
    Runtime one_thread(1);
    std::vector<std::future<Result<std::string>>> calls;
    for (int i = 0; i < 20; ++i)
      calls.push_back(boost::asio::co_spawn(one_thread.executor(), access_token(), boost::asio::use_future));
    for (auto& call : calls) {
      auto r = call.get();
      // Each of the 20 callers sees the same token or the same error text, for one request in
      // total.
      EXPECT_EQ(r ? *r : r.error().message, c.outcome);
    }
    EXPECT_EQ(op_.http.count("/token") - before, 1u);
    // The served answer would otherwise stay at the front and be the next case's first answer.
    std::lock_guard lock(op_.mutex);
    op_.script.clear();
  }
}


// Only a refusal by the provider ends the sign-in for this program's views (the record stays for
// the others); a provider in trouble or out of reach, at its token endpoint or at discovery, leaves
// it signed in for the next try, fails with a kind of its own (Unreachable), and its text says so
// instead of calling the session expired.
TEST_F(StubFlows, ARefreshTheProviderRefusesSignsTheViewsOutOnceAndATroubledProviderDoesNot) {
  // Two addresses without a listener: one stands in for a moved token endpoint while discovery
  // works, the other for a whole provider that is down.
  const std::string nowhere = fmt::format("http://127.0.0.1:{}/token", quarn::testing::free_tcp_port());
  const std::string nowhere_issuer = fmt::format("http://127.0.0.1:{}", quarn::testing::free_tcp_port());
  struct Case {
    const char* name;
    quarn::testing::StubResponse answer;
    std::optional<std::string> token_endpoint;  // the discovered one unless set
    bool refused;                                // by the provider: Auth, and the views sign out
    std::string text;                            // how the failure's text begins
    std::optional<std::string> discovery = {};   // the discovery document, the default unless set
    std::optional<std::string> issuer = {};      // the stored sign-in's, the provider's unless set
  };
  const std::string expired = "session expired (token endpoint: ";
  // The status decides before the body does: 400 with invalid_grant and a bare 401 are refusals,
  // while a 500 is trouble even with a well-formed OAuth error in it. Cases with an empty answer
  // fail before the stub's token endpoint is reached.
  const Case cases[] = {
      {"invalid_grant", oauth_error(400, "invalid_grant", "Token is not active"), std::nullopt, true, expired},
      {"401 without a body", {.status = 401, .body = ""}, std::nullopt, true, expired},
      {"503", {.status = 503, .body = "<html>down</html>"}, std::nullopt, false,
       "the sign-in provider could not answer (token endpoint: HTTP 503"},
      {"500 with an OAuth body", oauth_error(500, "server_error"), std::nullopt, false,
       "the sign-in provider could not answer (token endpoint: server_error"},
      {"token endpoint out of reach", {}, nowhere, false, "the sign-in provider could not be reached (token endpoint: "},
      {"discovery unreadable", {}, std::nullopt, false, "the sign-in provider could not answer (OIDC discovery parse: ",
       "<html>maintenance</html>"},
      {"provider out of reach", {}, std::nullopt, false,
       "the sign-in provider could not be reached (OIDC discovery (" + nowhere_issuer, std::nullopt, nowhere_issuer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store_login(c.issuer.value_or(op_.issuer()));
    // Counts how often the listener is told of a refusal; it should hear of one once per sign-in,
    // and not at all about trouble.
    int told = 0;
    set_sign_in_refused_listener([&told] { ++told; });
    op_.queue("/token", c.answer);
    if (c.token_endpoint) {
      std::lock_guard lock(op_.mutex);
      // default_discovery takes no lock itself, so calling it while holding op_.mutex does not
      // deadlock.
      std::string moved = op_.default_discovery();
      const std::string own = op_.issuer() + "/token";
      // Swaps the token endpoint alone, so discovery still succeeds and the failure comes from the
      // token request.
      moved.replace(moved.find(own), own.size(), *c.token_endpoint);
      op_.discovery_body = moved;
    }
    if (c.discovery) {
      std::lock_guard lock(op_.mutex);
      op_.discovery_body = c.discovery;
    }
    const auto first = token();
    ASSERT_FALSE(first);
    // The kind is what lets a caller tell a sign-in that has ended from one worth trying again
    // later; the texts below have to agree with it.
    EXPECT_EQ(first.error().kind, c.refused ? ErrorKind::Auth : ErrorKind::Unreachable) << first.error().message;
    EXPECT_TRUE(first.error().message.starts_with(c.text)) << first.error().message;
    if (c.refused) {
      EXPECT_TRUE(first.error().message.ends_with(") \u2014 run `quarn login`")) << first.error().message;
    } else {
      EXPECT_TRUE(first.error().message.ends_with(") \u2014 try again later")) << first.error().message;
      EXPECT_EQ(first.error().message.find("expired"), std::string::npos) << first.error().message;
      EXPECT_EQ(first.error().message.find("quarn login"), std::string::npos) << first.error().message;
    }
    const bool signed_out = c.refused;
    // Two views of one record: load_signed_in_login turns empty after a refusal, while
    // load_stored_login still returns rt-1.
    const auto shown = load_signed_in_login();
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->has_value(), !signed_out);
    EXPECT_EQ(load_stored_login().value()->refresh_token, "rt-1");  // the record stays for the other programs
    EXPECT_EQ(told, signed_out ? 1 : 0);
    (void)token();  // refused again: nobody is told twice
    EXPECT_EQ(told, signed_out ? 1 : 0);
    // A sign-in stored afterwards is honoured, even one that carries the same token.
    ASSERT_TRUE(save_login(TokenResponse{.access_token = jwt(R"({"sub":"s"})"), .refresh_token = "rt-1"},
                           {op_.issuer(), "stored-cli"}, std::nullopt));
    // The refusal must not be remembered by the token's value alone: the new sign-in carries rt-1
    // again and still has to show as signed in.
    EXPECT_TRUE(load_signed_in_login().value().has_value());
    // The listener refers to this round's counter, so it is dropped before the counter goes out of
    // scope.
    set_sign_in_refused_listener({});
    (void)sign_out();
    std::lock_guard lock(op_.mutex);
    op_.script.clear();
    // Back to the default document, or the next case would inherit this one's broken or moved
    // endpoint.
    op_.discovery_body.reset();
  }
}


// Another program holds the refresh lock while it refreshes; what it stored when it lets go (its
// rotated refresh token and the access token that came with it) is what this call takes, without
// spending a refresh token of its own.
TEST_F(StubFlows, ARefreshWaitsForTheProgramRefreshingAndTakesTheTokenItKept) {
  store_login(op_.issuer());
  // Queued although it should stay unused: a needless refresh would then succeed, and the request
  // count below would expose it.
  op_.queue("/token", token_answer(jwt(R"({"sub":"s"})"), "rt-3"));
  const auto lock_file = refresh_lock_file();
  ASSERT_TRUE(lock_file) << lock_file.error().message;
  // The test plays the other program by holding the very lock file a refresh takes.
  auto held = lock_shared_file_blocking(*lock_file);
  ASSERT_TRUE(held) << held.error().message;
  auto pending = boost::asio::co_spawn(rt_.executor(), access_token(), boost::asio::use_future);
  const std::uint64_t now = unix_now_seconds();
  store_->entries["tokens"] = encode_stored({.refresh_token = "rt-2", .subject = "s", .username = "u",
                                             .issuer = op_.issuer(), .client_id = "stored-cli"});
  // The grant is the SHA-256 of the refresh token the access token came with. It matches the rt-2
  // stored above, which is what lets the waiting call trust the pair.
  store_->entries["access"] = encode_shared_access({.access_token = "kept-by-the-other",
                                                    .expiry = now + 200,
                                                    .grant = sha256_hex(std::string_view("rt-2"))});
  // Released only once both entries are in place, so the waiting call finds the rotated token
  // together with its access token.
  held->release();
  auto t = pending.get();
  ASSERT_TRUE(t) << t.error().message;
  EXPECT_EQ(*t, "kept-by-the-other");
  // Neither rt-1 nor rt-2 was spent.
  EXPECT_EQ(op_.http.count("/token"), 0u);
  EXPECT_EQ(token().value(), "kept-by-the-other");  // now from this program's cache
}

// A sign-in made while another program refreshes the previous one is stored after that refresh has
// stored its own answer, so the refresh cannot write the old account over the new one.
TEST_F(StubFlows, ASignInIsStoredInTurnWithAnotherProgramsRefresh) {
  store_login(op_.issuer());
  // A zero interval keeps the wait before the poll at its shortest.
  queue_device(R"(,"interval":0)");
  op_.queue("/token", token_answer(jwt(R"({"sub":"dev-1"})")));
  const auto lock_file = refresh_lock_file();
  ASSERT_TRUE(lock_file) << lock_file.error().message;
  auto held = lock_shared_file_blocking(*lock_file);
  ASSERT_TRUE(held) << held.error().message;
  auto pending = boost::asio::co_spawn(rt_.executor(), device_sign_in(DEFAULT_SIGNAL_URL), boost::asio::use_future);
  // The provider has answered the sign-in; the other program's refresh now stores its rotated token.
  for (int i = 0; i < 3000 && op_.http.count("/token") == 0; ++i) std::this_thread::sleep_for(10ms);
  // The exchange went through although the lock is still held, so a sign-in waits for the lock
  // only when it comes to storing its result. The loop above allows about 30 s for this (3000
  // rounds of 10 ms).
  ASSERT_EQ(op_.http.count("/token"), 1u);
  // The other program's late write for the old account "s", made while it still holds the lock.
  store_->entries["tokens"] = encode_stored({.refresh_token = "rt-2", .subject = "s", .username = "u",
                                             .issuer = op_.issuer(), .client_id = "stored-cli"});
  held->release();
  auto p = pending.get();
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->subject, "dev-1");
  // The sign-in stored last, so dev-1 stands. Without the lock the write of "s" could have landed
  // on top of it.
  EXPECT_EQ(decode_stored(store_->get("tokens").value()).value().subject, "dev-1");
  EXPECT_EQ(active_account(), "dev-1");
}

// What another program kept is taken only while it is fresh and only with the refresh token it
// came with; otherwise the stored refresh token is spent, and what it brings is kept in turn.
TEST_F(StubFlows, AKeptTokenServesOnlyItsOwnRefreshTokenWhileFresh) {
  struct Case {
    const char* name;
    std::string grant_of;  // the refresh token the kept access token came with
    std::int64_t left;     // seconds of its life left
    bool taken;
  };
  // One case passes both tests, and each of the others fails exactly one: no life left, or a grant
  // made from a different refresh token.
  const std::vector<Case> cases = {
      {"fresh, same refresh token", "rt-1", 100, true},
      {"stale", "rt-1", 0, false},
      {"another refresh token's", "rt-0", 100, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)sign_out();
    store_login(op_.issuer());
    const std::uint64_t now = unix_now_seconds();
    // Planted as another program would leave it, with the grant hashed from the case's refresh
    // token while the stored record holds rt-1.
    store_->entries["access"] = encode_shared_access({.access_token = "kept",
                                                      .expiry = static_cast<std::uint64_t>(now + c.left),
                                                      .grant = sha256_hex(std::string_view(c.grant_of))});
    const std::size_t before = op_.http.count("/token");
    // Queued for each case but served only when the kept token is turned down, which is why the
    // script is cleared at the end of the round.
    op_.queue("/token", token_answer("fresh-from-provider", "rt-2", 300));
    auto t = token();
    ASSERT_TRUE(t) << t.error().message;
    EXPECT_EQ(*t, c.taken ? "kept" : "fresh-from-provider");
    EXPECT_EQ(op_.http.count("/token") - before, c.taken ? 0u : 1u);
    if (!c.taken) {
      const auto kept = decode_shared_access(store_->get("access").value()).value();
      EXPECT_EQ(kept.access_token, "fresh-from-provider");
      // The new entry is tied to the rotated rt-2 and not to the rt-1 that was spent; with the old
      // hash no other program would accept it.
      EXPECT_EQ(kept.grant, sha256_hex(std::string_view("rt-2")));
      // Thirty seconds are taken off the stated lifetime, so 300 is kept as 270. By the same sum a
      // 30 s token has nothing left, which is why such a token is not kept.
      EXPECT_EQ(kept.expiry, unix_now_seconds() + 270);
    }
    std::lock_guard lock(op_.mutex);
    op_.script.clear();
  }
}

// --- browser sign-in ----------------------------------------------------------------------------------

TEST_F(StubFlows, BrowserIgnoresOtherPathsAndAnswersAfterTheExchange) {
  op_.queue("/token", token_answer(jwt(R"({"sub":"web-1"})")));
  std::string not_found, page;
  browse_with([&](const std::string& redirect, const std::string& state) {
    // The redirect without its path, so the thread can ask the same listener for something else
    // first.
    const auto root = redirect.substr(0, redirect.find("/callback"));
    // Browsers ask for such files unprompted. The request gets its own answer and the listener
    // goes on waiting for the real redirect.
    not_found = get(root + "/favicon.ico").body;
    page = get(redirect + "?code=the-code&state=" + state).body;
  });
  auto r = browser(std::nullopt, true);
  // The browser thread writes page and not_found, so they may be read only after the join.
  browser_.join();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->profile.subject, "web-1");
  EXPECT_EQ(r->action_status, std::nullopt);
  EXPECT_EQ(not_found, "not found");
  // The page speaks of success because it is held back until the token exchange has ended.
  EXPECT_EQ(page, callback_page_html("Signed in ✓", "quarn has your sign-in. You can close this tab."));
  // The Google choice adds an identity provider hint next to the account chooser.
  EXPECT_NE(opened_.find("&prompt=select_account&kc_idp_hint=google"), std::string::npos);
  // The prompt repeats exactly the URL given to the browser, for the case that none opens.
  EXPECT_NE(prompt().find("Opening your browser to sign in…\nIf it doesn't open, visit:\n  " + opened_ + "\n"),
            std::string::npos);
  const auto exchange = op_.http.requests().back().body;
  EXPECT_EQ(quarn::testing::form_value(exchange, "code"), "the-code");
  EXPECT_EQ(quarn::testing::form_value(exchange, "grant_type"), "authorization_code");
  EXPECT_TRUE(store_->get("tokens"));
}

TEST_F(StubFlows, BrowserRedirectFailures) {
  struct Case {
    std::string query;  // "{state}" is replaced by the flow's state
    std::string error;
  };
  // A forged state is refused before the code is spent. A code that comes without a state is
  // reported like a missing code. An error is reported with or without a state, and its
  // description is form-decoded, so "no+thanks" reads "no thanks".
  const Case cases[] = {
      {"code=c&state=forged", "state mismatch on the OAuth redirect (possible CSRF) — aborted"},
      {"code=c", "no authorization code in the redirect"},
      {"error=access_denied&state={state}", "authorization error: access_denied"},
      {"error=access_denied&error_description=no+thanks", "authorization error: access_denied no thanks"},
  };
  for (const auto& c : cases) {
    std::string page;
    browse_with([&](const std::string& redirect, const std::string& state) {
      std::string q = c.query;
      // 7 is the length of the placeholder; the state differs for each flow and is known only once
      // the URL has been opened.
      if (auto at = q.find("{state}"); at != std::string::npos) q.replace(at, 7, state);
      page = get(redirect + "?" + q).body;
    });
    auto r = browser();
    // Makes page readable here and frees browser_ for the next round's thread.
    browser_.join();
    ASSERT_FALSE(r) << c.query;
    EXPECT_EQ(r.error().message, c.error);
    // The browser gets one general page whatever went wrong; the details go to the caller alone.
    EXPECT_EQ(page, callback_page_html("Sign-in failed", "You can close this tab.")) << c.query;
  }
  // Not one of these redirects led to a token request or left anything in the store.
  EXPECT_EQ(op_.http.count("/token"), 0u);
  EXPECT_FALSE(store_->get("tokens"));
}

TEST_F(StubFlows, CancelledActionStillSignsIn) {
  op_.queue("/token", token_answer(jwt(R"({"sub":"totp"})")));
  std::string page;
  browse_with([&](const std::string& redirect, const std::string& state) {
    // The redirect carries a valid code along with the cancelled status, so the sign-in itself can
    // be completed.
    page = get(redirect + "?code=c&state=" + state + "&kc_action_status=cancelled").body;
  });
  auto r = browser("CONFIGURE_TOTP");
  browser_.join();
  ASSERT_TRUE(r) << r.error().message;
  // The cancellation is passed on as a status next to the profile, not as an error, and the page
  // speaks of the setup instead of the sign-in.
  EXPECT_EQ(r->action_status, "cancelled");
  EXPECT_EQ(page, callback_page_html("Setup cancelled", "You can return to quarn and close this tab."));
  EXPECT_NE(opened_.find("&kc_action=CONFIGURE_TOTP"), std::string::npos);
  // An account action is meant for the account in use, so the URL asks for no account choice,
  // unlike the Google sign-in above.
  EXPECT_EQ(opened_.find("prompt="), std::string::npos);
  EXPECT_TRUE(prompt().starts_with("Opening your browser to continue in your account…\n"));
  EXPECT_TRUE(store_->get("tokens"));
}

TEST_F(StubFlows, BrowserWaitTimesOutAndClosesTheListener) {
  auto seams = sign_in_seams();
  seams.browser_wait = 300ms;
  std::string redirect;
  // Notes the redirect address but never visits it, so the wait has to run out.
  seams.open_browser = [&](const std::string& url) {
    for (const auto& [k, v] : http::form_decode(url.substr(url.find('?') + 1)))
      if (k == "redirect_uri") redirect = v;
  };
  set_sign_in_seams(seams);
  auto r = browser();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "timed out waiting for the browser redirect");
  auto client = http::Client::create().value();
  // The port is taken from the recorded redirect. A failure to connect shows that the listener
  // went away with the flow, so a late redirect cannot deliver a code to it.
  auto late = client.send({.url = redirect + "?code=c"});
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().message.starts_with("connect 127.0.0.1:")) << late.error().message;
}

}  // namespace
