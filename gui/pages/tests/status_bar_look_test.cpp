// The status bar of the real program under a private X server: its strip in each state and the open
// multiconnect panel, light and dark at both sizes, against goldens kept in the tree
// (scripts/update_gui_goldens writes them anew), pixel probes of the dots at their item rectangles,
// and a real session hosted for `quarn recv` through the project's hub: the path it reached, the
// code copied to the X clipboard, the Connection window.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "signal-server/tests/hub_child.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/gui/goldens.hpp"
#include "tests/support/gui/gui_proc.hpp"
#include "tests/support/gui/private_bus.hpp"
#include "tests/support/gui/xvfb_display.hpp"
#include "tests/support/process.hpp"

namespace quarn::gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quarn::testing::FakePortal;
using quarn::testing::GuiOptions;
using quarn::testing::GuiProc;
using quarn::testing::golden_mismatch;
using quarn::testing::steady_shot;
using quarn::testing::PngImage;
using quarn::testing::PrivateBus;
using quarn::testing::TempDir;
using quarn::testing::XvfbDisplay;
using quarn::testing::ShownItem;


// The shot's bottom `strip` rows, compared with (or written as) the golden `name`.
void expect_strip_matches(const GuiProc& gui, const std::string& shot_name, const std::string& name, int width,
                          int height, int strip) {
  const std::string goldens = quarn::testing::source_path("gui/pages/tests/goldens/").string();
  const std::string got = gui.debug_dir() + "/" + name;
  const auto cropped =
      quarn::testing::run_command({"convert", gui.debug_dir() + "/" + shot_name, "-crop",
                            std::to_string(width) + "x" + std::to_string(strip) + "+0+" + std::to_string(height - strip),
                            "+repage", got});
  ASSERT_EQ(cropped.exit_code, 0) << cropped.output;
  EXPECT_EQ(golden_mismatch(got, goldens, name, static_cast<long>(width) * strip / 200), "");
}

// The pixel at an item's centre is `colour`, give or take the renderer's rounding.
void expect_dot(const PngImage& shot, const ShownItem& dot, std::array<int, 3> colour, const char* what) {
  const auto p = shot.at(dot.cx(), dot.cy());
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(p[c], colour[c], 6) << what << " channel " << c;
}

constexpr std::array<int, 3> GREY{160, 160, 160}, AMBER{220, 170, 30}, GREEN{60, 180, 75}, RED{210, 70, 70};

struct Hub {
  explicit Hub(std::vector<std::string> extra = {}) : child(args(std::move(extra))) {}
  static std::vector<std::string> args(std::vector<std::string> extra) {
    std::vector<std::string> a = {"-addr", "127.0.0.1:0"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  hub::testing::HubChild child;
  std::uint16_t port = hub::testing::banner_port(child.wait_for_err("quarn-signal listening on ")).value_or(0);
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port) + "/ws"; }
};

