// The account popup and the settings page's Profile section under a private X server: signed in
// at a real identity provider on a premium plan with an @tag claimed at the hub's tag service on
// PostgreSQL, and the popup with nobody signed in, in both palettes against goldens kept in the
// tree (scripts/update_gui_goldens writes them anew); and the Profile section's tag switch closing
// and opening the inbox, as a contact sees it at the hub.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "signal-server/tests/hub_child.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/gui/goldens.hpp"
#include "tests/support/gui/gui_proc.hpp"
#include "tests/support/gui/private_bus.hpp"
#include "tests/support/gui/xvfb_display.hpp"
#include "tests/support/keyring.hpp"
#include "tests/support/oidc_provider.hpp"
#include "tests/support/postgres_suite.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/process.hpp"

namespace quarn::gui {
namespace {

using namespace std::chrono_literals;
using quarn::testing::FakePortal;
using quarn::testing::GuiOptions;
using quarn::testing::GuiProc;
using quarn::testing::eventually;
using quarn::testing::golden_mismatch;
using quarn::testing::ShownItem;
using quarn::testing::steady_shot;
using quarn::testing::TempDir;
using quarn::testing::XvfbDisplay;

class AccountLook : public quarn::testing::PostgresSuite {
 protected:
  void SetUp() override {
    PostgresSuite::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(op_.ok()) << op_.error();
    ASSERT_TRUE(keyring_.ok()) << keyring_.error();
    ASSERT_TRUE(x_.ok()) << x_.error();
    create_database("guiaccountlook");
    hub_.emplace(std::vector<std::string>{"-addr", "127.0.0.1:0"},
                 hub::testing::signed_in_hub_env(url(), op_.issuer()));
    const std::string err = hub_->wait_for_err("quarn-signal: auth");
    const auto port = hub::testing::banner_port(err);
    ASSERT_TRUE(port) << err;
    port_ = *port;
    signal_ = fmt::format("ws://127.0.0.1:{}/ws", *port);
    const std::string& signal = signal_;
    env_ = op_.person_env(root_.path(), keyring_.bus_address(), *port);
    env_.merge(std::map<std::string, std::string>{{"QUARN_IP_ECHO_URL", "http://127.0.0.1:9/"}});
    // "+premium" gives the sign-in a plan, so the plan line shows.
    const std::string log = root_.path() + "/login.log";
    ASSERT_EQ(op_.sign_in_device({quarn::testing::program_path("quarn"), "login", "--device"}, env_, "erin+premium", log), "");
    const auto claimed = run({"tag", "--signal", signal, "claim", "erin"});
    ASSERT_EQ(claimed.exit_code, 0) << claimed.output << quarn::testing::read_file_text(log);
    // The account's own settings: this test's hub, so nothing the program does leaves the machine,
    // and a level chosen, so no first-run question covers the window.
    for (const auto& [key, value] :
         std::vector<std::pair<std::string, std::string>>{{"signal", signal}, {"security_profile", "standard"}}) {
      const auto set = run({"config", "set", key, value});
      ASSERT_EQ(set.exit_code, 0) << key << ": " << set.output;
    }
  }

  quarn::testing::CommandResult run(std::vector<std::string> args,
                                    const std::map<std::string, std::string>* env = nullptr) const {
    args.insert(args.begin(), quarn::testing::program_path("quarn"));
    return quarn::testing::run_command(args, env ? *env : env_, 120s);
  }

  // Settings, then its Profile section, by the pointer.
  void open_profile_section(GuiProc& gui, const std::string& win) {
    std::optional<std::pair<int, int>> at;
    ASSERT_TRUE(gui.wait_until([&] { return (at = gui.item_centre("settings.title")).has_value(); })) << gui.log();
    ASSERT_TRUE(x_.click(win, *at));
    ASSERT_TRUE(gui.wait_until([&] { return (at = gui.item_centre("settings.section.1")).has_value(); })) << gui.log();
    ASSERT_TRUE(x_.click(win, *at));
  }

  GuiOptions options() const {
    GuiOptions o;
    o.home = env_.at("HOME");
    o.bus_address = keyring_.bus_address();
    o.security_level = std::nullopt;
    for (const char* name : {"QUARN_CONFIG_ROOT", "QUARN_OIDC_ISSUER", "QUARN_OIDC_CLIENT_ID", "QUARN_TAG_URL",
                             "QUARN_STUN_URL", "QUARN_IP_ECHO_URL"})
      o.env[name] = env_.at(name);
    return o;
  }

