// The Settings view, the locked profile's banner and reset, the diagnostics line, the firewall
// card and the hardware test, in headless Chromium against the daemon's router served in this
// process, whose state the test arranges (a sealed profile without its key, ledger segments, the
// firewall record, a benchmark held at each stage).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <sys/stat.h>

#include "agent/ledger/ledger.hpp"
#include "agent/report/usage.hpp"
#include "agent/ledger/tests/ledger_fixture.hpp"
#include "core/json.hpp"
#include "core/json_writer.hpp"
#include "core/sealed.hpp"
#include "core/secrets.hpp"
#include "core/settings/security_profile.hpp"
#include "core/settings/settings.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/daemon/in_process.hpp"
#include "tests/support/page_browser/page_browser.hpp"
#include "tests/support/page_browser/page_steps.hpp"
#include "tests/support/process.hpp"
#include "tests/support/scoped_env.hpp"
#include "webd/page/catalogs.hpp"

namespace quarn::webd {
namespace {

namespace fs = std::filesystem;
using quarn::testing::InProcessDaemon;
using quarn::testing::PageBrowser;

// Three addresses the page is told of, one with a name that looks like markup.
json::Array offered_interfaces() {
  // Serves the daemon's router inside the test process and points a headless browser at it, so a
  // test can arrange profile, ledger, firewall and benchmark state by direct calls before or while
  // the page runs. Simple tests run a script to its end and compare the returned strings; the
  // firewall and hardware tests run it in the background and move in step with it: wait until the
  // script reaches a named step, change the state, then let it go on. Since the state is
  // process-wide, teardown stops the daemon and restores the sharing switches.
  json::Array out;
  const char* rows[][2] = {{"eth0", "10.0.0.1"}, {"<img src=x onerror=alert(1)>", "10.0.0.2"}, {"wlan0", "10.0.0.3"}};
  for (const auto& [name, ip] : rows) {
    json::Object o;
    // All rows share one index, so the address is what tells them apart; the saved selection is a
    // list of addresses too.
    o.set("index", 2);
    o.set("ip", ip);
    o.set("name", name);
    o.set("reachable", true);
    o.set("virtual", false);
    out.emplace_back(std::move(o));
  }
  return out;
}

class SettingsPage : public quarn::test::LedgerTest {
 protected:
  void SetUp() override {
    LedgerTest::SetUp();
    QUARN_NEED_BROWSER();
    fs::create_directories(downloads());
    fs::create_directories(picked());
    // The chooser is a shell script that prints the picked folder, in place of a real folder
    // dialog. The path is quoted because the folder name contains a space.
    const fs::path chooser = fs::path(scratch_.path()) / "chooser.sh";
    std::ofstream(chooser) << "#!/bin/sh\necho '" << picked().string() << "'\n";
    fs::permissions(chooser, fs::perms::owner_all);
    // Held as a member so that the setting lasts for the whole test and is not undone when SetUp
    // returns.
    picker_.emplace("QUARN_WEBD_PICKER", chooser.string().c_str());
    start_daemon();
  }
  void TearDown() override {
    // Stopped before the switches are put back, so no late request can change them again.
    daemon_.reset();
    // The settings route gives patches live effect on process-wide switches; later tests in this
    // process expect them as they found them.
    set_usage_sharing(switches_.usage);
    set_diagnostics_sharing(switches_.diagnostics);
    LedgerTest::TearDown();
  }

  // Stops a running daemon before it builds the next one, so it also works as a restart. Failed
  // ASSERTs here only leave this function, not the caller.
  void start_daemon() {
    daemon_.reset();
    InProcessDaemon::Options o;
    o.seed = InProcessDaemon::default_seed();
    o.seed.download_dir = downloads();
    // An address on this machine, so that no test reaches out to a real hub.
    o.seed.signal_url = "ws://127.0.0.1:9/ws";
    daemon_.emplace(std::move(o));
    ASSERT_TRUE(daemon_->serving());
    // Set before any page is opened, and so before a hardware test can start.
    daemon_->state().bench->mib = 8;
  }

  fs::path downloads() const { return fs::path(scratch_.path()) / "Downloads"; }
  fs::path picked() const { return fs::path(scratch_.path()) / "chosen folder"; }

