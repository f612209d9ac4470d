// Transfers between the desktop program and the command line through the world's hub (wss behind
// the front, sign-in required), as a person does them at the window. The window hosts two files and
// a folder picked in its chooser for `quarn recv`, which takes the code from the clipboard; both
// sides show one security code and confirm it, the window with a click and the command line at
// its prompt. And the window, opened on a `quarn://receive/` link to `quarn send`'s code, takes one
// file, pauses and resumes it, then takes all; with the hub killed mid-file its status line says it
// is reconnecting, and the transfer ends whole once the hub is back.
#include <gtest/gtest.h>

#include <exception>
#include <filesystem>
#include <regex>
#include <string>

#include "tests/e2e/gui/gui_world.hpp"
#include "tests/support/eventually.hpp"

namespace quarn::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quarn::testing::ShownItem;

// The security code the command line printed in its prompt's box.
std::string cli_security_code(const std::string& err) {
  const std::string mark = "Security code (SAS):";
  const auto at = err.find(mark);
  if (at == std::string::npos) return {};
  return eight_digits(err.substr(at + mark.size(), err.find('\n', at) - at - mark.size()));
}

// The code `quarn send` printed for its receiver.
std::string printed_room_code(const std::string& err) {
  static const std::regex line(R"(room code \(share it with the receiver\):\s+(\S+))");
  std::smatch m;
  if (!std::regex_search(err, m, line)) return {};
  return m[1].str();
}

// The world's hub also relays data over its WebSocket, without a rate cap of its own, so a transfer
// both sides send through it dies with the hub (the TCP relay stays on loopback, unused).
class GuiTransfers : public GuiSuite {
 protected:
  GuiTransfers() {
    options_.hub_args = {"-enable-relay", "-relay-bytes-per-sec", "0", "-relay-tcp-addr", "127.0.0.1:0"};
  }
};

// The percentage the status line's progress bar shows, -1 while it shows none.
int shown_percent(GuiUser& user) {
  const auto bar = user.gui().item("status.progress_bar");
  if (!bar || bar->label.empty() || bar->label.back() != '%') return -1;
  try {
    return std::stoi(bar->label);
  } catch (const std::exception&) {
    return -1;
  }
}

