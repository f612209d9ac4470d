// A send started from the Send page reaches the real command-line receiver through the real hub
// program: headless frames of the application clicking Send, and the real program under a private
// X server clicking "Send and copy code", the code read back from the clipboard with xclip.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/env.hpp"
#include "gui/pages/send_scan.hpp"
#include "gui/pages/switch_page.hpp"
#include "gui/transfer/session_updates.hpp"
#include "signal-server/tests/hub_child.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/gui/gui_frames.hpp"
#include "tests/support/gui/gui_proc.hpp"
#include "tests/support/gui/xvfb_display.hpp"
#include "tests/support/process.hpp"

namespace quarn::gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quarn::testing::TempDir;

struct Hub {
  hub::testing::HubChild child{{"-addr", "127.0.0.1:0"}};
  std::uint16_t port = hub::testing::banner_port(child.wait_for_err("quarn-signal listening on ")).value_or(0);
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port) + "/ws"; }
};

// Two files in a folder, one with a name placeholders would read.
fs::path make_offer(const TempDir& dir) {
  const fs::path root = fs::path(dir.path()) / "offer";
  fs::create_directories(root / "inner");
  std::ofstream(root / "a.bin", std::ios::binary) << std::string(700'000, 'a');
  std::ofstream(root / "inner" / "{error}.txt", std::ios::binary) << "named like a placeholder";
  return root;
}

void expect_received(const fs::path& offer, const fs::path& out) {
  for (const char* rel : {"a.bin", "inner/{error}.txt"}) {
    const fs::path got = out / "offer" / rel;
    ASSERT_TRUE(fs::exists(got)) << got;
    EXPECT_EQ(quarn::testing::read_file_text(got.string()), quarn::testing::read_file_text((offer / rel).string())) << rel;
  }
}

std::future<quarn::testing::CommandResult> receive(const std::string& url, const std::string& code, const fs::path& out,
                                                   const std::string& home) {
  fs::create_directories(out);
  const std::map<std::string, std::string> env = {
      {"HOME", home}, {"QUARN_CONFIG_ROOT", home + "/config"}, {"QUARN_STUN_URL", "stun:127.0.0.1:9"}};
  const std::vector<std::string> argv = {quarn::testing::program_path("quarn"), "recv", "--signal", url, "--code", code, "--out", out.string()};
  return std::async(std::launch::async, [=] { return quarn::testing::run_command(argv, env, 240s); });
}

TEST(SendPageTransfer, SendFromThePageReachesTheCommandLineReceiver) {
  EnvOverride env{{"QUARN_IP_ECHO_URL", "http://127.0.0.1:9/"}, {"QUARN_STUN_URL", "stun:127.0.0.1:9"}};
  Hub hub;
  ASSERT_NE(hub.port, 0);
  TempDir dir{"quarn-gui-send"};
  TempDir peer{"quarn-gui-peer"};
  const fs::path offer = make_offer(dir);
  testing::GuiFrames f;
  GuiApp& app = f.app();
  app.security_level = SecurityProfile::Standard;
  app.signal_url = hub.url();
  switch_page(app, PAGE_SEND);
  testing::RepaintRecorder repaints(app.repaint);
  scan_send_catalog(app, {offer.string()});
  const auto until = std::chrono::steady_clock::now() + 120s;
  while (app.send_added_files.size() < 2 && std::chrono::steady_clock::now() < until) {
    repaints.wait_for_post_after(repaints.posts(), 2s);
    f.run_frame();
  }
  ASSERT_EQ(app.send_added_files.size(), 2u);
  f.run_frame();
  const std::string before = app.room_code;
  ASSERT_TRUE(f.click("action.primary"));
  ASSERT_EQ(app.transfer_page, PAGE_SEND);
  ASSERT_NE(app.room_code, before);  // a fresh code for the session
  f.run_frame();
  EXPECT_NE(app.items.find("host.stop"), nullptr);
  EXPECT_NE(app.items.find("form.copy"), nullptr);

  auto received = receive(hub.url(), app.room_code, fs::path(dir.path()) / "out", peer.path());
  const auto result = received.get();
  ASSERT_EQ(result.exit_code, 0) << result.output;
  expect_received(offer, fs::path(dir.path()) / "out");
  // The host goes on waiting for another receiver until it is stopped; the test waits for the job
  // to end before the runtime goes.
  const std::shared_ptr<jobs::JobHandle> job = app.transfer_task;
  ASSERT_TRUE(job);
  disconnect_session(app);
  const auto ended_by = std::chrono::steady_clock::now() + 60s;
  while (job->status().state != jobs::JobState::Cancelled && std::chrono::steady_clock::now() < ended_by)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(job->status().state, jobs::JobState::Cancelled);
}

TEST(SendPageWindow, SendAndCopyCodePutsTheCodeOnTheClipboard) {
  Hub hub;
  ASSERT_NE(hub.port, 0);
  quarn::testing::XvfbDisplay x;
  ASSERT_TRUE(x.ok()) << x.error();
  TempDir dir{"quarn-gui-send"};
  TempDir peer{"quarn-gui-peer"};
  const fs::path offer = make_offer(dir);
  TempDir config("quarn-gui-config");
  std::ofstream(config.path() + "/gui_settings.json")
      << R"({"signal":")" << hub.url() << R"(","security_profile":"standard"})";
  quarn::testing::GuiOptions options;
  options.args = {offer.string()};
  options.env["QUARN_CONFIG_ROOT"] = config.path();
  options.env["QUARN_STUN_URL"] = "stun:127.0.0.1:9";
  options.env["QUARN_IP_ECHO_URL"] = "http://127.0.0.1:9/";
  quarn::testing::GuiProc gui(quarn::testing::program_path("quarn_gui"), x, options);
  const auto w = gui.window();
  ASSERT_TRUE(w) << gui.log();
  // The launch's folder is scanned into the list; the button comes on once the entries are there.
  ASSERT_TRUE(gui.wait_until([&] {
    const auto shown = gui.item("host.send_copy");
    return shown && shown->enabled;
  })) << gui.log();
  const auto button = gui.item_centre("host.send_copy");
  ASSERT_TRUE(button);
  ASSERT_TRUE(x.click(*w, *button));
  ASSERT_TRUE(gui.wait_until([&] { return gui.item_centre("host.stop").has_value(); })) << gui.log();
  const auto copied = gui.copied_room_code();
  ASSERT_TRUE(copied) << gui.log();
  const std::string code = *copied;
  auto received = receive(hub.url(), code, fs::path(dir.path()) / "out", peer.path());
  const auto result = received.get();
  ASSERT_EQ(result.exit_code, 0) << result.output << gui.log();
  expect_received(offer, fs::path(dir.path()) / "out");
  EXPECT_TRUE(gui.request_close());
  EXPECT_TRUE(gui.wait_exit());
}

// The code field under real input: keys typed by xdotool reach it without their white space, and
// Paste takes the clipboard's text with only its ends trimmed.
TEST(ReceivePageWindow, TypedAndPastedCodes) {
  quarn::testing::XvfbDisplay x;
  ASSERT_TRUE(x.ok()) << x.error();
  TempDir config("quarn-gui-config");
  std::ofstream(config.path() + "/gui_settings.json")
      << R"({"signal":"ws://127.0.0.1:9/ws","security_profile":"standard"})";
  quarn::testing::GuiOptions options;
  options.env["QUARN_CONFIG_ROOT"] = config.path();
  options.env["QUARN_GUI_PAGE"] = "receive";
  quarn::testing::GuiProc gui(quarn::testing::program_path("quarn_gui"), x, options);
  const auto w = gui.window();
  ASSERT_TRUE(w) << gui.log();
  const std::string win = std::to_string(*w);
  const auto field_holds = [&](const std::string& code) {
    const std::string text = gui.items_text();
    return text.find("\"id\":\"form.code_field\",\"key\":\"\",\"label\":\"" + code + "\"") != std::string::npos;
  };
  std::optional<std::pair<int, int>> field;
  ASSERT_TRUE(gui.wait_until([&] { return (field = gui.item_centre("form.code_field")).has_value(); })) << gui.log();
  ASSERT_TRUE(x.click(win, *field));
  ASSERT_EQ(x.run({"xdotool", "type", "--window", win, " ab cd "}).exit_code, 0);
  EXPECT_TRUE(gui.wait_until([&] { return field_holds("abcd"); })) << gui.items_text();

  ASSERT_TRUE(x.set_clipboard(" a b \n"));
  const auto paste = gui.item_centre("form.paste");
  ASSERT_TRUE(paste);
  ASSERT_TRUE(x.click(win, *paste));
  EXPECT_TRUE(gui.wait_until([&] { return field_holds("a b"); })) << gui.items_text();
}

}  // namespace
}  // namespace quarn::gui
