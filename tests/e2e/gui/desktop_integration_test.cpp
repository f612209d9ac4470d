// The desktop program's two places in the desktop, turned on and off in Settings as a person does
// it: "start at login" writes the user's autostart entry and the file-manager entry the Open With
// menu lists; both pass the desktop's own checker, and turning them off takes them away. The send
// entry, launched on a file the way a file manager does it (gio launch), opens a window on the Send
// page with that file listed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tests/e2e/gui/gui_world.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/gui/gui_proc.hpp"

namespace quarn::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quarn::testing::GuiOptions;
using quarn::testing::GuiProc;
using quarn::testing::ShownItem;

// Runs `gio launch` with its arguments and stays the parent of what it started until that ends,
// so the launched window lives and dies with this process; a TERM is passed on to it.
constexpr std::string_view LAUNCHER = R"(#!/usr/bin/python3
import ctypes, os, signal, subprocess, sys
ctypes.CDLL(None).prctl(36, 1)  # PR_SET_CHILD_SUBREAPER: what gio starts becomes our child

def children():
    out = []
    for task in os.listdir('/proc/self/task'):
        with open('/proc/self/task/%s/children' % task) as f:
            out += [int(p) for p in f.read().split()]
    return out

def stop(signum, frame):
    for pid in children():
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass

signal.signal(signal.SIGTERM, stop)
ran = subprocess.run(['gio', 'launch'] + sys.argv[1:])
if ran.returncode != 0:
    sys.exit(ran.returncode)
while True:
    try:
        os.wait()
    except ChildProcessError:
        break
)";

