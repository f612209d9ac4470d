// The settings view on headless frames of the real application: the section list and dispatch,
// the Security and privacy, Connection, General and Help sections, and the desktop integrations
// against a home of the test's own with its own XDG folders.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <imgui_internal.h>
#include <imgui.h>

#include "agent/ledger/ledger.hpp"
#include "agent/report/usage.hpp"
#include "core/env.hpp"
#include "core/settings/security_profile.hpp"
#include "gui/format/format.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/pages/send_scan.hpp"
#include "gui/pages/settings_general.hpp"
#include "gui/pages/settings_page.hpp"
#include "gui/pages/settings_pieces.hpp"
#include "gui/pages/site_links.hpp"
#include "gui/pages/switch_page.hpp"
#include "gui/settings/settings_bridge.hpp"
#include "gui/transfer/session_updates.hpp"
#include "signal-server/tests/hub_child.hpp"
#include "tests/support/gui/gui_frames.hpp"
#include "tests/support/process.hpp"
#include "tests/support/scoped_env.hpp"

namespace quarn::gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quarn::testing::ProcessEnv;
using quarn::testing::TempDir;
using testing::GuiFrames;

// A home of the test's own: the XDG folders the desktop integrations read, machine-wide ones empty.
struct SettingsHome {
  // Members are built from top to bottom, so the folder comes first: the paths, and then the
  // variables set from them, depend on it. They are destroyed in reverse, so the folder outlives
  // the ProcessEnv members that point at it.
  TempDir dir{"quarn-settings-home"};
  // Only the path strings are made here, not the folders, so the integrations start from a home
  // with no autostart or applications folder.
  std::string config = dir.path() + "/config", data = dir.path() + "/data";
  std::string config_dirs = dir.path() + "/etc-xdg", data_dirs = dir.path() + "/usr-share";
  ProcessEnv home{"HOME", dir.path().c_str()};
  ProcessEnv ch{"XDG_CONFIG_HOME", config.c_str()}, dh{"XDG_DATA_HOME", data.c_str()};
  ProcessEnv cd{"XDG_CONFIG_DIRS", config_dirs.c_str()}, dd{"XDG_DATA_DIRS", data_dirs.c_str()};
  std::string autostart() const { return config + "/autostart/quarn-gui.desktop"; }
  std::string send_entry() const { return data + "/applications/quarn-gui-send.desktop"; }
};

// The settings view open at `section`, drawn once; the level chosen so no first-run dialog shows.
struct SettingsView {
  // Declared before the frames so that the XDG variables already point at the test's home when the
  // application is built, and still do while it is torn down.
  SettingsHome home;
  GuiFrames f;
  GuiApp& app = f.app();
  explicit SettingsView(std::uint8_t section, bool level_chosen = true, ScreenSize screen = {1280, 940})
      : f(screen) {
    // The translator is shared by the whole process, and the tests compare English texts, so a
    // language left by another test must not carry over.
    translator().set_language("en");
    if (level_chosen) app.security_level = SecurityProfile::Standard;
    open_view(app, &GuiApp::show_settings);
    app.settings_section = section;
    f.settle();
  }
  // Tests that pick German or Ukrainian leave the translator changed, and it outlives the view;
  // this puts English back for whatever runs next.
  ~SettingsView() { translator().set_language("en"); }
  // Null when no item of that id was drawn, which the tests also use to show that a section's body
  // or a drop-down's list is gone.
  const KitItem* item(std::string_view id) const { return app.items.find(id); }
  bool shows(std::string_view text) const { return app.items.has_text(text); }
  // Opens a drop-down and picks one of its entries.
  void pick(std::string_view combo, std::string_view entry) {
    // The entries do not exist until the opened list has been drawn, hence the settling between
    // the two clicks. A failed ASSERT leaves pick() only; the calling test goes on to its own
    // checks.
    ASSERT_TRUE(f.click(combo)) << combo;
    f.settle();
    ASSERT_TRUE(f.click(entry)) << entry;
    f.settle();
  }
};

