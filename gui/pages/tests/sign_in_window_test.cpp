// The real program signs in as a person would: under a private X server the account chip's panel
// starts the sign-in, the program opens the identity provider's address the way it opens any
// address (xdg-open, which hands it to the command in BROWSER), and headless Chromium goes through
// the real provider's login and consent pages back to the program's loopback callback. The chip
// shows the account's name, and the sign-in is stored where the command line finds it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <sys/stat.h>

#include <fmt/core.h>

#include "core/auth/token_store.hpp"
#include "core/json.hpp"
#include "signal-server/tests/hub_child.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/gui/gui_proc.hpp"
#include "tests/support/gui/xvfb_display.hpp"
#include "tests/support/keyring.hpp"
#include "tests/support/oidc_provider.hpp"
#include "gui/pages/tests/sign_in_browser.hpp"
#include "tests/support/page_browser/page_browser.hpp"
#include "tests/support/process.hpp"
#include "tests/support/scoped_env.hpp"

namespace quarn::gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quarn::testing::GuiOptions;
using quarn::testing::GuiProc;
using quarn::testing::PageBrowser;
using quarn::testing::TempDir;
using quarn::testing::XvfbDisplay;
using quarn::testing::ShownItem;

class SignInWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    QUARN_NEED_BROWSER();
    ASSERT_TRUE(provider_.ok()) << provider_.error();
    ASSERT_TRUE(keyring_.ok()) << keyring_.error();
    ASSERT_TRUE(x_.ok()) << x_.error();
    fs::create_directories(config_);
    // The program's hub is this test's own, so nothing it does after signing in leaves the machine.
    const auto port = hub::testing::banner_port(hub_.wait_for_err("quarn-signal listening on ")).value_or(0);
    ASSERT_NE(port, 0);
    hub_port_ = port;
    std::ofstream(config_ + "/gui_settings.json") << fmt::format(R"({{"signal":"ws://127.0.0.1:{}/ws"}})", port);
    browser_.write();
  }

  GuiOptions options() const {
    GuiOptions o;
    o.bus_address = keyring_.bus_address();
    o.env = {{"QUARN_CONFIG_ROOT", config_},
             {"QUARN_OIDC_ISSUER", provider_.issuer()},
             {"QUARN_OIDC_CLIENT_ID", provider_.client_id()},
             {"QUARN_STUN_URL", "stun:127.0.0.1:9"},
             {"QUARN_IP_ECHO_URL", "http://127.0.0.1:9/"},
             {"BROWSER", browser_.command()},
             {"XDG_DATA_DIRS", browser_.no_desktop()},
             {"XDG_CONFIG_DIRS", browser_.no_desktop()}};
    return o;
  }

  // The pointer goes to the item and a frame (drawn for a shot) sees it there before the button
  // goes down, so the press lands on a frame that already knows what is under the pointer.
  void click(GuiProc& gui, unsigned long window, const ShownItem& at) {
    ASSERT_EQ(x_.run({"xdotool", "mousemove", "--window", std::to_string(window), std::to_string(at.cx()),
                      std::to_string(at.cy())})
                  .exit_code,
              0);
    ASSERT_TRUE(gui.shot("pointer.png")) << gui.log();
    ASSERT_EQ(x_.run({"xdotool", "click", "1"}).exit_code, 0);
  }

  // A shot of the window, kept beside the page tests' shots for a person to look at.
  static bool keep_shot(GuiProc& gui, const std::string& name) {
    if (!gui.shot(name)) return false;
    std::error_code ec;
    fs::create_directories(PageBrowser::shots_dir(), ec);
    fs::copy_file(fs::path(gui.debug_dir()) / name, PageBrowser::shots_dir() / ("window-" + name),
                  fs::copy_options::overwrite_existing, ec);
    return true;
  }

  // The popup's last row lies inside the popup, which ends at the chip: a frame that drew it with
  // the size it had before its rows changed leaves the rows below its edge, cut off.
  static bool popup_settled(const GuiProc& gui, const std::string& last_row) {
    const auto chip = gui.item("sidebar.account");
    const auto row = gui.item(last_row);
    return chip && row && row->y + row->height <= chip->y + 0.5f;
  }

  quarn::testing::OidcProvider provider_;
  quarn::testing::KeyringSession keyring_;
  XvfbDisplay x_;
  hub::testing::HubChild hub_{std::vector<std::string>{"-addr", "127.0.0.1:0"}};
  TempDir dir_{"quarn-gui-sign-in-window"};
  std::string config_ = dir_.path() + "/config";
  testing::SignInBrowser browser_{"erin"};
  std::uint16_t hub_port_ = 0;
};

