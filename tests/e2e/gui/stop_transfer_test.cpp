// The window's stop in the middle of a file, as a person does it (Stop hosting or Disconnect, then
// "Stop transfer" in the question), against the command line through the world's hub: whether the
// window hosts for `quarn recv` or receives from `quarn send`, the command line is told at once and
// ends with "transfer cancelled by the peer" and exit status 1, never "send complete" or a retry.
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

// The percentage the status line's progress bar shows, -1 while it shows none.
int stopping_percent(GuiUser& user) {
  const auto bar = user.gui().item("status.progress_bar");
  if (!bar || bar->label.empty() || bar->label.back() != '%') return -1;
  try {
    return std::stoi(bar->label);
  } catch (const std::exception&) {
    return -1;
  }
}

std::string code_sent_for_stop(const std::string& err) {
  static const std::regex line(R"(room code \(share it with the receiver\):\s+(\S+))");
  std::smatch m;
  if (!std::regex_search(err, m, line)) return {};
  return m[1].str();
}

void expect_cli_told_of_stop(Proc& other) {
  EXPECT_EQ(other.wait(90s), 1) << other.err();
  EXPECT_NE(other.err().find("quarn: error: transfer cancelled by the peer\n"), std::string::npos) << other.err();
  EXPECT_EQ(other.err().find("send complete"), std::string::npos) << other.err();
  EXPECT_EQ(other.err().find("retrying in"), std::string::npos) << other.err();
}

class GuiStopTransfer : public GuiSuite {};

constexpr std::uint64_t STOPPED_BIG = 40ull << 20;

TEST_F(GuiStopTransfer, StopHostingMidFileTellsQuarnRecv) {
  GuiUser& alice = gui_user("alice");
  CloudUser& bob = world_->signed_in("bob");
  ASSERT_FALSE(HasFailure());
  // 8 Mbit/s: the file is still on its way when the window stops.
  ASSERT_NO_FATAL_FAILURE(configure(
      alice, {{"signal", world_->signal_url()}, {"security_profile", "standard"}, {"bandwidth_mbps", "8"}}));
  const std::string picked = alice.home() + "/picked";
  write_random_file(picked + "/big.bin", STOPPED_BIG, 221);
  ASSERT_NO_FATAL_FAILURE(open_window(alice));

  ASSERT_TRUE(alice.click("lan.send")) << alice.gui().items_text();
  alice.answer_chooser({picked + "/big.bin"});
  ASSERT_TRUE(alice.click("send.drop_zone")) << alice.gui().items_text();
  ASSERT_TRUE(alice.wait_item("host.send_copy", [](const ShownItem& i) { return i.enabled; }))
      << alice.gui().items_text();
  ASSERT_TRUE(alice.click("host.send_copy"));
  const auto code = alice.gui().copied_room_code();
  ASSERT_TRUE(code) << alice.gui().log();
  ASSERT_TRUE(alice.wait_item("host.stop")) << alice.gui().items_text();

  const std::string received = bob.home() + "/received";
  Proc recv = bob.start({"--yes", "recv", "--signal", world_->signal_url(), "--code", *code, "--out", received});
  ASSERT_TRUE(alice.gui().wait_until([&] { return stopping_percent(alice) >= 1 || !recv.running(); }, 300s))
      << alice.gui().items_text() << recv.err();
  ASSERT_TRUE(recv.running()) << recv.err();
  ASSERT_TRUE(alice.click("host.stop")) << alice.gui().items_text();
  ASSERT_TRUE(alice.click("activity.stop_confirm")) << alice.gui().items_text();
  expect_cli_told_of_stop(recv);
}

TEST_F(GuiStopTransfer, DisconnectMidFileTellsQuarnSend) {
  GuiUser& alice = gui_user("alice");
  CloudUser& bob = world_->signed_in("bob");
  ASSERT_FALSE(HasFailure());
  fs::create_directories(alice.home() + "/Downloads");
  ASSERT_NO_FATAL_FAILURE(configure(alice, {{"signal", world_->signal_url()}, {"security_profile", "standard"}}));
  const std::string outgoing = bob.home() + "/outgoing";
  write_random_file(outgoing + "/big.bin", STOPPED_BIG, 222);
  Proc send = bob.start({"--yes", "send", "--signal", world_->signal_url(), "--bandwidth", "8", "--wait", "600",
                         outgoing + "/big.bin"});
  ASSERT_TRUE(send.wait_for_err("room code (share it with the receiver):", 120s)) << send.err();
  std::string code;
  ASSERT_TRUE(quarn::testing::eventually([&] { return !(code = code_sent_for_stop(send.err())).empty(); }, 60s, 20ms));

  ASSERT_NO_FATAL_FAILURE(open_window(alice, {"quarn://receive/" + code}));
  ASSERT_TRUE(alice.wait_item("form.code_field", [&](const ShownItem& i) { return i.label == code; }))
      << alice.gui().items_text();
  ASSERT_TRUE(alice.click("action.primary")) << alice.gui().items_text();
  ASSERT_TRUE(alice.wait_item("client.download_all", [](const ShownItem& i) { return i.enabled; }, 180s))
      << alice.gui().items_text() << send.err();
  ASSERT_TRUE(alice.click("client.download.0"));
  ASSERT_TRUE(alice.gui().wait_until([&] { return stopping_percent(alice) >= 1 || !send.running(); }, 300s))
      << alice.gui().items_text() << send.err();
  ASSERT_TRUE(send.running()) << send.err();
  ASSERT_TRUE(alice.click("client.disconnect")) << alice.gui().items_text();
  ASSERT_TRUE(alice.click("activity.stop_confirm")) << alice.gui().items_text();
  expect_cli_told_of_stop(send);
}

}  // namespace
}  // namespace quarn::e2e