TEST(StatusBarLook, StatesAndPanelMatchTheGoldens) {
  XvfbDisplay x;
  ASSERT_TRUE(x.ok()) << x.error();
  PrivateBus bus;
  ASSERT_TRUE(bus.ok()) << bus.error();
  Hub hub;  // where the receive waits for a sender that never comes
  ASSERT_NE(hub.port, 0);
  struct Case {
    const char* theme;
    unsigned scheme;
    int width, height;
  };
  const std::vector<Case> cases = {
      {"light", 2, 1280, 940},
      {"dark", 1, 1280, 940},
      {"light", 2, 900, 600},
      {"dark", 1, 900, 600},
  };
  for (const Case& c : cases) {
    const std::string suffix = std::string(c.theme) + "_" + std::to_string(c.width) + "x" + std::to_string(c.height) + ".png";
    SCOPED_TRACE(suffix);
    FakePortal portal(bus.address(), c.scheme);
    ASSERT_TRUE(portal.ok());
    TempDir config("quarn-gui-config");
    std::ofstream(config.path() + "/gui_settings.json") << R"({"signal":")" << hub.url() << R"("})";
    GuiOptions options;
    options.bus_address = bus.address();
    options.env["QUARN_CONFIG_ROOT"] = config.path();
    options.env["QUARN_STUN_URL"] = "stun:127.0.0.1:9";
    GuiProc gui(quarn::testing::program_path("quarn_gui"), x, options);
    const auto w = gui.window();
    ASSERT_TRUE(w) << gui.log();
    ASSERT_TRUE(x.resize(*w, c.width, c.height));
    ASSERT_EQ(x.run({"xdotool", "mousemove", "1900", "1190"}).exit_code, 0);

    // Idle: a grey dot.
    std::optional<ShownItem> dot;
    ASSERT_TRUE(gui.wait_until([&] { return (dot = gui.item("statusbar.state_dot")).has_value(); })) << gui.log();
    auto shot = steady_shot(gui, "idle.png", c.width, c.height);
    ASSERT_TRUE(shot) << gui.log();
    dot = gui.item("statusbar.state_dot");
    ASSERT_TRUE(dot);
    expect_dot(*shot, *dot, GREY, "idle dot");
    EXPECT_EQ(gui.item("statusbar.state")->label, "Idle");
    expect_strip_matches(gui, "idle.png", "statusbar_idle_" + suffix, c.width, c.height, 40);

    // The panel above the meter.
    const auto meter = gui.item("statusbar.meter");
    ASSERT_TRUE(meter);
    ASSERT_TRUE(x.click(*w, meter->centre()));
    ASSERT_TRUE(gui.wait_until([&] { return gui.item("statusbar.mc_panel").has_value(); })) << gui.log();
    ASSERT_EQ(x.run({"xdotool", "mousemove", "1900", "1190"}).exit_code, 0);
    shot = steady_shot(gui, "panel.png", c.width, c.height);
    ASSERT_TRUE(shot) << gui.log();
    expect_strip_matches(gui, "panel.png", "statusbar_panel_" + suffix, c.width, c.height, 200);
    ASSERT_EQ(x.run({"xdotool", "key", "--window", std::to_string(*w), "Escape"}).exit_code, 0);
    ASSERT_TRUE(gui.wait_until([&] { return !gui.item("statusbar.mc_panel").has_value(); })) << gui.log();

    // Connecting, from the start page's Receive card with a code on the clipboard: an amber dot.
    ASSERT_TRUE(x.set_clipboard("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"));
    std::optional<ShownItem> card;
    ASSERT_TRUE(gui.wait_until([&] { return (card = gui.item("start.card.1")).has_value(); })) << gui.log();
    ASSERT_TRUE(x.click(*w, card->centre()));
    ASSERT_TRUE(gui.wait_until([&] {
      const auto state = gui.item("statusbar.state");
      return state && state->label == "Connecting";
    })) << gui.log();
    ASSERT_EQ(x.run({"xdotool", "mousemove", "1900", "1190"}).exit_code, 0);
    shot = steady_shot(gui, "connecting.png", c.width, c.height);
    ASSERT_TRUE(shot) << gui.log();
    dot = gui.item("statusbar.state_dot");
    ASSERT_TRUE(dot);
    expect_dot(*shot, *dot, AMBER, "connecting dot");
    expect_strip_matches(gui, "connecting.png", "statusbar_connecting_" + suffix, c.width, c.height, 40);
  }
}

// Paints the items' rectangles of `shot_name` (in the shot's pixels) black in place: the parts of
// a strip that differ between runs (the security code).
void mask_items(const GuiProc& gui, const std::string& shot_name, const std::vector<ShownItem>& items) {
  std::vector<std::string> argv = {"convert", gui.debug_dir() + "/" + shot_name, "-fill", "black"};
  for (const ShownItem& i : items)
    argv.insert(argv.end(), {"-draw", "rectangle " + std::to_string(static_cast<int>(i.x) - 1) + "," +
                                          std::to_string(static_cast<int>(i.y) - 1) + " " +
                                          std::to_string(static_cast<int>(i.x + i.width) + 1) + "," +
                                          std::to_string(static_cast<int>(i.y + i.height) + 1)});
  argv.push_back(gui.debug_dir() + "/" + shot_name);
  const auto masked = quarn::testing::run_command(argv);
  ASSERT_EQ(masked.exit_code, 0) << masked.output;
}

// A point inside the link badge's green disc, left of the white count.
std::pair<int, int> badge_fill_point(const ShownItem& badge) {
  return {static_cast<int>(badge.x + badge.width * 0.2f), badge.cy()};
}