  quarn::testing::OidcProvider op_;
  quarn::testing::KeyringSession keyring_;
  XvfbDisplay x_;
  std::optional<hub::testing::HubChild> hub_;
  std::uint16_t port_ = 0;
  std::string signal_;
  TempDir root_{"quarn-gui-account-look"};
  std::map<std::string, std::string> env_;
};

// The Profile section first, then the popup opened over it: the popup's header (avatar, "@erin",
// name and address), the plan line, the links, the tag's copy row and the menu rows; the section's
// signed-in line, plan line, links, tag line and the switch on with the inbox up.
TEST_F(AccountLook, PopupAndProfileSectionSignedInMatchTheGoldens) {
  const std::string goldens = quarn::testing::source_path("gui/pages/tests/goldens/").string();
  struct Palette {
    const char* name;
    unsigned scheme;
  };
  for (const Palette& p : {Palette{"light", 2}, Palette{"dark", 1}}) {
    SCOPED_TRACE(p.name);
    FakePortal portal(keyring_.bus_address(), p.scheme);
    ASSERT_TRUE(portal.ok());
    GuiProc gui(quarn::testing::program_path("quarn_gui"), x_, options());
    const auto w = gui.window();
    ASSERT_TRUE(w) << gui.log();
    const std::string win = std::to_string(*w);
    ASSERT_TRUE(x_.resize(win, 1280, 940));
    // Signed in with the tag known: the chip shows it.
    ASSERT_TRUE(gui.wait_until([&] {
      const auto chip = gui.item("sidebar.account");
      return chip && chip->label == "@erin";
    }, 120s)) << gui.log() << gui.items_text();

    ASSERT_NO_FATAL_FAILURE(open_profile_section(gui, win));
    ASSERT_EQ(x_.run({"xdotool", "mousemove", "1900", "1190"}).exit_code, 0);
    ASSERT_TRUE(gui.wait_until([&] {
      const std::string items = gui.items_text();
      return gui.item("tag.settings_enable") && items.find("Your tag: @erin") != std::string::npos &&
             items.find("Inbox offline") == std::string::npos;
    }, 120s)) << gui.log() << gui.items_text();
    const std::string profile = std::string("profile_signed_in_") + p.name + "_1280x940.png";
    ASSERT_TRUE(steady_shot(gui, profile, 1280, 940)) << gui.log();
    EXPECT_EQ(golden_mismatch(gui.debug_dir() + "/" + profile, goldens, profile), "");

    // A popup finds its size and place over its first frames; the steady shot waits for both.
    std::optional<std::pair<int, int>> at;
    ASSERT_TRUE(gui.wait_until([&] { return (at = gui.item_centre("sidebar.account")).has_value(); })) << gui.log();
    ASSERT_TRUE(x_.click(win, *at));
    ASSERT_TRUE(gui.wait_until([&] { return gui.item("settings.twofa").has_value(); })) << gui.log();
    ASSERT_EQ(x_.run({"xdotool", "mousemove", "1900", "1190"}).exit_code, 0);
    const std::string popup = std::string("account_popup_") + p.name + "_1280x940.png";
    ASSERT_TRUE(steady_shot(gui, popup, 1280, 940)) << gui.log();
    EXPECT_EQ(golden_mismatch(gui.debug_dir() + "/" + popup, goldens, popup), "");
  }
}

// Nobody signed in: the popup's placeholder, the not-signed-in block and Sign in.
TEST(SignedOutPopupLook, ShotsMatchTheGoldens) {
  XvfbDisplay x;
  ASSERT_TRUE(x.ok()) << x.error();
  quarn::testing::PrivateBus bus;
  ASSERT_TRUE(bus.ok()) << bus.error();
  const std::string goldens = quarn::testing::source_path("gui/pages/tests/goldens/").string();
  for (const auto& [palette, scheme] : {std::pair{"light", 2u}, std::pair{"dark", 1u}}) {
    SCOPED_TRACE(palette);
    FakePortal portal(bus.address(), scheme);
    ASSERT_TRUE(portal.ok());
    GuiOptions options;
    options.bus_address = bus.address();
    GuiProc gui(quarn::testing::program_path("quarn_gui"), x, options);
    const auto w = gui.window();
    ASSERT_TRUE(w) << gui.log();
    const std::string win = std::to_string(*w);
    ASSERT_TRUE(x.resize(win, 1280, 940));
    std::optional<std::pair<int, int>> at;
    ASSERT_TRUE(gui.wait_until([&] { return (at = gui.item_centre("sidebar.account")).has_value(); })) << gui.log();
    ASSERT_TRUE(x.click(win, *at));
    ASSERT_TRUE(gui.wait_until([&] { return gui.item("settings.sign_in").has_value(); })) << gui.log();
    ASSERT_EQ(x.run({"xdotool", "mousemove", "1900", "1190"}).exit_code, 0);
    const std::string name = std::string("account_popup_signed_out_") + palette + "_1280x940.png";
    ASSERT_TRUE(steady_shot(gui, name, 1280, 940)) << gui.log();
    EXPECT_EQ(golden_mismatch(gui.debug_dir() + "/" + name, goldens, name), "");
  }
}

// erin and bob know each other through their tags, so bob's contact list shows erin online while
// her program holds her inbox open at the hub.
class TagSwitchWindow : public AccountLook {
 protected:
  void SetUp() override {
    AccountLook::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(bob_keyring_.ok()) << bob_keyring_.error();
    bob_env_ = op_.person_env(bob_root_.path(), bob_keyring_.bus_address(), port_);
    const std::string log = bob_root_.path() + "/login.log";
    ASSERT_EQ(op_.sign_in_device({quarn::testing::program_path("quarn"), "login", "--device"}, bob_env_, "bob", log), "");
    struct Step {
      const std::map<std::string, std::string>* env;
      std::vector<std::string> args;
    };
    for (const Step& step : {Step{&bob_env_, {"claim", "bob"}}, Step{&env_, {"contacts", "add", "bob"}},
                             Step{&bob_env_, {"contacts", "accept", "erin"}}}) {
      std::vector<std::string> args = {"tag", "--signal", signal_};
      args.insert(args.end(), step.args.begin(), step.args.end());
      const auto done = run(args, step.env);
      ASSERT_EQ(done.exit_code, 0) << step.args.back() << ": " << done.output;
    }
  }