TEST_F(SignInWindow, TheAccountPanelSignsInThroughTheBrowser) {
  // Chromium drops its requests when this namespace's network changes; tests that change it wait.
  const quarn::testing::HostNetworkLock calm(quarn::testing::HostNetworkLock::Mode::Browse);
  GuiProc gui(quarn::testing::program_path("quarn_gui"), x_, options());
  const auto w = gui.window();
  ASSERT_TRUE(w) << gui.log();

  std::optional<ShownItem> chip;
  ASSERT_TRUE(gui.wait_until([&] { return (chip = gui.item("sidebar.account")).has_value(); })) << gui.log();
  EXPECT_EQ(chip->label, "Not signed in");
  click(gui, *w, *chip);
  // A popup finds its size and place over its first frames: the button is clicked where two frames
  // in a row (each drawn for a shot) put it.
  std::optional<ShownItem> sign_in;
  ASSERT_TRUE(gui.wait_until([&] {
    const auto before = gui.item("settings.sign_in");
    if (!before || !gui.shot("popup.png")) return false;
    sign_in = gui.item("settings.sign_in");
    return sign_in && sign_in->cx() == before->cx() && sign_in->cy() == before->cy();
  })) << gui.log();
  const std::string before_click = gui.items_text();
  click(gui, *w, *sign_in);

  // The browser has the provider's address while the program waits for it.
  ASSERT_TRUE(gui.wait_until([&] { return browser_.opened_count() >= 1; }, 120s))
      << gui.log() << "\nbefore the click: " << before_click
      << "\nnow: " << gui.items_text();
  const std::string url = browser_.opened();
  EXPECT_TRUE(url.starts_with(provider_.issuer() + "/auth?")) << url;
  EXPECT_NE(url.find("code_challenge_method=S256"), std::string::npos) << url;
  ASSERT_TRUE(gui.wait_until([&] {
    const auto now = gui.item("sidebar.account");
    return now && now->label == "Signing in\u2026";
  })) << gui.log();
  EXPECT_FALSE(gui.item("settings.sign_in"));  // no second start while one runs

  browser_.release();
  ASSERT_TRUE(gui.wait_until([&] {
    const auto now = gui.item("sidebar.account");
    return now && now->label.starts_with("erin");
  }, 240s)) << gui.log() << browser_.log();
  EXPECT_EQ(gui.item("sidebar.account")->label, "erin <erin@example.te\u2026");  // the name rule, cut at 22
  // The result came from the runtime with no input since: the frames it woke also finish the
  // popup's new size, so its rows are drawn whole without the pointer moving.
  EXPECT_TRUE(gui.wait_until([&] { return popup_settled(gui, "settings.sign_out"); })) << gui.items_text();
  ASSERT_TRUE(keep_shot(gui, "signed-in-popup.png")) << gui.log();

  // The browser came back to the program's own callback on loopback, which answered the walk.
  std::optional<std::map<std::string, std::string>> seen;
  ASSERT_TRUE(gui.wait_until([&] { return (seen = browser_.result()).has_value(); }, 120s)) << browser_.log();
  EXPECT_FALSE(seen->contains("error")) << (*seen)["error"] << browser_.log();
  EXPECT_TRUE((*seen)["origin"].starts_with("http://127.0.0.1:")) << (*seen)["origin"];
  EXPECT_EQ((*seen)["path"], "/callback");
  EXPECT_EQ((*seen)["title"], "Signed in \u2713");
  EXPECT_EQ(browser_.opened_count(), 1);

  // The command line finds the same sign-in in the keyring.
  const auto who = quarn::testing::run_command({quarn::testing::program_path("quarn"), "whoami"},
                                               {{"QUARN_CONFIG_ROOT", config_},
                                                {"HOME", gui.home()},
                                                {"DBUS_SESSION_BUS_ADDRESS", keyring_.bus_address()},
                                                {"QUARN_OIDC_ISSUER", provider_.issuer()},
                                                {"QUARN_OIDC_CLIENT_ID", provider_.client_id()}},
                                               120s);
  EXPECT_EQ(who.exit_code, 0) << who.output;
  EXPECT_NE(who.output.find("erin"), std::string::npos) << who.output;
  EXPECT_EQ(who.output.find("Not signed in"), std::string::npos) << who.output;

  EXPECT_TRUE(gui.request_close());
  EXPECT_TRUE(gui.wait_exit());
}

