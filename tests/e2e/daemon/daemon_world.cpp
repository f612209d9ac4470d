/*
 * Gives each test user a home with its own daemon and test client, and ties these to the hosted
 * world, the page scripts and the address echoes. Setup problems are kept in `error_` or returned
 * as text, empty meaning success, and the suite turns them into test failures. The order is: make
 * the world, get a user, optionally place it in its own network, start its daemon, then call
 * `page_config`, which reads that daemon's URL and token.
 */
#include "tests/e2e/daemon/daemon_world.hpp"

#include <filesystem>
#include <fstream>
#include <iostream>

#include "core/json_writer.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/page_browser/page_browser.hpp"

namespace quarn::e2e {

namespace fs = std::filesystem;
using quarn::testing::PageBrowser;

DaemonUser::DaemonUser(std::string login, std::map<std::string, std::string> env)
    : CloudUser(std::move(login), std::move(env)) {
  // Each early return leaves the rest unset: without a keyring `home_` stays null, and without a
  // working home `root_` stays empty, so `ok()` has to hold before the other calls.
  if (!keyring().ok()) {
    error_ = keyring().error();
    return;
  }
  home_ = std::make_shared<quarn::testing::DaemonHome>(quarn::testing::program_path("quarnd"), keyring().bus_address());
  if (!home_->ok()) {
    error_ = home_->error();
    return;
  }
  root_ = fs::canonical(home_->root()).string();
  // The command line of this user runs in the daemon's folders; its PATH stays its own.
  for (auto& [name, value] : home_->env())
    if (name != "PATH") CloudUser::env()[name] = value;
  const std::string chooser = root_ + "/chooser";
  std::ofstream(chooser) << "#!/bin/sh\ncat '" << pick_file() << "'\n";
  fs::permissions(chooser, fs::perms::owner_all);
  // An empty pick file exists from the start, so `cat` in the chooser succeeds and prints nothing
  // until a choice is written.
  std::ofstream(pick_file()).flush();
  fs::create_directories(profile_dir());
  fs::create_directories(root_ + "/work");
}

DaemonUser::~DaemonUser() { stop_daemon(); }

std::string DaemonUser::start_daemon(const std::vector<std::string>& args, const std::map<std::string, std::string>& extra,
                                     std::uint16_t port) {
  quarn::testing::DaemonOptions options;
  options.port = port;
  options.args = args;
  options.env = daemon_env(extra);
  client_.reset();
  const auto serve = [&]() -> std::string {
    // The new process object is built before the assignment destroys the old one, so a restart on
    // the same port needs `stop_daemon()` first, or both would want the port at once.
    daemon_ = std::make_unique<quarn::testing::DaemonProc>(home_, options);
    if (!daemon_->ok()) return daemon_->error();
    client_ = std::make_unique<quarn::testing::DaemonClient>("127.0.0.1", daemon_->port(), daemon_->token());
    if (!client_->fetch_csrf()) return "the daemon gave no CSRF token: " + daemon_->log();
    return {};
  };
  return net_ ? net_->inside(serve) : serve();
}

std::map<std::string, std::string> DaemonUser::daemon_env(const std::map<std::string, std::string>& extra) {
  auto env = CloudUser::env();
  env.erase("PATH");
  env["QUARN_WEBD_PICKER"] = root_ + "/chooser";
  // `extra` goes in last, so it can override the picker or an inherited value, and even put back
  // the PATH removed above.
  for (const auto& [name, value] : extra) env[name] = value;
  return env;
}

quarn::testing::CommandResult DaemonUser::run_daemon(const std::vector<std::string>& args) {
  return home_->run(args, daemon_env({}));
}

// The process object stays after the stop, so the destructor calls `stop()` on it again; the
// client is gone until the next `start_daemon`.
void DaemonUser::stop_daemon() {
  client_.reset();
  if (daemon_) daemon_->stop();
}

json::Object DaemonUser::page_config() const {
  json::Object o;
  o.set("entry", daemon_->entry_url());
  o.set("csrf", client_ && client_->csrf ? *client_->csrf : std::string());
  o.set("profile", profile_dir());
  o.set("pick", pick_file());
  if (net_) o.set("browser", net_->browser());
  return o;
}

std::unique_ptr<quarn::testing::HttpStub> public_address_echo() {
  return std::make_unique<quarn::testing::HttpStub>([](const quarn::testing::StubRequest&) {
    return quarn::testing::StubResponse{200, "203.0.113.7", "text/plain"};
  });
}

void DaemonSuite::SetUp() {
  if (auto why = CloudWorld::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
  QUARN_NEED_BROWSER();
  world_ = std::make_unique<CloudWorld>();
  ASSERT_EQ(world_->error(), "");
  echo_ = public_address_echo();
  ASSERT_TRUE(echo_->ok());
}

DaemonUser& DaemonSuite::daemon_user(const std::string& login, bool sign_in) {
  DaemonUser& u = world_->user_of<DaemonUser>(login);
  // These checks are non-fatal because ASSERT macros need a void function; callers test
  // `HasFailure()` before going on.
  EXPECT_TRUE(u.ok()) << u.error();
  u.env()["QUARN_IP_ECHO_URL"] = echo_->base_url() + "/ip";
  if (sign_in) {
    const std::string why = world_->sign_in(u);
    EXPECT_EQ(why, "") << "sign-in of " << login;
  }
  return u;
}

void DaemonSuite::start(DaemonUser& user, std::vector<std::string> more, std::uint16_t port) {
  std::vector<std::string> args{"--no-open", "--signal", world_->signal_url()};
  args.insert(args.end(), more.begin(), more.end());
  const std::string why = user.start_daemon(args, {}, port);
  ASSERT_EQ(why, "") << user.login();
}

UserNet& DaemonSuite::own_network(DaemonUser& user) {
  // There is one slot: a second call would destroy the network that an earlier user's `net_` still
  // points to.
  user_net_ = std::make_unique<UserNet>(*world_);
  EXPECT_EQ(user_net_->error(), "");
  if (world_->idp()) {
    EXPECT_EQ(user_net_->bridge(world_->idp()->port()), "");
  }
  // The world's echo listens on this namespace's loopback, out of the user's reach.
  const std::string why = user_net_->inside([&]() -> std::string {
    // A socket belongs to the namespace it is created in, so the stub has to be built in this
    // callback. It answers .8 where the world's echo answers .7, which keeps the two apart.
    user_echo_ = std::make_unique<quarn::testing::HttpStub>([](const quarn::testing::StubRequest&) {
      return quarn::testing::StubResponse{200, "203.0.113.8", "text/plain"};
    });
    return user_echo_->ok() ? std::string() : "the user's echo did not start";
  });
  EXPECT_EQ(why, "");
  // Replaces the URL set by `daemon_user`, and must happen before the daemon starts, because
  // `daemon_env` copies the environment at launch. The pointer is null if the callback never ran.
  if (user_echo_) user.env()["QUARN_IP_ECHO_URL"] = user_echo_->base_url() + "/ip";
  user.place(*user_net_);
  return *user_net_;
}

std::future<Outcome> DaemonSuite::run_script(const std::string& script, json::Object config) const {
  config.set("shots", shots_dir());
  // What each scenario's pages asked of their daemons, for scripts/route_coverage.
  config.set("routeLog", shots_dir() + "/routes");
  return steps_.run(quarn::testing::source_path() / "tests/e2e/daemon" / script, std::move(config));
}

bool DaemonSuite::reached(const std::string& name, std::future<Outcome>& script) const {
  return steps_.reached(name, script);
}

void DaemonSuite::go(const std::string& name) const { steps_.go(name); }

void DaemonSuite::hand(const std::string& name, const std::string& text) const { steps_.hand(name, text); }

std::string DaemonSuite::ended(std::future<Outcome>& script) { return quarn::testing::PageSteps::ended(script); }

void DaemonSuite::report(const std::string& scenario, json::Object facts) {
  json::Object o;
  o.set("scenario", scenario);
  for (const auto& member : facts) o.set(member.key, member.value);
  std::string text;
  json::Writer(text).value(json::Value(std::move(o)));
  std::cout << text << std::endl;
}

std::string DaemonSuite::shots_dir() { return (PageBrowser::shots_dir() / "e2e").string(); }

}  // namespace quarn::e2e
