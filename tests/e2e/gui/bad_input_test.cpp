// Bad input at the desktop program, as a person meets it: a picked path gone before the window
// reads it, the hub failing a cloud listing (its store away), the sending command line killed
// mid-file, and a second window on the same profile started while the hub cannot give it the
// profile key. Each reaches the window as a clear text; no file stands half-written under its
// final name, and the settings file reads back whole after every step.
#include <gtest/gtest.h>

#include <csignal>
#include <exception>
#include <iostream>
#include <filesystem>
#include <regex>
#include <string>

#include "core/sealed.hpp"
#include "core/settings/settings.hpp"
#include "tests/e2e/gui/gui_world.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/eventually.hpp"

namespace quarn::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quarn::testing::GuiProc;
using quarn::testing::ShownItem;

// The code `quarn send` printed for its receiver.
std::string printed_room_code(const std::string& err) {
  static const std::regex line(R"(room code \(share it with the receiver\):\s+(\S+))");
  std::smatch m;
  if (!std::regex_search(err, m, line)) return {};
  return m[1].str();
}

// The percentage the status line's progress bar shows, -1 while it shows none.
int shown_percent(GuiProc& gui) {
  const auto bar = gui.item("status.progress_bar");
  if (!bar || bar->label.empty() || bar->label.back() != '%') return -1;
  try {
    return std::stoi(bar->label);
  } catch (const std::exception&) {
    return -1;
  }
}

// Whether some label or text of `gui`'s last frame holds `part`.
bool frame_holds(GuiProc& gui, const std::string& part) { return gui.items_text().find(part) != std::string::npos; }

// The world's hub relays over its WebSocket without a rate cap, so the killed sender's connection
// is the only one that goes.
class GuiBadInput : public GuiSuite {
 protected:
  GuiBadInput() { options_.hub_args = {"-enable-relay", "-relay-bytes-per-sec", "0", "-relay-tcp-addr", "127.0.0.1:0"}; }

  // The account's gui_settings.json opened with the hub's key for it and parsed as a whole
  // document; "" when it holds the configured hub and level, else what is wrong with it.
  std::string settings_read_back(GuiUser& user) {
    const std::string root = user.home() + "/config";
    const AccountFiles files(*world_, user.login(), root);
    if (!files.error().empty()) return files.error();
    const fs::path path = account_folder(root) / "gui_settings.json";
    const auto bytes = read_sealed_file(path);
    if (!bytes) return "unreadable: " + bytes.error().message;
    if (!*bytes) return "missing: " + path.string();
    const auto parsed = parse_app_settings(**bytes);
    if (!parsed) return "does not parse (" + std::to_string((*bytes)->size()) + " bytes): " + **bytes;
    if (parsed->signal != world_->signal_url()) return "hub lost: " + **bytes;
    if (parsed->security_profile != "standard") return "level lost: " + **bytes;
    return {};
  }

  // The second window's shot, kept beside the steps' as `<name>.png`.
  void keep_second_shot(GuiProc& second, const std::string& name) {
    ASSERT_TRUE(second.shot(name + ".png")) << second.log();
    fs::create_directories(shots_dir());
    fs::copy_file(fs::path(second.debug_dir()) / (name + ".png"), fs::path(shots_dir()) / (name + ".png"),
                  fs::copy_options::overwrite_existing);
  }
};