TEST_F(SignInWindow, ARefusedSessionShowsSignedOutOnEveryPageAndSignInWorksAgain) {
  const quarn::testing::HostNetworkLock calm(quarn::testing::HostNetworkLock::Mode::Browse);
  // Signed in by the command line, then the provider stops honouring that grant: the window's
  // first refresh is refused.
  const std::string home = dir_.path() + "/home";
  fs::create_directories(home);
  const std::map<std::string, std::string> cli_env = {{"QUARN_CONFIG_ROOT", config_},
                                                      {"HOME", home},
                                                      {"DBUS_SESSION_BUS_ADDRESS", keyring_.bus_address()},
                                                      {"QUARN_OIDC_ISSUER", provider_.issuer()},
                                                      {"QUARN_OIDC_CLIENT_ID", provider_.client_id()}};
  ASSERT_EQ(provider_.sign_in_device({quarn::testing::program_path("quarn"), "login", "--device"}, cli_env, "erin",
                                     dir_.path() + "/login.log"),
            "");
  {
    const quarn::testing::ScopedEnv root("QUARN_CONFIG_ROOT", config_.c_str());
    const quarn::testing::ScopedEnv at_home("HOME", home.c_str());
    const quarn::testing::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", keyring_.bus_address().c_str());
    const auto stored = auth::load_stored_login();
    ASSERT_TRUE(stored && *stored) << (stored ? "nothing stored" : stored.error().message);
    ASSERT_EQ(provider_.revoke((*stored)->refresh_token), "");
  }
  // The access token the sign-in kept for every program would serve the window until it expires;
  // gone (as once it expired), the window's first need of a token is the refresh the provider refuses.
  const auto access = [&] { return keyring_.secret_tool({"lookup", "service", "quarn.auth", "entry", "access"}).output; };
  ASSERT_NE(access(), "");
  keyring_.secret_tool({"clear", "service", "quarn.auth", "entry", "access"});
  ASSERT_EQ(access(), "");

  GuiOptions o = options();
  o.home = home;
  o.env["QUARN_GUI_PAGE"] = "cloud";
  GuiProc gui(quarn::testing::program_path("quarn_gui"), x_, o);
  const auto w = gui.window();
  ASSERT_TRUE(w) << gui.log();

  // The sidebar and the Cloud page say the same: nobody is signed in, with Sign in on offer, and no
  // page waits for a cloud that will not answer.
  ASSERT_TRUE(gui.wait_until([&] {
    const auto chip = gui.item("sidebar.account");
    return chip && chip->label == "Not signed in" && gui.item("cloud.signin_button");
  }, 120s)) << gui.log() << "\n" << gui.items_text();
  const std::string signed_out = gui.items_text();
  EXPECT_EQ(signed_out.find("connecting to your cloud"), std::string::npos) << signed_out;
  EXPECT_EQ(signed_out.find("erin"), std::string::npos) << signed_out;
  ASSERT_TRUE(keep_shot(gui, "refused-signed-out.png")) << gui.log();

  // Sign in from the Cloud page: a new sign-in at the provider, and the window shows the account.
  // Clicked where two frames in a row (each drawn for a shot) put it, once the page has settled.
  std::optional<ShownItem> sign_in;
  ASSERT_TRUE(gui.wait_until([&] {
    const auto before = gui.item("cloud.signin_button");
    if (!before || !gui.shot("cloud-sign-in.png")) return false;
    sign_in = gui.item("cloud.signin_button");
    return sign_in && sign_in->cx() == before->cx() && sign_in->cy() == before->cy();
  })) << gui.log();
  click(gui, *w, *sign_in);
  ASSERT_TRUE(gui.wait_until([&] { return browser_.opened_count() >= 1; }, 120s)) << gui.log();
  browser_.release();
  ASSERT_TRUE(gui.wait_until([&] {
    const auto chip = gui.item("sidebar.account");
    return chip && chip->label.starts_with("erin") && !gui.item("cloud.signin_button");
  }, 240s)) << gui.log() << browser_.log() << "\n" << gui.items_text();
  ASSERT_TRUE(keep_shot(gui, "refused-signed-in-again.png")) << gui.log();
  {
    const quarn::testing::ScopedEnv root("QUARN_CONFIG_ROOT", config_.c_str());
    const quarn::testing::ScopedEnv at_home("HOME", home.c_str());
    const quarn::testing::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", keyring_.bus_address().c_str());
    const auto stored = auth::load_stored_login();
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->subject, "erin");
  }
  EXPECT_TRUE(gui.request_close());
  EXPECT_TRUE(gui.wait_exit());
}

}  // namespace
}  // namespace quarn::gui