// A file that cannot be opened reads as an empty string, so the callers' searches for a line then
// fail as ordinary expectations.
std::string settings_read(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(SettingsSections, ListDispatchAndTheSectionKeptAcrossClosing) {
  SettingsView v(SECTION_GENERAL);
  const char* keys[] = {"settings.sec_general", "settings.sec_profile", "settings.sec_branding", "settings.sec_connection",
                        "settings.sec_security", "settings.sec_update", "settings.sec_help"};
  // Each entry must lie strictly below the one before, so the order of keys above is the order on
  // screen, and two entries on one row would fail.
  float last_y = 0;
  for (const char* key : keys) {
    const KitItem* entry = v.item(key);
    ASSERT_NE(entry, nullptr) << key;
    EXPECT_FLOAT_EQ(entry->rect.height, 38);
    EXPECT_GT(entry->rect.y, last_y) << key;
    last_y = entry->rect.y;
  }
  EXPECT_NE(v.item("settings.language"), nullptr);  // General's body
  ASSERT_TRUE(v.f.click("settings.sec_help"));
  EXPECT_EQ(v.app.settings_section, SECTION_HELP);
  EXPECT_TRUE(v.shows("About"));
  // The language drop-down belongs to General, so its absence shows that the click replaced the
  // body and did not just move the selection.
  EXPECT_EQ(v.item("settings.language"), nullptr);
  // Closed by another page and opened again: still Help.
  switch_page(v.app, PAGE_RECEIVE);
  v.f.settle();
  // The section list itself must be gone here; otherwise the check after reopening would not prove
  // that the section survives a closed view.
  EXPECT_EQ(v.item("settings.sec_help"), nullptr);
  open_view(v.app, &GuiApp::show_settings);
  v.f.settle();
  EXPECT_EQ(v.app.settings_section, SECTION_HELP);
  EXPECT_TRUE(v.shows("About"));
}

TEST(SettingsSections, BrandingSignedOutShowsOnlyTheIntroAndTheSignInCard) {
  SettingsView v(SECTION_BRANDING);
  EXPECT_TRUE(v.shows("Your name and logo on the share and Request-files pages your recipients and senders see."));
  EXPECT_TRUE(v.shows("Sign in to set up branding."));
  ASSERT_NE(v.item("settings.sign_in"), nullptr);
  // Nothing of the body but its heading, the intro, the card's prompt and button (the status bar
  // below the page is not the body).
  std::vector<std::string> body_items;
  // rfind(prefix, 0) is 0 only when the id starts with the prefix. That drops the section list's
  // two kinds of id and the status bar, and the x bound drops what starts at 176 or further left,
  // in the list's column.
  for (const KitItem& i : v.app.items.items())
    if (i.id.rfind("settings.sec_", 0) != 0 && i.id.rfind("settings.section.", 0) != 0 &&
        i.id.rfind("statusbar.", 0) != 0 && i.rect.x > 176)
      body_items.push_back(i.id);
  EXPECT_EQ(body_items, std::vector<std::string>{"settings.sign_in"});
}

TEST(SettingsSections, HelpNamesTheVersionAndOpensTheSite) {
  EnvOverride site({{"QUARN_SITE_URL", "http://127.0.0.1:8123"}});
  std::vector<std::string> opened;
  // The opener holds a reference to `opened` and is installed for the whole process, so the
  // previous one is kept and put back before this test's vector goes away.
  const LinkOpener before = set_link_opener([&](const std::string& url) { opened.push_back(url); });
  SettingsView v(SECTION_HELP);
  EXPECT_TRUE(v.shows("quarn 0.28.1"));
  EXPECT_TRUE(v.shows("Fast, secure peer-to-peer file transfer."));
  ASSERT_NE(v.item("settings.help_site"), nullptr);
  // Copied, not kept as a pointer, because the frames below draw the items anew while the
  // rectangle is still in use.
  const KitItem link = *v.item("settings.help_site");
  // Move, press and release each get a frame of their own: ImGui has to see the pointer over the
  // link before the press, and the press before the release.
  v.f.move_mouse(link.rect.x + link.rect.width / 2, link.rect.y + link.rect.height / 2);
  v.f.run_frame();
  v.f.mouse_button(true);
  v.f.run_frame();
  v.f.mouse_button(false);
  v.f.run_frame();
  set_link_opener(before);
  // The address was given without a trailing slash and opens with one. Comparing the whole vector
  // also shows that a single click opens it once.
  EXPECT_EQ(opened, std::vector<std::string>{"http://127.0.0.1:8123/"});
}

TEST(SettingsSecurity, NoStoredLevelIsStoredOnTheFirstDraw) {
  // The view starts on General with no level, so the check below shows that drawing another
  // section stores nothing, and that the Security section's own first frame does it.
  SettingsView v(SECTION_GENERAL, false);
  ASSERT_FALSE(v.app.security_level);
  v.app.settings_section = SECTION_SECURITY;
  v.f.run_frame();
  ASSERT_TRUE(v.app.security_level);
  EXPECT_NE(build_settings_text(v.app).find("\"security_profile\":\"standard\""), std::string::npos);
}

TEST(SettingsSecurity, ParanoidLocksEnforceAndUsageGatesDiagnosticsSharing) {
  SettingsView v(SECTION_SECURITY);
  // The stored value starts as false so that it differs from the tick shown while Paranoid locks
  // the box; a lock that wrote to the setting would show up below.
  v.app.enforce_verification = false;
  ASSERT_TRUE(v.f.click("security.level.paranoid"));
  EXPECT_EQ(v.app.security_level, SecurityProfile::Paranoid);
  const KitItem* enforce = v.item("settings.enforce_verification");
  ASSERT_NE(enforce, nullptr);
  EXPECT_FALSE(enforce->enabled);
  EXPECT_TRUE(v.shows(translate("settings.enforce_verification_locked")));
  EXPECT_FALSE(v.app.enforce_verification);  // only shown ticked
  ASSERT_TRUE(v.f.click("security.level.standard"));
  EXPECT_TRUE(v.item("settings.enforce_verification")->enabled);
  EXPECT_TRUE(v.shows(translate("settings.enforce_verification_note")));

  // Usage sharing off greys the diagnostics-sharing box and keeps its value.
  v.app.settings.share_usage = true;
  v.app.settings.share_diagnostics = true;
  v.f.settle();
  ASSERT_TRUE(v.item("settings.share_diagnostics")->enabled);
  ASSERT_TRUE(v.f.click("settings.share_usage"));
  EXPECT_EQ(v.app.settings.share_usage, false);
  EXPECT_FALSE(usage_sharing());
  EXPECT_FALSE(v.item("settings.share_diagnostics")->enabled);
  // click() succeeds on a greyed item as well, so what proves the lock is the value staying true,
  // not the result of the click.
  ASSERT_TRUE(v.f.click("settings.share_diagnostics"));
  EXPECT_EQ(v.app.settings.share_diagnostics, true);
  // With usage sharing on again the same click on the diagnostics box does change it, so the
  // earlier one was held back by the gate and did not simply miss.
  ASSERT_TRUE(v.f.click("settings.share_usage"));
  ASSERT_TRUE(v.f.click("settings.share_diagnostics"));
  EXPECT_EQ(v.app.settings.share_diagnostics, false);
  EXPECT_FALSE(diagnostics_sharing());
  // Both switches are process-wide and were turned off by the clicks, so they are set on again for
  // later tests.
  set_usage_sharing(true);
  set_diagnostics_sharing(true);
}

TEST(SettingsSecurity, LocalDiagnosticsSummaryClearButtonAndSwitchingOff) {
  // The pending rows are shared by the process; any left by an earlier test would spoil the empty
  // state expected first.
  pending_rows().clear();
  SettingsView v(SECTION_SECURITY);
  // Frames until the ledger's count started by the section has been taken and drawn.
  const auto counted = [&v] {
    const auto until = std::chrono::steady_clock::now() + 60s;
    // The body runs before the condition is tested, so at least one frame is drawn and the section
    // gets the chance to start a count. The sleep gives that count real time to finish, up to the
    // 60 s limit.
    do {
      std::this_thread::sleep_for(2ms);
      v.f.run_frame(1ms);
    } while (v.app.diag_counting && std::chrono::steady_clock::now() < until);
    // This ASSERT returns from the lambda only; after a timeout the test still runs on and reports
    // the checks that follow.
    ASSERT_FALSE(v.app.diag_counting);
  };
  counted();
  EXPECT_TRUE(v.shows("Nothing recorded yet."));
  ASSERT_NE(v.item("settings.diagnostics_clear"), nullptr);
  EXPECT_FALSE(v.item("settings.diagnostics_clear")->enabled);
  ASSERT_TRUE(v.f.click("settings.diagnostics_clear"));
  EXPECT_FALSE(v.app.clear_diag_dialog_open);

  set_ledger_enabled(true);
  push_row(ConnectRow{});
  // Three seconds pass on the test's own clock without waiting, so that the section counts again
  // and the new row shows.
  v.f.clock().advance(3s);
  v.f.run_frame();
  counted();
  EXPECT_FALSE(v.shows("Nothing recorded yet."));
  EXPECT_TRUE(v.item("settings.diagnostics_clear")->enabled);
  ASSERT_TRUE(v.f.click("settings.diagnostics_clear"));
  EXPECT_TRUE(v.app.clear_diag_dialog_open);
  // Closed through its flag, not its buttons, so the clearing is not confirmed and the dialog is
  // out of the way of the clicks below.
  v.app.clear_diag_dialog_open = false;
  v.f.settle();

  // Off drops the rows not yet written; they are not recorded again until it is back on.
  v.app.settings.diagnostics_enabled = true;
  set_ledger_enabled(true);
  push_row(ConnectRow{});
  // Makes sure there is a row to lose; without it the zero expected after switching off would
  // prove nothing.
  ASSERT_GT(pending_rows().size(), 0u);
  ASSERT_TRUE(v.f.click("settings.diagnostics"));
  EXPECT_EQ(v.app.settings.diagnostics_enabled, false);
  EXPECT_FALSE(ledger_enabled());
  EXPECT_EQ(pending_rows().size(), 0u);
  ASSERT_TRUE(v.f.click("settings.diagnostics"));
  EXPECT_TRUE(ledger_enabled());
}

TEST(ConnectionGroup, PolicyFromTheFlagsAndWrittenBack) {
  struct Case {
    const char* name;
    bool relay, no_fallback, force_turn;
    const char* entry;  // picked after the first draw, or none
    const char* face;
    // At most one flag is true afterwards in each row, whatever mix was stored before.
    bool relay_after, no_fallback_after, force_turn_after;
  };
  // The first two rows fix which flag wins when several are set. Relay with TURN ends as TURN
  // alone, so (true, false, true) becomes (false, false, true); relay with direct ends as relay
  // alone, so (true, true, false) becomes (true, false, false).
  const std::vector<Case> cases = {
      {"relay and TURN both set", true, false, true, nullptr, "TURN relay only", false, false, true},
      {"relay and direct both set", true, true, false, nullptr, "Relay only", true, false, false},
      {"nothing set", false, false, false, nullptr, "Automatic — direct, then fallback", false, false, false},
      {"direct only picked", true, false, true, "settings.route_policy.1", "Direct only — no relay", false, true, false},
      {"automatic picked", false, true, false, "settings.route_policy.0", "Automatic — direct, then fallback", false,
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SettingsView v(SECTION_GENERAL);
    // The flags are changed while General is showing, so the Connection section meets them all
    // together on its first draw, and that one frame must already write the cleaned-up set back.
    v.app.settings.relay = c.relay;
    v.app.settings.no_fallback = c.no_fallback;
    v.app.settings.force_turn = c.force_turn;
    v.app.settings_section = SECTION_CONNECTION;
    v.f.run_frame();
    if (c.entry) v.pick("settings.route_policy", c.entry);
    ASSERT_NE(v.item("settings.route_policy"), nullptr);
    EXPECT_EQ(v.item("settings.route_policy")->label, c.face);
    EXPECT_EQ(v.app.settings.relay, c.relay_after);
    EXPECT_EQ(v.app.settings.no_fallback, c.no_fallback_after);
    EXPECT_EQ(v.app.settings.force_turn, c.force_turn_after);
  }
}

TEST(ConnectionGroup, TransportCipherAndTheSpeedLimit) {
  SettingsView v(SECTION_CONNECTION);
  // The number in an entry's id is its place in the list: 2 is https here and 3 is ChaCha20 below,
  // so reordering either list means changing these ids.
  v.pick("settings.transport", "settings.transport.2");
  EXPECT_EQ(v.app.settings.transport, "https");
  v.pick("settings.encryption", "settings.encryption.3");
  EXPECT_EQ(v.app.settings.cipher, "chacha20");
  EXPECT_EQ(v.item("settings.encryption")->label, "ChaCha20-Poly1305");
  EXPECT_NE(build_settings_text(v.app).find("\"cipher\":\"chacha20\""), std::string::npos);

  // "(unlimited)" only at 0.
  struct Limit {
    double mbps;
    bool unlimited;
  };
  // 0.5 is there to catch a limit cut down to a whole number, which would read as 0 and be shown
  // as unlimited.
  for (const Limit& l : {Limit{0, true}, Limit{0.5, false}, Limit{250, false}}) {
    v.app.settings.bandwidth_mbps = l.mbps;
    v.f.settle();
    EXPECT_EQ(v.shows("(unlimited)"), l.unlimited) << l.mbps;
  }
  // Dragged far past either end, the field stops there.
  auto drag = [&](double from, float dx) {
    v.app.settings.bandwidth_mbps = from;
    v.f.run_frame(1s);  // so the next press is no double click, which would start typing instead
    v.f.settle();
    const KitItem field = *v.item("settings.speed_limit");
    const float x = field.rect.x + field.rect.width / 2, y = field.rect.y + field.rect.height / 2;
    v.f.move_mouse(x, y);
    v.f.run_frame();
    v.f.mouse_button(true);
    v.f.run_frame();
    // The pointer travels in eight equal steps with a frame after each, so -400 becomes 50 pixels
    // to the left per frame and the field sees a drag, not one jump.
    for (int i = 1; i <= 8; ++i) {
      v.f.move_mouse(x + dx * i / 8, y);
      v.f.run_frame();
    }
    v.f.mouse_button(false);
    v.f.settle();
    return *v.app.settings.bandwidth_mbps;
  };
  // From 3 a long pull left must stop at exactly 0, and from 99,990 a long pull right at exactly
  // 100,000. Between the ends only the direction is checked, so the change per pixel is free to
  // vary.
  EXPECT_EQ(drag(3, -400), 0);
  EXPECT_EQ(drag(99'990, 400), 100'000);
  EXPECT_GT(drag(10, 40), 10);
}

// While a transfer runs (the page hosts a file on a hub of the test's own, waiting for its
// receiver), the group shows the lock line and none of its controls reacts.
TEST(ConnectionGroup, LockedWhileATransferRuns) {
  // Both lookups are pointed at this machine, so hosting the file does not depend on outside
  // services.
  EnvOverride env{{"QUARN_IP_ECHO_URL", "http://127.0.0.1:9/"}, {"QUARN_STUN_URL", "stun:127.0.0.1:9"}};
  // Port 0 lets the system choose a free port. The real one is read from the hub's banner, and a
  // banner without a port gives 0, which the check below refuses.
  hub::testing::HubChild hub{{"-addr", "127.0.0.1:0"}};
  const auto port = hub::testing::banner_port(hub.wait_for_err("quarn-signal listening on ")).value_or(0);
  ASSERT_NE(port, 0);
  TempDir files{"quarn-settings-offer"};
  // The unnamed stream is closed at the end of this statement, so all 4096 bytes are in the file
  // before the scan looks at it.
  std::ofstream(files.path() + "/a.bin", std::ios::binary) << std::string(4096, 'a');
  // Created after the hub and the files, and therefore destroyed before them, so the application
  // is gone before what it talks to and reads from.
  SettingsView v(SECTION_GENERAL);
  GuiApp& app = v.app;
  app.signal_url = "ws://127.0.0.1:" + std::to_string(port) + "/ws";
  switch_page(app, PAGE_SEND);
  testing::RepaintRecorder repaints(app.repaint);
  scan_send_catalog(app, {files.path() + "/a.bin"});
  const auto until = std::chrono::steady_clock::now() + 120s;
  while (app.send_added_files.empty() && std::chrono::steady_clock::now() < until) {
    // Waits for a repaint posted after the current count, for 2 s at most, and then draws a frame
    // either way. A post that arrived just before the count was read therefore costs a delay, not
    // a hang.
    repaints.wait_for_post_after(repaints.posts(), 2s);
    v.f.run_frame();
  }
  ASSERT_EQ(app.send_added_files.size(), 1u);
  v.f.run_frame();
  ASSERT_TRUE(v.f.click("action.primary"));
  v.f.run_frame();
  ASSERT_TRUE(transfer_active(app));

  open_view(app, &GuiApp::show_settings);
  app.settings_section = SECTION_CONNECTION;
  // Every value a click could change starts from a known state, so any control that reacts despite
  // the lock shows in the checks after the loop.
  app.settings.relay = app.settings.no_fallback = app.settings.force_turn = false;
  app.settings.allow_fanout = false;
  app.settings.bandwidth_mbps = 0;
  v.f.settle();
  EXPECT_TRUE(v.shows("Connection settings are locked while a transfer is running."));
  for (const char* id : {"settings.route_policy", "settings.transport", "settings.encryption", "settings.signal_url",
                         "settings.allow_fanout", "settings.mirror_s3", "settings.speed_limit"}) {
    ASSERT_NE(v.item(id), nullptr) << id;
    EXPECT_FALSE(v.item(id)->enabled) << id;
    ASSERT_TRUE(v.f.click(id));
    v.f.settle();
  }
  EXPECT_EQ(v.item("settings.route_policy.1"), nullptr);  // no list opened
  EXPECT_EQ(app.settings.allow_fanout, false);
  EXPECT_EQ(app.settings.bandwidth_mbps, 0);
  EXPECT_EQ(app.settings.relay, false);
  // The other sections stay editable.
  ASSERT_TRUE(v.f.click("settings.sec_general"));
  ASSERT_TRUE(v.f.click("settings.resume_on_start"));
  EXPECT_EQ(app.settings.resume_on_start, true);

  // The handle is taken before disconnecting, so the job's state can still be read whatever the
  // application does with its own pointer.
  const std::shared_ptr<jobs::JobHandle> job = app.transfer_task;
  ASSERT_TRUE(job);
  disconnect_session(app);
  const auto ended_by = std::chrono::steady_clock::now() + 60s;
  // Cancelling finishes on its own time, so the state is polled in real time. The loop also ends
  // at the deadline, which is why the state is checked once more after it.
  while (job->status().state != jobs::JobState::Cancelled && std::chrono::steady_clock::now() < ended_by)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(job->status().state, jobs::JobState::Cancelled);
}

TEST(GeneralSection, LanguageDropDown) {
  SettingsView v(SECTION_GENERAL);
  // A code that names no language must still give the closed drop-down a face, and that face is
  // English.
  v.app.settings.language = "xx";
  v.f.settle();
  EXPECT_EQ(v.item("settings.language")->label, "English");
  ASSERT_TRUE(v.f.click("settings.language"));
  v.f.settle();
  ASSERT_NE(v.item("settings.language.de"), nullptr);
  // No entry is drawn selected: the list holds the ten entries and none matches "xx".
  for (const char* id : {"settings.language.auto", "settings.language.en", "settings.language.de"})
    EXPECT_NE(v.item(id), nullptr) << id;
  ASSERT_TRUE(v.f.click("settings.language.de"));
  EXPECT_EQ(v.app.settings.language, "de");
  EXPECT_EQ(translator().language(), "de");
  // The frame of the pick already drew what follows the list in German.
  EXPECT_TRUE(v.shows("Geschwindigkeitseinheiten"));
  EXPECT_FALSE(v.shows("Speed units"));
  // The section list and the drop-down's face were drawn before the pick within that frame, so
  // they need one more frame to turn German.
  v.f.run_frame();
  EXPECT_EQ(v.item("settings.language")->label, "Deutsch");
  EXPECT_EQ(v.item("settings.sec_general")->label, "Allgemein");
  EXPECT_TRUE(v.shows("Sprache"));

  v.pick("settings.language", "settings.language.auto");
  // The word "auto" itself is stored, not the language it leads to.
  EXPECT_EQ(v.app.settings.language, "auto");
  EXPECT_NE(build_settings_text(v.app).find("\"language\":\"auto\""), std::string::npos);
}

TEST(GeneralSection, UnitsThemeAndStartupSwitches) {
  SettingsView v(SECTION_GENERAL);
  set_storage_units(StorageUnits::Decimal);
  // 1,500,000,000 bytes is 1500 MB, 1.5 GB or about 1430.5 MiB, so changing the unit has to change
  // the text.
  const std::uint64_t size = 1'500'000'000;
  const std::string mb = format_bytes(size);
  ASSERT_TRUE(v.f.click("settings.storage_gb"));
  EXPECT_EQ(storage_units(), StorageUnits::Gigabytes);
  const std::string gb = format_bytes(size);
  ASSERT_TRUE(v.f.click("settings.storage_mib"));
  EXPECT_EQ(storage_units(), StorageUnits::Binary);
  const std::string mib = format_bytes(size);
  EXPECT_NE(mb, gb);
  EXPECT_NE(gb, mib);
  EXPECT_NE(build_settings_text(v.app).find("\"storage_units\":\"mib\""), std::string::npos);
  // The unit is process-wide, so the decimal one set at the start is put back for later tests.
  set_storage_units(StorageUnits::Decimal);

  ASSERT_TRUE(v.f.click("settings.speed_mbs"));
  EXPECT_TRUE(rate_in_bytes());
  ASSERT_TRUE(v.f.click("settings.speed_mbps"));
  EXPECT_FALSE(rate_in_bytes());

  ASSERT_TRUE(v.f.click("settings.theme_dark_opt"));
  EXPECT_EQ(v.app.settings.theme, "dark");
  ASSERT_TRUE(v.f.click("settings.theme_light_opt"));
  EXPECT_EQ(v.app.settings.theme, "light");

  // The two switches start from opposite values, so each click must flip its own setting: off to
  // on for the first, on to off for the second.
  v.app.settings.resume_on_start = false;
  v.app.settings.show_start_page = true;
  ASSERT_TRUE(v.f.click("settings.resume_on_start"));
  ASSERT_TRUE(v.f.click("start.show_startup_page"));
  EXPECT_EQ(v.app.settings.resume_on_start, true);
  EXPECT_EQ(v.app.settings.show_start_page, false);
}

// The right edge of what shows of the innermost window drawn at (x, y).
float visible_right(float x, float y) {
  const ImGuiContext& g = *ImGui::GetCurrentContext();
  const ImGuiWindow* best = nullptr;
  int best_depth = -1;
  for (int i = 0; i < g.Windows.Size; ++i) {
    const ImGuiWindow* w = g.Windows[i];
    // ImGui carries WasActive over from the frame before, so the view must have settled before
    // this is called; windows no longer drawn are passed over.
    if (!w->WasActive || !w->InnerClipRect.Contains(ImVec2(x, y))) continue;
    int depth = 0;
    // Counts the parents up to the root. A child window lies inside its parent and both contain
    // the point, so the deepest one is the window that really clips the item.
    for (const ImGuiWindow* p = w->ParentWindow; p; p = p->ParentWindow) ++depth;
    if (depth > best_depth) best = w, best_depth = depth;
  }
  // With no window at the point the result is 0, and the caller's comparison then fails instead of
  // passing by chance.
  return best ? best->InnerClipRect.Max.x : 0;
}

// Every unit choice shows whole at each window size: where the row would run past the window's
// edge the next choice starts a line of its own, and where it fits the choices share one line.
TEST(GeneralSection, UnitChoicesShowWholeAtEachWindowSize) {
  struct Case {
    ScreenSize screen;
    bool one_line;
  };
  for (const Case& c : {Case{{900, 600}, false}, Case{{1280, 940}, true}}) {
    SCOPED_TRACE(std::to_string(c.screen.width) + "x" + std::to_string(c.screen.height));
    SettingsView v(SECTION_GENERAL, true, c.screen);
    for (const char* id : {"settings.speed_mbps", "settings.speed_mbs", "settings.storage_mb", "settings.storage_gb",
                           "settings.storage_mib"}) {
      const KitItem* choice = v.item(id);
      ASSERT_NE(choice, nullptr) << id;
      // The point is taken one pixel inside the choice's corner, so it falls within the window
      // that holds it; the extra half pixel allows for rounded edges.
      EXPECT_LE(choice->rect.x + choice->rect.width, visible_right(choice->rect.x + 1, choice->rect.y + 1) + 0.5f) << id;
    }
    // The first and last storage choices share a y only if the row never wrapped, which is
    // expected at 1280 but not at 900.
    EXPECT_EQ(v.item("settings.storage_mib")->rect.y == v.item("settings.storage_mb")->rect.y, c.one_line);
  }
}

// The start-at-login box writes and removes the user's autostart entry; the caches are read on the
// first draw and change only through clicks.
TEST(DesktopIntegration, AutostartFromTheSection) {
  SettingsView v(SECTION_GENERAL);
  EXPECT_EQ(v.app.autostart_cached, SHELL_OFF);
  EXPECT_EQ(v.app.send_menu_cached, SHELL_OFF);
  ASSERT_TRUE(v.f.click("settings.autostart"));
  EXPECT_EQ(v.app.autostart_cached, SHELL_ON);
  ASSERT_TRUE(fs::exists(v.home.autostart()));
  // Needs the desktop-file-validate tool on the machine; its output is printed when it refuses the
  // entry.
  const auto checked = quarn::testing::run_command({"desktop-file-validate", v.home.autostart()});
  EXPECT_EQ(checked.exit_code, 0) << checked.output;
  // The application runs inside the test program here, so the entry has to name the test's own
  // executable, in quotes and with no arguments after it.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  EXPECT_NE(settings_read(v.home.autostart()).find("Exec=\"" + self + "\"\n"), std::string::npos);
  // Removed behind the section's back: the box keeps what it knew until clicked.
  fs::remove(v.home.autostart());
  v.f.settle();
  EXPECT_EQ(v.app.autostart_cached, SHELL_ON);
  ASSERT_TRUE(v.f.click("settings.autostart"));
  EXPECT_EQ(v.app.autostart_cached, SHELL_OFF);  // already missing: still success
  EXPECT_TRUE(v.app.notices.empty());

  // A place that cannot be written: one notice with the system's text, and the box stays off.
  fs::remove_all(v.home.config + "/autostart");
  // A plain file in the folder's place makes the write fail with ENOTDIR whatever rights the test
  // runs with, and gives a known system text to look for in the notice.
  std::ofstream(v.home.config + "/autostart") << "a file where the folder goes";
  ASSERT_TRUE(v.f.click("settings.autostart"));
  ASSERT_EQ(v.app.notices.size(), 1u);
  EXPECT_NE(v.app.notices[0].find(std::generic_category().message(ENOTDIR)), std::string::npos) << v.app.notices[0];
  EXPECT_EQ(v.app.autostart_cached, SHELL_OFF);
  v.f.settle();
  const KitItem* box = v.item("settings.autostart");
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(v.app.autostart_cached, SHELL_OFF);
}

TEST(DesktopIntegration, SendEntryAndAMachineWideCopy) {
  SettingsView v(SECTION_GENERAL);
  EXPECT_TRUE(v.shows("It appears under Open With when you right-click files or folders."));
  ASSERT_TRUE(v.f.click("settings.shell_menu_linux"));
  EXPECT_EQ(v.app.send_menu_cached, SHELL_ON);
  const std::string entry = settings_read(v.home.send_entry());
  EXPECT_NE(entry.find("MimeType=application/octet-stream;inode/directory;\n"), std::string::npos);
  EXPECT_NE(entry.find(" %F\n"), std::string::npos);
  EXPECT_EQ(quarn::testing::run_command({"desktop-file-validate", v.home.send_entry()}).exit_code, 0);
  ASSERT_TRUE(v.f.click("settings.shell_menu_linux"));
  EXPECT_EQ(v.app.send_menu_cached, SHELL_OFF);
  EXPECT_FALSE(fs::exists(v.home.send_entry()));
  EXPECT_TRUE(v.app.notices.empty());

  // A copy for every user: the box reads on (once its cache is read again), turning it off removes
  // only the user's file and says why the entry stays.
  const std::string machine = v.home.data_dirs + "/applications/quarn-gui-send.desktop";
  fs::create_directories(fs::path(machine).parent_path());
  std::ofstream(machine) << "[Desktop Entry]\nType=Application\nName=Send with Quarn\nExec=quarn_gui %F\n";
  // The cache is not refreshed by a file appearing on disk; setting it to unknown makes the next
  // draw look again. The user's own file is already gone, so "on" can come only from the
  // machine-wide copy.
  v.app.send_menu_cached = SHELL_UNKNOWN;
  v.f.settle();
  EXPECT_EQ(v.app.send_menu_cached, SHELL_ON);
  ASSERT_TRUE(v.f.click("settings.shell_menu_linux"));
  EXPECT_EQ(v.app.send_menu_cached, SHELL_ON);
  EXPECT_TRUE(fs::exists(machine));
  ASSERT_EQ(v.app.notices.size(), 1u);
  EXPECT_EQ(v.app.notices[0],
            "The menu entry was installed for all users, so it stays until you remove it with your package manager.");
}

// The General section in Ukrainian: every code point it draws has a glyph of its own in the atlas.
TEST(GeneralSection, UkrainianDrawsEveryGlyph) {
  SettingsView v(SECTION_GENERAL);
  v.app.settings.language = "uk";
  // The drop-down is not clicked here, so the translator has to be switched separately from the
  // stored choice.
  set_language("uk");
  v.f.settle();
  ASSERT_TRUE(v.shows("Мова"));
  std::string all;
  for (const std::string& t : v.app.items.texts()) all += t;
  for (const KitItem& i : v.app.items.items()) all += i.label;
  const ImFont* font = ImGui::GetFont();
  ASSERT_NE(font, nullptr);
  // Decodes UTF-8 by hand: the first byte gives the length n and its own low bits, and each
  // further byte adds six. "М" is D0 9C, so n is 2, D0 & 1F is 10, and (10 << 6) | 1C gives
  // U+041C.
  for (std::size_t i = 0; i < all.size();) {
    const auto b = static_cast<unsigned char>(all[i]);
    const int n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t cp = n == 1 ? b : b & (0x3F >> (n - 1));
    for (int k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(all[i + k]) & 0x3F);
    i += n;
    // ImWchar may be only 16 bits wide, so a larger code point would be cut by the cast and looked
    // up as another character.
    ASSERT_LE(cp, 0xFFFFu);
    // The plain lookup would hand back the fallback glyph for a missing character; this one
    // returns null, so the gap is seen.
    EXPECT_NE(font->FindGlyphNoFallback(static_cast<ImWchar>(cp)), nullptr) << "U+" << std::hex << unsigned(cp);
  }
}

}  // namespace
}  // namespace quarn::gui