  // Joins a test's own members with those the scripts share. The entry address carries the access
  // token in its query, which lets the browser in without a separate sign-in step.
  std::string config(json::Object extra = {}) const {
    extra.set("entry", fmt::format("http://127.0.0.1:{}/?token={}", daemon_->port(), quarn::testing::IN_PROCESS_TOKEN));
    extra.set("csrf", std::string(quarn::testing::IN_PROCESS_CSRF));
    extra.set("shots", PageBrowser::shots_dir().string());
    extra.set("sync", steps_.sync_dir());
    extra.set("interfaces", offered_interfaces());
    std::string out;
    json::Writer(out).value(json::Value(std::move(extra)));
    return out;
  }
  // Blocks until the script has ended, so it suits tests whose state is complete beforehand; a
  // test that must act between two steps needs run_async.
  static std::map<std::string, std::string> run(const std::string& script, const std::string& config) {
    return PageBrowser::run_script(quarn::testing::source_path() / "webd/page/tests" / script, config);
  }
  // The script gets 240 seconds in all, more than the 180 that a single wait in reached allows.
  // The caller collects the result with get() after the last step.
  std::future<std::map<std::string, std::string>> run_async(const std::string& script, std::string config) const {
    return steps_.run_text(quarn::testing::source_path() / "webd/page/tests" / script, std::move(config),
                           std::chrono::seconds(240));
  }
  // Waits for the script's step file `name`.ready; false when the script ended first.
  bool reached(const std::string& name, std::future<std::map<std::string, std::string>>& script) const {
    return steps_.reached(name, script, std::chrono::seconds(180));
  }
  // Releases the script from the step it waits at; state it is meant to see next must be set
  // before this call.
  void go(const std::string& name) const { steps_.go(name); }

  // On text that is no object it records a failure and returns an empty object, so the lookups
  // that follow report missing members instead of following a null pointer.
  static json::Object object_of(const std::string& text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v && v->as_object()) << text;
    return v && v->as_object() ? *v->as_object() : json::Object{};
  }
  // Gives the member as JSON text: a string keeps its quotes, as in "dark", while true stays bare.
  // The mark for a missing member is no valid JSON, so it cannot equal a real value.
  static std::string member(const json::Object& o, std::string_view key) {
    const json::Value* v = o.find(key);
    return v ? json::to_string(*v) : "<absent>";
  }

  // Alice's profile sealed with settings and a secret, then her key gone.
  void lock_profile() {
    // Settings and secret have to be saved while alice's key is still there. Only then is the key
    // dropped, and the last check confirms that the profile still counts as sealed without it.
    sign_in("alice");
    fs::create_directories(account_dir());
    ASSERT_TRUE(save_settings_checked(AppSettings{.relay = true}));
    ASSERT_TRUE(store_secret("s3:a", "secret"));
    derive_profile_key(std::nullopt);
    ASSERT_TRUE(profile_sealed());
  }

