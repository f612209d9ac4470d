// The Receive page against the real command-line sender through the real hub program: the page's
// Receive, Download, Pause, Resume and Download all buttons clicked on headless frames of the
// application, the files checked on disk.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/env.hpp"
#include "gui/pages/switch_page.hpp"
#include "gui/transfer/session_updates.hpp"
#include "signal-server/tests/hub_child.hpp"
#include "tests/support/gui/gui_frames.hpp"
#include "tests/support/process.hpp"

namespace quarn::gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quarn::testing::TempDir;

const std::string CODE = "ABCDEFGHIJKLMNOPQRSTUVWXYZ2345";

std::uintmax_t bytes_under(const fs::path& root) {
  std::uintmax_t total = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file(ec)) total += it->file_size(ec);
  return total;
}

class ReceivePageTransfer : public ::testing::Test {
 protected:
  ReceivePageTransfer() {
    fs::create_directories(src_ / "d");
    std::ofstream(src_ / "big.bin", std::ios::binary) << std::string(6'000'000, 'b');
    std::ofstream(src_ / "c.txt", std::ios::binary) << "c";
    std::ofstream(src_ / "d" / "b.txt", std::ios::binary) << "bee";
    fs::create_directories(out_);
    app().security_level = SecurityProfile::Standard;
  }
  GuiApp& app() { return frames_.app(); }

  // Frames until the status satisfies `pred`, each after a frame request or a second; whether it did.
  bool frames_until(const std::function<bool(const SessionStatus&)>& pred, std::chrono::milliseconds bound = 180s) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
      const std::uint64_t seen = recorder_.posts();
      frames_.run_frame();
      if (pred(app().transfer.copy())) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      recorder_.wait_for_post_after(seen, 1s);
    }
  }
  std::uint32_t row_of(const std::string& name) {
    const SessionStatus s = app().transfer.copy();
    for (std::uint32_t i = 0; i < s.files.size(); ++i)
      if (s.files[i].name == name) return i;
    ADD_FAILURE() << "no row " << name;
    return 0;
  }
  // Clicks the row's button once the page shows it.
  void click_row(const std::string& what, std::uint32_t row) {
    const std::string id = what + "." + std::to_string(row);
    frames_.run_frame();
    ASSERT_TRUE(frames_.click(id)) << id;
  }
  bool same(const std::string& rel) {
    return quarn::testing::read_file_text((out_ / "src" / rel).string()) ==
           quarn::testing::read_file_text((src_ / rel).string());
  }
  std::string log() { return quarn::testing::read_file_text(dir_.path() + "/sender.log"); }

  EnvOverride env_{{"QUARN_IP_ECHO_URL", "http://127.0.0.1:9/"}, {"QUARN_STUN_URL", "stun:127.0.0.1:9"}};
  TempDir dir_{"quarn-gui-receive"};
  TempDir peer_{"quarn-gui-receive-peer"};
  fs::path src_ = fs::path(dir_.path()) / "src";
  fs::path out_ = fs::path(dir_.path()) / "out";
  testing::GuiFrames frames_;
  testing::RepaintRecorder recorder_{frames_.app().repaint};
};

TEST_F(ReceivePageTransfer, DownloadPauseResumeThenDownloadAll) {
  hub::testing::HubChild hub({"-addr", "127.0.0.1:0"});
  const auto port = hub::testing::banner_port(hub.wait_for_err("quarn-signal listening on ")).value_or(0);
  ASSERT_NE(port, 0);
  const std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/ws";
  // About 1 MB/s, so the big file runs long enough to pause.
  quarn::testing::ChildProcess sender({QUARN_BIN, "send", "--signal", url, "--code", CODE, "--wait", "120", "-y",
                                       "--bandwidth", "8", src_.string()},
                                      dir_.path() + "/sender.log",
                                      {{"HOME", peer_.path()},
                                       {"QUARN_CONFIG_ROOT", peer_.path() + "/config"},
                                       {"QUARN_STUN_URL", "stun:127.0.0.1:9"}});
  app().signal_url = url;
  switch_page(app(), PAGE_RECEIVE);
  app().room_code = CODE;
  app().save_dir = out_.string();
  frames_.run_frame();
  ASSERT_TRUE(frames_.click("action.primary"));
  ASSERT_EQ(app().transfer_page, PAGE_RECEIVE);
  ASSERT_TRUE(frames_until([](const SessionStatus& s) { return s.state == SESSION_CONNECTED && s.files.size() == 3; }))
      << log();

  const std::uint32_t big = row_of("big.bin");
  click_row("client.download", big);
  const auto moving_by = std::chrono::steady_clock::now() + 120s;
  while (bytes_under(out_) == 0 && std::chrono::steady_clock::now() < moving_by) frames_until([](auto&) { return true; });
  ASSERT_GT(bytes_under(out_), 0u) << log();
  click_row("client.pause", big);
  EXPECT_EQ(app().transfer.copy().files.at(big).state, 2);
  // The paused file stops: the bytes on disk settle (what was in flight lands) and then stay. At
  // 1 MB/s a running file grows by about 1 MB a second and would be whole within seconds.
  std::uintmax_t held = bytes_under(out_);
  const auto settle_by = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    std::this_thread::sleep_for(1s);
    const std::uintmax_t now = bytes_under(out_);
    if (now == held || std::chrono::steady_clock::now() > settle_by) break;
    held = now;
  }
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(bytes_under(out_), held);
  EXPECT_LT(held, 6'000'000u);

  click_row("client.resume", big);
  ASSERT_TRUE(frames_until([&](const SessionStatus& s) { return s.files.at(big).state == 3; })) << log();
  EXPECT_TRUE(same("big.bin"));
  EXPECT_FALSE(fs::exists(out_ / "src" / "c.txt"));
  frames_.run_frame();
  ASSERT_TRUE(frames_.click("client.download_all"));
  ASSERT_TRUE(frames_until([](const SessionStatus& s) { return s.state == SESSION_DONE; })) << log();
  for (const char* rel : {"big.bin", "c.txt", "d/b.txt"}) EXPECT_TRUE(same(rel)) << rel;
}

}  // namespace
}  // namespace quarn::gui
