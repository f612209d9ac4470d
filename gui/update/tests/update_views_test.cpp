// The Update section, the required-update banner and the update notices on headless frames of the
// real application, with the updater's state written as its tasks write it.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gui/app/update_check.hpp"
#include "gui/app/update_notices.hpp"
#include "gui/app/view_helpers.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/pages/settings_page.hpp"
#include "gui/pages/site_links.hpp"
#include "gui/pages/switch_page.hpp"
#include "gui/update/updater.hpp"
#include "signal/limits.hpp"
#include "tests/support/gui/gui_frames.hpp"
#include "tests/support/http_stub.hpp"
#include "tests/support/scoped_env.hpp"

namespace quarn::gui {
namespace {

using namespace std::chrono_literals;
using quarn::testing::HttpStub;
using quarn::testing::ScopedEnv;
using quarn::testing::StubResponse;
using testing::GuiFrames;

// A site on this machine that answers nothing useful, so a check started by a view fails at once
// and never leaves the machine.
struct QuietSite {
  HttpStub stub{[](const auto&) { return StubResponse{404, "no"}; }};
  ScopedEnv site{"QUARN_SITE_URL", stub.base_url().c_str()};
};

struct UpdateView {
  QuietSite site;
  GuiFrames f;
  GuiApp& app = f.app();
  UpdateView() {
    translator().set_language("en");
    app.security_level = SecurityProfile::Standard;
    open_view(app, &GuiApp::show_settings);
    app.settings_section = SECTION_UPDATE;
    f.settle();
  }
  void show(UpdateState s) {
    app.update_state.set(std::move(s));
    f.settle();
  }
  const KitItem* item(std::string_view id) const { return app.items.find(id); }
  bool shows(std::string_view text) const { return app.items.has_text(text); }
  void transfer_running(bool on) {
    app.transfer.with([&](SessionStatus& s) { s.state = on ? SESSION_CONNECTED : SESSION_IDLE; });
    f.settle();
  }
};

UpdateAvailable offer(std::string notes = "https://quarn.app/notes") {
  return UpdateAvailable{"0.29.0", std::move(notes),
                         ReleaseAsset{"linux-x86_64", "deb", "quarn_0.29.0_amd64.deb", "https://quarn.app/q.deb",
                                      std::string(64, 'a'), ""}};
}

TEST(UpdateSection, EachStateShowsItsLineAndCheckNowIsGreyWhileBusy) {
  UpdateView v;
  ASSERT_NE(v.item("settings.auto_update"), nullptr);
  EXPECT_TRUE(v.shows("quarn 0.28.1"));
  struct Case {
    UpdateState state;
    std::string line;  // "" for none
    bool check_enabled;
  };
  const Case cases[] = {
      {UpdateIdle{}, "", true},
      {UpdateChecking{}, "Checking for updates…", false},
      {UpdateUpToDate{}, "You have the latest version.", true},
      {UpdateDownloading{}, "Downloading the update…", false},
      {offer(), "Quarn 0.29.0 is available.", true},
      {UpdateReady{"0.29.0", "/x/quarn-0.29.0-setup.deb"}, "Quarn 0.29.0 is ready to install.", true},
      {UpdateFailed{"checksum mismatch: expected a, got b"}, "Update failed: checksum mismatch: expected a, got b", true},
  };
  const std::vector<std::string> lines = {"Checking for updates…", "You have the latest version.",
                                          "Downloading the update…", "Quarn 0.29.0 is available.",
                                          "Quarn 0.29.0 is ready to install.", "Update failed: "};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    v.show(c.state);
    const KitItem* check = v.item("settings.check_now");
    ASSERT_NE(check, nullptr);
    EXPECT_EQ(check->enabled, c.check_enabled);
    for (const std::string& l : lines) {
      bool shown = false;
      for (const auto& t : v.app.items.texts()) shown = shown || t.starts_with(l);
      EXPECT_EQ(shown, !c.line.empty() && c.line.starts_with(l)) << l;
    }
    if (!c.line.empty()) {
      EXPECT_TRUE(v.shows(c.line));
    }
  }
  v.show(offer());
  EXPECT_TRUE(v.shows("quarn_0.29.0_amd64.deb"));
  EXPECT_NE(v.item("update.whats_new"), nullptr);
  v.show(offer(""));
  EXPECT_EQ(v.item("update.whats_new"), nullptr);  // no release notes, no link
}

TEST(UpdateSection, ATransferGreysBothInstallButtonsWithTheBusyNote) {
  UpdateView v;
  const std::string busy = "Finish the transfer in progress first — installing closes Quarn.";
  for (const UpdateState& s : {UpdateState(offer()), UpdateState(UpdateReady{"0.29.0", "/x/a.deb"})}) {
    const char* button = std::holds_alternative<UpdateAvailable>(s) ? "update.install" : "update.install_now_linux";
    SCOPED_TRACE(button);
    v.show(s);
    ASSERT_NE(v.item(button), nullptr);
    EXPECT_TRUE(v.item(button)->enabled);
    EXPECT_FALSE(v.shows(busy));
    v.transfer_running(true);
    EXPECT_FALSE(v.item(button)->enabled);
    EXPECT_TRUE(v.shows(busy));
    v.transfer_running(false);
    EXPECT_TRUE(v.item(button)->enabled);
  }
  EXPECT_EQ(translate("update.install_now_linux"), "Install (closes Quarn)");
}

TEST(UpdateSection, DownloadStartsStagingAndTheAutomaticSwitchIsTheSetting) {
  UpdateView v;
  v.show(offer());
  ASSERT_TRUE(v.f.click("update.install"));
  // The offer did not come from a verified manifest of this run: staging refuses it.
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!std::holds_alternative<UpdateFailed>(v.app.update_state.copy()) && std::chrono::steady_clock::now() < until)
    v.f.run_frame(1ms);
  const UpdateState s = v.app.update_state.copy();
  ASSERT_TRUE(std::holds_alternative<UpdateFailed>(s));
  EXPECT_EQ(std::get<UpdateFailed>(s).error, "release asset is not hosted on the official site");