TEST_F(GuiTransfers, TheWindowHostsPickedFilesAndAFolderForQuarnRecv) {
  GuiUser& alice = gui_user("alice");
  CloudUser& bob = world_->signed_in("bob");
  ASSERT_FALSE(HasFailure());
  // Paranoid: the window asks for the code, and the command line, told so by its peer, asks too.
  ASSERT_NO_FATAL_FAILURE(configure(alice, {{"signal", world_->signal_url()}, {"security_profile", "paranoid"}}));

  const std::string picked = alice.home() + "/picked";
  write_random_file(picked + "/report.bin", 3 * 1024 * 1024 + 11, 201);
  write_random_file(picked + "/notes one.txt", 4'321, 202);
  write_random_file(picked + "/album/cover.jpg", 700'001, 203);
  write_random_file(picked + "/album/deep/er/track.txt", 12'345, 204);
  write_random_file(picked + "/album/zero.bin", 0, 205);
  fs::create_directories(picked + "/album/empty");

  ASSERT_NO_FATAL_FAILURE(open_window(alice));

  ASSERT_TRUE(alice.click("lan.send")) << alice.gui().items_text();
  alice.answer_chooser({picked + "/report.bin", picked + "/notes one.txt"});
  // The empty list's drop zone opens the chooser for files.
  ASSERT_TRUE(alice.click("send.drop_zone")) << alice.gui().items_text();
  ASSERT_TRUE(alice.gui().wait_until([&] { return alice.shows("report.bin") && alice.shows("notes one.txt"); }))
      << alice.gui().items_text() << "\nchooser: " << alice.chooser_args() << "\nlog: " << alice.gui().log();
  EXPECT_NE(alice.chooser_args().find("--multiple"), std::string::npos) << alice.chooser_args();
  alice.answer_chooser({picked + "/album"});
  ASSERT_TRUE(alice.click("host.add_folder")) << alice.gui().items_text();
  ASSERT_TRUE(alice.wait_item("host.send_copy", [&](const ShownItem& i) { return i.enabled && alice.shows("track.txt"); }))
      << alice.gui().items_text();
  // The chooser runs after the click is drawn: what it was asked is known once its answer shows.
  EXPECT_NE(alice.chooser_args().find("--directory"), std::string::npos) << alice.chooser_args();
  ASSERT_NO_FATAL_FAILURE(shoot(alice, "picked"));

  ASSERT_TRUE(alice.click("host.send_copy"));
  const auto code = alice.gui().copied_room_code();
  ASSERT_TRUE(code) << alice.gui().log();
  ASSERT_TRUE(alice.wait_item("host.stop")) << alice.gui().items_text();
  ASSERT_NO_FATAL_FAILURE(shoot(alice, "hosting"));

  const std::string received = bob.home() + "/received";
  fs::create_directories(received);
  Proc recv = bob.start({"recv", "--signal", world_->signal_url(), "--code", *code, "--out", received}, {}, SILENT_STDIN);
  ASSERT_TRUE(recv.wait_for_err("Do the codes match? [y/N]", 180s)) << recv.err();
  const std::string cli_code = cli_security_code(recv.err());
  ASSERT_EQ(cli_code.size(), 8u) << recv.err();

  const std::string gui_code = asked_security_code(alice);
  ASSERT_FALSE(gui_code.empty()) << alice.gui().items_text();
  EXPECT_EQ(gui_code, cli_code);
  ASSERT_NO_FATAL_FAILURE(shoot(alice, "security-code"));
  ASSERT_TRUE(alice.click("sas.accept"));
  ASSERT_TRUE(recv.write_stdin("y\n"));

  ASSERT_EQ(recv.wait(300s), 0) << recv.err();
  EXPECT_NE(recv.err().find("Security code confirmed"), std::string::npos) << recv.err();
  EXPECT_EQ(tree_blake3(received), tree_blake3(picked));
  // The receiver gone, the window hosts on for the next one.
  ASSERT_TRUE(alice.gui().wait_until([&] { return !alice.gui().item("sas.accept") && alice.shows("Connecting"); }))
      << alice.gui().items_text();
  EXPECT_TRUE(alice.gui().item("host.stop"));
  ASSERT_NO_FATAL_FAILURE(shoot(alice, "delivered"));
}

TEST_F(GuiTransfers, TheWindowOpenedOnALinkJoinsQuarnSendPausesResumesAndOutlastsTheHub) {
  GuiUser& alice = gui_user("alice");
  CloudUser& bob = world_->signed_in("bob");
  ASSERT_FALSE(HasFailure());
  const std::string downloads = alice.home() + "/Downloads";
  fs::create_directories(downloads);
  // Both sides through the hub's relay: its death takes the connection with it.
  ASSERT_NO_FATAL_FAILURE(
      configure(alice, {{"signal", world_->signal_url()}, {"security_profile", "standard"}, {"relay", "true"}}));

  const std::string outgoing = bob.home() + "/outgoing";
  constexpr std::uint64_t BIG = 40ull << 20;
  write_random_file(outgoing + "/big.bin", BIG + 3, 211);
  write_random_file(outgoing + "/small.txt", 2'222, 212);
  write_random_file(outgoing + "/other.bin", 1'500'003, 213);
  // 16 Mbit/s: the big file takes about 20 s, long enough to pause it mid-file.
  Proc send = bob.start({"--yes", "send", "--signal", world_->signal_url(), "--relay", "--bandwidth", "16", "--wait",
                         "600", outgoing + "/big.bin", outgoing + "/small.txt", outgoing + "/other.bin"});
  ASSERT_TRUE(send.wait_for_err("room code (share it with the receiver):", 120s)) << send.err();
  std::string code;
  ASSERT_TRUE(quarn::testing::eventually([&] { return !(code = printed_room_code(send.err())).empty(); }, 60s, 20ms));

  ASSERT_NO_FATAL_FAILURE(open_window(alice, {"quarn://receive/" + code}));
  ASSERT_TRUE(alice.wait_item("form.code_field", [&](const ShownItem& i) { return i.label == code; }))
      << alice.gui().items_text();
  ASSERT_NO_FATAL_FAILURE(shoot(alice, "opened-on-link"));
  ASSERT_TRUE(alice.click("action.primary")) << alice.gui().items_text();
  ASSERT_TRUE(alice.wait_item("client.download_all", [](const ShownItem& i) { return i.enabled; }, 180s))
      << alice.gui().items_text() << alice.gui().log() << send.err();
  ASSERT_NO_FATAL_FAILURE(shoot(alice, "offered"));

  // The rows are the host's order: big.bin first.
  ASSERT_TRUE(alice.click("client.download.0"));
  ASSERT_TRUE(alice.click("client.pause.0", 120s)) << alice.gui().items_text();
  ASSERT_TRUE(alice.wait_item("client.resume.0")) << alice.gui().items_text();
  EXPECT_TRUE(alice.shows("paused"));
  EXPECT_FALSE(fs::exists(downloads + "/small.txt"));
  ASSERT_NO_FATAL_FAILURE(shoot(alice, "paused"));
  ASSERT_TRUE(alice.click("client.resume.0"));
  ASSERT_TRUE(alice.wait_item("client.pause.0")) << alice.gui().items_text();
  ASSERT_TRUE(alice.click("client.download_all"));

  // The hub killed mid-file: the status line says the window is connecting again, and keeps saying
  // so while the hub is away.
  ASSERT_TRUE(alice.gui().wait_until([&] { return shown_percent(alice) >= 30; }, 300s))
      << alice.gui().items_text() << send.err();
  ASSERT_LT(shown_percent(alice), 90) << "the file was nearly through before the hub could be killed";
  ASSERT_EQ(world_->kill_hub(), "");
  const std::string reconnecting = "reconnecting\xE2\x80\xA6";
  // With the status bar beside it saying "Connecting", in the same frame.
  ASSERT_TRUE(alice.gui().wait_until([&] { return alice.shows_together({{reconnecting, true}, {"Connecting", false}}); },
                                     180s))
      << alice.gui().items_text() << alice.gui().log();
  EXPECT_FALSE(alice.gui().item("status.progress_bar"));
  ASSERT_NO_FATAL_FAILURE(shoot(alice, "reconnecting"));
  EXPECT_NE(tree_blake3(outgoing), tree_blake3(downloads));
  ASSERT_EQ(world_->start_hub_again(), "");

  // Every file lands whole, and each row says so.
  ASSERT_TRUE(alice.gui().wait_until([&] { return tree_blake3(outgoing) == tree_blake3(downloads); }, 600s))
      << alice.gui().items_text() << send.err();
  ASSERT_TRUE(alice.gui().wait_until([&] { return !alice.gui().item("client.download_all") || !alice.gui().item("client.download_all")->enabled; }))
      << alice.gui().items_text();
  ASSERT_NO_FATAL_FAILURE(shoot(alice, "received"));
  EXPECT_EQ(tree_blake3(downloads), tree_blake3(outgoing));
  EXPECT_EQ(send.wait(120s), 0) << send.err();
}

}  // namespace
}  // namespace quarn::e2e
