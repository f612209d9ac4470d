// Signing out while the real program hosts a file for a command-line peer, both people signed in
// at a real identity provider and known to each other through the hub's tag service on
// PostgreSQL: the transfer goes on to the last byte with its status line, while the account, the
// tag inbox (the peer sees the user go offline) and the stored sign-in go.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "signal-server/tests/hub_child.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/gui/gui_proc.hpp"
#include "tests/support/gui/xvfb_display.hpp"
#include "tests/support/keyring.hpp"
#include "tests/support/oidc_provider.hpp"
#include "tests/support/postgres_suite.hpp"
#include "tests/support/process.hpp"
#include "tests/support/eventually.hpp"

namespace quarn::gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quarn::testing::GuiOptions;
using quarn::testing::GuiProc;
using quarn::testing::TempDir;
using quarn::testing::XvfbDisplay;
using quarn::testing::ShownItem;
using quarn::testing::eventually;

const std::string NOT_SIGNED_IN = "Not signed in";

int percent_of(const std::string& label) {
  try {
    return std::stoi(label);
  } catch (...) {
    return -1;
  }
}

// One person: a configuration folder and a keyring of their own, and the command line run there.
struct Person {
  std::string login;
  TempDir root{"quarn-gui-person"};
  std::unique_ptr<quarn::testing::KeyringSession> keyring = std::make_unique<quarn::testing::KeyringSession>();
  std::map<std::string, std::string> env;

  quarn::testing::CommandResult run(std::vector<std::string> args, std::chrono::seconds bound = 120s) const {
    args.insert(args.begin(), quarn::testing::program_path("quarn"));
    return quarn::testing::run_command(args, env, bound);
  }
  std::string home() const { return root.path() + "/home"; }
};

class SignOutWindow : public quarn::testing::PostgresSuite {
 protected:
  void SetUp() override {
    PostgresSuite::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(op_.ok()) << op_.error();
    ASSERT_TRUE(x_.ok()) << x_.error();
    create_database("guisignout");
    hub_.emplace(std::vector<std::string>{"-addr", "127.0.0.1:0"},
                 hub::testing::signed_in_hub_env(url(), op_.issuer()));
    const std::string err = hub_->wait_for_err("quarn-signal: auth");
    const auto port = hub::testing::banner_port(err);
    ASSERT_TRUE(port) << err;
    signal_url_ = fmt::format("ws://127.0.0.1:{}/ws", *port);
    for (Person* p : {&alice_, &bob_}) {
      ASSERT_TRUE(p->keyring->ok()) << p->keyring->error();
      p->env = op_.person_env(p->root.path(), p->keyring->bus_address(), *port);
      p->env.merge(std::map<std::string, std::string>{{"QUARN_IP_ECHO_URL", "http://127.0.0.1:9/"}});
      sign_in(*p);
      if (HasFatalFailure()) return;
    }
  }

  // `quarn login --device`, approved at the provider as the code appears.
  void sign_in(Person& p) {
    const std::string log = p.root.path() + "/login.log";
    ASSERT_EQ(op_.sign_in_device({quarn::testing::program_path("quarn"), "login", "--device"}, p.env, p.login, log), "");
    const auto who = p.run({"whoami"});
    ASSERT_EQ(who.output.find("Not signed in"), std::string::npos) << who.output << quarn::testing::read_file_text(log);
  }

  std::vector<std::string> tag(std::vector<std::string> args) const {
    args.insert(args.begin(), {"tag", "--signal", signal_url_});
    return args;
  }

  // Whether bob's contact list shows alice online.
  bool alice_online_for_bob() const {
    const auto listed = bob_.run({"--json", "tag", "--signal", signal_url_, "contacts"});
    return listed.output.find(R"("online":true)") != std::string::npos &&
           listed.output.find(R"("tag":"alice")") != std::string::npos;
  }

  quarn::testing::OidcProvider op_;
  XvfbDisplay x_;
  std::optional<hub::testing::HubChild> hub_;
  std::string signal_url_;
  Person alice_{"alice"}, bob_{"bob"};
};

