// The start page: its card layout, the VPN and room-code tests, the Receive card's clipboard start,
// the running row, the footer's setting and the site links, on headless frames of the real
// application.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <GLFW/glfw3.h>
#include <gtest/gtest.h>
#include <imgui.h>

#include "agent/jobs/transfer_job.hpp"
#include "core/env.hpp"
#include "core/local_file.hpp"
#include "gui/pages/dialog_bodies.hpp"
#include "gui/pages/site_links.hpp"
#include "gui/pages/start_page.hpp"
#include "gui/transfer/session_updates.hpp"
#include "signal-server/tests/hub_child.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/gui/gui_frames.hpp"
#include "tests/support/process.hpp"

namespace quarn::gui {
namespace {

using testing::GuiFrames;

// Covers the start page from its rules to its effects. The card layout, the VPN names, the
// room-code test and the link rule are checked with tables on plain functions. The other tests
// draw the application on headless frames, click items by key and read the state that the click
// left. Their fixture puts in a clipboard reader that counts its calls, so a test can tell whether
// the clipboard was touched at all. Two tests start a hub of their own on a loopback port, and one
// of them a sender process as well.
TEST(StartCards, LayoutByWidth) {
  struct Case {
    float width;
    int per_row;
    float card_width;
  };
  // The widths follow from a gap of 20 and cards of 200 to 260, at most three in a row. At 640,
  // (640 - 40) / 3 is exactly 200, so three fit; at 639 they would be narrower, so two remain. At
  // 440 two cards get (440 - 20) / 2 = 210 each, while at 419 they would get 199.5, so one is
  // left. A single card may be narrower than 200, down to 0 for no width.
  const std::vector<Case> cases = {
      {639, 2, 260},  // 309.5 each, capped
      {640, 3, 200},
      {1000, 3, 260},
      {440, 2, 210},
      {419, 1, 260},
      {150, 1, 150},
      {0, 1, 0},
  };
  for (const Case& c : cases) {
    const StartCardLayout l = start_card_layout(c.width);
    EXPECT_EQ(l.per_row, c.per_row) << c.width;
    EXPECT_FLOAT_EQ(l.card_width, c.card_width) << c.width;
  }
}

TEST(StartPage, VpnAdapterNames) {
  struct Case {
    const char* name;
    bool vpn;
  };
  // The short prefixes count only when digits follow up to the end of the name: "wg0" and "tun12"
  // match, "wg", "tun" and "tun0a" do not. The longer names match by the VPN product they mention.
  const std::vector<Case> cases = {
      {"Ethernet 2", false}, {"OpenVPN TAP-Windows6", true}, {"wg0", true},      {"utun3", true},
      {"tun12", true},       {"tap1", true},                 {"wg", false},      {"tun0a", false},
      {"tun", false},        {"Cloudflare WARP", true},      {"tailscale0", true}, {"eth0", false},
  };
  for (const Case& c : cases) EXPECT_EQ(looks_like_vpn(c.name), c.vpn) << c.name;
  const std::vector<NetInterface> list = {{.name = "eth0"}, {.name = "utun3"}, {.name = "OpenVPN TAP-Windows6"}};
  EXPECT_EQ(find_vpn_interface(list), "utun3");  // the first, as listed
  // The span is cut to "eth0" alone, so nothing is found.
  EXPECT_EQ(find_vpn_interface(std::span(list).first(1)), std::nullopt);
}

// Twelve lower-case words joined by single hyphens, 84 characters long. The rejected variants
// below each break one thing in it.
const std::string WORDS12 = "abandon-ability-able-about-above-absent-absorb-abstract-absurd-abuse-access-accident";

TEST(StartPage, ClipboardRoomCodeTest) {
  struct Case {
    const char* name;
    std::string text;
    bool accepted;
  };
  // Two forms are accepted: 26 to 120 base32 characters in upper case, or twelve lower-case words
  // with single hyphens. White space is dropped at the ends only. The length limits are tried on
  // both sides, with 25 and 26, then 120 and 121. In the "eleven words" row the last hyphen is
  // missing, which joins two words into one.
  const std::vector<Case> cases = {
      {"26 upper-case letters with outer spaces", "  ABCDEFGHIJKLMNOPQRSTUVWXYZ \n", true},
      {"30 base32 characters", "ABCDEFGHIJKLMNOPQRSTUVWXYZ2345", true},
      {"lower-case letters", "abcdefghijklmnopqrstuvwxyz", false},
      {"mixed case", "ABCDEFGHIJKLMNOPQRSTUVWXYz", false},
      {"25 characters", "ABCDEFGHIJKLMNOPQRSTUVWXY", false},
      {"a space inside", "ABCDEFGHIJKLM NOPQRSTUVWXYZ", false},
      {"121 bytes", std::string(121, 'A'), false},
      {"120 bytes", std::string(120, 'A'), true},
      {"twelve words", WORDS12, true},
      {"a trailing hyphen", WORDS12 + "-", false},
      {"a leading hyphen", "-" + WORDS12, false},
      {"a doubled hyphen", "abandon--ability-able-about-above-absent-absorb-abstract-absurd-abuse-access-accident", false},
      {"an upper-case letter", "Abandon-ability-able-about-above-absent-absorb-abstract-absurd-abuse-access-accident",
       false},
      {"a digit in a word code", "abandon-ability-able-about-above-absent-absorb-abstract-absurd-abuse-access-acc1dent",
       false},
      {"eleven words", "abandon-ability-able-about-above-absent-absorb-abstract-absurd-abuse-accessaccident", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_room_code_text(c.text), c.accepted) << c.name;
}

// Shows the start page and draws it once, so that a test can click a card straight away.
// `clipboard` is what the page will read, with an empty optional standing for a clipboard that
// can't be read.
class StartPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GuiApp& app = f.app();
    app.security_level = SecurityProfile::Standard;
    app.show_start = true;
    // The counter goes up even when there is nothing to return, so a failed read still counts as
    // one.
    f.frame().read_clipboard = [this]() -> std::optional<std::string> {
      ++clipboard_reads;
      return clipboard;
    };
    f.run_frame();
  }
  GuiFrames f;
  std::optional<std::string> clipboard;
  int clipboard_reads = 0;
};

TEST_F(StartPageTest, ReceiveCardTakesARoomCodeFromTheClipboard) {
  struct Case {
    const char* name;
    std::string save_dir;
    bool session;
    std::optional<std::string> clipboard;
    int reads;
    std::string code;
    bool started = false;  // a receive session of that code starts
  };
  // The read counts show the order of the checks: without a save folder, or with a session
  // running, the clipboard is not read even though it holds a good code. The room code is emptied
  // when nothing usable was found, but left as it was while a session runs.
  const std::vector<Case> cases = {
      {"a code", "/tmp/in", false, "  ABCDEFGHIJKLMNOPQRSTUVWXYZ  ", 1, "ABCDEFGHIJKLMNOPQRSTUVWXYZ", true},
      {"words", "/tmp/in", false, WORDS12, 1, WORDS12, true},
      {"not a code", "/tmp/in", false, "hello world", 1, ""},
      {"unreadable clipboard", "/tmp/in", false, std::nullopt, 1, ""},
      {"no save folder", "", false, "ABCDEFGHIJKLMNOPQRSTUVWXYZ", 0, ""},
      {"a session runs", "/tmp/in", true, "ABCDEFGHIJKLMNOPQRSTUVWXYZ", 0, "kept"},
  };
  GuiApp& app = f.app();
  // The started sessions wait at a hub of their own for a sender that never comes.
  hub::testing::HubChild hub({"-addr", "127.0.0.1:0"});
  // The hub is asked for port 0, so the system picks one and the hub's start message is the place
  // to learn it. A missing message gives 0 and ends the test at the next line.
  const auto port = hub::testing::banner_port(hub.wait_for_err("quarn-signal listening on ")).value_or(0);
  ASSERT_NE(port, 0);
  app.signal_url = "ws://127.0.0.1:" + std::to_string(port) + "/ws";
  // The previous case's session ends, and is waited for: what it holds lives on the runtime.
  auto end_session = [&app] {
    // The job is taken before the disconnect, so that it can still be waited for whatever happens
    // to the application's own pointer. It is null when no transfer job was started, and then
    // there is nothing to wait for.
    auto job = std::dynamic_pointer_cast<TransferJob>(app.transfer_task);
    disconnect_session(app);
    if (!job) return;
    // The wait runs as a coroutine on the application's runtime while this thread blocks on the
    // future, for 60 seconds at most.
    auto ended = boost::asio::co_spawn(app.runtime->executor(), job->finished(), boost::asio::use_future);
    EXPECT_EQ(ended.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    end_session();
    app.show_start = true;
    app.page = PAGE_SEND;
    // A marker value: afterwards the code shows whether the click replaced it, emptied it or left
    // it alone.
    app.room_code = "kept";
    app.save_dir = c.save_dir;
    app.transfer_page = c.session ? PAGE_SEND : PAGE_NONE;
    // A running session is only pretended here, through its state and page; no job stands behind
    // it.
    app.transfer.with([&](SessionStatus& s) { s.state = c.session ? SESSION_CONNECTED : SESSION_IDLE; });
    clipboard = c.clipboard;
    // Set back right before the click, so the count belongs to this case alone.
    clipboard_reads = 0;
    f.run_frame();
    ASSERT_TRUE(f.click("start.card.1"));
    EXPECT_EQ(app.page, PAGE_RECEIVE);
    EXPECT_FALSE(app.show_start);
    EXPECT_EQ(clipboard_reads, c.reads);
    EXPECT_EQ(app.room_code, c.code);
    // In this case the test set the page and state itself, so checking them would say nothing
    // about the click.
    if (c.session) continue;
    EXPECT_EQ(app.transfer_page, c.started ? PAGE_RECEIVE : PAGE_NONE);
    EXPECT_EQ(app.transfer.copy().state, c.started ? SESSION_CONNECTING : SESSION_IDLE);
  }
  // Ends what is left before the hub, a local of this test, goes away.
  end_session();
}

// A code copied from a real command-line sender's offer joins it through the project's hub: the
// session the card starts reaches the connected state with the sender's file listed. The window
// then closes while it is connected.
TEST_F(StartPageTest, AClipboardCodeJoinsARealSender) {
  const std::string code = "ABCDEFGHIJKLMNOPQRSTUVWXYZ2345";
  GuiApp& app = f.app();
  // Both lookups of this process point at a loopback port, so the test does not depend on outside
  // services. The sender is a process of its own and gets its STUN address in its own environment
  // below.
  EnvOverride quiet{{"QUARN_IP_ECHO_URL", "http://127.0.0.1:9/"}, {"QUARN_STUN_URL", "stun:127.0.0.1:9"}};
  quarn::testing::TempDir dir("quarn-gui-start-join");
  const std::filesystem::path offered = std::filesystem::path(dir.path()) / "offered.txt";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // sender starts.
  std::ofstream(offered) << "from the command line";
  std::filesystem::create_directories(dir.path() + "/in");
  hub::testing::HubChild hub({"-addr", "127.0.0.1:0"});
  const auto port = hub::testing::banner_port(hub.wait_for_err("quarn-signal listening on ")).value_or(0);
  ASSERT_NE(port, 0);
  const std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/ws";
  // The sender is told which code to use, so the clipboard can hold the same one without reading
  // the sender's output. Its home and configuration lie in the temporary folder.
  quarn::testing::ChildProcess sender(
      {quarn::testing::program_path("quarn"), "send", "--signal", url, "--code", code, "--wait", "120", "-y", offered.string()},
      dir.path() + "/sender.log",
      {{"HOME", dir.path()}, {"QUARN_CONFIG_ROOT", dir.path() + "/config"}, {"QUARN_STUN_URL", "stun:127.0.0.1:9"}});
  app.signal_url = url;
  app.save_dir = dir.path() + "/in";
  app.show_start = true;
  // The white space around the code must be gone from the room code checked below.
  clipboard = "\n" + code + " \n";
  testing::RepaintRecorder repaint(app.repaint);
  f.run_frame();
  ASSERT_TRUE(f.click("start.card.1"));
  ASSERT_EQ(app.transfer_page, PAGE_RECEIVE);
  EXPECT_EQ(app.room_code, code);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
  SessionStatus s = app.transfer.copy();
  // Connected, and the sender's list has arrived (it follows the connection).
  const auto joined = [](const SessionStatus& st) { return st.state == SESSION_CONNECTED && !st.files.empty(); };
  while (!joined(s) && s.state != SESSION_FAILED && std::chrono::steady_clock::now() < deadline) {
    // The count is taken before the frame. A repaint posted while the frame runs is then newer
    // than `seen`, and the wait below returns at once instead of missing it.
    const std::uint64_t seen = repaint.posts();
    f.run_frame();
    s = app.transfer.copy();
    if (joined(s) || s.state == SESSION_FAILED) break;
    // Waits for one second at most, so that the deadline is looked at again even when no repaint
    // is posted.
    repaint.wait_for_post_after(seen, std::chrono::seconds(1));
  }
  // A failure prints the session's status and the sender's log, since either side may be the
  // cause.
  ASSERT_EQ(s.state, SESSION_CONNECTED) << s.status_text << quarn::testing::read_file_text(dir.path() + "/sender.log");
  ASSERT_EQ(s.files.size(), 1u);
  EXPECT_EQ(s.files[0].name, "offered.txt");
  // The window closes with the session connected: nothing the session's record holds may outlive
  // the runtime it belongs to (the fixture's end destroys the application here).
}

TEST_F(StartPageTest, SendAndRequestCardsSwitchPages) {
  GuiApp& app = f.app();
  app.page = PAGE_RECEIVE;
  f.run_frame();
  ASSERT_TRUE(f.click("start.card.0"));
  EXPECT_EQ(app.page, PAGE_SEND);
  // Opening the send page brings a new code of 30 characters, a length the room-code table above
  // accepts.
  EXPECT_EQ(app.room_code.size(), 30u);
  // The card click left the start page, so it is shown again before the next card can be clicked.
  app.show_start = true;
  f.run_frame();
  ASSERT_TRUE(f.click("start.card.4"));
  EXPECT_EQ(app.page, PAGE_REQUESTS);
  // Neither of these two cards reads the clipboard; that belongs to the Receive card.
  EXPECT_EQ(clipboard_reads, 0);
}

TEST_F(StartPageTest, CardsFollowTheWidth) {
  // 1280 wide: the page area leaves 1038 pt, three cards of 260 in one row.
  const KitItem* send = f.app().items.find("start.card.0");
  const KitItem* requests = f.app().items.find("start.card.4");
  ASSERT_TRUE(send && requests);
  EXPECT_FLOAT_EQ(send->rect.width, 260);
  EXPECT_FLOAT_EQ(send->rect.height, 160);
  EXPECT_FLOAT_EQ(requests->rect.y, send->rect.y);
  // Two steps of card and gap, 560 in all: the requests card is third in the row although its key
  // ends in 4.
  EXPECT_FLOAT_EQ(requests->rect.x - send->rect.x, 2 * (260 + 20));
}

TEST(StartPageNarrow, ThirdCardCentredBelow) {
  // A page area of 639 pt: 639 + 210 sidebar + 2 × 16 margin.
  GuiFrames f({639 + 210 + 32, 900});
  // This test has no fixture behind it, so it prepares the application itself.
  f.app().security_level = SecurityProfile::Standard;
  f.app().show_start = true;
  f.settle();
  const KitItem* send = f.app().items.find("start.card.0");
  const KitItem* receive = f.app().items.find("start.card.1");
  const KitItem* requests = f.app().items.find("start.card.4");
  ASSERT_TRUE(send && receive && requests);
  EXPECT_FLOAT_EQ(receive->rect.y, send->rect.y);
  // The third card sits one card height and one gap lower, 180 in all.
  EXPECT_FLOAT_EQ(requests->rect.y, send->rect.y + 160 + 20);
  // The middle between the left edge of the first card and the right edge of the second. The check
  // allows a difference of 1 for rounding.
  const float row_centre = (send->rect.x + receive->rect.x + receive->rect.width) / 2;
  EXPECT_NEAR(requests->rect.x + requests->rect.width / 2, row_centre, 1);
}

TEST_F(StartPageTest, VpnNoticeUntilDismissed) {
  GuiApp& app = f.app();
  // The plain adapter is listed first, so the notice must name the one that was recognised and not
  // simply the first.
  app.interfaces = {{.name = "eth0"}, {.name = "wg0"}};
  f.run_frame();
  EXPECT_TRUE(app.items.has_text("VPN detected (wg0) \u2014 transfers may be slower."));
  ASSERT_TRUE(f.click("start.vpn_dismiss"));
  f.run_frame();
  EXPECT_TRUE(app.vpn_notice_dismissed);
  EXPECT_FALSE(app.items.has_text("VPN detected (wg0) \u2014 transfers may be slower."));
}

TEST_F(StartPageTest, RunningRowStopButtonByTransferPage) {
  struct Case {
    std::uint8_t transfer_page, page;
    const char* stop;  // null: none
  };
  // A set transfer page decides the button whatever page is open: a receive keeps
  // "client.disconnect" even on the send page. Without one the open page decides, and here only
  // the send page gives a stop button.
  const std::vector<Case> cases = {
      {PAGE_SEND, PAGE_CLOUD, "host.stop"},          {PAGE_RECEIVE, PAGE_SEND, "client.disconnect"},
      {PAGE_NONE, PAGE_CLOUD, nullptr},              {PAGE_NONE, PAGE_CONNECTIONS, nullptr},
      {PAGE_NONE, PAGE_REQUESTS, nullptr},           {PAGE_NONE, PAGE_SEND, "host.stop"},
  };
  GuiApp& app = f.app();
  // Connecting already counts as running. Only the state is set, which is enough for the row to
  // appear.
  app.transfer.with([](SessionStatus& s) { s.state = SESSION_CONNECTING; });
  for (const Case& c : cases) {
    app.show_start = true;
    app.transfer_page = c.transfer_page;
    app.page = c.page;
    f.run_frame();
    ASSERT_TRUE(app.items.has_text("A transfer is already running"));
    // Both keys are looked up in each case, so a button that should not be there fails too. The
    // null test comes first because a string can't be built from a null pointer.
    for (const char* key : {"host.stop", "client.disconnect"})
      EXPECT_EQ(app.items.find(key) != nullptr, c.stop && std::string(c.stop) == key) << key << " " << int(c.page);
  }
  // The last case left no transfer page, so one is set again for the click.
  app.transfer_page = PAGE_SEND;
  f.run_frame();
  ASSERT_TRUE(f.click("host.stop"));
  EXPECT_TRUE(app.stop_dialog_open);
  // The confirmation covers the page until it is answered; Escape keeps the transfer.
  f.press(GLFW_KEY_ESCAPE);
  f.run_frame();
  EXPECT_FALSE(app.stop_dialog_open);
  // Opening the question and leaving it with Escape has not touched the session.
  EXPECT_EQ(app.transfer.copy().state, SESSION_CONNECTING);
  // Another frame without the dialog, so that the row can be clicked again.
  f.run_frame();
  ASSERT_TRUE(f.click("activity.open"));
  EXPECT_TRUE(app.show_activity);
  EXPECT_FALSE(app.show_start);
}

TEST_F(StartPageTest, StopQuestionCountsTheQueue) {
  EXPECT_EQ(stop_question(0), "The current transfer will stop. Partially received data may remain.");
  EXPECT_EQ(stop_question(2), "The current transfer and 2 queued job(s) will stop. The queue will be cleared.");
  GuiApp& app = f.app();
  // The queued jobs are empty ones; the wording needs only their number.
  app.job_queue.resize(2);
  // The dialog's body is drawn directly in a plain window, so no stop button has to be clicked
  // first.
  f.run_frame_with([](GuiApp& a, Frame&) {
    ImGui::Begin("stop");
    draw_stop_dialog_body(a, stop_wording(hosting_idle(a), a.job_queue.size()));
    ImGui::End();
  });
  EXPECT_TRUE(app.items.has_text("The current transfer and 2 queued job(s) will stop. The queue will be cleared."));
  EXPECT_NE(app.items.find("activity.stop_confirm"), nullptr);
  EXPECT_NE(app.items.find("common.cancel"), nullptr);
}

TEST_F(StartPageTest, UntickingShowAtStartupIsWrittenBack) {
  GuiApp& app = f.app();
  ASSERT_TRUE(f.click("start.show_at_startup"));
  EXPECT_EQ(app.settings.show_start_page, false);
  // The click changes the setting in memory; the file is looked at after one more frame.
  f.run_frame();
  const auto root = env_value("QUARN_CONFIG_ROOT");
  ASSERT_TRUE(root);
  std::string text;
  // The whole configuration folder is searched by file name, so the test does not depend on where
  // below it the file lies. If there is none, the text stays empty and the match fails.
  for (const auto& e : std::filesystem::recursive_directory_iterator(*root))
    if (e.path().filename() == "gui_settings.json") text = read_whole_file(e.path()).value_or("");
  // White space around the colon is allowed, so the file's layout does not matter.
  EXPECT_TRUE(std::regex_search(text, std::regex(R"("show_start_page"\s*:\s*false)"))) << text;
}

TEST_F(StartPageTest, LinksOpenTheSitePagesAndChangeNothing) {
  // The links are built on this base, which is why the expected addresses below start with it.
  EnvOverride site({{"QUARN_SITE_URL", "http://127.0.0.1:8123"}});
  std::vector<std::string> opened;
  // The recorder takes the place of the real opener, so no browser starts. It refers to the local
  // list, so the old opener is put back before the list goes away.
  const LinkOpener before = set_link_opener([&](const std::string& url) { opened.push_back(url); });
  GuiApp& app = f.app();
  f.run_frame();
  for (const char* key : {"start.how_link", "start.more_link", "start.tips_link"}) {
    ASSERT_TRUE(f.click(key)) << key;
    EXPECT_TRUE(app.show_start);
    EXPECT_EQ(app.page, PAGE_SEND);
  }
  set_link_opener(before);
  // The comparison also fixes the order and shows that each click opened one page.
  EXPECT_EQ(opened, (std::vector<std::string>{"http://127.0.0.1:8123/tutorial", "http://127.0.0.1:8123/security",
                                              "http://127.0.0.1:8123/tips"}));
}

TEST(SiteLinks, OnlyHttpsOrLoopbackOpen) {
  std::vector<std::string> opened;
  const LinkOpener before = set_link_opener([&](const std::string& url) { opened.push_back(url); });
  struct Case {
    const char* url;
    bool opens;
  };
  // Plain http passes only for the loopback hosts; for another host it is refused, as are the
  // script and file schemes.
  for (const Case& c : {Case{"https://quarn.app/tips", true}, Case{"http://127.0.0.1:9/x", true},
                        Case{"http://localhost/x", true}, Case{"http://quarn.app/tips", false},
                        Case{"javascript:alert(1)", false}, Case{"file:///etc/passwd", false}}) {
    EXPECT_EQ(open_link(c.url), c.opens) << c.url;
  }
  set_link_opener(before);
  // Three of the six addresses reach the opener. The return values alone would not show that a
  // refused one was kept from it.
  EXPECT_EQ(opened.size(), 3u);
}

}  // namespace
}  // namespace quarn::gui
