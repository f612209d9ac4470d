// Starting a locked profile over in the real program: the account signed in at a real identity
// provider, its profile sealed with the key of the hub's tag service on PostgreSQL, then the hub
// gone and the kept key forgotten, so the window finds the profile locked. From the account panel
// the confirmation opens; Escape leaves everything, a removal that fails is a notice with the
// files after it still there, and a confirmed reset removes the account's files and starts the
// window over on default settings, still signed in.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "core/userdirs.hpp"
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
using quarn::testing::eventually;

constexpr const char* LOCKED_NOTICE = "Profile locked: the key service is unreachable";

void reset_window_write(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

class ProfileResetWindow : public quarn::testing::PostgresSuite {
 protected:
  void SetUp() override {
    PostgresSuite::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(op_.ok()) << op_.error();
    ASSERT_TRUE(x_.ok()) << x_.error();
    ASSERT_TRUE(keyring_.ok()) << keyring_.error();
    create_database("guireset");
    hub_.emplace(std::vector<std::string>{"-addr", "127.0.0.1:0"},
                 hub::testing::signed_in_hub_env(url(), op_.issuer()));
    const std::string err = hub_->wait_for_err("quarn-signal: auth");
    const auto port = hub::testing::banner_port(err);
    ASSERT_TRUE(port) << err;
    signal_url_ = fmt::format("ws://127.0.0.1:{}/ws", *port);
    env_ = op_.person_env(root_.path(), keyring_.bus_address(), *port);
    // The key service, here and after the hub has gone: nothing leaves this machine.
    env_.merge(std::map<std::string, std::string>{{"QUARN_IP_ECHO_URL", "http://127.0.0.1:9/"}});
    account_dir_ = fs::path(root_.path()) / "config" / "users" / account_dir_name("alice");
  }

  quarn::testing::CommandResult run_quarn(std::vector<std::string> args) const {
    args.insert(args.begin(), quarn::testing::program_path("quarn"));
    return quarn::testing::run_command(args, env_, 120s);
  }

  // `quarn login --device` as alice, approved at the provider once the code shows; the login
  // fetches the hub's key and seals the new profile with it.
  void sign_in_and_seal() {
    const std::string log = root_.path() + "/login.log";
    ASSERT_EQ(op_.sign_in_device({quarn::testing::program_path("quarn"), "login", "--device"}, env_, "alice", log), "");
    ASSERT_TRUE(fs::exists(account_dir_ / ".sealed")) << quarn::testing::read_file_text(log);
    for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
             {"signal", signal_url_}, {"security_profile", "standard"}}) {
      const auto set = run_quarn({"config", "set", key, value});
      ASSERT_EQ(set.exit_code, 0) << key << ": " << set.output;
    }
    ASSERT_TRUE(fs::exists(account_dir_ / "gui_settings.json"));
  }

  bool click(GuiProc& gui, unsigned long window, const std::string& id) {
    std::optional<std::pair<int, int>> at;
    if (!gui.wait_until([&] { return (at = gui.item_centre(id)).has_value(); }, 120s)) return false;
    return x_.click(window, *at);
  }
  // The account popup, then its entry that opens the confirmation.
  bool open_confirmation(GuiProc& gui, unsigned long window) {
    if (!click(gui, window, "sidebar.account")) return false;
    // The popup measures itself hidden on its first frame: a move of the pointer brings a frame
    // after the one that first listed its entry, so the entry's place is where it is drawn.
    if (!gui.wait_until([&] { return gui.item_centre("account.reset_profile").has_value(); }, 120s))
      return false;
    const long seen = gui.frame_number().value_or(0);
    if (x_.run({"xdotool", "mousemove_relative", "--", "1", "0"}).exit_code != 0) return false;
    if (!gui.wait_until([&] { return gui.frame_number().value_or(0) > seen; }, 120s)) return false;
    if (!click(gui, window, "account.reset_profile")) return false;
    return gui.wait_until([&] { return gui.item_centre("account.reset_profile_confirm").has_value(); }, 120s);
  }
  bool confirmation_gone(GuiProc& gui) {
    return gui.wait_until([&] { return !gui.item_centre("account.reset_profile_confirm"); }, 120s);
  }

  quarn::testing::OidcProvider op_;
  XvfbDisplay x_;
  quarn::testing::KeyringSession keyring_;
  TempDir root_{"quarn-gui-reset"};
  std::optional<hub::testing::HubChild> hub_;
  std::string signal_url_;
  std::map<std::string, std::string> env_;
  fs::path account_dir_;
};