  bool erin_online_for_bob() const {
    const auto listed = run({"--json", "tag", "--signal", signal_, "contacts"}, &bob_env_);
    return listed.output.find(R"("online":true)") != std::string::npos &&
           listed.output.find(R"("tag":"erin")") != std::string::npos;
  }

  quarn::testing::KeyringSession bob_keyring_;
  TempDir bob_root_{"quarn-gui-account-bob"};
  std::map<std::string, std::string> bob_env_;
};

// "Receive files by @tag" off closes the inbox in the click (the hub has erin offline for bob
// within seconds); on again opens it.
TEST_F(TagSwitchWindow, SwitchingOffClosesTheInboxAtTheHubAndOnOpensItAgain) {
  GuiProc gui(quarn::testing::program_path("quarn_gui"), x_, options());
  const auto w = gui.window();
  ASSERT_TRUE(w) << gui.log();
  const std::string win = std::to_string(*w);
  ASSERT_TRUE(gui.wait_until([&] {
    const auto chip = gui.item("sidebar.account");
    return chip && chip->label == "@erin";
  }, 120s)) << gui.log();
  ASSERT_TRUE(eventually([&] { return erin_online_for_bob(); }, 180s, 250ms)) << gui.log();
  ASSERT_NO_FATAL_FAILURE(open_profile_section(gui, win));

  std::optional<ShownItem> toggle;
  for (const char* want : {"off", "on"}) {
    SCOPED_TRACE(want);
    ASSERT_TRUE(gui.wait_until([&] { return (toggle = gui.item("tag.settings_enable")).has_value(); })) << gui.log();
    ASSERT_NE(toggle->label, want);
    ASSERT_TRUE(x_.click(win, toggle->centre()));
    ASSERT_TRUE(gui.wait_until([&] {
      const auto now = gui.item("tag.settings_enable");
      return now && now->label == want;
    })) << gui.log();
    const bool online = std::string(want) == "on";
    EXPECT_TRUE(eventually([&] { return erin_online_for_bob() == online; }, online ? 180s : 30s, 250ms)) << gui.log();
  }
  EXPECT_TRUE(gui.request_close());
  EXPECT_TRUE(gui.wait_exit());
}

}  // namespace
}  // namespace quarn::gui
