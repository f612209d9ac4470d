// The Receive page against the real command-line sender through the real hub program: the page's
// Receive, Download, Pause, Resume and Download all buttons clicked on headless frames of the
// application, the files checked on disk.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/env.hpp"
#include "gui/pages/switch_page.hpp"
#include "gui/transfer/session_updates.hpp"
#include "signal-server/tests/hub_child.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/gui/gui_frames.hpp"
#include "tests/support/process.hpp"

namespace quarn::gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quarn::testing::TempDir;

const std::string CODE = "ABCDEFGHIJKLMNOPQRSTUVWXYZ2345";
// About 24 s at the sender's 1 MB/s: a working pause leaves it unfinished.
constexpr std::size_t BIG = 24'000'000;

// Bytes that do not compress, so the sender's rate cap holds them back.
std::string random_bytes(std::size_t n) {
  std::mt19937_64 gen(7);
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; i += 8) {
    const std::uint64_t v = gen();
    for (std::size_t k = 0; k < 8 && i + k < n; ++k) out[i + k] = static_cast<char>(v >> (8 * k));
  }
  return out;
}

// The bytes the disk holds under `root`: a part file has its full length from the start and fills
// in as chunks land, so only its allocated blocks tell how much arrived.
std::uintmax_t stored_under(const fs::path& root) {
  std::uintmax_t total = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    struct stat st {};
    if (it->is_regular_file(ec) && ::stat(it->path().c_str(), &st) == 0)
      total += static_cast<std::uintmax_t>(st.st_blocks) * 512;
  }
  return total;
}

class ReceivePageTransfer : public ::testing::Test {
 protected:
  ReceivePageTransfer() {
    fs::create_directories(src_ / "d");
    std::ofstream(src_ / "big.bin", std::ios::binary) << random_bytes(BIG);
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
  quarn::testing::ChildProcess sender({quarn::testing::program_path("quarn"), "send", "--signal", url, "--code", CODE, "--wait", "120", "-y",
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
  // Paused twice, each time once its bytes move: the receive ends (what was in flight has landed by
  // then) and what is on disk stays short of the file while the row is paused; at 1 MB/s a running
  // file would grow every second. Resume asks for the file again.
  const auto meter = app().progress;
  ASSERT_NE(meter, nullptr);
  std::uintmax_t held = 0;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const std::uintmax_t before = held;
    ASSERT_TRUE(frames_until([&](const SessionStatus&) { return stored_under(out_) > before + 65536; })) << log();
    click_row("client.pause", big);
    EXPECT_EQ(app().transfer.copy().files.at(big).state, 2);
    ASSERT_TRUE(frames_until([&](const SessionStatus&) { return meter->active.load() == 0; })) << log();
    held = stored_under(out_);
    EXPECT_LT(held, BIG) << log();
    std::this_thread::sleep_for(2s);
    frames_.run_frame();
    EXPECT_EQ(stored_under(out_), held);
    EXPECT_EQ(app().transfer.copy().files.at(big).state, 2);
    click_row("client.resume", big);
  }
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