TEST_F(SignOutWindow, TheTransferGoesOnWhileTheAccountTheInboxAndTheStoredSignInGo) {
  for (Person* p : {&alice_, &bob_}) {
    const auto claimed = p->run(tag({"claim", p->login}));
    ASSERT_EQ(claimed.exit_code, 0) << claimed.output;
  }
  const auto asked = alice_.run(tag({"contacts", "add", "bob"}));
  ASSERT_EQ(asked.exit_code, 0) << asked.output;
  const auto accepted = bob_.run(tag({"contacts", "accept", "alice"}));
  ASSERT_EQ(accepted.exit_code, 0) << accepted.output;
  // alice's own settings: this hub, a level chosen, and 8 Mbit/s, so 48 MiB take about 50 s.
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"signal", signal_url_}, {"security_profile", "standard"}, {"bandwidth_mbps", "8"}}) {
    const auto set = alice_.run({"config", "set", key, value});
    ASSERT_EQ(set.exit_code, 0) << key << ": " << set.output;
  }
  constexpr int MIB = 48;
  const fs::path file = fs::path(alice_.root.path()) / "big.bin";
  {
    std::ofstream out(file, std::ios::binary);
    std::string block(1 << 20, 'q');
    for (int i = 0; i < MIB; ++i) {
      block[0] = static_cast<char>(i);
      out << block;
    }
  }

  GuiOptions options;
  options.args = {file.string()};
  options.home = alice_.home();
  options.bus_address = alice_.keyring->bus_address();
  options.security_level = std::nullopt;
  for (const char* name : {"QUARN_CONFIG_ROOT", "QUARN_OIDC_ISSUER", "QUARN_OIDC_CLIENT_ID", "QUARN_TAG_URL",
                           "QUARN_STUN_URL", "QUARN_IP_ECHO_URL"})
    options.env[name] = alice_.env.at(name);
  GuiProc gui(quarn::testing::program_path("quarn_gui"), x_, options);
  const auto w = gui.window();
  ASSERT_TRUE(w) << gui.log();

  // Signed in: the sidebar names her, and bob sees her online once her inbox is up.
  ASSERT_TRUE(gui.wait_until([&] {
    const auto chip = gui.item("sidebar.account");
    return chip && chip->label.find("alice") != std::string::npos;
  }, 120s)) << gui.log();
  // Nothing touches the window meanwhile: each step of the way there asks for its own frame.
  ASSERT_TRUE(eventually([&] { return alice_online_for_bob(); }, 180s, 250ms)) << gui.log();

  std::optional<ShownItem> send;
  ASSERT_TRUE(gui.wait_until([&] {
    send = gui.item("host.send_copy");
    return send && send->enabled;
  }, 120s)) << gui.log();
  ASSERT_TRUE(x_.click(*w, send->centre()));
  const auto code = gui.copied_room_code();
  ASSERT_TRUE(code) << gui.log();
  ASSERT_EQ(x_.run({"xdotool", "mousemove", "1900", "1190"}).exit_code, 0);

  const fs::path out = fs::path(bob_.root.path()) / "in";
  fs::create_directories(out);
  const std::string recv_log = bob_.root.path() + "/recv.log";
  quarn::testing::ChildProcess recv({quarn::testing::program_path("quarn"), "recv", "--signal", signal_url_, "--code", *code, "--out", out.string()},
                                    recv_log, bob_.env);
  ASSERT_TRUE(gui.wait_until([&] {
    const auto bar = gui.item("status.progress_bar");
    return bar && percent_of(bar->label) >= 2;
  }, 240s)) << gui.log() << quarn::testing::read_file_text(recv_log);

  // Signed out while the bytes flow; the program follows within its refresh.
  const auto logout = alice_.run({"logout"});
  ASSERT_EQ(logout.exit_code, 0) << logout.output;
  ASSERT_TRUE(gui.wait_until([&] {
    const auto chip = gui.item("sidebar.account");
    return chip && chip->label == NOT_SIGNED_IN;
  }, 120s)) << gui.log();
  // The status line stays with the running transfer.
  const auto bar = gui.item("status.progress_bar");
  ASSERT_TRUE(bar);
  const int shown = percent_of(bar->label);
  EXPECT_GE(shown, 2);
  EXPECT_LT(shown, 100) << "the transfer ended before the sign-out was seen; nothing was shown";
  // The inbox is closed: bob sees her offline.
  EXPECT_TRUE(eventually([&] { return !alice_online_for_bob(); }, 120s, 250ms));

  // The transfer ends whole, and the program signed nobody back in on the way.
  ASSERT_TRUE(eventually([&] { return !recv.running(); }, 600s, 250ms)) << quarn::testing::read_file_text(recv_log);
  const fs::path got = out / "big.bin";
  ASSERT_TRUE(fs::exists(got)) << quarn::testing::read_file_text(recv_log);
  EXPECT_EQ(quarn::testing::read_file_text(got.string()), quarn::testing::read_file_text(file.string()));
  EXPECT_NE(quarn::testing::read_file_text(recv_log).find("receive complete"), std::string::npos)
      << quarn::testing::read_file_text(recv_log);
  const auto chip = gui.item("sidebar.account");
  ASSERT_TRUE(chip);
  EXPECT_EQ(chip->label, NOT_SIGNED_IN);
  const auto who = alice_.run({"whoami"});
  EXPECT_NE(who.output.find("Not signed in."), std::string::npos) << who.output;
  EXPECT_TRUE(gui.request_close());
  EXPECT_TRUE(gui.wait_exit());
}

}  // namespace
}  // namespace quarn::gui