  EXPECT_FALSE(v.app.settings.auto_update.value_or(false));
  ASSERT_TRUE(v.f.click("settings.auto_update"));
  EXPECT_TRUE(v.app.settings.auto_update.value_or(false));
}

TEST(UpdateSection, CheckNowStartsACheck) {
  UpdateView v;
  ASSERT_TRUE(v.f.click("settings.check_now"));
  // The quiet site has no signature to offer: the check ends as a failure the section shows.
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!std::holds_alternative<UpdateFailed>(v.app.update_state.copy()) && std::chrono::steady_clock::now() < until)
    v.f.run_frame(1ms);
  v.f.settle();
  const UpdateState s = v.app.update_state.copy();
  ASSERT_TRUE(std::holds_alternative<UpdateFailed>(s));
  EXPECT_TRUE(v.shows("Update failed: " + std::get<UpdateFailed>(s).error));
}

TEST(UpdateBanner, WithAndWithoutTheRefusalsMessageAndAddress) {
  std::vector<std::string> opened;
  const LinkOpener before = set_link_opener([&](const std::string& url) { opened.push_back(url); });
  GuiFrames f;
  translator().set_language("en");
  const auto draw = [&] {
    f.run_frame_with([](GuiApp& a, Frame&) { update_download_url(a); });
  };
  const auto press = [&] {
    const KitItem* b = f.app().items.find("update.required_action");
    ASSERT_NE(b, nullptr);
    f.move_mouse(b->rect.x + b->rect.width / 2, b->rect.y + b->rect.height / 2);
    draw();
    f.mouse_button(true);
    draw();
    f.mouse_button(false);
    draw();
  };
  reset_signal_cache();
  draw();
  EXPECT_EQ(f.app().items.find("update.required_action"), nullptr);

  store_upgrade_notice({"Quarn 0.20 is no longer served <b>here</b>", "upgradeRequired", "0.30.0",
                        "https://quarn.app/get"});
  draw();
  EXPECT_TRUE(f.app().items.has_text("Update required"));
  EXPECT_TRUE(f.app().items.has_text("Quarn 0.20 is no longer served <b>here</b>"));
  press();
  EXPECT_EQ(opened, std::vector<std::string>{"https://quarn.app/get"});

  opened.clear();
  store_upgrade_notice({"", "upgradeRequired", "", ""});
  draw();
  EXPECT_TRUE(f.app().items.has_text(
      "The server refused this Quarn version — update to the latest version or newer. Open Settings → Update."));
  press();
  ASSERT_EQ(opened.size(), 1u);  // the download page
  EXPECT_TRUE(opened[0].starts_with("https://")) << opened[0];

  // An address from the hub that is not https never opens.
  opened.clear();
  store_upgrade_notice({"", "upgradeRequired", "0.30", "http://evil.example/get"});
  draw();
  press();
  EXPECT_TRUE(opened.empty());
  reset_signal_cache();
  set_link_opener(before);
}

