// The link meter's rates over a real session through the hub program, on headless frames of the
// application with its own runtime: receiving from `quarn send` moves only the download rate,
// hosting for `quarn recv` only the upload rate.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/env.hpp"
#include "gui/format/format.hpp"
#include "gui/pages/switch_page.hpp"
#include "gui/pages/send_scan.hpp"
#include "gui/transfer/session_updates.hpp"
#include "signal-server/tests/hub_child.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/gui/gui_frames.hpp"
#include "tests/support/process.hpp"

namespace quarn::gui {
namespace {
namespace meter_sessions {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quarn::testing::TempDir;

// 8 MB at the 8 Mbit/s cap: about eight seconds of a moving rate.
constexpr std::size_t BYTES = 8'000'000;

class MeterSessions : public ::testing::Test {
 protected:
  MeterSessions() {
    fs::create_directories(out_);
    std::ofstream(file_, std::ios::binary) << std::string(BYTES, 'm');
    app().security_level = SecurityProfile::Standard;
    app().show_start = false;
    app().signal_url = hub_url();
  }
  GuiApp& app() { return frames_.app(); }

  std::string hub_url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/ws"; }

  std::string label(const char* id) {
    const KitItem* item = app().items.find(id);
    return item ? item->label : "<none>";
  }

  // Frames at the busy repaint's pace until `done`; every frame's meter must satisfy `check`.
  bool frames_until(const std::function<bool()>& done, const std::function<void()>& check,
                    std::chrono::milliseconds bound = 180s) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
      const std::uint64_t seen = recorder_.posts();
      frames_.run_frame(150ms);
      check();
      if (done()) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      recorder_.wait_for_post_after(seen, 1s);
    }
  }

  // Ends the hosting and waits for its job to end, so nothing of it outlives the runtime.
  void stop_hosting() {
    const std::shared_ptr<jobs::JobHandle> job = app().transfer_task;
    ASSERT_TRUE(job);
    disconnect_session(app());
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (job->status().state != jobs::JobState::Cancelled && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(20ms);
    EXPECT_EQ(job->status().state, jobs::JobState::Cancelled);
  }

  std::string peer_log() { return quarn::testing::read_file_text(dir_.path() + "/peer.log"); }
  std::map<std::string, std::string> peer_env() {
    return {{"HOME", peer_.path()}, {"QUARN_CONFIG_ROOT", peer_.path() + "/config"}, {"QUARN_STUN_URL", "stun:127.0.0.1:9"}};
  }

  EnvOverride env_{{"QUARN_IP_ECHO_URL", "http://127.0.0.1:9/"}, {"QUARN_STUN_URL", "stun:127.0.0.1:9"}};
  hub::testing::HubChild hub_{{"-addr", "127.0.0.1:0"}};
  std::uint16_t port_ = hub::testing::banner_port(hub_.wait_for_err("quarn-signal listening on ")).value_or(0);
  TempDir dir_{"quarn-gui-meter"};
  TempDir peer_{"quarn-gui-meter-peer"};
  fs::path file_ = fs::path(dir_.path()) / "m.bin";
  fs::path out_ = fs::path(dir_.path()) / "out";
  testing::GuiFrames frames_;
  testing::RepaintRecorder recorder_{frames_.app().repaint};
};

TEST_F(MeterSessions, ReceivingMovesOnlyTheDownloadRate) {
  ASSERT_NE(port_, 0);
  const std::string code = "MTRSESSIONABCDEFGHIJKLMNOPQ";
  quarn::testing::ChildProcess sender({quarn::testing::program_path("quarn"), "send", "--signal", hub_url(), "--code", code, "--wait", "120", "-y",
                                       "--bandwidth", "8", file_.string()},
                                      dir_.path() + "/peer.log", peer_env());
  switch_page(app(), PAGE_RECEIVE);
  app().room_code = code;
  app().save_dir = out_.string();
  frames_.run_frame();
  ASSERT_TRUE(frames_.click("action.primary"));
  ASSERT_TRUE(frames_until([&] { return !app().transfer.copy().files.empty(); }, [] {})) << peer_log();
  frames_.run_frame();
  ASSERT_TRUE(frames_.click("client.download_all"));
  const std::string zero = format_rate(0);
  bool moved = false;
  ASSERT_TRUE(frames_until([&] { return app().transfer.copy().state == SESSION_DONE; },
                           [&] {
                             EXPECT_EQ(label("statusbar.up_rate"), zero);
                             EXPECT_EQ(label("statusbar.link_badge"), "1");
                             moved = moved || label("statusbar.down_rate") != zero;
                           }))
      << peer_log();
  EXPECT_TRUE(moved);
  EXPECT_EQ(fs::file_size(out_ / "m.bin"), BYTES);
  // Ended: both rates are back at zero.
  frames_.run_frame();
  EXPECT_EQ(label("statusbar.down_rate"), zero);
  EXPECT_EQ(label("statusbar.up_rate"), zero);
}

TEST_F(MeterSessions, HostingMovesOnlyTheUploadRate) {
  ASSERT_NE(port_, 0);
  switch_page(app(), PAGE_SEND);
  app().settings.bandwidth_mbps = 8.0;  // the host's cap: about eight seconds of a moving rate
  scan_send_catalog(app(), {file_.string()});
  ASSERT_TRUE(frames_until([&] { return !app().send_added_files.empty(); }, [] {}));
  frames_.run_frame();
  ASSERT_TRUE(frames_.click("action.primary"));
  ASSERT_EQ(app().transfer_page, PAGE_SEND);
  const std::string code = app().room_code;
  const std::map<std::string, std::string> env = peer_env();
  const std::vector<std::string> argv = {quarn::testing::program_path("quarn"), "recv", "--signal", hub_url(), "--code",
                                         code, "--out", out_.string()};
  auto received = std::async(std::launch::async, [=] { return quarn::testing::run_command(argv, env, 180s); });
  const std::string zero = format_rate(0);
  bool moved = false;
  ASSERT_TRUE(frames_until([&] { return received.wait_for(0s) == std::future_status::ready; },
                           [&] {
                             EXPECT_EQ(label("statusbar.down_rate"), zero);
                             moved = moved || label("statusbar.up_rate") != zero;
                           }))
      << peer_log();
  const auto result = received.get();
  ASSERT_EQ(result.exit_code, 0) << result.output;
  EXPECT_TRUE(moved);
  EXPECT_EQ(fs::file_size(out_ / "m.bin"), BYTES);
  // The host waits for the next receiver once this one left: both rates back at zero.
  EXPECT_TRUE(frames_until([&] { return label("statusbar.up_rate") == zero; }, [] {}, 30s));
  EXPECT_EQ(label("statusbar.down_rate"), zero);
  stop_hosting();
}

}  // namespace meter_sessions
}  // namespace
}  // namespace quarn::gui
