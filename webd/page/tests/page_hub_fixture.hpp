#pragma once
// The People view against the real hub: the hub program with its tag service on PostgreSQL and
// sign-in at a real OpenID provider; the page's user "ann" is the daemon program in a home of its
// own, signed in through the device flow and holding @ann; the other person, "bob", is the `quarn`
// command line in a home and keyring of its own, signed in the same way and holding @bob. The
// daemon's chooser gives the lines of the file `chosen` in its home, which page scripts write
// before they press a Choose button. A script that needs the command line mid-flow waits at a
// named step (`reached`) until the test says `go`.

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

#include "core/json.hpp"
#include "core/json_writer.hpp"
#include "signal-server/tests/hub_child.hpp"
#include "tests/e2e/e2e_fixture.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/daemon/client.hpp"
#include "tests/support/daemon/daemon_proc.hpp"
#include "tests/support/keyring.hpp"
#include "tests/support/oidc_provider.hpp"
#include "tests/support/page_browser/page_browser.hpp"
#include "tests/support/page_browser/page_steps.hpp"
#include "tests/support/postgres_suite.hpp"
#include "tests/support/process.hpp"
#include "webd/events/tests/page_socket.hpp"

namespace quarn::webd::pagehub {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quarn::testing::DaemonClient;
using quarn::testing::DaemonHome;
using quarn::testing::DaemonProc;
using quarn::testing::PageBrowser;

inline std::optional<json::Object> object_of(const std::string& text) {
  auto v = json::parse(text);
  if (!v || !v->as_object()) return std::nullopt;
  return *v->as_object();
}

inline std::string text_of(const json::Object& o, std::string_view key) {
  const json::Value* v = o.find(key);
  return v && v->as_string() ? *v->as_string() : std::string();
}

// An outside text that would be markup if a page let it be.
inline const std::string MARKUP = "<img src=x onerror=alert(1)>";

// What one run of the command line gave.
struct Ran {
  int status = -1;
  std::string out, err;
};

// The person at the command line.
struct CliUser {
  std::string login;
  quarn::testing::KeyringSession keyring;
  e2e::Peer peer{std::string()};
  std::string signal_url;

  // quarn ARGS... (the tag verbs get the hub's signalling address first).
  e2e::Proc start(std::vector<std::string> args, std::optional<std::string> stdin_text = std::nullopt) const {
    if (!args.empty() && args.front() == "tag") args.insert(args.begin() + 1, {"--signal", signal_url});
    return peer.run(args, {}, std::move(stdin_text));
  }
  Ran run(std::vector<std::string> args, std::optional<std::string> stdin_text = std::nullopt) const {
    e2e::Proc p = start(std::move(args), std::move(stdin_text));
    Ran r;
    r.status = p.wait(180s);
    r.out = p.out();
    r.err = p.err();
    return r;
  }
};

class HubPeopleTest : public quarn::testing::PostgresSuite {
 protected:
  void SetUp() override {
    PostgresSuite::SetUp();
    if (IsSkipped()) return;
    QUARN_NEED_BROWSER();
    ASSERT_TRUE(op_.ok()) << op_.error();
    create_database("pagepeople");
    hub_.emplace(std::vector<std::string>{"-addr", "127.0.0.1:0"},
                 hub::testing::signed_in_hub_env(url(), op_.issuer()));
    const std::string err = hub_->wait_for_err("quarn-signal: auth");
    const auto port = hub::testing::banner_port(err);
    ASSERT_TRUE(port) << err;
    hub_port_ = *port;
    signal_url_ = fmt::format("ws://127.0.0.1:{}/ws", hub_port_);
    ASSERT_TRUE(home_->ok()) << home_->error();
    root_ = fs::canonical(home_->root()).string();
    std::ofstream(root_ + "/chooser") << "#!/bin/sh\ncat '" + root_ + "/chosen'\n";
    fs::permissions(root_ + "/chooser", fs::perms::owner_all);
    std::ofstream(root_ + "/chosen").close();
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    ASSERT_NO_FATAL_FAILURE(sign_in_daemon());
    ASSERT_NO_FATAL_FAILURE(sign_in_cli());
  }

