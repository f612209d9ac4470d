// One person's programs on one sign-in at a real provider that rotates its refresh tokens and
// revokes the whole grant when a spent one comes back: command lines started together, the daemon
// and the window beside them, page requests that need a token at the same moment, and a session
// whose access tokens are too short-lived to be kept, so that every need of one is a refresh. Each
// refresh token is spent once; nobody is signed out. Beside them, two people's sends and receives
// started together through a hub that lets only signed-in programs in.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/auth/sign_in.hpp"
#include "core/code.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "core/userdirs.hpp"
#include "core/version.hpp"
#include "signal-server/tests/hub_child.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/daemon/client.hpp"
#include "tests/support/daemon/daemon_proc.hpp"
#include "tests/support/gui/gui_proc.hpp"
#include "tests/support/gui/xvfb_display.hpp"
#include "tests/support/keyring.hpp"
#include "tests/support/oidc_provider.hpp"
#include "tests/support/process.hpp"
#include "tests/support/scoped_env.hpp"

namespace quarn::webd {
namespace {

using namespace std::chrono_literals;
using quarn::testing::CommandResult;
using quarn::testing::DaemonClient;
using quarn::testing::DaemonHome;
using quarn::testing::DaemonOptions;
using quarn::testing::DaemonProc;
using quarn::testing::OidcProvider;
using quarn::testing::RefreshCounts;

constexpr const char* NOWHERE_HUB = "ws://127.0.0.1:1/ws";  // refuses: no hub takes part
constexpr const char* REFRESH_WARNING = "session refresh failed";

enum class Store { Keyring, File };

// The device sign-in run in this process for the home whose configuration folder is `config_dir`,
// approved at `op` as `login` and stored as every sign-in stores it. Unlike `quarn login` it needs
// no token afterwards, so the stored one is left as the provider gave it. Empty on success.
std::string device_sign_in_at(OidcProvider& op, const std::string& config_dir, const std::string& bus,
                              const std::string& login) {
  quarn::testing::ScopedEnv root("QUARN_CONFIG_ROOT", config_dir.c_str());
  quarn::testing::ScopedEnv issuer("QUARN_OIDC_ISSUER", op.issuer().c_str());
  quarn::testing::ScopedEnv client("QUARN_OIDC_CLIENT_ID", op.client_id().c_str());
  quarn::testing::ProcessEnv on_bus("DBUS_SESSION_BUS_ADDRESS", bus.c_str());
  std::string approval = "no code shown";
  auth::SignInSeams seams;
  seams.write_prompt = [&](std::string_view text) {
    if (const auto code = quarn::testing::device_code_in(text)) approval = op.approve_device(*code, login);
  };
  auth::set_sign_in_seams(seams);
  Runtime rt(1);
  auto signed_in = boost::asio::co_spawn(rt.executor(), auth::device_sign_in(DEFAULT_SIGNAL_URL), boost::asio::use_future).get();
  auth::set_sign_in_seams({});
  set_active_account(std::nullopt);
  if (!signed_in) return signed_in.error().message + " / approval: " + approval;
  return {};
}

class SharedSignIn : public ::testing::Test {
 protected:
  // The provider (access tokens of `lifetime`; a sign-in's too short to use, so each program's
  // first need of a token is a refresh), the person's home with its store, and `quarn login`.
  void sign_in(Store store, std::chrono::seconds lifetime) {
    op_ = std::make_unique<OidcProvider>("quarn-native", lifetime, 30s);
    ASSERT_TRUE(op_->ok()) << op_->error();
    std::string bus;
    if (store == Store::Keyring) {
      keyring_ = std::make_unique<quarn::testing::KeyringSession>();
      ASSERT_TRUE(keyring_->ok()) << keyring_->error();
      bus = keyring_->bus_address();
    } else {
      // A bus nobody serves: no Secret Service, so the sign-in is kept in the credentials file.
      bus = "unix:path=" + scratch_.path() + "/no-bus";
    }
    bus_ = bus;
    home_ = std::make_shared<DaemonHome>(quarn::testing::program_path("quarnd"), bus);
    ASSERT_TRUE(home_->ok()) << home_->error();
    extra_ = {{"QUARN_CONFIG_ROOT", home_->config_dir()},
              {"QUARN_OIDC_ISSUER", op_->issuer()},
              {"QUARN_OIDC_CLIENT_ID", op_->client_id()},
              {"QUARN_TAG_URL", "http://127.0.0.1:1/tag"},
              {"QUARN_STUN_URL", "stun:127.0.0.1:9"},
              // A refused hub is an answer at once, not one to wait out.
              {"QUARN_CLOUD_BUSY_RETRY_SECS", "0"}};
    device_sign_in_here();
    if (HasFatalFailure()) return;
    const auto set = quarn({"config", "set", "signal", NOWHERE_HUB});
    ASSERT_EQ(set.exit_code, 0) << set.output;
    signed_in_ = op_->refresh_counts();
    ASSERT_TRUE(signed_in_.read);
  }