// The window receiving from `quarn send` (started from the start page's Receive card with the code on
// the clipboard): connected with the sender's list shown, then ended once the files are downloaded.
// Both strips against goldens, the code masked; the dots probed.
// The window's options for receiving through `hub_url` into `in` at the security `profile`, its
// settings written into `config`; STUN and the address echo point at a closed loopback port.
GuiOptions receiving_options(const std::string& bus, const TempDir& config, const TempDir& in,
                             const std::string& hub_url, std::string_view profile) {
  std::ofstream(config.path() + "/gui_settings.json") << R"({"signal":")" << hub_url << R"(","security_profile":")"
                                                      << profile << R"(","out_dir":")" << in.path() << R"("})";
  GuiOptions options;
  options.bus_address = bus;
  options.env["QUARN_CONFIG_ROOT"] = config.path();
  options.env["QUARN_STUN_URL"] = "stun:127.0.0.1:9";
  options.env["QUARN_IP_ECHO_URL"] = "http://127.0.0.1:9/";
  return options;
}

// Sizes the window and has its Receive card take `code` from the clipboard.
template <class Window>
void receive_code_from_the_card(GuiProc& gui, XvfbDisplay& x, const Window& w, int width, int height,
                                const std::string& code) {
  ASSERT_TRUE(x.resize(w, width, height));
  // The items read below are those of a frame drawn at the new size: the card is clicked where
  // the resized window draws it, not where the first layout had it.
  ASSERT_TRUE(quarn::testing::sized_shot(gui, "sized.png", width, height)) << gui.log();
  ASSERT_TRUE(x.set_clipboard(code));
  std::optional<ShownItem> card;
  ASSERT_TRUE(gui.wait_until([&] { return (card = gui.item("start.card.1")).has_value(); })) << gui.log();
  ASSERT_TRUE(x.click(w, card->centre()));
}

TEST(StatusBarLook, ReceivingAndEndedMatchTheGoldens) {
  XvfbDisplay x;
  ASSERT_TRUE(x.ok()) << x.error();
  PrivateBus bus;
  ASSERT_TRUE(bus.ok()) << bus.error();
  Hub hub;
  ASSERT_NE(hub.port, 0);
  TempDir src("quarn-gui-bar-src");
  const fs::path file = fs::path(src.path()) / "offered.bin";
  std::ofstream(file, std::ios::binary) << std::string(3'000'000, 'r');
  struct Case {
    const char* theme;
    unsigned scheme;
    int width, height;
  };
  const std::vector<Case> cases = {
      {"light", 2, 1280, 940},
      {"dark", 1, 1280, 940},
      {"light", 2, 900, 600},
      {"dark", 1, 900, 600},
  };
  int round = 0;
  for (const Case& c : cases) {
    const std::string suffix = std::string(c.theme) + "_" + std::to_string(c.width) + "x" + std::to_string(c.height) + ".png";
    SCOPED_TRACE(suffix);
    const std::string code = std::string("STATUSBARRECEIVEGOLDENCASE") + static_cast<char>('A' + round++);
    TempDir peer("quarn-gui-bar-peer");
    // About 1 MB/s, so the download runs for a few seconds.
    quarn::testing::ChildProcess sender({quarn::testing::program_path("quarn"), "send", "--signal", hub.url(), "--code", code, "--wait", "120", "-y",
                                         "--bandwidth", "8", file.string()},
                                        peer.path() + "/sender.log",
                                        {{"HOME", peer.path()},
                                         {"QUARN_CONFIG_ROOT", peer.path() + "/config"},
                                         {"QUARN_STUN_URL", "stun:127.0.0.1:9"}});
    FakePortal portal(bus.address(), c.scheme);
    ASSERT_TRUE(portal.ok());
    TempDir config("quarn-gui-config");
    TempDir in("quarn-gui-bar-in");
    GuiProc gui(quarn::testing::program_path("quarn_gui"), x,
                receiving_options(bus.address(), config, in, hub.url(), "standard"));
    const auto w = gui.window();
    ASSERT_TRUE(w) << gui.log();
    ASSERT_NO_FATAL_FAILURE(receive_code_from_the_card(gui, x, *w, c.width, c.height, code));
    // Connected, the sender's list shown and nothing asked for yet: no rate moves.
    ASSERT_TRUE(gui.wait_until([&] {
      const auto state = gui.item("statusbar.state");
      return state && state->label == "Connected" && gui.item("client.download_all") && gui.item("statusbar.sas");
    }, 120s)) << gui.log() << quarn::testing::read_file_text(peer.path() + "/sender.log");
    ASSERT_EQ(x.run({"xdotool", "mousemove", "1900", "1190"}).exit_code, 0);
    auto shot = steady_shot(gui, "receiving.png", c.width, c.height);
    ASSERT_TRUE(shot) << gui.log();
    const auto state_dot = gui.item("statusbar.state_dot");
    const auto net_dot = gui.item("statusbar.net_dot");
    const auto badge = gui.item("statusbar.link_badge");
    const auto sas = gui.item("statusbar.sas");
    ASSERT_TRUE(state_dot && net_dot && badge && sas);
    expect_dot(*shot, *state_dot, GREEN, "connected dot");
    expect_dot(*shot, *net_dot, GREEN, "path dot");
    const auto [bx, by] = badge_fill_point(*badge);
    for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(shot->at(bx, by)[ch], GREEN[ch], 6) << "badge channel " << ch;
    EXPECT_EQ(gui.item("statusbar.net")->label, "P2P · QUIC");
    EXPECT_EQ(gui.item("statusbar.down_rate")->label, gui.item("statusbar.up_rate")->label);
    mask_items(gui, "receiving.png", {*sas});
    expect_strip_matches(gui, "receiving.png", "statusbar_receiving_" + suffix, c.width, c.height, 40);

    // Downloaded: the session ends, the dot turns grey and the path reads "—".
    const auto all = gui.item("client.download_all");
    ASSERT_TRUE(all);
    ASSERT_TRUE(x.click(*w, all->centre()));
    ASSERT_TRUE(gui.wait_until([&] {
      const auto state = gui.item("statusbar.state");
      return state && state->label == "Disconnected";
    }, 120s)) << gui.log() << quarn::testing::read_file_text(peer.path() + "/sender.log");
    EXPECT_EQ(fs::file_size(fs::path(in.path()) / "offered.bin"), 3'000'000u);
    ASSERT_EQ(x.run({"xdotool", "mousemove", "1900", "1190"}).exit_code, 0);
    shot = steady_shot(gui, "ended.png", c.width, c.height);
    ASSERT_TRUE(shot) << gui.log();
    const auto ended_dot = gui.item("statusbar.state_dot");
    ASSERT_TRUE(ended_dot);
    expect_dot(*shot, *ended_dot, GREY, "ended dot");
    EXPECT_EQ(gui.item("statusbar.net")->label, "—");
    EXPECT_FALSE(gui.item("statusbar.sas"));
    expect_strip_matches(gui, "ended.png", "statusbar_ended_" + suffix, c.width, c.height, 40);
    EXPECT_TRUE(gui.request_close());
    EXPECT_TRUE(gui.wait_exit());
  }
}