  // The initializers read the switches when the fixture object is made, before SetUp starts a
  // daemon whose routes could change them.
  struct Switches {
    bool usage = usage_sharing();
    bool diagnostics = diagnostics_sharing();
  } switches_;
  quarn::testing::TempDir scratch_{"quarn-settings-page"};
  quarn::testing::PageSteps steps_;
  std::optional<quarn::testing::ScopedEnv> picker_;
  std::optional<InProcessDaemon> daemon_;
};

TEST_F(SettingsPage, EachControlPostsItsOwnKeysWithoutWaitingAndTheStoredValuesShowAfterReload) {
  json::Object extra;
  extra.set("mode", "controls");
  auto out = run("page_settings_controls.js", config(std::move(extra)));
  ASSERT_EQ(out["error"], "");
  const std::string posts[] = {
      R"({"relay":true})",
      R"({"no_fallback":true})",
      R"({"force_turn":true})",
      R"({"allow_fanout":true})",
      R"({"gen_words":true})",
      R"({"transport":"https"})",
      R"({"cipher":"chacha20"})",
      R"({"compress_codec":"zstd"})",
      R"({"compress_level":"max"})",
      R"({"bandwidth_mbps":250})",
      R"({"signal":"ws://hub.test:8080/ws"})",
      R"({"multiconnect":true})",
      R"({"selected_ifaces":["10.0.0.1","10.0.0.3"]})",
      R"({"selected_ifaces":[]})",  // every address ticked again
      R"({"multiconnect":false})",  // and no address list with it
      R"({"security_profile":"paranoid"})",
      R"({"share_usage":false})",
      R"({"diagnostics_enabled":false})",
      R"({"out_dir":")" + picked().string() + R"("})",
      R"({"theme":"dark"})",
      R"({"storage_units":"mib"})",
      R"({"speed_units":"mbs"})",
      R"({"language":"de"})",
  };
  std::string expected;
  for (const auto& p : posts) expected += (expected.empty() ? "" : "\n") + p;
  EXPECT_EQ(out["posts"], expected);
  // Every post left while none of them had an answer.
  EXPECT_EQ(out["unanswered"], "0");
  // The count comes from the table: with its 23 rows, 23 posts must be waiting at once. A page
  // that waited for each answer would hold only one.
  EXPECT_EQ(out["held"], std::to_string(std::size(posts)));
  EXPECT_EQ(out["settingsReads"], "1");
  // Theme and language took effect in the same document, without a reload.
  EXPECT_EQ(out["sameDocument"], "true");
  EXPECT_EQ(out["background"], "rgb(18, 20, 23)");
  // Shows both unit choices at work: sizes in MiB and speeds in megabytes, not bits, per second.
  EXPECT_EQ(out["units"], "1.4 MiB 1.25 MB/s");
  EXPECT_EQ(out["faults"], "");

  const json::Object stored = object_of(out["stored"]);
  // What the controls show need not look like what was posted: the bandwidth went out as the
  // number 250 and is read back as text, and out_dir appears as folder. share_diagnostics was not
  // posted and keeps its value, although diagnostics_enabled was turned off.
  const std::map<std::string, std::string> shown = {
      {"relay", "true"},           {"no_fallback", "true"},         {"force_turn", "true"},
      {"allow_fanout", "true"},    {"gen_words", "true"},           {"transport", R"("https")"},
      {"cipher", R"("chacha20")"}, {"compress_codec", R"("zstd")"}, {"compress_level", R"("max")"},
      {"bandwidth_mbps", R"("250")"}, {"signal", R"("ws://hub.test:8080/ws")"}, {"multiconnect", "false"},
      {"security_profile", R"("paranoid")"}, {"share_usage", "false"}, {"share_diagnostics", "true"},
      {"diagnostics_enabled", "false"}, {"theme", R"("dark")"}, {"storage_units", R"("mib")"},
      {"speed_units", R"("mbs")"},  {"language", R"("de")"},
      {"folder", json::to_string(json::Value(picked().string()))},
  };
  for (const auto& [key, value] : shown) EXPECT_EQ(member(stored, key), value) << key;
  EXPECT_EQ(out["lang"], "de");
}

TEST_F(SettingsPage, ARefusedSaveShowsTheDaemonsTextAndPutsTheControlBack) {
  // A sealed profile whose key is gone and that has no settings file yet: the read finds nothing
  // to unlock, the save is refused.
  sign_in("alice");
  // The folder has to exist before the seal marker is written into it; no settings are saved,
  // which is what sets this case apart from lock_profile.
  fs::create_directories(account_dir());
  ASSERT_TRUE(write_seal_marker(3, "wss://hub.example/ws"));
  derive_profile_key(std::nullopt);
  json::Object extra;
  extra.set("mode", "refused");
  auto out = run("page_settings_controls.js", config(std::move(extra)));
  ASSERT_EQ(out["error"], "");
  // Only the start is compared, because the daemon's text goes on after it.
  EXPECT_TRUE(out["notice"].starts_with("The setting was not saved: settings: profile is locked")) << out["notice"];
  EXPECT_EQ(out["relayBack"], "true");
  EXPECT_EQ(out["lang"], "en");
  // The refusal must also leave nothing on disk, not just put the control back.
  EXPECT_FALSE(fs::exists(account_dir() / "gui_settings.json"));
}

TEST_F(SettingsPage, ALockedProfileShowsTheBannerEverywhereWritesNothingAndResetsOnlyWhenAsked) {
  // The daemon already runs, but it shares this process, so the profile it sees is locked before
  // the page loads.
  lock_profile();
  json::Object extra;
  extra.set("mode", "locked");
  auto out = run("page_locked.js", config(std::move(extra)));
  ASSERT_EQ(out["error"], "");
  EXPECT_EQ(out["bannerIn"], "transfers,cloud,speedtest,settings");
  EXPECT_EQ(out["enabledControls"], "0");
  // The built-in defaults, not alice's stored relay setting.
  EXPECT_EQ(out["defaults"], "transport=auto theme=auto security_profile=standard share_usage=true");
  EXPECT_EQ(out["settingsPosts"], "0");
  // The focus starts on Cancel and the reset button is disabled, so a stray key press on opening
  // cannot delete anything.
  EXPECT_EQ(out["focused"], "Cancel");
  EXPECT_EQ(out["resetDisabled"], "true");
  EXPECT_EQ(out["losses"],
            "settings; storage connections and their secrets; key pins; chat preferences; the cloud upload list; "
            "unfinished storage uploads; the diagnostics ledger");
  // Ticking the box and pressing Enter leaves the dialog open, and the count below confirms that
  // no reset was sent by it.
  EXPECT_EQ(out["openAfterTickAndEnter"], "true");
  EXPECT_EQ(out["resetsBefore"], "0");
  // The dialog warns of seven kinds of data, but the reply names just the files that were there:
  // the settings and the secret stored by lock_profile, and the seal marker.
  EXPECT_EQ(out["removed"], "gui_settings.json,secrets.json.enc,.sealed");
  EXPECT_EQ(out["afterReload"], "false");
  EXPECT_EQ(out["notice"], "Profile reset. Removed: gui_settings.json, secrets.json.enc, .sealed");
  EXPECT_EQ(out["resets"], "1");
  EXPECT_EQ(out["faults"], "");
  // Checked on the profile itself, since the page's notice alone would not prove that the marker
  // is gone.
  EXPECT_FALSE(profile_sealed());
  EXPECT_FALSE(fs::exists(account_dir() / "gui_settings.json"));
}

TEST_F(SettingsPage, AResetOfAProfileThatIsNotLockedShowsTheDaemonsRefusal) {
  // Signed in with the key still in place: the profile is sealed but not locked, and that is the
  // difference the refusal rests on.
  sign_in("alice");
  ASSERT_TRUE(save_settings_checked(AppSettings{.relay = true}));
  auto out = run("page_locked.js", config());
  ASSERT_EQ(out["error"], "");
  EXPECT_EQ(out["notice"], "The profile was not reset: the profile is not locked — nothing to reset");
  EXPECT_EQ(out["dialog"], "false");
  // Seal and settings file both survive, so the refusal came before anything was removed.
  EXPECT_TRUE(profile_sealed());
  EXPECT_TRUE(fs::exists(account_dir() / "gui_settings.json"));
}

TEST_F(SettingsPage, TheDiagnosticsLineCountsSegmentsAndBufferInTwoLanguagesAndClearsToZero) {
  sign_in("alice");
  // Two sealed segments of 3 and 2 rows, from noon of the first and second day of 2026, and a row
  // still in memory.
  for (const auto& [name, rows] : {std::pair{"ledger-1767268800.qrp", 3}, std::pair{"ledger-1767355200.qrp", 2}}) {
    // Noon UTC on January 1 is still that date in zones from UTC-12 to UTC+11, which keeps the
    // date in the page's line from depending on the machine's zone.
    std::vector<Row> list;
    for (int i = 0; i < rows; ++i) list.push_back(connect_row(1000 + i));
    fs::create_directories(diag_dir());
    ASSERT_TRUE(write_sealed_file(diag_dir() / name, encode_segment(list)));
  }
  // Pushed after the segments were written and left in memory. The total is 3 + 2 + 1 = 6, so a
  // count that leaves out the buffer would show 5.
  push_row(connect_row(7));
  json::Object extra;
  extra.set("mode", "diagnostics");
  auto out = run("page_panels.js", config(std::move(extra)));
  ASSERT_EQ(out["error"], "");
  // The size is matched by pattern because the sealed files' length is not fixed here. German
  // differs in its decimal comma, its plural and its date form.
  const std::regex en(R"(6 record\(s\) · [0-9.]+ (B|KB) · since January 1, 2026)");
  const std::regex de(R"(6 Einträge · [0-9,]+ (B|KB) · seit 1\. Januar 2026)");
  EXPECT_TRUE(std::regex_match(out["en"], en)) << out["en"];
  EXPECT_TRUE(std::regex_match(out["de"], de)) << out["de"];
  EXPECT_EQ(out["enabledBefore"], "true");
  EXPECT_TRUE(out["ask"].starts_with("This permanently deletes the 6 diagnostic record(s) (")) << out["ask"];
  EXPECT_EQ(out["cleared"], "0");  // asking sent nothing
  EXPECT_EQ(out["after"], "0 record(s) · 0 B");
  EXPECT_EQ(out["disabledAfter"], "true");
  EXPECT_EQ(out["clears"], "1");
  EXPECT_EQ(out["faults"], "");
  // Looks at the disk as well: a page that only showed zero would pass the checks above.
  EXPECT_FALSE(fs::exists(diag_dir() / "ledger-1767268800.qrp"));
}

TEST_F(SettingsPage, TheFirewallCardPollsWhileUncheckedOrBusyAndShowsTheOutcomeForFiveSeconds) {
  auto& fw = *daemon_->state().firewall;
  // Changes both flags under the record's lock, because the daemon's request handlers may use the
  // record at the same moment. It is called between the script's steps to move the card from
  // unchecked to busy to idle.
  const auto set = [&fw](bool checked, bool busy) {
    std::lock_guard l(fw.lock);
    fw.state.checked = checked;
    fw.state.busy = busy;
  };
  set(false, false);
  // A Windows folder whose PowerShell stands for a user who declines the elevation prompt.
  const fs::path windows = fs::path(scratch_.path()) / "Windows";
  // The script takes the place and name of PowerShell under a made-up Windows folder and exits
  // with 1, so the attempt to add the rule fails without touching a real firewall.
  const fs::path shell = windows / "System32" / "WindowsPowerShell" / "v1.0" / "powershell.exe";
  fs::create_directories(shell.parent_path());
  std::ofstream(shell) << "#!/bin/sh\nexit 1\n";
  fs::permissions(shell, fs::perms::owner_all);
  // Stays in force to the end of the test, which covers the page's request to add the rule.
  quarn::testing::ProcessEnv root("SystemRoot", windows.c_str());
  json::Object extra;
  extra.set("mode", "firewall");
  auto script = run_async("page_panels.js", config(std::move(extra)));
  ASSERT_TRUE(reached("checked-busy", script));
  set(true, true);
  go("checked-busy");
  ASSERT_TRUE(reached("idle", script));
  set(true, false);
  go("idle");
  auto out = script.get();
  ASSERT_EQ(out["error"], "");
  EXPECT_EQ(out["unchecked"], "polls");
  EXPECT_EQ(out["busy"], "polls");
  // The pending entries list the delays of timers still waiting. A 1000 ms timer is the card's
  // poll, so it must be absent once the state is checked and idle.
  EXPECT_EQ(out["idlePending"].find("1000"), std::string::npos) << out["idlePending"];
  EXPECT_EQ(out["status"], "The firewall is off. Quarn has no rule.");
  // Off and without the rule: both changes wait under "More…".
  EXPECT_EQ(out["shownButtons"], "More…");
  EXPECT_EQ(out["moreButtons"], "More…,Add rule,Remove rule");
  EXPECT_EQ(out["message"], "Could not add firewall exception: elevation was declined or failed");
  // The outcome has its own 5000 ms timer, after which the message goes; showing it must not start
  // the poll again.
  EXPECT_NE(out["messagePending"].find("5000"), std::string::npos) << out["messagePending"];
  EXPECT_EQ(out["messagePending"].find("1000"), std::string::npos) << out["messagePending"];
  EXPECT_EQ(out["messageGone"], "true");
  EXPECT_EQ(out["adds"], "1");
  EXPECT_EQ(out["faults"], "");
}

// The hardware test held at each stage until the page has shown it.
class BenchGate {
 public:
  // Runs on the benchmark's side and blocks until this stage has a permit, then uses it up.
  // Permits are counted, so one given before the stage begins is not lost, and one permit passes
  // one run: disk needs two in the test below, for the cancelled run and the full one. The
  // five-minute limit keeps a broken script from hanging the process.
  void on_stage(std::string_view stage) {
    std::unique_lock l(mu_);
    cv_.wait_for(l, std::chrono::minutes(5), [&] { return permits_[std::string(stage)] > 0; });
    --permits_[std::string(stage)];
  }
  void permit(const std::string& stage) {
    std::lock_guard l(mu_);
    // A stage not seen before starts from zero in the map, so no stage has to be registered first.
    ++permits_[stage];
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, int> permits_;
};

TEST_F(SettingsPage, TheHardwareTestShowsEachStageInEveryLanguagePollsOnlyWhileShownAndKeepsItsReport) {
  // Caught by reference in the hook below, so it has to stay alive while a hardware test is
  // running.
  BenchGate gate;
  daemon_->state().bench->on_stage = [&gate](std::string_view stage) { gate.on_stage(stage); };
  json::Object extra, stages;
  json::Array codes;
  for (std::string_view code : CATALOG_CODES) {
    // The expected texts come from the catalogs themselves, so a new language or a changed wording
    // needs no edit here. The asserts in the loop also make the unchecked lookups further down
    // valid.
    auto catalog = json::parse(find_catalog(code)->bytes);
    ASSERT_TRUE(catalog && catalog->as_object());
    json::Object texts;
    for (const char* stage : {"disk", "hash", "crypto"}) {
      const json::Value* t = catalog->as_object()->find(std::string("bench.stage.") + stage);
      ASSERT_TRUE(t && t->as_string()) << code << " " << stage;
      texts.set(stage, *t->as_string());
    }
    stages.set(std::string(code), std::move(texts));
    codes.emplace_back(std::string(code));
  }
  // A copy taken before the move below, which hands the original over to the script's settings.
  const json::Value expected_stages(stages);
  extra.set("mode", "bench");
  extra.set("stages", std::move(stages));
  extra.set("codes", std::move(codes));
  auto script = run_async("page_panels.js", config(std::move(extra)));
  // The first run is held in its disk stage while the page cancels it. The permit then lets that
  // stage return, so the run can end before the script starts the second one.
  ASSERT_TRUE(reached("cancelled", script));
  gate.permit("disk");
  go("cancelled");
  // In the second run each stage is held until the script has read its text in every language;
  // only then does the permit let the benchmark go on.
  for (const char* stage : {"disk", "hash", "crypto"}) {
    ASSERT_TRUE(reached(stage, script)) << stage;
    gate.permit(stage);
    go(stage);
  }
  auto out = script.get();
  ASSERT_EQ(out["error"], "");
  EXPECT_NE(out["afterCancel"].find("No test has been run yet."), std::string::npos) << out["afterCancel"];
  const json::Object shown = object_of(out["stages"]);
  for (std::string_view code : CATALOG_CODES)
    for (const char* stage : {"disk", "hash", "crypto"}) {
      const std::string want = *expected_stages.as_object()->find(code)->as_object()->find(stage)->as_string();
      EXPECT_EQ(member(shown, std::string(code) + " " + stage), json::to_string(json::Value(want))) << code << " " << stage;
      // The text must differ from its own key, so a catalog that merely repeats the key does not
      // count as translated.
      EXPECT_NE(want, std::string("bench.stage.") + stage);
    }
  // The 500 ms timer is the poll for progress: present while the view is shown, gone while it is
  // hidden, back when it returns, and gone for good once the run is done.
  EXPECT_EQ(out["visiblePending"], "500");
  EXPECT_EQ(out["hiddenPending"].find("500"), std::string::npos) << out["hiddenPending"];
  EXPECT_EQ(out["shownAgainPending"], "500");
  EXPECT_EQ(out["doneRunning"], "false");
  EXPECT_EQ(out["donePending"].find("500"), std::string::npos) << out["donePending"];
  for (const char* row : {"Disk write", "Disk read", "Write slow-down towards the end", "Hashing (BLAKE3)",
                          "Encryption (AES-256-GCM)", "Encryption (ChaCha20-Poly1305)", "Sending can reach",
                          "Receiving can reach"})
    EXPECT_NE(out["report"].find(row), std::string::npos) << row;
  EXPECT_NE(out["report"].find(downloads().string()), std::string::npos) << out["report"];
  // The same report after a reload shows that it does not live only in the page's memory.
  EXPECT_EQ(out["afterReload"], out["report"]);
  // One start for the cancelled run and one for the full run; reloading and changing views start
  // none.
  EXPECT_EQ(out["starts"], "2");
  EXPECT_EQ(out["faults"], "");
}

TEST_F(SettingsPage, OutsideTextsThatLookLikeMarkupShowLiterally) {
  // The script feeds this text into the page wherever outside text can appear. If it were parsed
  // as markup, it would create an image element with a handler attribute.
  const std::string hostile = "<img src=x onerror=alert(1)>";
  json::Object extra;
  extra.set("hostile", hostile);
  auto out = run("page_outside.js", config(std::move(extra)));
  ASSERT_EQ(out["error"], "");
  // Nine places must show the text letter for letter, which also rules out that it was just
  // dropped.
  EXPECT_EQ(out["literal"],
            "user=true plan=true interface=true firewall=true server=true history=true failure=true folder=true "
            "benchError=true");
  // Notices are built from a sentence and the outside text, so they are compared whole and
  // separately from the places above.
  EXPECT_EQ(out["notices"], "The firewall could not be changed: " + hostile + "\nThe hardware test did not start: " + hostile);
  EXPECT_EQ(out["elements"], "0 0 0");  // images, svg, handler attributes
  EXPECT_EQ(out["faults"], "");
}

}  // namespace
}  // namespace quarn::webd