  // The person's sign-in, its access token too short-lived to use.
  void device_sign_in_here() { ASSERT_EQ(device_sign_in_at(*op_, home_->config_dir(), bus_, "dana"), ""); }

  CommandResult quarn(std::vector<std::string> args) const {
    args.insert(args.begin(), quarn::testing::program_path("quarn"));
    return quarn::testing::run_command(args, home_->env(extra_), 300s);
  }

  // `count` runs of `quarn whoami` started together; their results in order.
  std::vector<CommandResult> whoami_together(int count) const {
    std::vector<std::future<CommandResult>> runs;
    for (int i = 0; i < count; ++i) runs.push_back(std::async(std::launch::async, [this] { return quarn({"whoami"}); }));
    std::vector<CommandResult> out;
    for (auto& r : runs) out.push_back(r.get());
    return out;
  }

  static void expect_signed_in(const CommandResult& r, const std::string& what) {
    EXPECT_EQ(r.exit_code, 0) << what << ": " << r.output;
    EXPECT_NE(r.output.find("dana@example.test"), std::string::npos) << what << ": " << r.output;
    EXPECT_EQ(r.output.find(REFRESH_WARNING), std::string::npos) << what << ": " << r.output;
  }

  // The refreshes since the sign-in; every refresh token spent once, no grant revoked.
  int refreshes_since_sign_in() {
    const RefreshCounts now = op_->refresh_counts();
    EXPECT_TRUE(now.read);
    EXPECT_EQ(now.refused - signed_in_.refused, 0);
    EXPECT_EQ(now.revoked - signed_in_.revoked, 0);
    return now.refreshes - signed_in_.refreshes;
  }

  void start_daemon() {
    DaemonOptions o;
    o.args = {"--no-open", "--signal", NOWHERE_HUB};
    o.env = extra_;
    daemon_ = std::make_unique<DaemonProc>(home_, o);
    ASSERT_TRUE(daemon_->ok()) << daemon_->error();
  }

  // A page request that needs the account's token: the daemon asks the hub for the cloud status.
  std::string cloud_status() const {
    DaemonClient client("127.0.0.1", daemon_->port(), daemon_->token());
    return client.get("/api/cloud/status").body;
  }

  static void expect_no_sign_in_failure(const std::string& body) {
    for (const char* refusal : {"session expired", "not signed in", "invalid_grant"})
      EXPECT_EQ(body.find(refusal), std::string::npos) << body;
  }

  // The window; `on_cloud`: opened on its Cloud page.
  void start_window(bool on_cloud = false) {
    if (!x_) x_ = std::make_unique<quarn::testing::XvfbDisplay>();
    ASSERT_TRUE(x_->ok()) << x_->error();
    quarn::testing::GuiOptions options;
    options.home = home_->home();
    options.bus_address = bus_;
    options.env = extra_;
    if (on_cloud) options.env["QUARN_GUI_PAGE"] = "cloud";
    gui_ = std::make_unique<quarn::testing::GuiProc>(quarn::testing::program_path("quarn_gui"), *x_, options);
  }

  void expect_window_signed_in() {
    ASSERT_TRUE(gui_->window()) << gui_->log();
    EXPECT_TRUE(gui_->wait_until([&] {
      const auto chip = gui_->item("sidebar.account");
      return chip && chip->label.find("dana") != std::string::npos;
    }, 120s)) << gui_->log();
  }

