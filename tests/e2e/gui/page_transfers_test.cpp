// The desktop program and the daemon's page in headless Chromium as each other's peers through the
// world's hub. Both ways at the paranoid level: the page hosts a folder and the window, opened on
// its link, joins it; then the window hosts picked files and the page joins its code; each time
// both sides are asked the same code and confirm it, and the bytes arrive equal. And one fan-out:
// the window hosts for `quarn recv` and the page at once, and both take everything.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/e2e/gui/gui_world.hpp"
#include "tests/support/eventually.hpp"

namespace quarn::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quarn::testing::ShownItem;

class GuiAndPage : public GuiSuite {
 protected:
  // The window's Send page with `paths` picked in its chooser, hosting them; the code it copied.
  std::string host_picked(GuiUser& user, const std::vector<std::string>& paths, const std::vector<std::string>& shown) {
    if (!user.click("lan.send")) return {};
    user.answer_chooser(paths);
    if (!user.click("send.drop_zone")) return {};
    const bool listed = user.gui().wait_until([&] {
      for (const std::string& name : shown)
        if (!user.shows(name)) return false;
      return true;
    });
    EXPECT_TRUE(listed) << user.gui().items_text();
    if (!user.click("host.send_copy")) return {};
    return user.gui().copied_room_code().value_or("");
  }
};