// --- The notices ---

std::chrono::system_clock::time_point utc(int y, unsigned m, unsigned d, int hour) {
  const auto day = std::chrono::sys_days(std::chrono::year(y) / std::chrono::month(m) / std::chrono::day(d));
  return day + std::chrono::hours(hour);
}

TEST(UpdateNotices, GraceDays) {
  translator().set_language("en");
  const auto now = utc(2026, 12, 16, 23);
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"2026-12-20T00:00:00Z", "About 4 day(s) of service left."},
      {"  2026-12-19  ", "About 3 day(s) of service left."},
      {"2026-12-16", "Service ends today."},
      {"2026-12-16T23:59:59Z", "Service ends today."},
      {"2025-01-01", "Service ends today."},
      {"2027-+1-+1", "About 16 day(s) of service left."},
      {"+2026-+12-+17", std::nullopt},  // its first ten bytes end in "-"
      {"2026-13-01", std::nullopt},
      {"2026-12-32", std::nullopt},
      {"2026-00-10", std::nullopt},
      {"20261220", std::nullopt},
      {"2026122000", std::nullopt},
      {"2026-12-2", std::nullopt},
      {"2026-1a-20", std::nullopt},
      {"2026-12-20\x80", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(grace_sentence(text, now), expected) << text;
  EXPECT_EQ(grace_sentence("2026-12-20", utc(2026, 12, 16, 0)), "About 4 day(s) of service left.");
  EXPECT_EQ(grace_sentence("2026-12-20", std::chrono::system_clock::time_point(-1s)), std::nullopt);
}

struct NoticeApp {
  QuietSite site;
  GuiFrames f;
  GuiApp& app = f.app();
  NoticeApp() {
    translator().set_language("en");
    reset_signal_cache();
  }
  ~NoticeApp() { reset_signal_cache(); }
};

TEST(UpdateNotices, EachLineOncePerRun) {
  NoticeApp n;
  GuiApp& app = n.app;
  const auto now = utc(2026, 12, 16, 10);
  queue_update_notices(app, now);
  EXPECT_TRUE(app.notices.empty());

  app.update_state.set(offer());
  queue_update_notices(app, now);
  queue_update_notices(app, now);
  EXPECT_EQ(app.notices, std::vector<std::string>{"Quarn 0.29.0 is available. Open Settings → Update."});

  // Limits asking for a higher version: the advice with its grace sentence, once; no check, since
  // an offer is on show.
  Limits limits;
  limits.plan = "free";
  limits.min_app = "0.29";
  limits.hard_after = "2026-12-20T00:00:00Z";
  store_last_limits(limits);
  queue_update_notices(app, now);
  queue_update_notices(app, now);
  ASSERT_EQ(app.notices.size(), 2u);
  EXPECT_EQ(app.notices[1], "Quarn 0.29 or newer will soon be required. Open Settings → Update. About 4 day(s) of service left.");
  EXPECT_TRUE(std::holds_alternative<UpdateAvailable>(app.update_state.copy()));

  // A refusal: its line once, and a check once the updater rests.
  app.update_state.set(UpdateUpToDate{});
  store_upgrade_notice({"", "upgradeRequired", "", ""});
  queue_update_notices(app, now);
  queue_update_notices(app, now);
  ASSERT_EQ(app.notices.size(), 3u);
  EXPECT_EQ(app.notices[2],
            "The server refused this Quarn version — update to the latest version or newer. Open Settings → Update.");
  EXPECT_FALSE(std::holds_alternative<UpdateUpToDate>(app.update_state.copy()));  // Checking, or its outcome
}