  quarn::testing::TempDir scratch_{"quarn-shared-sign-in"};
  std::unique_ptr<OidcProvider> op_;
  std::unique_ptr<quarn::testing::KeyringSession> keyring_;
  std::string bus_;
  std::shared_ptr<DaemonHome> home_;
  std::map<std::string, std::string> extra_;
  RefreshCounts signed_in_;
  std::unique_ptr<DaemonProc> daemon_;
  std::unique_ptr<quarn::testing::XvfbDisplay> x_;
  std::unique_ptr<quarn::testing::GuiProc> gui_;
};

struct Burst {
  Store store;
  bool daemon_and_window;
};

class FiftyPrograms : public SharedSignIn, public ::testing::WithParamInterface<Burst> {};

// Fifty command lines of one account started at the same moment, alone or while the daemon and
// the window start beside them, on the keyring and on the credentials file: one refresh reaches
// the provider, and every program has the account's token.
TEST_P(FiftyPrograms, StartedTogetherRefreshOnce) {
  const Burst c = GetParam();
  sign_in(c.store, 300s);
  if (HasFatalFailure()) return;

  std::future<void> others;
  if (c.daemon_and_window) {
    others = std::async(std::launch::async, [this] {
      start_daemon();
      start_window();
    });
  }
  const auto runs = whoami_together(50);
  for (std::size_t i = 0; i < runs.size(); ++i) expect_signed_in(runs[i], "run " + std::to_string(i));
  if (c.daemon_and_window) {
    others.get();
    if (HasFatalFailure()) return;
    expect_no_sign_in_failure(cloud_status());
    expect_window_signed_in();
  }
  EXPECT_EQ(refreshes_since_sign_in(), 1);
  // Still signed in for every program.
  expect_signed_in(quarn({"whoami"}), "the run after");
}

INSTANTIATE_TEST_SUITE_P(Stores, FiftyPrograms,
                         ::testing::Values(Burst{Store::Keyring, false}, Burst{Store::File, false},
                                           Burst{Store::Keyring, true}, Burst{Store::File, true}),
                         [](const ::testing::TestParamInfo<Burst>& info) {
                           return std::string(info.param.store == Store::Keyring ? "Keyring" : "CredentialsFile") +
                                  (info.param.daemon_and_window ? "WithTheDaemonAndTheWindow" : "Alone");
                         });

// The daemon started while signed out, so its first need of a token comes with twenty page
// requests at once, after the sign-in: they wait for one refresh.
TEST_F(SharedSignIn, TwentyPageRequestsNeedingATokenTogetherRefreshOnce) {
  sign_in(Store::Keyring, 300s);
  if (HasFatalFailure()) return;
  // Signed out while the daemon starts, then signed in again: the daemon has no token of its own.
  ASSERT_EQ(quarn({"logout"}).exit_code, 0);
  start_daemon();
  if (HasFatalFailure()) return;
  op_->forget_browser_session();
  device_sign_in_here();
  if (HasFatalFailure()) return;
  signed_in_ = op_->refresh_counts();

  std::vector<std::future<std::string>> requests;
  for (int i = 0; i < 20; ++i) requests.push_back(std::async(std::launch::async, [this] { return cloud_status(); }));
  for (auto& r : requests) expect_no_sign_in_failure(r.get());
  EXPECT_EQ(refreshes_since_sign_in(), 1);
  expect_signed_in(quarn({"whoami"}), "the command line after");
}

// Access tokens too short-lived to be kept: each need of one is a refresh, so rounds of page
// requests and command lines beside the daemon and the window are many refresh cycles of one
// grant, as an hour of use is, each rotating the refresh token the others use next.
TEST_F(SharedSignIn, ADaemonAndAWindowStaySignedInThroughManyRefreshes) {
  sign_in(Store::Keyring, 30s);
  if (HasFatalFailure()) return;
  start_daemon();
  if (HasFatalFailure()) return;
  start_window();
  if (HasFatalFailure()) return;
  expect_window_signed_in();

  constexpr int ROUNDS = 8;
  for (int round = 0; round < ROUNDS; ++round) {
    std::vector<std::future<std::string>> pages;
    for (int i = 0; i < 4; ++i) pages.push_back(std::async(std::launch::async, [this] { return cloud_status(); }));
    const auto runs = whoami_together(2);
    for (auto& p : pages) expect_no_sign_in_failure(p.get());
    for (const auto& r : runs) expect_signed_in(r, "round " + std::to_string(round));
    if (HasFailure()) break;
  }
  const int refreshes = refreshes_since_sign_in();
  EXPECT_GE(refreshes, ROUNDS) << "every round needed a token that could not be kept";
  // The window, the daemon and the command line are still signed in.
  expect_window_signed_in();
  expect_no_sign_in_failure(cloud_status());
  expect_signed_in(quarn({"whoami"}), "the command line after");
  EXPECT_TRUE(daemon_->running()) << daemon_->log();
}

// The error event a `quarn --json` run ended with; an empty object when it printed none.
json::Object error_event_of(const std::string& output) {
  std::size_t at = 0;
  while (at < output.size()) {
    const std::size_t end = std::min(output.find('\n', at), output.size());
    const std::string line = output.substr(at, end - at);
    at = end + 1;
    if (!line.starts_with("{")) continue;
    auto v = json::parse(line);
    if (!v || !v->as_object()) continue;
    const auto* event = v->as_object()->find("event");
    if (event && event->as_string() && *event->as_string() == "error") return *v->as_object();
  }
  return {};
}

std::string text_member(const json::Object& o, std::string_view name) {
  const auto* v = o.find(name);
  return v && v->as_string() ? *v->as_string() : std::string();
}

// A sign-in provider in trouble is not a sign-out. The account's access tokens are too short-lived
// to keep, so each need of one is a refresh, and the provider answers its token endpoint 503 or
// drops every connection: the command line and the daemon keep the account signed in, their cloud
// and tag requests say the provider could not answer or be reached and to try again later, never
// "not signed in", and an outage is no refusal to the scripts either. Once the provider is back,
// the next request has its token without a new sign-in (the hub here is nowhere, so it is the hub
// that fails then).
TEST_F(SharedSignIn, AProviderOutageIsNoSignOutForTheCommandLineOrTheDaemonAndPassesWithIt) {
  sign_in(Store::File, 30s);
  if (HasFatalFailure()) return;
  // The account's security level chosen, so the window opens on its page, not on the first-run dialog.
  const auto level = quarn({"config", "set", "security_profile", "standard"});
  ASSERT_EQ(level.exit_code, 0) << level.output;
  start_daemon();
  if (HasFatalFailure()) return;
  DaemonClient daemon("127.0.0.1", daemon_->port(), daemon_->token());
  struct Case {
    const char* name;
    OidcProvider::Outage outage;
    std::string text;  // how the provider's failure begins
  };
  const Case cases[] = {
      {"token endpoint 503", OidcProvider::Outage::TokenEndpoint503,
       "the sign-in provider could not answer (token endpoint: HTTP 503"},
      {"provider down", OidcProvider::Outage::Down, "the sign-in provider could not be reached (OIDC discovery ("},
  };
  struct Request {
    const char* name;
    std::vector<std::string> args;  // a command line; empty for a daemon route
    const char* route;
  };
  const Request requests[] = {
      {"quarn cloud status", {"cloud", "status"}, nullptr},
      {"quarn --json cloud status", {"--json", "cloud", "status"}, nullptr},
      {"quarn tag me", {"tag", "me"}, nullptr},
      {"quarn --json tag me", {"--json", "tag", "me"}, nullptr},
      {"daemon cloud status", {}, "/api/cloud/status"},
      {"daemon tag contacts", {}, "/api/tag/contacts"},
  };
  const auto not_a_sign_out = [](const std::string& text, const std::string& what) {
    for (const char* refusal : {"not signed in", "signedOut", "session expired", "quarn login"})
      EXPECT_EQ(text.find(refusal), std::string::npos) << what << ": " << text;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(op_->set_outage(c.outage), "");
    for (const Request& r : requests) {
      SCOPED_TRACE(r.name);
      if (r.route) {
        const auto reply = daemon.get(r.route);
        not_a_sign_out(reply.body, r.name);
        EXPECT_NE(reply.body.find(c.text), std::string::npos) << reply.body;
        EXPECT_NE(reply.body.find("try again later"), std::string::npos) << reply.body;
        // The cloud routes answer every hub failure 200; the tag routes answer a failure that is
        // not the hub's own refusal 502.
        EXPECT_EQ(reply.status, std::string_view(r.route).starts_with("/api/cloud") ? 200 : 502) << reply.body;
        continue;
      }
      const CommandResult run = quarn(r.args);
      EXPECT_EQ(run.exit_code, 1) << run.output;
      not_a_sign_out(run.output, r.name);
      EXPECT_NE(run.output.find(c.text), std::string::npos) << run.output;
      EXPECT_NE(run.output.find("try again later"), std::string::npos) << run.output;
      if (r.args.front() == "--json") {
        const json::Object event = error_event_of(run.output);
        EXPECT_NE(text_member(event, "kind"), "") << run.output;
        EXPECT_NE(text_member(event, "kind"), "AuthRequired") << run.output;
      }
    }
    // Every view still reads the account as signed in.
    const auto me = daemon.get("/api/tag/me");
    EXPECT_NE(me.body.find(R"("signedIn":true)"), std::string::npos) << me.body;
    const CommandResult who = quarn({"whoami"});
    EXPECT_EQ(who.exit_code, 0) << who.output;
    EXPECT_NE(who.output.find("dana@example.test"), std::string::npos) << who.output;
    // The window opened on its Cloud page: the account in the sidebar, the provider's words where
    // the status would be, and no Sign in button.
    start_window(true);
    if (HasFatalFailure()) return;
    expect_window_signed_in();
    EXPECT_TRUE(gui_->wait_until([&] { return gui_->items_text().find(c.text) != std::string::npos; }, 120s))
        << gui_->items_text() << gui_->log();
    EXPECT_EQ(gui_->items_text().find("cloud.signin_button"), std::string::npos) << gui_->items_text();

    // The provider back: the next requests have their token, and nobody signed in again.
    ASSERT_EQ(op_->set_outage(OidcProvider::Outage::Off), "");
    const int before = refreshes_since_sign_in();
    for (const Request& r : requests) {
      SCOPED_TRACE(std::string(r.name) + ", the provider back");
      const std::string text = r.route ? daemon.get(r.route).body : quarn(r.args).output;
      not_a_sign_out(text, r.name);
      EXPECT_EQ(text.find("sign-in provider"), std::string::npos) << text;
    }
    EXPECT_GE(refreshes_since_sign_in() - before, 1) << "the provider answered again";
    // The window's Retry reads the status again with a token: what it shows then is the hub's.
    const auto retry = gui_->item_centre("common.retry");
    const auto window = gui_->window();
    ASSERT_TRUE(retry && window) << gui_->items_text();
    ASSERT_TRUE(x_->click(*window, *retry));
    EXPECT_TRUE(gui_->wait_until([&] {
      const std::string items = gui_->items_text();
      return items.find("sign-in provider") == std::string::npos && items.find("common.retry") != std::string::npos;
    }, 120s)) << gui_->items_text();
    EXPECT_EQ(gui_->items_text().find("cloud.signin_button"), std::string::npos) << gui_->items_text();
    expect_window_signed_in();
    gui_.reset();
  }
  expect_signed_in(quarn({"whoami"}), "after the outages");
  EXPECT_TRUE(daemon_->running()) << daemon_->log();
}

// Two people, each with a home and a store of their own, and a hub that lets only signed-in
// programs in. Each person's sign-in is too short-lived to use, so every program's first need of a
// token is a refresh, and all of them need it at the same moment.
class TwoAccounts : public ::testing::TestWithParam<Store> {
 protected:
  struct Account {
    std::string login;
    std::unique_ptr<quarn::testing::KeyringSession> keyring;
    std::string bus;
    std::shared_ptr<DaemonHome> home;
    std::map<std::string, std::string> extra;