TEST_F(GuiBadInput, BadInputReachesTheWindowAsAClearTextAndNothingIsHalfWritten) {
  GuiUser& alice = gui_user("alice");
  CloudUser& bob = world_->signed_in("bob");
  ASSERT_FALSE(HasFailure());
  const std::string downloads = alice.home() + "/Downloads";
  fs::create_directories(downloads);
  ASSERT_NO_FATAL_FAILURE(
      configure(alice, {{"signal", world_->signal_url()}, {"security_profile", "standard"}, {"relay", "true"}}));
  ASSERT_EQ(settings_read_back(alice), "");
  ASSERT_NO_FATAL_FAILURE(open_window(alice));
  EXPECT_EQ(settings_read_back(alice), "");

  // A picked file gone before the window reads it: the one still there is listed, the other named.
  {
    const std::string picked = alice.home() + "/picked";
    write_random_file(picked + "/here.txt", 1'234, 301);
    const std::string gone = picked + "/gone.bin";
    ASSERT_TRUE(alice.click("lan.send")) << alice.gui().items_text();
    alice.answer_chooser({gone, picked + "/here.txt"});
    ASSERT_TRUE(alice.click("send.drop_zone")) << alice.gui().items_text();
    ASSERT_TRUE(alice.gui().wait_until([&] { return alice.shows("here.txt") && alice.shows("Couldn't add " + gone, true); }))
        << alice.gui().items_text() << "\nchooser: " << alice.chooser_args();
    EXPECT_FALSE(alice.shows("gone.bin"));
    ASSERT_NO_FATAL_FAILURE(shoot(alice, "vanished-pick"));
    EXPECT_EQ(settings_read_back(alice), "");
  }

  // The hub's store away: the listing answers 500, the page says the listing failed and offers a
  // retry, which lists once the store is back.
  {
    const fs::path bucket = fs::path(world_->s3()->data_dir()) / world_->s3()->bucket();
    const fs::path aside = bucket.string() + ".away";
    ASSERT_TRUE(fs::exists(bucket)) << bucket;
    fs::rename(bucket, aside);
    ASSERT_TRUE(alice.click("cloud.title")) << alice.gui().items_text();
    ASSERT_TRUE(alice.wait_item("common.retry", {}, 120s)) << alice.gui().items_text() << alice.gui().log();
    ASSERT_TRUE(quarn::testing::eventually(
        [&] {
          return world_->access_log().find("GET /storage/list") != std::string::npos &&
                 std::regex_search(world_->access_log(), std::regex(R"(GET /storage/list\S* \S+ 500 )"));
        },
        60s, 50ms))
        << world_->access_log();
    EXPECT_TRUE(alice.shows("500: storage backend error")) << alice.gui().items_text();
    // The folder's rows are unknown, so the page does not call it empty.
    EXPECT_FALSE(alice.shows("This folder is empty"));
    ASSERT_NO_FATAL_FAILURE(shoot(alice, "listing-failed"));
    fs::rename(aside, bucket);
    ASSERT_TRUE(alice.click("common.retry"));
    ASSERT_TRUE(alice.gui().wait_until([&] { return !alice.gui().item("common.retry"); }, 120s))
        << alice.gui().items_text();
    EXPECT_TRUE(alice.gui().wait_until([&] { return alice.shows("This folder is empty"); })) << alice.gui().items_text();
    ASSERT_NO_FATAL_FAILURE(shoot(alice, "listing-back"));
    EXPECT_EQ(settings_read_back(alice), "");
  }

  // The sending command line killed mid-file: the window says the peer is gone, and the file it
  // was taking is not left part-written under its own name.
  {
    const std::string outgoing = bob.home() + "/outgoing";
    write_random_file(outgoing + "/big.bin", (40ull << 20) + 5, 311);
    // 16 Mbit/s: the file takes about 20 s, long enough to kill the sender mid-file.
    Proc send = bob.start({"--yes", "send", "--signal", world_->signal_url(), "--relay", "--bandwidth", "16", "--wait",
                           "600", outgoing + "/big.bin"});
    ASSERT_TRUE(send.wait_for_err("room code (share it with the receiver):", 120s)) << send.err();
    std::string code;
    ASSERT_TRUE(quarn::testing::eventually([&] { return !(code = printed_room_code(send.err())).empty(); }, 60s, 20ms));

    ASSERT_TRUE(alice.click("lan.receive")) << alice.gui().items_text();
    ASSERT_TRUE(alice.click("form.code_field")) << alice.gui().items_text();
    ASSERT_EQ(alice.display().run({"xdotool", "type", "--delay", "20", code}).exit_code, 0);
    ASSERT_TRUE(alice.wait_item("form.code_field", [&](const ShownItem& i) { return i.label == code; }))
        << alice.gui().items_text();
    ASSERT_TRUE(alice.click("action.primary")) << alice.gui().items_text();
    ASSERT_TRUE(alice.click("client.download_all", 180s)) << alice.gui().items_text() << send.err();
    ASSERT_TRUE(alice.gui().wait_until([&] { return shown_percent(alice.gui()) >= 20; }, 300s))
        << alice.gui().items_text() << send.err();
    ASSERT_LT(shown_percent(alice.gui()), 90) << "the file was nearly through before the sender could be killed";
    send.kill(SIGKILL);
    (void)send.wait(30s);
    // The window waits for the sender to come back and resume, and says so.
    ASSERT_TRUE(alice.gui().wait_until([&] { return alice.shows("reconnecting\xE2\x80\xA6 (incomplete transfer)"); }, 180s))
        << alice.gui().items_text();
    EXPECT_FALSE(alice.gui().item("status.progress_bar"));
    ASSERT_NO_FATAL_FAILURE(shoot(alice, "sender-killed"));
    // What arrived waits for the resume beside the file's name; nothing stands under that name.
    EXPECT_FALSE(fs::exists(downloads + "/big.bin"));
    EXPECT_TRUE(fs::exists(downloads + "/big.bin.quarn"));
    EXPECT_NE(file_blake3(downloads + "/big.bin.quarn"), file_blake3(outgoing + "/big.bin"));
    // Given up: the window asks first, then leaves the session.
    ASSERT_TRUE(alice.click("client.disconnect"));
    ASSERT_TRUE(click_settled(alice, "activity.stop_confirm")) << alice.gui().items_text();
    ASSERT_TRUE(alice.gui().wait_until([&] { return !alice.gui().item("client.disconnect"); }))
        << alice.gui().items_text();
    EXPECT_FALSE(fs::exists(downloads + "/big.bin"));
    EXPECT_EQ(settings_read_back(alice), "");
  }

  // A second window on the same profile while the hub is away: it cannot have the profile key, says
  // the profile is locked, and a setting changed there leaves the file as the first window wrote it.
  {
    const std::string root = alice.home() + "/config";
    const fs::path settings = account_folder(root) / "gui_settings.json";
    const std::string before = quarn::testing::read_file_text(settings.string());
    ASSERT_FALSE(before.empty());
    // The copy of the key the account's programs keep beside the sign-in is gone too (it lasts an
    // hour), so nothing on this machine opens the profile for a window starting now.
    ASSERT_EQ(world_->kill_hub(), "");
    const std::string entry = "profile-key." + account_folder(root).filename().string();
    ASSERT_FALSE(alice.keyring().secret_tool({"lookup", "service", "quarn.auth", "entry", entry}).output.empty());
    (void)alice.keyring().secret_tool({"clear", "service", "quarn.auth", "entry", entry});
    ASSERT_TRUE(alice.keyring().secret_tool({"lookup", "service", "quarn.auth", "entry", entry}).output.empty());
    quarn::testing::GuiOptions options;
    options.home = alice.home();
    options.bus_address = alice.keyring().bus_address();
    options.security_level = std::nullopt;
    for (const auto& [name, value] : alice.env())
      if (name != "HOME" && name != "DBUS_SESSION_BUS_ADDRESS") options.env[name] = value;
    options.env["QUARN_IP_ECHO_URL"] = "http://127.0.0.1:9/";
    options.env["QUARN_STUN_URL"] = "stun:127.0.0.1:9";
    GuiProc second(quarn::testing::program_path("quarn_gui"), alice.display(), options);
    const auto window = second.window();
    ASSERT_TRUE(window) << second.log();
    const std::string locked =
        "Profile locked: the key service is unreachable \xE2\x80\x94 settings and Storages stay unavailable until it "
        "reconnects";
    // No first-run question: the level is the locked file's, not the window's to ask. The Send
    // page's banners say why the settings are out of reach.
    ASSERT_TRUE(second.wait_until([&] { return second.item("sidebar.account").has_value(); })) << second.log();
    EXPECT_FALSE(second.item("security.continue"));
    ASSERT_TRUE(second.shot("second-drawn.png")) << second.log();
    ASSERT_TRUE(click_item(alice.display(), second, *window, "lan.send")) << second.items_text();
    ASSERT_TRUE(second.wait_until([&] { return frame_holds(second, locked); }, 120s)) << second.items_text() << second.log();
    ASSERT_NO_FATAL_FAILURE(keep_second_shot(second, "second-window-locked"));
    // Its Settings page opened: the locked window writes nothing over the file.
    const std::string on_send = second.items_text();
    ASSERT_TRUE(click_item(alice.display(), second, *window, "settings.title")) << second.items_text();
    ASSERT_TRUE(second.wait_until([&] { return second.items_text() != on_send && !second.item("send.drop_zone"); }))
        << second.items_text();
    // A box ticked there changes the window, not the file. The shot's frame comes after the click
    // reached the window, and a frame writes what it changed before it ends.
    ASSERT_TRUE(click_item(alice.display(), second, *window, "settings.resume_on_start")) << second.items_text();
    ASSERT_NO_FATAL_FAILURE(keep_second_shot(second, "second-window-settings"));
    EXPECT_EQ(quarn::testing::read_file_text(settings.string()), before);
    ASSERT_TRUE(second.request_close());
    EXPECT_TRUE(second.wait_exit());
    EXPECT_EQ(quarn::testing::read_file_text(settings.string()), before);
    ASSERT_EQ(world_->start_hub_again(), "");
    EXPECT_EQ(settings_read_back(alice), "");
    // The first window, which had the key, goes on as it was.
    EXPECT_TRUE(alice.wait_item("sidebar.account", [&](const ShownItem& i) { return i.label.starts_with("alice"); }));
    ASSERT_NO_FATAL_FAILURE(shoot(alice, "first-window-after"));
  }
}

}  // namespace
}  // namespace quarn::e2e
