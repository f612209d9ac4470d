// The status bar on headless frames of the real application over a live transfer status: the state
// badge and the code to compare, the path indicator and its Connection window, the firewall shield,
// the plan's usage line, and the pure rules behind them.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <gtest/gtest.h>
#include <imgui.h>

#include "gui/format/format.hpp"
#include "gui/pages/status_bar.hpp"
#include "gui/pages/status_row.hpp"
#include "tests/support/gui/gui_frames.hpp"

namespace quarn::gui {
namespace {

using testing::GuiFrames;

// The application on a chosen page with a session in `state`, its code `sas`.
void bar_session(GuiApp& app, std::uint8_t state, std::string sas = "", std::uint8_t page = PAGE_SEND,
                 std::uint8_t transfer_page = PAGE_NONE) {
  app.security_level = SecurityProfile::Standard;  // no first-run dialog over the bar
  app.show_start = false;
  app.page = page;
  app.transfer_page = transfer_page;
  app.transfer.with([&](SessionStatus& s) {
    s.state = state;
    s.sas = std::move(sas);
  });
}

// An item that was not drawn reads as "", the same as one with an empty label. The tables use this
// to expect "" for an absent item; a test that must tell the two apart asks items.find itself.
std::string bar_label(const GuiApp& app, const char* id) {
  const KitItem* item = app.items.find(id);
  return item ? item->label : "";
}

// Each row gets its own GuiFrames, so nothing drawn or stored for one session state reaches the
// next. The session and the peer are both written before the single frame, because the bar picks
// between the code and the verified line while it draws.
TEST(StatusBar, BadgeAndVerificationBlock) {
  struct Case {
    const char* name;
    std::uint8_t state;
    std::string sas;
    // The transfer's page decides between hosting and receiving, and the current page counts only
    // when it is PAGE_NONE. Looking at Receive while Send transfers still reads "Hosting — share
    // the code".
    std::uint8_t page, transfer_page;
    // The verified line needs both a tag and the verified flag. Either one alone leaves the code
    // on show, so the user can still compare it.
    std::optional<std::string> tag;
    bool verified;
    std::string badge;
    bool code_shown;
    std::string verified_line;  // empty: none
  };
  // The code shows while connecting or connected, if there is one and no verified tag replaces it.
  // A finished or failed session still holds "12345678" here, yet must not show it. In the last
  // row the direction override U+202E has to come out as visible escape text, so that it can't
  // reorder the name on screen.
  const std::vector<Case> cases = {
      {"idle", SESSION_IDLE, "", PAGE_SEND, PAGE_NONE, {}, false, "Idle", false, ""},
      {"connecting without a code", SESSION_CONNECTING, "", PAGE_RECEIVE, PAGE_RECEIVE, {}, false, "Connecting", false, ""},
      {"connecting with a code", SESSION_CONNECTING, "12345678", PAGE_RECEIVE, PAGE_RECEIVE, {}, false, "Connecting", true, ""},
      {"hosting on Send", SESSION_CONNECTED, "12345678", PAGE_SEND, PAGE_SEND, {}, false, "Hosting — share the code", true, ""},
      {"hosting seen from Receive", SESSION_CONNECTED, "12345678", PAGE_RECEIVE, PAGE_SEND, {}, false,
       "Hosting — share the code", true, ""},
      {"receiving", SESSION_CONNECTED, "12345678", PAGE_SEND, PAGE_RECEIVE, {}, false, "Connected", true, ""},
      {"no transfer page: the current page decides", SESSION_CONNECTED, "1", PAGE_SEND, PAGE_NONE, {}, false,
       "Hosting — share the code", true, ""},
      {"disconnected with a code", SESSION_DONE, "12345678", PAGE_SEND, PAGE_SEND, {}, false, "Disconnected", false, ""},
      {"error with a code", SESSION_FAILED, "12345678", PAGE_SEND, PAGE_SEND, {}, false, "Error ✖", false, ""},
      {"verified pin without a tag", SESSION_CONNECTED, "12345678", PAGE_SEND, PAGE_SEND, {}, true,
       "Hosting — share the code", true, ""},
      {"tag not verified", SESSION_CONNECTED, "12345678", PAGE_SEND, PAGE_SEND, "bob", false, "Hosting — share the code",
       true, ""},
      {"verified tag", SESSION_CONNECTED, "12345678", PAGE_SEND, PAGE_SEND, "bob", true, "Hosting — share the code", false,
       "Verified @bob"},
      {"verified tag with an override", SESSION_CONNECTED, "12345678", PAGE_SEND, PAGE_SEND, "bob\u202egnp.exe", true,
       "Hosting — share the code", false, "Verified @bob\\u{202e}gnp.exe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GuiFrames f;
    GuiApp& app = f.app();
    bar_session(app, c.state, c.sas, c.page, c.transfer_page);
    app.transfer_peer.with([&](TransferPeer& p) {
      p.tag = c.tag;
      p.verified = c.verified;
    });
    f.run_frame();
    EXPECT_EQ(bar_label(app, "statusbar.state"), c.badge);
    EXPECT_EQ(app.items.find("statusbar.sas") != nullptr, c.code_shown);
    EXPECT_EQ(app.items.find("status.verify") != nullptr, c.code_shown);
    // Rows that hide the code may still carry one in c.sas, while the absent item reads as "", so
    // the label is compared only where the code is drawn.
    if (c.code_shown) {
      EXPECT_EQ(bar_label(app, "statusbar.sas"), c.sas);
    }
    EXPECT_EQ(bar_label(app, "statusbar.verified"), c.verified_line);
    // With neither the code nor the verified line between them, the two items must be neighbours.
    // A gap of 30 points or more would mean that the hidden block still takes up room.
    if (c.verified_line.empty() && !c.code_shown) {
      // The path label follows the state badge's separator directly.
      const KitItem* state = app.items.find("statusbar.state");
      const KitItem* path = app.items.find("statusbar.net");
      ASSERT_TRUE(state && path);
      const float gap = path->rect.x - (state->rect.x + state->rect.width);
      EXPECT_GT(gap, 0);
      EXPECT_LT(gap, 30);
    }
  }
}

// The order of the clicks matters: the verify item goes first, while the list and the toast are
// still empty, so anything it copied or raised would show up before the code itself is clicked.
TEST(StatusBar, OnlyTheCodeCopiesAndRaisesTheToast) {
  GuiFrames f;
  GuiApp& app = f.app();
  std::vector<std::string> copied;
  // The frame's clipboard writer is replaced before any click, so the copied text lands in this
  // list.
  f.frame().write_clipboard = [&](std::string_view text) { copied.emplace_back(text); };
  bar_session(app, SESSION_CONNECTED, "4821 9934", PAGE_RECEIVE, PAGE_RECEIVE);
  f.run_frame();
  ASSERT_TRUE(f.click("status.verify"));
  EXPECT_TRUE(copied.empty());
  EXPECT_FALSE(app.toast);
  ASSERT_TRUE(f.click("statusbar.sas"));
  // Comparing the whole list checks that there was exactly one write and that the space inside the
  // code was kept.
  EXPECT_EQ(copied, std::vector<std::string>{"4821 9934"});
  ASSERT_TRUE(app.toast);
  EXPECT_EQ(app.toast->first, "Copied to clipboard");
}

TEST(StatusBar, NetworkLabelTable) {
  struct Case {
    const char* name;
    // In order: session state, LAN, relay, transport kind, IPv6, the cloud flag and the cloud
    // line. A row that stops early leaves the rest at their defaults.
    NetworkInputs in;
    std::string text;
    // No value means no dot at all, which is what the rows outside a connected session expect.
    std::optional<Rgba> dot;
    bool ipv6_tag;
  };
  const std::optional<std::string> line = "Transport: HTTPS";
  // The rows fix an order of precedence. A connected session is judged first by LAN, then by
  // relay, then by kind: 1 is QUIC, 0 is still negotiating, and other values such as 2 or 7 read
  // HTTPS. So LAN with relay and kind 2 gives "LAN · QUIC". Only when not connected does the cloud
  // line count, and then it needs both the flag and the text.
  const std::vector<Case> cases = {
      {"LAN wins over relay", {SESSION_CONNECTED, true, true, 2, false}, "LAN · QUIC", STATUS_GREEN, false},
      {"relay whatever the kind", {SESSION_CONNECTED, false, true, 1, false}, "HTTPS · relay", STATUS_RED, false},
      {"QUIC", {SESSION_CONNECTED, false, false, 1, false}, "P2P · QUIC", STATUS_GREEN, false},
      {"TLS over TCP over IPv6", {SESSION_CONNECTED, false, false, 2, true}, "HTTPS", STATUS_AMBER, true},
      {"any other kind", {SESSION_CONNECTED, false, false, 7, false}, "HTTPS", STATUS_AMBER, false},
      {"not known yet", {SESSION_CONNECTED, false, false, 0, false}, "negotiating…", STATUS_GREY, false},
      {"idle", {SESSION_IDLE}, "—", std::nullopt, false},
      {"connecting with the cloud line", {SESSION_CONNECTING, false, false, 0, false, true, line}, "Transport: HTTPS",
       std::nullopt, false},
      {"cloud flag but no line", {SESSION_IDLE, false, false, 0, false, true, std::nullopt}, "—", std::nullopt, false},
      {"a line without the flag", {SESSION_IDLE, false, false, 0, false, false, line}, "—", std::nullopt, false},
      {"connected beats the cloud line", {SESSION_CONNECTED, false, false, 1, false, true, line}, "P2P · QUIC",
       STATUS_GREEN, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const NetworkLabel l = network_label(c.in);
    EXPECT_EQ(l.text, c.text);
    EXPECT_EQ(l.dot, c.dot);
    EXPECT_EQ(l.ipv6_tag, c.ipv6_tag);
  }
  // The Connection window's text says the same, with " · IPv6" appended.
  EXPECT_EQ(connection_path_text(SESSION_CONNECTED, false, true, 1, true), "HTTPS · relay · IPv6");
  // LAN is settled before the kind is looked at, so even kind 0 names a path here instead of
  // "negotiating…".
  EXPECT_EQ(connection_path_text(SESSION_CONNECTED, true, true, 0, false), "LAN · QUIC");
  EXPECT_EQ(connection_path_text(SESSION_CONNECTED, false, false, 0, false), "negotiating…");
  // Outside a connected session the kind and the IPv6 flag are both ignored, so the dash gets no
  // suffix.
  EXPECT_EQ(connection_path_text(SESSION_CONNECTING, false, false, 1, true), "—");
}

TEST(StatusBar, CloudLineOnlyOnTheCloudPagesWithNothingOverThem) {
  struct Case {
    const char* name;
    std::uint8_t page;
    // A pointer to member lets a row name the flag that opens its covering view; null leaves the
    // page uncovered.
    bool GuiApp::*view;  // a covering view opened, or none
    bool shown;
  };
  const std::vector<Case> cases = {
      {"Cloud", PAGE_CLOUD, nullptr, true},
      {"Requests", PAGE_REQUESTS, nullptr, true},
      {"Cloud under Settings", PAGE_CLOUD, &GuiApp::show_settings, false},
      {"Requests under the speed test", PAGE_REQUESTS, &GuiApp::show_speedtest, false},
      {"Cloud under Activity", PAGE_CLOUD, &GuiApp::show_activity, false},
      {"Send", PAGE_SEND, nullptr, false},
      {"Connections", PAGE_CONNECTIONS, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GuiFrames f;
    GuiApp& app = f.app();
    bar_session(app, SESSION_IDLE, "", c.page);
    // The member access on c binds tighter than the pointer-to-member operator, so this sets the
    // flag of app that c.view points to.
    if (c.view) app.*c.view = true;
    // The rule is asked before a frame runs, so it is judged on the page and the view flags just
    // set.
    EXPECT_EQ(show_cloud_protocol(app), c.shown);
    // Not connected and without a known cloud line the indicator reads "—" on every page.
    f.run_frame();
    EXPECT_EQ(bar_label(app, "statusbar.net"), "—");
  }
}

// The indicator drawn over the Requests page's flag with a transport line the cloud page knows: the
// line with its own tip; with the speed test open over the page, "—".
TEST(StatusBar, RequestsPageShowsAKnownCloudLineUnlessCovered) {
  GuiFrames f;
  GuiApp& app = f.app();
  bar_session(app, SESSION_IDLE, "", PAGE_REQUESTS);
  const std::string line = "Transport: HTTPS (TCP + TLS)";
  // Both passes use the same application, and only the speed test flag changes between them.
  for (const bool covered : {false, true}) {
    SCOPED_TRACE(covered);
    app.show_speedtest = covered;
    f.run_frame_with([&](GuiApp& a, Frame&) {
      // Whatever the frame has registered so far is dropped, so the lookups after it find only
      // what status_bar_network adds in this window.
      a.items.clear();
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(900, 60));
      ImGui::Begin("bar");
      // The line is passed in both passes and only the flag follows the page's state. The dash in
      // the covered pass therefore comes from show_cloud_protocol, not from a missing line.
      const NetworkInputs in{SESSION_IDLE, false, false, 0, false, show_cloud_protocol(a), line};
      status_bar_network(a.items, in);
      ImGui::End();
    });
    EXPECT_EQ(bar_label(app, "statusbar.net"), covered ? "—" : line);
    EXPECT_EQ(app.items.find("statusbar.net_dot"), nullptr);
  }
}

TEST(StatusBar, PathIndicatorOpensTheConnectionWindow) {
  GuiFrames f;
  GuiApp& app = f.app();
  bar_session(app, SESSION_CONNECTED, "", PAGE_SEND, PAGE_SEND);
  // The helper sets only the state and the code, so the transport is added in a second step: kind
  // 2 over IPv6, which the bar shows as "HTTPS" with a separate "IPv6" item.
  app.transfer.with([](SessionStatus& s) {
    s.transport_kind = 2;
    s.ipv6 = true;
  });
  f.run_frame();
  EXPECT_EQ(bar_label(app, "statusbar.net"), "HTTPS");
  EXPECT_EQ(bar_label(app, "statusbar.ipv6"), "IPv6");
  EXPECT_EQ(bar_label(app, "statusbar.transport"), "HTTPS");
  ASSERT_TRUE(f.click("statusbar.transport"));
  EXPECT_TRUE(app.connection_window_open);
  f.settle();  // the window's first frame only measures it
  EXPECT_TRUE(app.items.has_text("Current path: HTTPS · IPv6"));
  // A transfer runs: the radios are greyed and inert, OK still closes.
  const KitItem* quic = app.items.find("settings.transport_quic");
  ASSERT_NE(quic, nullptr);
  EXPECT_FALSE(quic->enabled);
  EXPECT_TRUE(app.items.has_text("Available after the current transfer"));
  // The click reports success on a greyed radio too, so it proves nothing by itself; the setting
  // checked next shows that the click had no effect.
  ASSERT_TRUE(f.click("settings.transport_quic"));
  // A setting never written and one that holds "auto" both count as unchanged.
  EXPECT_EQ(app.settings.transport.value_or("auto"), "auto");
  ASSERT_TRUE(f.click("common.ok"));
  EXPECT_FALSE(app.connection_window_open);
  // Idle: the radios write the setting; Escape closes.
  bar_session(app, SESSION_IDLE);
  app.connection_window_open = true;
  f.settle();
  EXPECT_TRUE(app.items.has_text("Current path: —"));
  ASSERT_TRUE(f.click("settings.transport_https"));
  EXPECT_EQ(app.settings.transport, "https");
  // Choosing a transport does not close the window; OK and Escape do.
  EXPECT_TRUE(app.connection_window_open);
  f.press(GLFW_KEY_ESCAPE);
  f.run_frame();
  EXPECT_FALSE(app.connection_window_open);
}

TEST(StatusBar, FirewallShieldOnlyWhileKnownAndOn) {
  struct Case {
    const char* name;
    FirewallState state;
    bool shown;
  };
  // The states build on each other by copying: missing is off with the firewall on, and adding and
  // present each change one more flag of missing. Both checked and firewall_on are needed for the
  // shield, while the rule's own state does not hide it.
  FirewallState off;
  off.checked = true;  // what this platform's reader records
  // The firewall counts as on here, but checked stays unset, so the shield must not appear on an
  // unconfirmed reading.
  FirewallState unread;
  unread.firewall_on = true;
  FirewallState missing = off;
  missing.firewall_on = true;
  FirewallState adding = missing;
  adding.adding = true;
  FirewallState present = missing;
  present.rule_present = true;
  const std::vector<Case> cases = {
      {"checked, off", off, false}, {"not checked yet", unread, false}, {"rule missing", missing, true},
      {"rule being added", adding, true}, {"rule present", present, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GuiFrames f;
    GuiApp& app = f.app();
    bar_session(app, SESSION_IDLE);
    app.firewall_state.set(c.state);
    f.run_frame();
    EXPECT_EQ(app.items.find("statusbar.shield") != nullptr, c.shown);
    // A hidden shield leaves nothing to click, so these rows end here.
    if (!c.shown) continue;
    ASSERT_TRUE(f.click("statusbar.shield"));
    EXPECT_TRUE(app.firewall_window_open);
  }
}

TEST(StatusBar, UsageLineText) {
  // The unit choice is made through a free function and not through the usage record, so it is
  // fixed before any text is built. The expected lines call format_bytes themselves; they check
  // the layout and the caps, not how a number is written.
  set_storage_units(StorageUnits::Decimal);
  EXPECT_EQ(usage_line_text(AccountUsage{}), std::nullopt);  // no plan, whatever the figures
  AccountUsage u;
  u.storage_used = 5'000'000'000;
  EXPECT_EQ(usage_line_text(u), std::nullopt);
  // Setting the plan is what makes the line appear. The caps are still untouched, and each of them
  // reads "unlimited".
  u.plan = "pro";
  const std::string unlimited = "Plan: PRO · Storage: " + format_bytes(5'000'000'000) + " / unlimited · ⬆ " +
                                format_bytes(0) + " / unlimited · ⬇ " + format_bytes(0) + " / unlimited";
  EXPECT_EQ(usage_line_text(u), unlimited);
  // The sharp s has no single capital in full case mapping and becomes "SS", so the upper-case
  // name is longer than the input.
  u.plan = "straße";
  u.storage_cap = 10'000'000'000;
  u.upload_used = 1'000'000;
  u.upload_cap = 2'000'000;
  // The unsigned maximum is about twice the signed one, so it is capped at 9223372036854775807 and
  // does not wrap to a negative size.
  u.download_used = std::numeric_limits<std::uint64_t>::max();  // counted as the signed maximum
  // An explicit cap of 0 reads as "unlimited", just like one that was never set.
  u.download_cap = 0;
  const std::string line = "Plan: STRASSE · Storage: " + format_bytes(5'000'000'000) + " / " +
                           format_bytes(10'000'000'000) + " · ⬆ " + format_bytes(1'000'000) + " / " +
                           format_bytes(2'000'000) + " · ⬇ " + format_bytes(std::numeric_limits<std::int64_t>::max()) +
                           " / unlimited";
  EXPECT_EQ(usage_line_text(u), line);
  // The plan is the server's text: a direction override in it shows as its escape.
  u.plan = "bob\u202egnp.exe";
  // The escape keeps its lower-case letters inside an upper-case name, so the escaping has to
  // follow the upper-casing; the other way round would give "\U{202E}".
  EXPECT_TRUE(usage_line_text(u)->starts_with("Plan: BOB\\u{202e}GNP.EXE · ")) << *usage_line_text(u);
  struct Upper {
    const char* in;
    const char* out;
  };
  // Full mapping may change the length: the single ligature at the start of the second word
  // becomes the two letters "FI". Text already in capitals and empty text come back unchanged.
  for (const Upper& c : {Upper{"basic", "BASIC"}, Upper{"ﬁne", "FINE"}, Upper{"größe", "GRÖSSE"}, Upper{"ПРО", "ПРО"},
                         Upper{"про", "ПРО"}, Upper{"", ""}})
    EXPECT_EQ(upper_case_full(c.in), c.out) << c.in;
}

TEST(StatusBar, UsageLineNeedsItsRoomAndOpensTheAccountWindow) {
  struct Case {
    const char* name;
    float width;
    const char* plan;
    bool shown;
    bool cut;
  };
  // The row is the window less the panel's 8-point margins; the state badge and the path label
  // take about 80 points, so the line needs a little over 360 points of window.
  const std::vector<Case> cases = {
      {"narrow", 300, "pro", false, false},
      {"wide", 1400, "pro", true, false},
      {"long name", 900, "an exceptionally long plan name that cannot possibly fit in the room left", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GuiFrames f({c.width, 700});
    GuiApp& app = f.app();
    bar_session(app, SESSION_IDLE);
    app.account_usage.plan = c.plan;
    f.run_frame();
    const KitItem* usage = app.items.find("statusbar.usage");
    ASSERT_EQ(usage != nullptr, c.shown);
    if (!c.shown) continue;
    // The label holds the text as drawn, so a shortened line can be told by its closing ellipsis.
    EXPECT_EQ(usage->label.ends_with("…"), c.cut) << usage->label;
    // Within its room: it ends before the meter's share of the row.
    const KitItem* meter = app.items.find("statusbar.meter");
    ASSERT_NE(meter, nullptr);
    // The right margin of 8 and 240 points for the meter are taken off the window's width: at 1400
    // the line must end by 1152, at 900 by 652.
    EXPECT_LE(usage->rect.x + usage->rect.width, c.width - 8 - 240);
    ASSERT_TRUE(f.click("statusbar.usage"));
    EXPECT_TRUE(app.account_window_open);
  }
}

TEST(StatusBar, CutWithAnEllipsisWithinTheWidth) {
  GuiFrames f;
  // Measuring text needs ImGui's current font, so the checks run inside a frame.
  f.run_frame_with([](GuiApp&, Frame&) {
    const std::string text = "Plan: STRASSE · Storage: 1.0 GB / unlimited";
    const float whole = ImGui::CalcTextSize(text.c_str()).x;
    // The limit is inclusive: a width equal to the text's own leaves it uncut.
    EXPECT_EQ(fit_with_ellipsis(text, whole), text);
    for (const float width : {whole - 1, whole / 2, 40.0f}) {
      const std::string cut = fit_with_ellipsis(text, width);
      EXPECT_TRUE(cut.ends_with("…")) << width;
      EXPECT_LE(ImGui::CalcTextSize(cut.c_str()).x, width) << width;
      // The longest such cut: one more character would not fit.
      const std::string prefix = cut.substr(0, cut.size() - std::string("…").size());
      // A cut must drop at least one character. This also keeps the index computed next within the
      // text.
      ASSERT_LT(prefix.size(), text.size());
      // The step goes to the end of the next whole character, past UTF-8 continuation bytes
      // (10xxxxxx). If the prefix stops just before the two-byte "·", adding one lands on its
      // second byte and the loop moves one further; a split character would make the measurement
      // meaningless.
      std::size_t next = prefix.size() + 1;
      while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) ++next;
      EXPECT_GT(ImGui::CalcTextSize((text.substr(0, next) + "…").c_str()).x, width) << width;
    }
    // When not even the ellipsis fits, the result is empty and not a lone ellipsis that overflows.
    EXPECT_EQ(fit_with_ellipsis(text, 1), "");
  });
}

}  // namespace
}  // namespace quarn::gui