    std::string email() const { return login + "@example.test"; }
    CommandResult quarn(std::vector<std::string> args) const {
      args.insert(args.begin(), quarn::testing::program_path("quarn"));
      return quarn::testing::run_command(args, home->env(extra), 300s);
    }
  };

  void SetUp() override {
    op_ = std::make_unique<OidcProvider>("quarn-native", 300s, 30s);
    ASSERT_TRUE(op_->ok()) << op_->error();
    hub_.emplace(std::vector<std::string>{"-addr", "127.0.0.1:0"},
                 std::map<std::string, std::string>{{"QUARN_REQUIRE_AUTH", "on"},
                                                    {"QUARN_OIDC_ISSUER", op_->issuer()},
                                                    {"QUARN_OIDC_JWKS", op_->issuer() + "/jwks"},
                                                    {"QUARN_OIDC_AUDIENCE", "urn:quarn:api"}});
    const std::string banner = hub_->wait_for_err("quarn-signal: limits");
    const auto port = hub::testing::banner_port(banner);
    ASSERT_TRUE(port) << banner;
    hub_url_ = fmt::format("ws://127.0.0.1:{}/ws", *port);
    for (Account* a : {&sender_, &receiver_}) {
      if (GetParam() == Store::Keyring) {
        a->keyring = std::make_unique<quarn::testing::KeyringSession>();
        ASSERT_TRUE(a->keyring->ok()) << a->keyring->error();
        a->bus = a->keyring->bus_address();
      } else {
        a->bus = "unix:path=" + scratch_.path() + "/no-bus-" + a->login;
      }
      a->home = std::make_shared<DaemonHome>(quarn::testing::program_path("quarnd"), a->bus);
      ASSERT_TRUE(a->home->ok()) << a->home->error();
      a->extra = {{"QUARN_CONFIG_ROOT", a->home->config_dir()},
                  {"QUARN_OIDC_ISSUER", op_->issuer()},
                  {"QUARN_OIDC_CLIENT_ID", op_->client_id()},
                  {"QUARN_TAG_URL", "http://127.0.0.1:1/tag"},
                  {"QUARN_STUN_URL", "stun:127.0.0.1:9"}};
      op_->forget_browser_session();
      ASSERT_EQ(device_sign_in_at(*op_, a->home->config_dir(), a->bus, a->login), "");
    }
    signed_in_ = op_->refresh_counts();
    ASSERT_TRUE(signed_in_.read);
  }