std::string text_of(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class GuiDesktopIntegration : public GuiSuite {
 protected:
  void SetUp() override {
    for (const char* program : {"desktop-file-validate", "gio", "python3"})
      if (!quarn::testing::have_program(program))
        GTEST_SKIP() << program << " is not installed (desktop-file-utils, libglib2.0-bin, python3): run scripts/setup";
    GuiSuite::SetUp();
  }

  // What the desktop's checker says of `entry`: "" when it accepts it.
  static std::string validation_of(const fs::path& entry) {
    const auto checked = quarn::testing::run_command({"desktop-file-validate", entry.string()});
    if (checked.exit_code == 0 && checked.output.empty()) return {};
    return fmt::format("exit {}: {}", checked.exit_code, checked.output);
  }

  // The desktop entry `entry` launched on `paths` as a file manager does it, in the user's session
  // (HOME, display and bus), the window it opens described in a debug folder of its own.
  std::unique_ptr<GuiProc> launch_entry(GuiUser& user, const fs::path& entry, const std::vector<std::string>& paths) {
    const std::string launcher = launcher_dir_.path() + "/launch";
    std::ofstream(launcher) << LAUNCHER;
    fs::permissions(launcher, fs::perms::owner_all);
    GuiOptions options;
    options.args = {entry.string()};
    options.args.insert(options.args.end(), paths.begin(), paths.end());
    options.home = user.home();
    options.bus_address = user.keyring().bus_address();
    options.security_level = std::nullopt;
    for (const auto& [name, value] : user.env())
      if (name != "PATH" && name != "HOME" && name != "DBUS_SESSION_BUS_ADDRESS") options.env[name] = value;
    options.env["QUARN_IP_ECHO_URL"] = "http://127.0.0.1:9/";
    options.env["QUARN_STUN_URL"] = "stun:127.0.0.1:9";
    return std::make_unique<GuiProc>(launcher, user.display(), options);
  }

  // The launched window's shot of this step, kept after the steps' shots so far (as <NN>.1-<step>).
  void shoot_launched(GuiProc& gui, const std::string& step) {
    const std::string name = step + ".png";
    ASSERT_TRUE(gui.shot(name)) << "no shot of " << step << ": " << gui.log();
    std::error_code ec;
    fs::create_directories(shots_dir(), ec);
    int kept = 0;
    for (const auto& e : fs::directory_iterator(shots_dir(), ec)) kept += e.is_regular_file();
    fs::copy_file(fs::path(gui.debug_dir()) / name, fs::path(shots_dir()) / fmt::format("{:02}.1-{}", kept, name),
                  fs::copy_options::overwrite_existing, ec);
  }

  // Clicks the checkbox `id` and waits until `file` is there (`present`) or gone.
  void toggle(GuiUser& user, const std::string& id, const fs::path& file, bool present) {
    ASSERT_TRUE(user.click(id)) << user.gui().items_text();
    ASSERT_TRUE(user.gui().wait_until([&] { return fs::exists(file) == present; }))
        << id << ": " << file << (present ? " never came" : " stayed") << "\n" << user.gui().items_text();
  }

  quarn::testing::TempDir launcher_dir_{"quarn-gui-launcher"};
};

TEST_F(GuiDesktopIntegration, StartAtLoginAndTheSendEntryAreWrittenCheckedAndRemovedAndTheEntryOpensTheSendPage) {
  GuiUser& alice = gui_user("alice");
  ASSERT_FALSE(HasFailure());
  ASSERT_NO_FATAL_FAILURE(configure(alice, {{"signal", world_->signal_url()}, {"security_profile", "standard"}}));
  const fs::path autostart = fs::path(alice.home()) / ".config/autostart/quarn-gui.desktop";
  const fs::path send_entry = fs::path(alice.home()) / ".local/share/applications/quarn-gui-send.desktop";
  const std::string program = quarn::testing::program_path("quarn_gui");
  // A name with a blank and a quote, which the entry's %F hands over as one argument.
  const std::string offered = alice.home() + "/outgoing/holiday \"notes\".txt";
  write_random_file(offered, 12'345, 301);

  ASSERT_NO_FATAL_FAILURE(open_window(alice));
  ASSERT_TRUE(alice.click("settings.title")) << alice.gui().items_text();
  ASSERT_TRUE(alice.wait_item("settings.autostart")) << alice.gui().items_text();
  EXPECT_FALSE(fs::exists(autostart));
  EXPECT_FALSE(fs::exists(send_entry));

  ASSERT_NO_FATAL_FAILURE(toggle(alice, "settings.autostart", autostart, true));
  EXPECT_EQ(validation_of(autostart), "") << text_of(autostart);
  EXPECT_NE(text_of(autostart).find("Exec=\"" + program + "\"\n"), std::string::npos) << text_of(autostart);
  ASSERT_NO_FATAL_FAILURE(shoot(alice, "start-at-login-on"));
  ASSERT_NO_FATAL_FAILURE(toggle(alice, "settings.autostart", autostart, false));

  ASSERT_NO_FATAL_FAILURE(toggle(alice, "settings.shell_menu_linux", send_entry, true));
  EXPECT_EQ(validation_of(send_entry), "") << text_of(send_entry);
  EXPECT_NE(text_of(send_entry).find("Exec=\"" + program + "\" %F\n"), std::string::npos) << text_of(send_entry);
  ASSERT_NO_FATAL_FAILURE(shoot(alice, "send-entry-on"));
  // The window closed, the person sends a file from the file manager's menu.
  alice.stop_gui();

  {
    const auto launched = launch_entry(alice, send_entry, {offered});
    // The Send page's list holds the file, ready to send.
    ASSERT_TRUE(launched->wait_until([&] {
      return launched->item("host.send_copy") &&
             launched->items_text().find("holiday \\\"notes\\\".txt") != std::string::npos;
    }, 120s))
        << launched->items_text() << launched->log();
    ASSERT_NO_FATAL_FAILURE(shoot_launched(*launched, "launched-on-file"));
  }

  // Back in the window, the entry goes as it came.
  ASSERT_NO_FATAL_FAILURE(open_window(alice));
  ASSERT_TRUE(alice.click("settings.title")) << alice.gui().items_text();
  ASSERT_NO_FATAL_FAILURE(toggle(alice, "settings.shell_menu_linux", send_entry, false));
  EXPECT_FALSE(fs::exists(autostart));
  ASSERT_NO_FATAL_FAILURE(shoot(alice, "both-off"));
}

}  // namespace
}  // namespace quarn::e2e