TEST_F(GuiAndPage, ThePageHostsForTheWindowAndTheWindowForThePage) {
  QUARN_NEED_BROWSER();
  GuiUser& alice = gui_user("alice");
  DaemonUser& pia = page_user("pia");
  ASSERT_FALSE(HasFailure());
  ASSERT_NO_FATAL_FAILURE(configure(alice, {{"signal", world_->signal_url()}, {"security_profile", "paranoid"}}));
  const std::string downloads = alice.home() + "/Downloads";
  fs::create_directories(downloads);

  // The page's folder: nested, an empty file and a few MiB.
  const std::string top = pia.work("src/top");
  write_random_file(top + "/big.bin", 6 * 1024 * 1024 + 5, 301);
  write_random_file(top + "/nested/small.txt", 30'007, 302);
  write_random_file(top + "/zero.bin", 0, 303);
  // The window's files.
  const std::string picked = alice.home() + "/picked";
  write_random_file(picked + "/report.bin", 2 * 1024 * 1024 + 17, 304);
  write_random_file(picked + "/notes.txt", 4'444, 305);
  const std::string dest = pia.work("dest");
  fs::create_directories(dest);

  json::Object config = pia.page_config();
  config.set("flow", "both");
  const std::string code = fresh_code();
  config.set("code", code);
  config.set("folder", top);
  config.set("files", 3);
  config.set("dest", dest);
  config.set("guiFiles", 2);
  auto script = run_script("page_transfers.js", std::move(config));

  // The page hosts; the window opens on the link to its code and joins.
  ASSERT_TRUE(steps_.reached("hosting", script)) << steps_.ended(script);
  steps_.go("hosting");
  ASSERT_NO_FATAL_FAILURE(open_window(alice, {"quarn://receive/" + code}));
  ASSERT_TRUE(alice.wait_item("form.code_field", [&](const ShownItem& i) { return i.label == code; }))
      << alice.gui().items_text();
  ASSERT_TRUE(alice.click("action.primary")) << alice.gui().items_text();
  const std::string joined_code = asked_security_code(alice);
  ASSERT_EQ(joined_code.size(), 8u) << alice.gui().items_text() << alice.gui().log();
  ASSERT_NO_FATAL_FAILURE(shoot(alice, "joins-security-code"));
  ASSERT_TRUE(alice.click("sas.accept"));
  ASSERT_TRUE(alice.click("client.download_all", 180s)) << alice.gui().items_text();
  ASSERT_TRUE(alice.gui().wait_until([&] { return tree_blake3(downloads) == tree_blake3(pia.work("src")); }, 300s))
      << alice.gui().items_text();
  ASSERT_NO_FATAL_FAILURE(shoot(alice, "joined"));
  steps_.go("received");

  // The page's Disconnect ends the window's session; then the window hosts and the page joins.
  ASSERT_TRUE(steps_.reached("gui-hosting", script)) << steps_.ended(script);
  const std::string gui_room = host_picked(alice, {picked + "/report.bin", picked + "/notes.txt"}, {"report.bin", "notes.txt"});
  ASSERT_FALSE(gui_room.empty()) << alice.gui().items_text() << alice.gui().log();
  ASSERT_NO_FATAL_FAILURE(shoot(alice, "hosting"));
  steps_.hand("guiCode", gui_room);
  steps_.go("gui-hosting");
  const std::string hosted_code = asked_security_code(alice);
  ASSERT_EQ(hosted_code.size(), 8u) << alice.gui().items_text() << alice.gui().log();
  ASSERT_NO_FATAL_FAILURE(shoot(alice, "hosts-security-code"));
  ASSERT_TRUE(alice.click("sas.accept"));
  ASSERT_TRUE(steps_.reached("gui-received", script)) << steps_.ended(script);
  EXPECT_EQ(tree_blake3(dest), tree_blake3(picked));
  ASSERT_NO_FATAL_FAILURE(shoot(alice, "delivered"));
  steps_.go("gui-received");

  auto out = script.get();
  ASSERT_EQ(out["error"], "");
  EXPECT_EQ(eight_digits(out["hostCode"]), joined_code) << out["hostCode"];
  EXPECT_EQ(eight_digits(out["joinCode"]), hosted_code) << out["joinCode"];
  EXPECT_EQ(out["ready"], "notes.txt report.bin");
  EXPECT_EQ(out["notices"], "");
  EXPECT_EQ(out["faults"], "");
  EXPECT_EQ(tree_blake3(downloads), tree_blake3(pia.work("src")));
}

TEST_F(GuiAndPage, TheWindowHostsOneCodeForQuarnRecvAndThePageAtOnce) {
  QUARN_NEED_BROWSER();
  GuiUser& alice = gui_user("alice");
  DaemonUser& pia = page_user("pia");
  CloudUser& bob = world_->signed_in("bob");
  ASSERT_FALSE(HasFailure());
  // 16 Mbit/s: the big file takes about 16 s, so both receivers are on it together.
  ASSERT_NO_FATAL_FAILURE(configure(alice, {{"signal", world_->signal_url()},
                                            {"security_profile", "standard"},
                                            {"allow_fanout", "true"},
                                            {"bandwidth_mbps", "16"}}));
  const std::string picked = alice.home() + "/picked";
  write_random_file(picked + "/big.bin", 32 * 1024 * 1024 + 9, 311);
  write_random_file(picked + "/small.txt", 5'555, 312);
  const std::string dest = pia.work("dest");
  fs::create_directories(dest);

  ASSERT_NO_FATAL_FAILURE(open_window(alice));
  const std::string code = host_picked(alice, {picked + "/big.bin", picked + "/small.txt"}, {"big.bin", "small.txt"});
  ASSERT_FALSE(code.empty()) << alice.gui().items_text() << alice.gui().log();
  ASSERT_TRUE(alice.wait_item("host.stop")) << alice.gui().items_text();

  json::Object config = pia.page_config();
  config.set("flow", "fanout");
  config.set("dest", dest);
  config.set("guiFiles", 2);
  auto script = run_script("page_transfers.js", std::move(config));
  ASSERT_TRUE(steps_.reached("gui-hosting", script)) << steps_.ended(script);

  const std::string received = bob.home() + "/received";
  fs::create_directories(received);
  Proc recv = bob.start({"--yes", "recv", "--signal", world_->signal_url(), "--code", code, "--out", received});
  steps_.hand("guiCode", code);
  steps_.go("gui-hosting");

  // Both on the one code at once: the window lists two receivers.
  ASSERT_TRUE(alice.gui().wait_until([&] { return alice.shows("Receivers (2)"); }, 180s))
      << alice.gui().items_text() << recv.err();
  ASSERT_NO_FATAL_FAILURE(shoot(alice, "two-receivers"));

  ASSERT_EQ(recv.wait(300s), 0) << recv.err();
  EXPECT_EQ(tree_blake3(received), tree_blake3(picked));
  ASSERT_TRUE(steps_.reached("received", script)) << steps_.ended(script);
  EXPECT_EQ(tree_blake3(dest), tree_blake3(picked));
  ASSERT_NO_FATAL_FAILURE(shoot(alice, "delivered"));
  steps_.go("received");

  auto out = script.get();
  ASSERT_EQ(out["error"], "");
  EXPECT_EQ(out["ready"], "big.bin small.txt");
  EXPECT_EQ(out["notices"], "");
  EXPECT_EQ(out["faults"], "");
  // The window hosts on for the next receiver.
  EXPECT_TRUE(alice.gui().item("host.stop"));
}

}  // namespace
}  // namespace quarn::e2e