TEST_F(ProfileResetWindow, EscapeKeepsAFailedRemovalStopsAndAConfirmedResetStartsTheProfileOver) {
  sign_in_and_seal();
  if (HasFatalFailure()) return;
  // What a reset takes besides the sealed files, and what it leaves.
  fs::create_directories(account_dir_ / "s3_multipart" / "upload-1");
  reset_window_write(account_dir_ / "s3_multipart" / "upload-1" / "part", "x");
  reset_window_write(account_dir_ / "settings.qrtmp", "half");
  reset_window_write(account_dir_ / "notes.txt", "mine");
  // A list of uploads that cannot be removed (a folder with something in it).
  fs::create_directories(account_dir_ / "cloud_uploads.json");
  reset_window_write(account_dir_ / "cloud_uploads.json" / "held", "x");

  // The key cannot be had any more: the hub that sealed the profile is gone, and so is the copy
  // the login kept.
  hub_.reset();
  const auto cleared = keyring_.secret_tool(
      {"clear", "service", "quarn.auth", "entry", "profile-key." + account_dir_name("alice")});
  ASSERT_EQ(cleared.exit_code, 0) << cleared.output;

  GuiOptions options;
  options.home = env_.at("HOME");
  options.bus_address = keyring_.bus_address();
  options.security_level = std::nullopt;
  for (const char* name : {"QUARN_CONFIG_ROOT", "QUARN_OIDC_ISSUER", "QUARN_OIDC_CLIENT_ID", "QUARN_TAG_URL",
                           "QUARN_STUN_URL", "QUARN_IP_ECHO_URL"})
    options.env[name] = env_.at(name);
  GuiProc gui(quarn::testing::program_path("quarn_gui"), x_, options);
  const auto w = gui.window();
  ASSERT_TRUE(w) << gui.log();
  // Locked: the Send page shows the notice once the fetch has failed, and the account popup
  // offers the start over (open_confirmation waits for it).
  ASSERT_TRUE(gui.wait_until([&] { return gui.items_text().find("\"label\":\"alice <") != std::string::npos; }, 120s))
      << gui.log();
  ASSERT_TRUE(click(gui, *w, "lan.send"));
  ASSERT_TRUE(gui.wait_until([&] { return gui.items_text().find(LOCKED_NOTICE) != std::string::npos; }, 120s))
      << gui.log() << gui.items_text();
  // Escape closes the confirmation and nothing is removed.
  ASSERT_TRUE(open_confirmation(gui, *w)) << gui.items_text();
  EXPECT_NE(gui.items_text().find("Starting over deletes the local settings"), std::string::npos);
  ASSERT_EQ(x_.run({"xdotool", "key", "--window", std::to_string(*w), "Escape"}).exit_code, 0);
  ASSERT_TRUE(confirmation_gone(gui)) << gui.items_text();
  EXPECT_TRUE(fs::exists(account_dir_ / "gui_settings.json"));
  EXPECT_TRUE(fs::exists(account_dir_ / ".sealed"));

  // The removal that fails stops the reset with its reason; what comes after it stays.
  ASSERT_TRUE(open_confirmation(gui, *w)) << gui.items_text();
  ASSERT_TRUE(click(gui, *w, "account.reset_profile_confirm"));
  ASSERT_TRUE(gui.wait_until([&] {
    return gui.items_text().find("remove " + (account_dir_ / "cloud_uploads.json").string() + ": ") !=
           std::string::npos;
  }, 120s)) << gui.items_text();
  EXPECT_FALSE(fs::exists(account_dir_ / "gui_settings.json"));
  EXPECT_TRUE(fs::exists(account_dir_ / ".sealed"));
  EXPECT_TRUE(fs::exists(account_dir_ / "s3_multipart"));
  // The notice comes up in the frame that still drew the window; the next one has closed it.
  EXPECT_TRUE(confirmation_gone(gui)) << gui.items_text();

  // Confirmed once the list can go: the account's files are gone, the rest stays, and the window
  // starts over unlocked on default settings (so it asks for a security level again), still
  // signed in.
  fs::remove_all(account_dir_ / "cloud_uploads.json");
  ASSERT_TRUE(open_confirmation(gui, *w)) << gui.items_text();
  ASSERT_TRUE(click(gui, *w, "account.reset_profile_confirm"));
  ASSERT_TRUE(confirmation_gone(gui)) << gui.items_text();
  ASSERT_TRUE(eventually([&] { return !fs::exists(account_dir_ / ".sealed"); }, 120s));
  for (const char* name : {"gui_settings.json", "s3_multipart", "settings.qrtmp", "profile.meta.json"})
    EXPECT_FALSE(fs::exists(account_dir_ / name)) << name;
  EXPECT_EQ(quarn::testing::read_file_text((account_dir_ / "notes.txt").string()), "mine");
  ASSERT_TRUE(gui.wait_until([&] { return gui.item_centre("security.continue").has_value(); }, 120s))
      << gui.items_text();
  const auto who = run_quarn({"whoami"});
  EXPECT_NE(who.output.find("alice"), std::string::npos) << who.output;
  EXPECT_TRUE(gui.request_close());
  EXPECT_EQ(gui.wait_exit(), 0) << gui.log();
}

}  // namespace
}  // namespace quarn::gui