  std::unique_ptr<OidcProvider> op_;
  std::optional<hub::testing::HubChild> hub_;
  std::string hub_url_;
  quarn::testing::TempDir scratch_{"quarn-two-accounts"};
  Account sender_{"dana"}, receiver_{"erin"};
  RefreshCounts signed_in_;
};

// 25 sends of one account and the 25 receives of the other that take them, all started at once:
// every pair moves its file, each account refreshed once, nobody is signed out.
TEST_P(TwoAccounts, TwentyFiveSendsAndTheirReceivesStartedTogetherRefreshOncePerAccount) {
  namespace fs = std::filesystem;
  constexpr int PAIRS = 25;
  struct Pair {
    std::string code, sent, out_dir, content;
  };
  std::vector<Pair> pairs;
  for (int i = 0; i < PAIRS; ++i) {
    Pair p{generate_code(), fmt::format("{}/pair-{}.bin", sender_.home->root(), i),
           fmt::format("{}/in-{}", receiver_.home->root(), i), {}};
    // Small and different for every pair, so a file that reached the wrong receiver shows.
    for (int n = 0; n < 3000 + i; ++n) p.content.push_back(static_cast<char>((n * 31 + i * 7) & 0xff));
    std::ofstream(p.sent, std::ios::binary) << p.content;
    fs::create_directories(p.out_dir);
    pairs.push_back(std::move(p));
  }

  const std::string wait = "240";
  std::vector<std::future<CommandResult>> sends, receives;
  for (const Pair& p : pairs) {
    sends.push_back(std::async(std::launch::async, [&, p] {
      return sender_.quarn({"--yes", "send", "--signal", hub_url_, "--wait", wait, "--code", p.code, p.sent});
    }));
    receives.push_back(std::async(std::launch::async, [&, p] {
      return receiver_.quarn(
          {"--yes", "recv", "--signal", hub_url_, "--wait", wait, "--out", p.out_dir, "--code", p.code});
    }));
  }
  for (int i = 0; i < PAIRS; ++i) {
    const CommandResult sent = sends[i].get();
    const CommandResult received = receives[i].get();
    const std::string what = fmt::format("pair {}\nsend: {}\nrecv: {}", i, sent.output, received.output);
    EXPECT_EQ(sent.exit_code, 0) << what;
    EXPECT_EQ(received.exit_code, 0) << what;
    for (const CommandResult* r : {&sent, &received})
      EXPECT_EQ(r->output.find(REFRESH_WARNING), std::string::npos) << what;
    EXPECT_EQ(quarn::testing::read_file_text(fmt::format("{}/pair-{}.bin", pairs[i].out_dir, i)), pairs[i].content)
        << what;
  }

  const RefreshCounts now = op_->refresh_counts();
  ASSERT_TRUE(now.read);
  EXPECT_EQ(now.refreshes - signed_in_.refreshes, 2) << "one for each account";
  EXPECT_EQ(now.refused - signed_in_.refused, 0);
  EXPECT_EQ(now.revoked - signed_in_.revoked, 0);
  for (const Account* a : {&sender_, &receiver_}) {
    const CommandResult who = a->quarn({"whoami"});
    EXPECT_EQ(who.exit_code, 0) << a->login << ": " << who.output;
    EXPECT_NE(who.output.find(a->email()), std::string::npos) << a->login << ": " << who.output;
    EXPECT_EQ(who.output.find(REFRESH_WARNING), std::string::npos) << a->login << ": " << who.output;
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, TwoAccounts, ::testing::Values(Store::Keyring, Store::File),
                         [](const ::testing::TestParamInfo<Store>& info) {
                           return std::string(info.param == Store::Keyring ? "Keyring" : "CredentialsFile");
                         });

}  // namespace
}  // namespace quarn::webd