// The window at the paranoid level receiving from `quarn send`, whose own user confirms: the window
// asks for the code too, "Codes differ" ends the session, and the strip shows the error, against
// goldens with its dot probed.
TEST(StatusBarLook, ARejectedCodeShowsTheError) {
  XvfbDisplay x;
  ASSERT_TRUE(x.ok()) << x.error();
  PrivateBus bus;
  ASSERT_TRUE(bus.ok()) << bus.error();
  Hub hub;
  ASSERT_NE(hub.port, 0);
  TempDir src("quarn-gui-bar-src");
  const fs::path file = fs::path(src.path()) / "offered.bin";
  std::ofstream(file, std::ios::binary) << std::string(300'000, 'e');
  struct Case {
    const char* theme;
    unsigned scheme;
    int width, height;
  };
  const std::vector<Case> cases = {
      {"light", 2, 1280, 940},
      {"dark", 1, 1280, 940},
      {"light", 2, 900, 600},
      {"dark", 1, 900, 600},
  };
  int round = 0;
  for (const Case& c : cases) {
    const std::string suffix = std::string(c.theme) + "_" + std::to_string(c.width) + "x" + std::to_string(c.height) + ".png";
    SCOPED_TRACE(suffix);
    const std::string code = std::string("STATUSBARREJECTGOLDENCASE") + static_cast<char>('A' + round++);
    TempDir peer("quarn-gui-bar-peer");
    // The sender's own user answers yes at once; the verdict is the window's.
    auto sender = std::async(std::launch::async, [&] {
      return quarn::testing::run_command({quarn::testing::program_path("quarn"), "send", "--signal", hub.url(), "--code",
                                          code, "--wait", "120", "-y", file.string()},
                                         {{"HOME", peer.path()},
                                          {"QUARN_CONFIG_ROOT", peer.path() + "/config"},
                                          {"QUARN_STUN_URL", "stun:127.0.0.1:9"}},
                                         180s, "y\n");
    });
    FakePortal portal(bus.address(), c.scheme);
    ASSERT_TRUE(portal.ok());
    TempDir config("quarn-gui-config");
    TempDir in("quarn-gui-bar-in");
    GuiProc gui(quarn::testing::program_path("quarn_gui"), x,
                receiving_options(bus.address(), config, in, hub.url(), "paranoid"));
    const auto w = gui.window();
    ASSERT_TRUE(w) << gui.log();
    ASSERT_NO_FATAL_FAILURE(receive_code_from_the_card(gui, x, *w, c.width, c.height, code));
    std::optional<ShownItem> reject;
    ASSERT_TRUE(gui.wait_until([&] { return gui.item("sas.reject").has_value(); }, 120s)) << gui.log();
    // The dialog takes its size in its second frame: the button is clicked where it settled.
    ASSERT_TRUE(steady_shot(gui, "dialog.png", c.width, c.height)) << gui.log();
    reject = gui.item("sas.reject");
    ASSERT_TRUE(reject);
    ASSERT_TRUE(x.click(*w, reject->centre()));
    std::string shown;
    ASSERT_TRUE(gui.wait_until([&] {
      const auto state = gui.item("statusbar.state");
      shown = state ? state->label : "<none>";
      return state && state->label == "Error ✖" && !gui.item("sas.reject");
    }, 120s)) << shown << (gui.item("sas.reject") ? " (dialog still shown)" : "") << gui.log();
    const auto sent = sender.get();
    EXPECT_NE(sent.exit_code, 0) << sent.output;
    EXPECT_FALSE(fs::exists(fs::path(in.path()) / "offered.bin"));
    ASSERT_EQ(x.run({"xdotool", "mousemove", "1900", "1190"}).exit_code, 0);
    const auto shot = steady_shot(gui, "error.png", c.width, c.height);
    ASSERT_TRUE(shot) << gui.log();
    const auto dot = gui.item("statusbar.state_dot");
    ASSERT_TRUE(dot);
    expect_dot(*shot, *dot, RED, "error dot");
    EXPECT_EQ(gui.item("statusbar.net")->label, "—");
    EXPECT_FALSE(gui.item("statusbar.sas"));
    expect_strip_matches(gui, "error.png", "statusbar_error_" + suffix, c.width, c.height, 40);
    EXPECT_TRUE(gui.request_close());
    EXPECT_TRUE(gui.wait_exit());
  }
}

// A key pressed and let go while the window is busy (here stopped, so both reach it in one wait)
// still counts: Escape closes the panel the meter opened.
TEST(StatusBarKeys, AKeyTappedWhileTheWindowWasBusyStillCounts) {
  XvfbDisplay x;
  ASSERT_TRUE(x.ok()) << x.error();
  GuiProc gui(quarn::testing::program_path("quarn_gui"), x);
  const auto w = gui.window();
  ASSERT_TRUE(w) << gui.log();
  std::optional<ShownItem> meter;
  ASSERT_TRUE(gui.wait_until([&] { return (meter = gui.item("statusbar.meter")).has_value(); })) << gui.log();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(x.click(*w, meter->centre()));
    ASSERT_TRUE(gui.wait_until([&] { return gui.item("statusbar.mc_panel").has_value(); })) << gui.log();
    ASSERT_EQ(::kill(gui.pid(), SIGSTOP), 0);
    const auto sent = x.run({"xdotool", "key", "--window", std::to_string(*w), "Escape"});
    ::kill(gui.pid(), SIGCONT);
    ASSERT_EQ(sent.exit_code, 0) << sent.output;
    ASSERT_TRUE(gui.wait_until([&] { return !gui.item("statusbar.mc_panel").has_value(); })) << gui.log();
  }
}