  std::map<std::string, std::string> tag_env() const {
    return {{"QUARN_OIDC_ISSUER", op_.issuer()},
            {"QUARN_OIDC_CLIENT_ID", op_.client_id()},
            {"QUARN_TAG_URL", fmt::format("http://127.0.0.1:{}/tag", hub_port_)},
            {"QUARN_STUN_URL", "stun:127.0.0.1:9"}};
  }

  // The daemon in ann's home (on `port` when given: a restart), its CSRF token and an event socket.
  void start_daemon(std::uint16_t port = 0) {
    auto env = tag_env();
    env["QUARN_WEBD_PICKER"] = root_ + "/chooser";
    env.insert(daemon_env_.begin(), daemon_env_.end());
    daemon_ = std::make_unique<DaemonProc>(
        home_, quarn::testing::DaemonOptions{.port = port, .args = {"--no-open", "--signal", signal_url_}, .env = env});
    ASSERT_TRUE(daemon_->ok()) << daemon_->error();
    client_ = std::make_unique<DaemonClient>("127.0.0.1", daemon_->port(), daemon_->token());
    ASSERT_TRUE(client_->fetch_csrf());
    socket_ = std::make_unique<testing::PageSocket>(daemon_->port(), testing::PageSocketOptions{.token = daemon_->token()});
    ASSERT_TRUE(socket_->open()) << socket_->status();
  }
  // A daemon stopped and started again on its port: signed in still (the token is in the keyring).
  void restart_daemon() {
    const auto port = daemon_->port();
    socket_.reset();
    daemon_->stop();
    daemon_.reset();
    ASSERT_NO_FATAL_FAILURE(start_daemon(port));
    ASSERT_TRUE(inbox_up()) << daemon_->log();
  }