TEST(UpdateNotices, AdviceRulesAndTheRefusalSuppressingIt) {
  const auto now = utc(2026, 12, 16, 10);
  struct Case {
    const char* name;
    std::string min_app, notice, hard_after;
    std::optional<std::string> line;
  };
  const Case cases[] = {
      {"min equal to the running version", "0.28.1", "", "2026-12-20", std::nullopt},
      {"all-zero min", "0.0.0", "", "", std::nullopt},
      {"no min", "", "please update", "", std::nullopt},
      {"the hub's own notice", "1.0", "Please update soon.", "2026-12-16", "Please update soon. Service ends today."},
      {"unreadable date", "1.0", "", "2026-13-01",
       "Quarn 1.0 or newer will soon be required. Open Settings → Update."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NoticeApp n;
    Limits limits;
    limits.plan = "free";
    limits.min_app = c.min_app;
    limits.notice = c.notice;
    limits.hard_after = c.hard_after;
    store_last_limits(limits);
    queue_update_notices(n.app, now);
    if (c.line) {
      EXPECT_EQ(n.app.notices, std::vector<std::string>{*c.line});
      EXPECT_TRUE(n.app.advised_notice_shown);
    } else {
      EXPECT_TRUE(n.app.notices.empty());
      EXPECT_TRUE(std::holds_alternative<UpdateIdle>(n.app.update_state.copy()));
    }
  }
  // After a refusal, a later limits record with a higher minimum queues nothing.
  NoticeApp n;
  store_upgrade_notice({"", "upgradeRequired", "0.30", ""});
  queue_update_notices(n.app, now);
  ASSERT_EQ(n.app.notices.size(), 1u);
  EXPECT_EQ(n.app.notices[0], "The server refused this Quarn version — update to 0.30 or newer. Open Settings → Update.");
  Limits limits;
  limits.plan = "free";
  limits.min_app = "0.40";
  store_last_limits(limits);
  queue_update_notices(n.app, now);
  EXPECT_EQ(n.app.notices.size(), 1u);
}

// Until the check the trigger started has ended.
UpdateState settled(GuiApp& app, testing::RepaintRecorder& repaints) {
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (std::holds_alternative<UpdateChecking>(app.update_state.copy()) && std::chrono::steady_clock::now() < until)
    repaints.wait_for_post_after(repaints.posts(), 1s);
  return app.update_state.copy();
}

TEST(UpdateCheckTrigger, OnlyARestingUpdaterStartsACheck) {
  NoticeApp n;
  GuiApp& app = n.app;
  testing::RepaintRecorder repaints(app.repaint);
  // Twice in one frame from Idle: one check.
  request_update_check(app);
  EXPECT_TRUE(std::holds_alternative<UpdateChecking>(app.update_state.copy()));
  request_update_check(app);
  EXPECT_TRUE(std::holds_alternative<UpdateFailed>(settled(app, repaints)));
  EXPECT_EQ(n.site.stub.count("/api/latest"), 1u);
  // An offer, a download and a staged package are left alone.
  for (const UpdateState& s : {UpdateState(offer()), UpdateState(UpdateDownloading{}),
                               UpdateState(UpdateReady{"0.29.0", "/x/a.deb"})}) {
    app.update_state.set(s);
    request_update_check(app);
    EXPECT_EQ(app.update_state.copy().index(), s.index());
  }
  EXPECT_EQ(n.site.stub.count("/api/latest"), 1u);
  // After a failed check, and after an up-to-date one, a new check starts.
  app.update_state.set(UpdateFailed{"x"});
  request_update_check(app);
  settled(app, repaints);
  app.update_state.set(UpdateUpToDate{});
  request_update_check(app);
  settled(app, repaints);
  EXPECT_EQ(n.site.stub.count("/api/latest"), 3u);
}

}  // namespace
}  // namespace quarn::gui