std::future<quarn::testing::CommandResult> bar_receive(const std::string& url, const std::string& code, const fs::path& out,
                                                const std::string& home, bool relay) {
  fs::create_directories(out);
  const std::map<std::string, std::string> env = {
      {"HOME", home}, {"QUARN_CONFIG_ROOT", home + "/config"}, {"QUARN_STUN_URL", "stun:127.0.0.1:9"}};
  std::vector<std::string> argv = {quarn::testing::program_path("quarn"), "recv", "--signal", url, "--code", code, "--out", out.string()};
  if (relay) argv.push_back("--relay");
  return std::async(std::launch::async, [=] { return quarn::testing::run_command(argv, env, 240s); });
}

// A GUI hosting a file for `quarn recv`: the bar shows the path the session reached while it is
// connected, with its dot in the path's colour; the code copies to the X clipboard; the indicator
// opens the Connection window.
TEST(StatusBarWindow, RealSessionShowsItsPath) {
  struct Case {
    const char* name;
    bool relay;
    std::string path;
    std::array<int, 3> colour;
    int mebibytes;  // enough that the session stays connected while the test looks at it
  };
  // The hub's relay carries 1 MiB/s by default, so 24 MiB keep it connected for a while there.
  const std::vector<Case> cases = {
      {"direct QUIC", false, "P2P · QUIC", GREEN, 256},
      {"the hub's relay forced", true, "HTTPS · relay", RED, 24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Hub hub({"-enable-relay"});
    ASSERT_NE(hub.port, 0);
    XvfbDisplay x;
    ASSERT_TRUE(x.ok()) << x.error();
    TempDir dir{"quarn-gui-bar"};
    TempDir peer{"quarn-gui-bar-peer"};
    const fs::path file = fs::path(dir.path()) / "big.bin";
    {
      std::ofstream out(file, std::ios::binary);
      const std::string block(1 << 20, 'q');
      for (int i = 0; i < c.mebibytes; ++i) out << block;
    }
    TempDir config("quarn-gui-config");
    std::ofstream(config.path() + "/gui_settings.json")
        << R"({"signal":")" << hub.url() << R"(","security_profile":"standard","relay":)" << (c.relay ? "true" : "false")
        << "}";
    GuiOptions options;
    options.args = {file.string()};
    options.env["QUARN_CONFIG_ROOT"] = config.path();
    options.env["QUARN_STUN_URL"] = "stun:127.0.0.1:9";
    options.env["QUARN_IP_ECHO_URL"] = "http://127.0.0.1:9/";
    GuiProc gui(quarn::testing::program_path("quarn_gui"), x, options);
    const auto w = gui.window();
    ASSERT_TRUE(w) << gui.log();
    std::optional<ShownItem> send;
    ASSERT_TRUE(gui.wait_until([&] {
      send = gui.item("host.send_copy");
      return send && send->enabled;
    }, 120s)) << gui.log();
    ASSERT_TRUE(x.click(*w, send->centre()));
    const auto copied = gui.copied_room_code();
    ASSERT_TRUE(copied) << gui.log();
    const std::string code = *copied;
    auto received = bar_receive(hub.url(), code, fs::path(dir.path()) / "out", peer.path(), c.relay);
    // Connected: the hosting badge, the path and the code to compare.
    std::optional<ShownItem> sas;
    ASSERT_TRUE(gui.wait_until([&] {
      const auto net = gui.item("statusbar.net");
      sas = gui.item("statusbar.sas");
      return net && net->label == c.path && sas && !sas->label.empty();
    }, 120s)) << gui.log();
    EXPECT_EQ(gui.item("statusbar.state")->label, "Hosting — share the code");
    const auto shot = gui.shot("connected.png");
    ASSERT_TRUE(shot);
    if (const auto dot = gui.item("statusbar.net_dot"); dot && gui.item("statusbar.net")->label == c.path)
      expect_dot(*shot, *dot, c.colour, "path dot");
    // The code goes to the X clipboard exactly.
    const std::string expected_code = sas->label;
    ASSERT_TRUE(x.click(*w, sas->centre()));
    EXPECT_TRUE(gui.wait_until([&] {
      const auto clip = x.run({"xclip", "-selection", "clipboard", "-o"});
      return clip.exit_code == 0 && clip.output == expected_code;
    })) << gui.log();
    // The indicator opens the Connection window.
    const auto indicator = gui.item("statusbar.transport");
    ASSERT_TRUE(indicator);
    ASSERT_TRUE(x.click(*w, indicator->centre()));
    EXPECT_TRUE(gui.wait_until([&] { return gui.item("common.ok").has_value(); })) << gui.log();
    // The file arrives whole.
    const auto result = received.get();
    EXPECT_EQ(result.exit_code, 0) << result.output;
    const fs::path got = fs::path(dir.path()) / "out" / "big.bin";
    ASSERT_TRUE(fs::exists(got)) << result.output;
    EXPECT_EQ(fs::file_size(got), static_cast<std::uintmax_t>(c.mebibytes) << 20) << result.output;
    EXPECT_TRUE(gui.request_close());
    EXPECT_TRUE(gui.wait_exit());
  }
}

}  // namespace
}  // namespace quarn::gui
