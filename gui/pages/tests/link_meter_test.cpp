// The link meter and its multiconnect panel, the interface lists, the compression switch and the
// small window pieces, on headless frames of the real application.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <gtest/gtest.h>
#include <imgui.h>

#include "core/clock.hpp"
#include "gui/format/format.hpp"
#include "gui/pages/connection_window.hpp"
#include "gui/pages/link_meter.hpp"
#include "gui/pages/page_bodies.hpp"
#include "gui/pages/sidebar.hpp"
#include "gui/widgets/connection.hpp"
#include "tests/support/gui/gui_frames.hpp"

namespace quarn::gui {
namespace {

using testing::GuiFrames;

// Feeds made-up interfaces, settings and session states into a headless application, draws frames
// and checks what they recorded: labels, rectangles, enabled flags and stored settings. The meter
// and panel tests run the application's own frames. The list, row and card tests draw one piece
// through pieces_frame, and click_piece has to be given the same draw callback again because a
// click takes several frames. Results are read from the items of the last frame drawn, so a change
// made by a test shows after another frame has run. Interfaces come from this helper, which takes
// the reachable flag from the address and the virtual flag from the name.
NetInterface meter_iface(const char* name, const char* address) {
  NetInterface i;
  i.name = name;
  i.ip = *IpAddress::parse(address);
  i.reachable = !(i.ip.is_loopback() || i.ip.is_link_local());
  i.is_virtual = is_virtual_adapter(name);
  return i;
}

NetInterface down_iface(const char* name, const char* address) {
  NetInterface i = meter_iface(name, address);
  i.up = false;
  return i;
}

// Has to run before the first frame whose items a test reads, because the session state shows up
// in a drawn frame. Tests about a running transfer pass another state than the idle default.
void meter_session(GuiApp& app, std::uint8_t state = SESSION_IDLE) {
  app.security_level = SecurityProfile::Standard;
  app.show_start = false;
  app.transfer.with([&](SessionStatus& s) { s.state = state; });
}

// An absent item gives an empty text, which equals no rate or badge the tests expect, so a missing
// meter fails the comparison instead of dereferencing null.
std::string meter_label(const GuiApp& app, const char* id) {
  const KitItem* item = app.items.find(id);
  return item ? item->label : "";
}

// Answers for the last frame drawn. A panel that was just told to open or close may need one more
// frame before this changes.
bool mc_panel_shown(const GuiApp& app) { return app.items.find("statusbar.mc_panel") != nullptr; }

// Presses and releases the primary button at a point, a frame each.
void meter_click_at(GuiFrames& f, float x, float y) {
  // The pointer gets a frame of its own so that ImGui knows what lies under it before the press.
  // Press and release fall in separate frames because an ImGui button normally reacts to the
  // release. A point is used here, not an item id, so that a click can land where there is no
  // item.
  f.move_mouse(x, y);
  f.run_frame();
  f.mouse_button(true);
  f.run_frame();
  f.mouse_button(false);
  f.run_frame();
}

// Each case gets a new application, so a rate or selection from one row cannot leak into the next.
// The rate is written directly into the meter, and the case then shows which side it lands on:
// PAGE_RECEIVE puts it under down, PAGE_SEND under up, and a session that is still connecting
// shows neither.
TEST(LinkMeter, RatesAndLinkCount) {
  struct Case {
    const char* name;
    std::uint8_t state;
    std::uint8_t transfer_page;
    double rate;
    std::vector<LinkRate> links;
    bool multiconnect;
    std::vector<std::string> selected;
    std::string down, up, badge;
  };
  // Both expected texts come from format_rate itself, so the table checks where a rate is shown
  // and not how it is written.
  const std::string zero = format_rate(0), fast = format_rate(12'500'000);
  const std::vector<Case> cases = {
      {"idle", SESSION_IDLE, PAGE_NONE, 0, {}, false, {}, zero, zero, "1"},
      {"idle with multiconnect: the selected usable addresses", SESSION_IDLE, PAGE_NONE, 0, {}, true,
       {"192.168.1.5", "10.0.0.7", "172.17.0.1", "203.0.113.9"}, zero, zero, "2"},
      {"multiconnect with nothing present still counts one", SESSION_IDLE, PAGE_NONE, 0, {}, true, {"203.0.113.9"}, zero,
       zero, "1"},
      {"receiving moves only the down rate", SESSION_CONNECTED, PAGE_RECEIVE, 12'500'000, {}, false, {}, fast, zero, "1"},
      {"sending moves only the up rate", SESSION_CONNECTED, PAGE_SEND, 12'500'000, {}, false, {}, zero, fast, "1"},
      {"three bonded links whatever the settings", SESSION_CONNECTED, PAGE_SEND, 0, {{"a"}, {"b"}, {"c"}}, true,
       {"192.168.1.5"}, zero, zero, "3"},
      {"connecting shows no rate", SESSION_CONNECTING, PAGE_RECEIVE, 12'500'000, {}, false, {}, zero, zero, "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GuiFrames f;
    GuiApp& app = f.app();
    meter_session(app, c.state);
    app.transfer_page = c.transfer_page;
    // Links reported by the session take precedence over the settings: the row with links a, b and
    // c has one selected address, yet its badge is 3.
    app.transfer.with([&](SessionStatus& s) { s.links = c.links; });
    // The meter mid-transfer, so the frame's own step keeps the rate it has.
    app.transfer.with([](SessionStatus& s) { s.counts.total_bytes = 1; });
    app.rate_meter.rate_started_at = app_clock().mono_now();
    app.rate_meter.rate_ewma = c.rate;
    app.settings.multiconnect = c.multiconnect;
    app.settings.selected_ifaces = c.selected;
    app.interfaces = {meter_iface("eth0", "192.168.1.5"), meter_iface("wlan0", "10.0.0.7"), meter_iface("docker0", "172.17.0.1"),
                      meter_iface("lo", "127.0.0.1")};
    f.run_frame();
    EXPECT_EQ(meter_label(app, "statusbar.down_rate"), c.down);
    EXPECT_EQ(meter_label(app, "statusbar.up_rate"), c.up);
    EXPECT_EQ(meter_label(app, "statusbar.link_badge"), c.badge);
    // Read left to right: the badge, the up rate, the down rate, against the right edge.
    const KitItem* badge = app.items.find("statusbar.link_badge");
    const KitItem* up = app.items.find("statusbar.up_rate");
    const KitItem* down = app.items.find("statusbar.down_rate");
    const KitItem* meter = app.items.find("statusbar.meter");
    // The four pointers are dereferenced below, so a missing item has to end the test here.
    ASSERT_TRUE(badge && up && down && meter);
    EXPECT_LT(badge->rect.x, up->rect.x);
    EXPECT_LT(up->rect.x, down->rect.x);
    // The right edge is expected at 1280 - 8 = 1272, give or take one pixel.
    EXPECT_NEAR(meter->rect.x + meter->rect.width, 1280 - 8, 1);
  }
}

// One application goes through all the ways of closing, and each part relies on the panel being
// closed by the part before. The meter is a toggle, so if a close failed, the next click on it
// would shut the panel instead of opening it.
TEST(LinkMeter, PanelOpensAboveAndClosesByMeterEscapeOrOutside) {
  GuiFrames f;
  GuiApp& app = f.app();
  meter_session(app);
  app.interfaces = {meter_iface("eth0", "192.168.1.5")};
  f.run_frame();
  EXPECT_FALSE(mc_panel_shown(app));
  ASSERT_TRUE(f.click("statusbar.meter"));
  f.run_frame();
  ASSERT_TRUE(mc_panel_shown(app));
  const KitItem* panel = app.items.find("statusbar.mc_panel");
  const KitItem* meter = app.items.find("statusbar.meter");
  EXPECT_NEAR(panel->rect.y + panel->rect.height, meter->rect.y, 1);  // it opens upwards
  EXPECT_GE(panel->rect.width, 300);
  // The meter sits against the right edge, so a panel at least 300 wide has to reach to the left
  // of it to stay inside the window.
  EXPECT_LE(panel->rect.x + panel->rect.width, 1280);
  EXPECT_TRUE(app.items.has_text("Multiconnect adapters"));
  // Clicks inside keep it open: the switch, then an interface box of the list it shows.
  ASSERT_TRUE(f.click("settings.multiconnect"));
  // The setting is optional, so comparing with true also fails when it was left unset.
  EXPECT_EQ(app.settings.multiconnect, true);
  EXPECT_EQ(app.settings.transport, "quic");  // turned on from auto
  // The interface boxes appear once the switch is on. Without this frame there would be no box to
  // click.
  f.run_frame();
  ASSERT_TRUE(f.click("iface.192.168.1.5"));
  // The box's id ends in the address, and the same text is what the selection stores.
  EXPECT_EQ(app.settings.selected_ifaces, std::vector<std::string>{"192.168.1.5"});
  EXPECT_TRUE(mc_panel_shown(app));
  // Off again leaves the transport as it is.
  ASSERT_TRUE(f.click("settings.multiconnect"));
  // Switching off stores an explicit false. An unset value would fail this comparison.
  EXPECT_EQ(app.settings.multiconnect, false);
  EXPECT_EQ(app.settings.transport, "quic");
  ASSERT_TRUE(mc_panel_shown(app));
  // A second click on the meter closes it.
  ASSERT_TRUE(f.click("statusbar.meter"));
  f.run_frame();
  EXPECT_FALSE(mc_panel_shown(app));
  // Escape closes it, and only it: the view under it stays.
  app.show_activity = true;
  ASSERT_TRUE(f.click("statusbar.meter"));
  ASSERT_TRUE(mc_panel_shown(app));
  f.press(GLFW_KEY_ESCAPE);
  f.run_frame();
  f.run_frame();
  EXPECT_FALSE(mc_panel_shown(app));
  // If the same key press had also reached the activity view, two frames would have been enough
  // for it to close and this would be false.
  EXPECT_TRUE(app.show_activity);
  app.show_activity = false;
  // A click elsewhere in the window closes it.
  ASSERT_TRUE(f.click("statusbar.meter"));
  ASSERT_TRUE(mc_panel_shown(app));
  // The middle of the window is clear of the panel, which hangs above the meter in the lower right
  // corner.
  meter_click_at(f, 640, 300);
  EXPECT_FALSE(mc_panel_shown(app));
}

// A running session leaves the panel open to look at but disables its switch, both while
// connecting and once connected. The end of the session has to re-enable the switch in the open
// panel, without closing and reopening it.
TEST(LinkMeter, PanelIsInertWhileASessionRunsAndEditableAfter) {
  for (const std::uint8_t running : {SESSION_CONNECTING, SESSION_CONNECTED}) {
    SCOPED_TRACE(static_cast<int>(running));
    GuiFrames f;
    GuiApp& app = f.app();
    meter_session(app, running);
    app.transfer_page = PAGE_SEND;
    f.run_frame();
    ASSERT_TRUE(f.click("statusbar.meter"));
    f.run_frame();
    ASSERT_TRUE(mc_panel_shown(app));
    EXPECT_TRUE(app.items.has_text("Available after the current transfer"));
    const KitItem* toggle = app.items.find("settings.multiconnect");
    ASSERT_NE(toggle, nullptr);
    EXPECT_FALSE(toggle->enabled);
    // The click reports success even on a disabled switch, so the setting has to be read to know
    // whether anything happened.
    ASSERT_TRUE(f.click("settings.multiconnect"));
    // Unset counts as off here, since the ignored click need not have written a value at all.
    EXPECT_FALSE(app.settings.multiconnect.value_or(false));
    EXPECT_TRUE(mc_panel_shown(app));
    // The session ends: the same open panel takes the click.
    app.transfer.with([](SessionStatus& s) { s.state = SESSION_DONE; });
    // The switch moves along with the panel, so the next click needs the position from a frame in
    // which the panel has come to rest.
    f.settle(3);  // the panel shrinks towards the meter as the note goes
    EXPECT_FALSE(app.items.has_text("Available after the current transfer"));
    ASSERT_TRUE(mc_panel_shown(app));
    ASSERT_TRUE(f.click("settings.multiconnect"));
    EXPECT_EQ(app.settings.multiconnect, true);
  }
}

// Frames whose body draws `draw` inside one window.
void pieces_frame(GuiFrames& f, const std::function<void(GuiApp&)>& draw) {
  f.run_frame_with([&](GuiApp& app, Frame&) {
    // Emptied first so that the items hold this frame's piece alone. Tests that count items or
    // check that a text is gone depend on it.
    app.items.clear();
    // Position and size apply to the next Begin, so they have to come before it. Fixing them keeps
    // rectangles the same from frame to frame, which click_piece needs, and gives the 900 width
    // behind the right-edge check on the card's cross.
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(900, 700));
    ImGui::Begin("pieces");
    draw(app);
    ImGui::End();
  });
}

// Needs an earlier pieces_frame that drew the id. The assertion leaves this helper alone when the
// item is missing, so the calling test goes on and may report further failures.
void click_piece(GuiFrames& f, const std::string& id, const std::function<void(GuiApp&)>& draw) {
  const KitItem* item = f.app().items.find(id);
  ASSERT_NE(item, nullptr) << id;
  // The item's rectangle is used up before the next frame, which clears the items and may leave
  // the pointer dangling.
  f.move_mouse(item->rect.x + item->rect.width / 2, item->rect.y + item->rect.height / 2);
  pieces_frame(f, draw);
  f.mouse_button(true);
  pieces_frame(f, draw);
  f.mouse_button(false);
  pieces_frame(f, draw);
}

std::vector<std::string> offered(const std::vector<InterfaceCandidate>& list) {
  std::vector<std::string> out;
  for (const InterfaceCandidate& c : list) out.push_back(c.name + " " + c.address);
  return out;
}

TEST(InterfaceLists, WhichAddressesAreOffered) {
  struct Case {
    const char* name;
    std::vector<NetInterface> interfaces;
    std::vector<std::string> bondable;  // the settings' list
    std::vector<std::string> chooser;   // the speed test's candidates
  };
  const std::vector<Case> cases = {
      {"IPv4 and IPv6 on one interface: once, with IPv4",
       {meter_iface("eth0", "2001:db8::5"), meter_iface("eth0", "192.168.1.5")},
       {"eth0 192.168.1.5"},
       {"eth0 192.168.1.5"}},
      {"an IPv6-only interface beside one with IPv4: each address",
       {meter_iface("eth0", "192.168.1.5"), meter_iface("wwan0", "2001:db8::1"), meter_iface("wwan0", "2001:db8::2")},
       {"eth0 192.168.1.5", "wwan0 2001:db8::1", "wwan0 2001:db8::2"},
       {"eth0 192.168.1.5", "wwan0 2001:db8::1", "wwan0 2001:db8::2"}},
      {"IPv6 everywhere", {meter_iface("eth0", "2001:db8::5")}, {"eth0 2001:db8::5"}, {"eth0 2001:db8::5"}},
      {"virtual adapters are not bonded; the chooser keeps them",
       {meter_iface("vEthernet (WSL)", "172.20.0.1"), meter_iface("VirtualBox Host-Only Network", "192.168.56.1"),
        meter_iface("docker0", "172.17.0.1")},
       {"VirtualBox Host-Only Network 192.168.56.1"},
       {"vEthernet (WSL) 172.20.0.1", "VirtualBox Host-Only Network 192.168.56.1", "docker0 172.17.0.1"}},
      {"loopback and link-local",
       {meter_iface("lo", "127.0.0.1"), meter_iface("lo", "::1"), meter_iface("eth0", "169.254.3.4"), meter_iface("eth0", "fe80::1")},
       {},
       {"eth0 169.254.3.4"}},
      {"an interface that is down: none of its addresses",
       {down_iface("eth0", "192.168.1.5"), down_iface("eth0", "2001:db8::5"), meter_iface("wwan0", "2001:db8::1")},
       {"wwan0 2001:db8::1"},
       {"wwan0 2001:db8::1"}},
      {"down beside up on the same machine",
       {meter_iface("eth0", "192.168.1.5"), down_iface("wlan0", "10.0.0.7")},
       {"eth0 192.168.1.5"},
       {"eth0 192.168.1.5"}},
      {"nothing", {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(offered(bondable_addresses(c.interfaces)), c.bondable);
    EXPECT_EQ(offered(chooser_candidates(c.interfaces)), c.chooser);
  }
  EXPECT_TRUE(is_virtual_adapter("vEthernet (WSL)"));
  EXPECT_FALSE(is_virtual_adapter("VirtualBox Host-Only Network"));
}

TEST(InterfaceLists, SettingsListTicksExactTextsAndKeepsStaleOnes) {
  GuiFrames f;
  std::vector<std::string> selected = {"203.0.113.9", "192.168.1.5"};  // the first is gone from the machine
  const std::vector<NetInterface> list = {meter_iface("eth0", "192.168.1.5"), meter_iface("wlan0", "10.0.0.7")};
  // The selection is captured by reference, so a click changes the test's own vector and the next
  // frame draws from the changed one.
  const auto draw = [&](GuiApp& app) { bond_interface_list(app.items, selected, list); };
  pieces_frame(f, draw);
  EXPECT_TRUE(f.app().items.has_text("eth0  192.168.1.5"));
  // The address that is gone gets no box, yet it stays in the selection through the clicks below.
  // Redrawing the list must not prune what it cannot show.
  EXPECT_EQ(f.app().items.find("iface.203.0.113.9"), nullptr);
  click_piece(f, "iface.10.0.0.7", draw);
  // A new tick goes to the end and an untick removes its entry in place, so the order of the
  // remaining addresses does not change.
  EXPECT_EQ(selected, (std::vector<std::string>{"203.0.113.9", "192.168.1.5", "10.0.0.7"}));
  click_piece(f, "iface.192.168.1.5", draw);
  EXPECT_EQ(selected, (std::vector<std::string>{"203.0.113.9", "10.0.0.7"}));
  // Only byte-equal texts tick a box.
  selected = {"192.168.001.005"};
  click_piece(f, "iface.192.168.1.5", draw);
  // The zero-padded text is not recognised as the same address. The box therefore starts unticked,
  // and the click adds a second entry instead of removing the first.
  EXPECT_EQ(selected, (std::vector<std::string>{"192.168.001.005", "192.168.1.5"}));
  // No usable address: only the dimmed message.
  GuiFrames g;
  std::vector<std::string> none;
  const std::vector<NetInterface> loopback = {meter_iface("lo", "127.0.0.1")};
  pieces_frame(g, [&](GuiApp& app) { bond_interface_list(app.items, none, loopback); });
  EXPECT_TRUE(g.app().items.has_text("No bondable IPv4 interfaces found."));
  EXPECT_EQ(g.app().items.find("iface.127.0.0.1"), nullptr);
}

TEST(InterfaceLists, ChooserEmptyMeansAll) {
  GuiFrames f;
  std::vector<std::string> selection;
  const std::vector<NetInterface> list = {meter_iface("eth0", "192.168.1.5"), meter_iface("wlan0", "10.0.0.7"),
                                          meter_iface("wwan0", "2001:db8::1")};
  const auto draw = [&](GuiApp& app) { bond_interface_chooser(app.items, list, selection); };
  pieces_frame(f, draw);
  // Unticking one of "all" keeps the others, in candidate order.
  click_piece(f, "bond.10.0.0.7", draw);
  EXPECT_EQ(selection, (std::vector<std::string>{"192.168.1.5", "2001:db8::1"}));
  click_piece(f, "bond.192.168.1.5", draw);
  EXPECT_EQ(selection, (std::vector<std::string>{"2001:db8::1"}));
  // Unticking the last leaves the list empty, which again means all.
  click_piece(f, "bond.2001:db8::1", draw);
  EXPECT_TRUE(selection.empty());
  click_piece(f, "bond.10.0.0.7", draw);
  EXPECT_EQ(selection, (std::vector<std::string>{"192.168.1.5", "2001:db8::1"}));
  click_piece(f, "bond.10.0.0.7", draw);
  // All three candidates are now named, and the list stays explicit instead of collapsing back to
  // empty. The address ticked last comes last.
  EXPECT_EQ(selection, (std::vector<std::string>{"192.168.1.5", "2001:db8::1", "10.0.0.7"}));
  GuiFrames g;
  std::vector<std::string> none;
  const std::vector<NetInterface> loopback = {meter_iface("lo", "127.0.0.1")};
  pieces_frame(g, [&](GuiApp& app) { bond_interface_chooser(app.items, loopback, none); });
  EXPECT_TRUE(g.app().items.has_text("No bondable IPv4 interfaces found."));
}

TEST(ConnectionRows, CompressionSwitchRestoresTheLastCodec) {
  for (const bool busy : {false, true}) {
    SCOPED_TRACE(busy);
    GuiFrames f;
    GuiApp& app = f.app();
    app.settings.compress_codec = "lz4";
    // This is the byte codec_byte gives for lz4. Switching off overwrites the codec's name with
    // "off", so the way back to lz4 depends on this remembered value.
    app.last_compress_codec = 2;
    const auto draw = [&](GuiApp& a) { compress_setting_row(a, busy); };
    pieces_frame(f, draw);
    EXPECT_TRUE(app.items.has_text("Compress:"));
    click_piece(f, "settings.compress", draw);
    EXPECT_EQ(app.settings.compress_codec, "off");
    click_piece(f, "settings.compress", draw);  // still usable while a transfer runs
    EXPECT_EQ(app.settings.compress_codec, "lz4");
  }
  const std::string tip = compress_tip(false);
  EXPECT_TRUE(tip.starts_with("Opt-in per-chunk wire compression"));
  // While busy, the note is put in front of the ordinary tip with a blank line between them, so
  // the explanation stays readable.
  EXPECT_EQ(compress_tip(true), "Available after the current transfer\n\n" + tip);
  // The codec entries, in order, each writing its value.
  GuiFrames f;
  // Starts at the value for "off", which neither entry writes, so both results below must come
  // from the clicks.
  std::uint8_t codec = 0;
  const auto entries = [&](GuiApp& a) { codec_choices(a.items, codec); };
  pieces_frame(f, entries);
  // There are two entries and no "off" among them, since turning compression off belongs to the
  // switch.
  ASSERT_EQ(f.app().items.items().size(), 2u);
  EXPECT_EQ(f.app().items.items()[0].label, "zstd");
  EXPECT_EQ(f.app().items.items()[1].label, "lz4");
  click_piece(f, "codec.lz4", entries);
  EXPECT_EQ(codec, 2);
  click_piece(f, "codec.zstd", entries);
  EXPECT_EQ(codec, 1);
  EXPECT_EQ(codec_byte("lz4"), 2);
  EXPECT_EQ(codec_setting(0), "off");
  EXPECT_EQ(transport_byte("https"), 2);
  // An unknown name falls back to 0 instead of failing.
  EXPECT_EQ(transport_byte("something else"), 0);
  EXPECT_EQ(transport_setting(1), "quic");
}

TEST(ConnectionRows, CardHeaderAndClosers) {
  GuiFrames f;
  // Both headers write to the same variable. It stays empty until a cross is clicked and then
  // holds that card's index, so the id card.dismiss.1 yields 1.
  std::optional<std::size_t> dismiss;
  bool ok_open = true, close_open = true;
  const auto draw = [&](GuiApp& app) {
    card_header(app.items, 0, "First", "", dismiss);
    card_header(app.items, 1, "Second", "with a detail", dismiss);
    ok_button(app.items, ok_open);
    close_button(app.items, close_open);
  };
  pieces_frame(f, draw);
  EXPECT_TRUE(f.app().items.has_text("with a detail"));
  const KitItem* cross = f.app().items.find("card.dismiss.1");
  ASSERT_NE(cross, nullptr);
  EXPECT_EQ(cross->label, "✕");
  EXPECT_GT(cross->rect.x, 800);  // against the right edge of the row
  click_piece(f, "card.dismiss.1", draw);
  EXPECT_EQ(dismiss, 1u);
  click_piece(f, "common.ok", draw);
  EXPECT_FALSE(ok_open);
  // The two buttons have separate flags, so closing with OK must leave the other one open.
  EXPECT_TRUE(close_open);
  click_piece(f, "common.close", draw);
  EXPECT_FALSE(close_open);
  // The clear-diagnostics body's two answers.
  bool cancel = false, clear = false;
  GuiFrames g;
  const auto body = [&](GuiApp& app) { diagnostics_clear_body(app.items, 3, 0, cancel, clear); };
  pieces_frame(g, body);
  EXPECT_TRUE(g.app().items.has_text(
      "This permanently deletes the 3 diagnostic record(s) (" + format_bytes(0) +
      ") kept on this device. Nothing was ever sent anywhere, so nothing else is affected."));
  click_piece(g, "common.cancel", body);
  EXPECT_TRUE(cancel);
  EXPECT_FALSE(clear);
  click_piece(g, "settings.diagnostics_clear", body);
  EXPECT_TRUE(clear);
}

// A count of zero gives an empty text, single digits are shown as they are, and from 10 on the
// text stays "9+", so the badge never needs more than two characters.
TEST(MainPagePieces, SidebarBadgeTexts) {
  struct Case {
    std::uint32_t count;
    const char* text;
  };
  for (const Case& c : {Case{0, ""}, Case{1, "1"}, Case{9, "9"}, Case{10, "9+"}, Case{250, "9+"}})
    EXPECT_EQ(badge_text(c.count), c.text) << c.count;
  // Expanded: 26 right of the left edge; compact: 10 right of the middle; 9 above the centre.
  const BadgeSpot wide = badge_spot(100, 180, 50, false);
  // The left edge 100 plus 26 is 126, whatever the width of 180, and the centre 50 less 9 is 41.
  EXPECT_FLOAT_EQ(wide.x, 126);
  EXPECT_FLOAT_EQ(wide.y, 41);
  const BadgeSpot compact = badge_spot(100, 40, 50, true);
  // The middle is 100 + 40 / 2 = 120, and 10 to the right of it is 130.
  EXPECT_FLOAT_EQ(compact.x, 130);
  EXPECT_FLOAT_EQ(compact.y, 41);
}

}  // namespace
}  // namespace quarn::gui