  // The daemon's tag inbox is subscribed at the hub.
  bool inbox_up() const {
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto me = client_->get("/api/tag/me");
      if (me.status == 200 && me.body.find(R"("inboxUp":true)") != std::string::npos) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  void sign_in_daemon() {
    auto login = std::async(std::launch::async, [this] { return client_->post("/api/auth/login", R"({"device":true})"); });
    std::string code;
    ASSERT_TRUE(socket_->wait_for(
        [&](const std::string& m) {
          constexpr std::string_view MARK = "enter the code:  ";
          auto o = object_of(m);
          if (!o || text_of(*o, "transferId") != "signin" || !o->find("notices")) return false;
          const std::string text = json::to_string(*o->find("notices"));
          const auto at = text.find(MARK);
          if (at == std::string::npos) return false;
          code = text.substr(at + MARK.size(), text.find("\\n", at) - at - MARK.size());
          return true;
        },
        120s))
        << ::testing::PrintToString(socket_->messages());
    op_.forget_browser_session();
    ASSERT_EQ(op_.approve_device(code, "ann"), "");
    const auto signed_in = login.get();
    ASSERT_EQ(signed_in.status, 200) << signed_in.body;
    if (!claim_in_setup_) return;
    const auto claimed = client_->post("/api/tag/claim", R"({"tag":"ann"})");
    ASSERT_EQ(claimed.status, 200) << claimed.body;
    ASSERT_TRUE(inbox_up()) << daemon_->log();
  }

  void sign_in_cli() {
    ASSERT_TRUE(bob_.keyring.ok()) << bob_.keyring.error();
    bob_.signal_url = signal_url_;
    for (auto& [k, v] : tag_env()) bob_.peer.env()[k] = v;
    bob_.peer.env()["DBUS_SESSION_BUS_ADDRESS"] = bob_.keyring.bus_address();
    e2e::Proc login = bob_.start({"login", "--device"});
    constexpr std::string_view LABEL = "and enter the code:  ";
    ASSERT_TRUE(login.wait_for_err(std::string(LABEL), 120s)) << login.err();
    std::string err = login.err();
    for (int i = 0; i < 250 && err.find('\n', err.find(LABEL)) == std::string::npos; ++i) {
      std::this_thread::sleep_for(20ms);
      err = login.err();
    }
    const auto at = err.find(LABEL) + LABEL.size();
    op_.forget_browser_session();
    ASSERT_EQ(op_.approve_device(err.substr(at, err.find('\n', at) - at), bob_.login), "");
    ASSERT_EQ(login.wait(120s), 0) << login.out() << login.err();
    const Ran claimed = bob_.run({"tag", "claim", "bob"});
    ASSERT_EQ(claimed.status, 0) << claimed.out << claimed.err;
  }

  // SQL on the hub's database; psql's output, trimmed.
  std::string sql(const std::string& statement) const {
    const auto r = quarn::testing::run_command({"psql", url(), "-v", "ON_ERROR_STOP=1", "-Atc", statement});
    EXPECT_EQ(r.exit_code, 0) << statement << ": " << r.output;
    std::string out = r.output;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
  }
  // The id of the newest open offer to the holder of the handle `recipient` (made, or pushed to
  // the recipient already), once the hub holds one.
  std::string offer_to(const std::string& recipient) const {
    for (int i = 0; i < 1200; ++i) {
      const std::string id = sql(fmt::format(
          "select o.id from tag_offers o join tag_users u on u.user_sub = o.recipient_sub where o.state in ('created', "
          "'delivered') and u.tag = '{}' order by o.created_at desc limit 1",
          recipient));
      if (!id.empty()) return id;
      std::this_thread::sleep_for(100ms);
    }
    return {};
  }

  std::string config(const std::string& script_flow, json::Object extra = {}) const {
    extra.set("flow", script_flow);
    extra.set("entry", daemon_->entry_url());
    extra.set("csrf", *client_->csrf);
    extra.set("shots", PageBrowser::shots_dir().string());
    extra.set("sync", steps_.sync_dir());
    extra.set("chosen", root_ + "/chosen");
    extra.set("root", root_);
    std::string out;
    json::Writer(out).value(json::Value(std::move(extra)));
    return out;
  }
  // Runs `script` with `flow`; runs on its own thread, so the test can act at its steps.
  std::future<std::map<std::string, std::string>> start_script(const std::string& script, const std::string& flow,
                                                               json::Object extra = {}) const {
    return steps_.run_text(quarn::testing::source_path() / "webd/page/tests" / script, config(flow, std::move(extra)),
                           900s);
  }
  bool reached(const std::string& name, std::future<std::map<std::string, std::string>>& script) const {
    return steps_.reached(name, script);
  }
  // Why a script ended before a step: its error, once it has ended.
  static std::string ended(std::future<std::map<std::string, std::string>>& script) {
    return quarn::testing::PageSteps::ended(script);
  }
  void go(const std::string& name) const { steps_.go(name); }

  // More of the daemon's environment, for a test to set before SetUp.
  std::map<std::string, std::string> daemon_env_;
  // ann claims @ann before the test (a test of the claim itself leaves that to the page).
  bool claim_in_setup_ = true;
  quarn::testing::OidcProvider op_;
  std::optional<hub::testing::HubChild> hub_;
  std::uint16_t hub_port_ = 0;
  std::string signal_url_;
  std::shared_ptr<DaemonHome> home_ = std::make_shared<DaemonHome>(quarn::testing::program_path("quarnd"));
  std::string root_;
  std::unique_ptr<DaemonProc> daemon_;
  std::unique_ptr<DaemonClient> client_;
  std::unique_ptr<testing::PageSocket> socket_;
  CliUser bob_{.login = "bob"};
  quarn::testing::PageSteps steps_;
};

}  // namespace quarn::webd::pagehub
