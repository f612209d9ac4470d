#include "gui/app/app_state.hpp"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "core/code.hpp"
#include "core/sealed.hpp"
#include "core/settings/security_profile.hpp"
#include "core/userdirs.hpp"
#include "gui/app/settings_write.hpp"
#include "gui/pages/status_bar.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/gui/gui_frames.hpp"
#include "tests/support/http_stub.hpp"
#include "tests/support/process.hpp"
#include "tests/support/scoped_env.hpp"

namespace quarn::gui {
namespace {

namespace fs = std::filesystem;
using quarn::testing::ScopedEnv;
using quarn::testing::TempDir;
using testing::GuiFrames;

const std::string SETTINGS = "gui_settings.json";

// The events one folder saw, read without waiting: the settings writer works on the UI thread, so
// its files are in place when the frame returns.
class FolderWatch {
 public:
  explicit FolderWatch(const fs::path& folder) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    EXPECT_GE(inotify_add_watch(fd_, folder.c_str(), IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE), 0) << folder;
  }
  ~FolderWatch() { ::close(fd_); }
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  // gui_settings.json put in place (renamed over or written in place).
  int writes() {
    drain();
    return writes_;
  }
  // Files created in the folder, and takings of the settings file's lock: every write begins
  // with one, a failed one too.
  int attempts() {
    drain();
    return creates_;
  }

 private:
  void drain() {
    alignas(inotify_event) std::array<char, 8192> buf{};
    for (;;) {
      const ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n <= 0) return;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf.data() + at);
        const std::string name = e->len ? e->name : "";
        // The sign-in's lock beside the stored credentials is no settings write.
        if ((e->mask & IN_CREATE) && name != SETTINGS && name != "tokens.lock") ++creates_;
        if ((e->mask & IN_CLOSE_WRITE) && name == SETTINGS + ".lock") ++creates_;
        if ((e->mask & (IN_MOVED_TO | IN_CLOSE_WRITE)) && name == SETTINGS) ++writes_;
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
  }
  int fd_;
  int writes_ = 0;
  int creates_ = 0;
};

void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string read_text(const fs::path& p) { return quarn::testing::read_file_text(p.string()); }

fs::path config_dir() {
  auto dir = user_config_dir();
  EXPECT_TRUE(dir.has_value());
  return dir ? *dir : fs::path{};
}

// A configuration root of the test's own, signed out at both ends.
class AppStateTest : public ::testing::Test {
 protected:
  void SetUp() override { sign_out(); }
  void TearDown() override { sign_out(); }
  static void sign_out() {
    derive_profile_key(std::nullopt);
    set_active_account(std::nullopt);
  }
  static void sign_in(const std::string& account, std::optional<std::uint32_t> key_generation) {
    set_active_account(account);
    if (!key_generation) return;
    ProfileKeyMaterial m;
    m.material.bytes.fill(7);
    m.generation = *key_generation;
    m.account = account;
    derive_profile_key(m);
    ASSERT_TRUE(cached_profile_key().has_value());
  }
  fs::path account_folder(const std::string& account) { return fs::path(root_.path()) / "users" / account_dir_name(account); }

  TempDir root_{"quarn-gui-state"};
  ScopedEnv root_env_{"QUARN_CONFIG_ROOT", root_.path().c_str()};
};

TEST_F(AppStateTest, StartPageFromTheEnvironment) {
  struct Case {
    const char* value;
    std::uint8_t page;
    bool code_empty;
    bool show_start;
    bool speedtest;
    bool hardware_tab;
  };
  for (const Case& c : {Case{" Receive ", PAGE_RECEIVE, true, false, false, false},
                        Case{"send", PAGE_SEND, false, false, false, false},
                        Case{"cloud", PAGE_CLOUD, false, false, false, false},
                        Case{"speedtest-hardware", PAGE_SEND, false, false, true, true},
                        Case{"SPEEDTEST", PAGE_SEND, false, false, true, false},
                        Case{"sharing", PAGE_SEND, false, true, false, false}}) {
    SCOPED_TRACE(c.value);
    ScopedEnv page("QUARN_GUI_PAGE", c.value);
    GuiFrames frames;
    const GuiApp& app = frames.app();
    EXPECT_EQ(app.page, c.page);
    EXPECT_EQ(app.room_code.empty(), c.code_empty);
    if (!c.code_empty) {
      // The fresh base32 code of the construction.
      EXPECT_EQ(app.room_code.size(), 30u);
      EXPECT_EQ(app.room_code.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos);
    }
    EXPECT_EQ(app.show_start, c.show_start);
    EXPECT_EQ(app.show_speedtest, c.speedtest);
    EXPECT_EQ(app.speedtest_hardware_tab, c.hardware_tab);
  }
}

TEST(DisplayName, TheEmailJoinsOnlyWhenItSaysSomethingMore) {
  struct Case {
    std::optional<std::string> email;
    std::string shown;
  };
  for (const Case& c : {Case{"ann", "ann"}, Case{"", "ann"}, Case{std::nullopt, "ann"},
                        Case{"ann@example.org", "ann <ann@example.org>"}}) {
    EXPECT_EQ(display_name("ann", c.email), c.shown);
  }
}

TEST_F(AppStateTest, TheProfileIsLockedOnlyWhenSealedWithoutItsKey) {
  struct Case {
    const char* name;
    std::optional<std::string> account;
    std::optional<std::uint32_t> key;
    bool sealed;
    bool locked;
  };
  for (const Case& c : {Case{"sealed without a cached key", "alice", std::nullopt, true, true},
                        Case{"sealed with the key cached", "alice", 3u, true, false},
                        Case{"not sealed, no key", "alice", std::nullopt, false, false},
                        Case{"signed out", std::nullopt, std::nullopt, false, false}}) {
    SCOPED_TRACE(c.name);
    sign_out();
    fs::remove_all(account_folder("alice"));
    if (c.sealed) write_text(account_folder("alice") / ".sealed", "");
    GuiFrames frames;
    GuiApp& app = frames.app();
    if (c.account) sign_in(*c.account, c.key);
    reset_account_state(app, c.account);
    EXPECT_EQ(app.profile_locked, c.locked);
    EXPECT_EQ(app.profile_unlocked, c.key.has_value());
  }
}

TEST_F(AppStateTest, TheSettingsFileIsWrittenOnlyWhenTheSettingsChange) {
  // The command line wrote a short file: starting and closing unchanged must keep it as it is.
  const fs::path file = fs::path(root_.path()) / SETTINGS;
  const std::string cli_text = "{\n  \"transport\": \"quic\"\n}";
  write_text(file, cli_text);
  FolderWatch watch(root_.path());
  {
    GuiFrames frames;
    GuiApp& app = frames.app();
    EXPECT_EQ(app.settings.transport, "quic");
    frames.run_frame();
    frames.run_frame();
    exit_notice(app);
    EXPECT_EQ(watch.writes(), 0);
    EXPECT_EQ(read_text(file), cli_text);

    // A change is written once; the frames after it write nothing.
    app.settings.relay = true;
    frames.run_frame();
    EXPECT_EQ(watch.writes(), 1);
    frames.run_frame();
    frames.run_frame();
    EXPECT_EQ(watch.writes(), 1);

    // Changed and changed back before the next frame: nothing.
    app.settings.relay = false;
    app.settings.relay = true;
    frames.run_frame();
    exit_notice(app);
    EXPECT_EQ(watch.writes(), 1);
  }
  auto stored = parse_app_settings(read_text(file));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->relay, true);
  EXPECT_EQ(stored->transport, "quic");
}

TEST_F(AppStateTest, ATruncatedSettingsFileIsKeptAndTheWindowSaysSo) {
  const fs::path file = fs::path(root_.path()) / SETTINGS;
  const std::string cut = "{\n  \"signal\": \"wss://hub.example.org/ws\",\n  \"relay\": tr";
  write_text(file, cut);
  GuiFrames frames;
  GuiApp& app = frames.app();
  frames.run_frame();
  std::vector<fs::path> kept;
  for (const auto& e : fs::directory_iterator(root_.path()))
    if (e.path().filename().string().starts_with(SETTINGS + ".damaged-")) kept.push_back(e.path());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(read_text(kept[0]), cut);
  const std::string line = SETTINGS + " could not be read";
  const auto told = [&] {
    return std::count_if(app.notices.begin(), app.notices.end(),
                         [&](const std::string& n) { return n.find(line) != std::string::npos; });
  };
  EXPECT_EQ(told(), 1);

  // The first change writes the change over defaults; the kept copy stays as it was.
  app.settings.multiconnect = true;
  frames.run_frame();
  frames.run_frame();
  auto stored = parse_app_settings(read_text(file));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->multiconnect, true);
  EXPECT_EQ(read_text(kept[0]), cut);
  EXPECT_EQ(told(), 1);
}

TEST_F(AppStateTest, NothingIsWrittenForAProfileOtherThanTheOneLoaded) {
  struct Case {
    const char* name;
    std::string active;
    std::optional<std::uint32_t> key_now;
    bool unlocked_at_load;
    std::uint32_t generation_at_load;
    bool writes;
  };
  for (const Case& c : {Case{"the same account and key", "alice", 3u, true, 3, true},
                        Case{"the same account, no key either time", "alice", std::nullopt, false, 0, true},
                        Case{"a key now, none at the load", "alice", 3u, false, 0, false},
                        Case{"no key now, one at the load", "alice", std::nullopt, true, 3, false},
                        Case{"another key generation", "alice", 4u, true, 3, false},
                        Case{"another account", "bob", std::nullopt, false, 0, false}}) {
    SCOPED_TRACE(c.name);
    sign_out();
    fs::remove_all(account_folder("alice"));
    fs::remove_all(account_folder("bob"));
    GuiFrames frames;
    GuiApp& app = frames.app();
    sign_in(c.active, c.key_now);
    app.account_id = "alice";
    app.profile_unlocked = c.unlocked_at_load;
    app.profile_key_gen = c.generation_at_load;
    app.settings.force_turn = true;
    save_gui_settings(app);
    EXPECT_EQ(fs::exists(account_folder("alice") / SETTINGS), c.writes);
    EXPECT_FALSE(fs::exists(account_folder("bob") / SETTINGS));
    EXPECT_FALSE(fs::exists(fs::path(root_.path()) / SETTINGS));
  }
}

TEST_F(AppStateTest, AFailedWriteIsNotRetriedUntilTheSettingsChangeAgain) {
  // A folder where the file should be: every write fails at its rename, as root too.
  fs::create_directories(fs::path(root_.path()) / SETTINGS);
  FolderWatch watch(root_.path());
  GuiFrames frames;
  GuiApp& app = frames.app();
  frames.run_frame();
  EXPECT_EQ(watch.attempts(), 0);
  app.settings.multiconnect = true;
  frames.run_frame();
  const int first = watch.attempts();
  EXPECT_GE(first, 1);
  frames.run_frame();
  frames.run_frame();
  EXPECT_EQ(watch.attempts(), first);
  app.settings.multiconnect = false;
  frames.run_frame();
  EXPECT_GT(watch.attempts(), first);
  EXPECT_EQ(watch.writes(), 0);
  EXPECT_TRUE(fs::is_directory(fs::path(root_.path()) / SETTINGS));
}

TEST_F(AppStateTest, AnAccountChangeLoadsThatAccountsSettingsAndKeepsTheTransfer) {
  write_text(account_folder("alice") / SETTINGS, R"({"transport":"https","security_profile":"simple"})");
  fs::create_directories(account_folder("bob"));
  FolderWatch root_watch(root_.path());
  FolderWatch alice_watch(account_folder("alice"));
  FolderWatch bob_watch(account_folder("bob"));
  GuiFrames frames;
  GuiApp& app = frames.app();
  frames.run_frame();
  EXPECT_EQ(app.settings.transport, "auto");

  // Signing in as alice: her settings show in the next frame, and nothing is written back.
  sign_in("alice", std::nullopt);
  app.speedtest_hardware_tab = true;
  app.tag_notices = {"from before"};
  frames.run_frame();
  EXPECT_EQ(app.account_id, "alice");
  EXPECT_EQ(app.settings.transport, "https");
  EXPECT_EQ(app.security_level, SecurityProfile::Simple);
  EXPECT_EQ(app.security().profile, SecurityProfile::Simple);
  EXPECT_TRUE(app.speedtest_hardware_tab);
  EXPECT_TRUE(app.tag_notices.empty());
  frames.run_frame();
  EXPECT_EQ(alice_watch.writes(), 0);

  // A change while alice is signed in lands in her folder only.
  app.settings.relay = true;
  frames.run_frame();
  EXPECT_EQ(alice_watch.writes(), 1);
  const std::string alice_text = read_text(account_folder("alice") / SETTINGS);

  // Switching to bob while a transfer runs: the transfer, its peer and its status line stay; bob
  // has no level of his own, so Standard is in force again.
  app.transfer.with([](SessionStatus& s) {
    s.state = SESSION_CONNECTED;
    s.status_text = "sending";
  });
  app.transfer_peer.set(TransferPeer{.tag = "carol", .offer_id = std::nullopt});
  app.cloud.cwd = "alice/docs";
  app.cloud.entries = {records::Entry{.name = "a.txt", .size = 1}};
  app.cloud.opened = true;
  app.offer_awaiting_folder = OfferAwaitingFolder{records::IncomingOffer{.id = "o1"}, false};
  sign_in("bob", std::nullopt);
  frames.run_frame();
  // Her cloud folder and her waiting offer are gone.
  EXPECT_TRUE(app.cloud.cwd.empty());
  EXPECT_TRUE(app.cloud.entries.empty());
  EXPECT_FALSE(app.cloud.opened);
  EXPECT_EQ(app.cloud.download_dir, default_download_dir());
  EXPECT_FALSE(app.offer_awaiting_folder);
  EXPECT_EQ(app.account_id, "bob");
  EXPECT_EQ(app.settings.transport, "auto");
  EXPECT_EQ(app.settings.relay, false);
  EXPECT_FALSE(app.security_level);
  EXPECT_EQ(app.security().profile, SecurityProfile::Standard);
  EXPECT_EQ(app.transfer.copy().status_text, "sending");
  EXPECT_EQ(app.transfer_peer.copy().tag, "carol");
  frames.run_frame();

  // Signed out with no transfer running: the peer goes.
  app.transfer.with([](SessionStatus& s) { s.state = SESSION_DONE; });
  sign_out();
  frames.run_frame();
  EXPECT_FALSE(app.account_id);
  EXPECT_FALSE(app.transfer_peer.copy().tag);
  exit_notice(app);

  EXPECT_EQ(alice_watch.writes(), 1);
  EXPECT_EQ(read_text(account_folder("alice") / SETTINGS), alice_text);
  EXPECT_EQ(bob_watch.writes(), 0);
  EXPECT_EQ(root_watch.writes(), 0);
}

// The status bar's usage line belongs to the account it was fetched for: it survives that
// account's own unlock, and goes with a switch or a sign-out.
TEST_F(AppStateTest, TheUsageLineGoesWithTheAccountItWasFetchedFor) {
  GuiFrames frames;
  GuiApp& app = frames.app();
  const AccountUsage alice_usage{.plan = "pro", .storage_used = 5, .storage_cap = 10};
  sign_in("alice", std::nullopt);
  frames.run_frame();
  app.account_usage = alice_usage;

  sign_in("alice", 3u);
  frames.run_frame();
  EXPECT_TRUE(app.profile_unlocked);
  EXPECT_EQ(app.account_usage.plan, "pro");
  EXPECT_EQ(app.account_usage.storage_used, 5u);

  sign_in("bob", std::nullopt);
  frames.run_frame();
  EXPECT_EQ(app.account_id, "bob");
  EXPECT_FALSE(usage_line_text(app.account_usage));

  app.account_usage = alice_usage;
  sign_out();
  frames.run_frame();
  EXPECT_FALSE(app.account_id);
  EXPECT_FALSE(usage_line_text(app.account_usage));
  EXPECT_EQ(app.account_usage.storage_used, 0u);
}

TEST_F(AppStateTest, AProfileUnlockedSinceTheLoadIsLoadedAgain) {
  GuiFrames frames;
  GuiApp& app = frames.app();
  sign_in("alice", std::nullopt);
  frames.run_frame();
  EXPECT_EQ(app.account_id, "alice");
  EXPECT_FALSE(app.profile_unlocked);
  EXPECT_EQ(app.settings.transport, "auto");

  // The key arrives (the hub handed it out): the next frame reads the account's files again.
  write_text(account_folder("alice") / SETTINGS, R"({"transport":"https"})");
  FolderWatch watch(account_folder("alice"));
  sign_in("alice", 5u);
  frames.run_frame();
  EXPECT_TRUE(app.profile_unlocked);
  EXPECT_EQ(app.profile_key_gen, 5u);
  EXPECT_EQ(app.settings.transport, "https");
  frames.run_frame();
  EXPECT_EQ(watch.writes(), 0);
}

// The automatic update check follows the settings the profile's unlock made readable: a signed-in
// account's file is sealed until its key arrives, so at start the check could not know it was on.
TEST_F(AppStateTest, AProfileUnlockedWithAutomaticChecksOnChecksForAnUpdate) {
  using namespace std::chrono_literals;
  quarn::testing::HttpStub site{[](const quarn::testing::StubRequest&) { return quarn::testing::StubResponse{404, "no"}; }};
  ScopedEnv site_env{"QUARN_SITE_URL", site.base_url().c_str()};
  struct Case {
    const char* name;
    const char* settings;
    bool checks;
  };
  for (const Case& c : {Case{"on", R"({"auto_update":true})", true}, Case{"off", R"({"auto_update":false})", false},
                        Case{"unset", R"({"transport":"https"})", false}}) {
    SCOPED_TRACE(c.name);
    sign_out();
    fs::remove_all(account_folder("alice"));
    GuiFrames frames;
    GuiApp& app = frames.app();
    sign_in("alice", std::nullopt);
    frames.run_frame();
    ASSERT_EQ(app.account_id, "alice");
    EXPECT_TRUE(std::holds_alternative<UpdateIdle>(app.update_state.copy()));

    write_text(account_folder("alice") / SETTINGS, c.settings);
    const std::size_t asked = site.count("/api/latest");
    sign_in("alice", 6u);
    frames.run_frame();
    ASSERT_TRUE(app.profile_unlocked);
    EXPECT_EQ(app.settings.auto_update.value_or(false), c.checks);
    EXPECT_EQ(!std::holds_alternative<UpdateIdle>(app.update_state.copy()), c.checks);
    if (c.checks) {
      EXPECT_TRUE(quarn::testing::eventually([&] { return site.count("/api/latest") > asked; }, 30s, 10ms));
    }
    // Another frame of the same account starts no second check.
    app.update_state.set(UpdateIdle{});
    frames.run_frame();
    EXPECT_TRUE(std::holds_alternative<UpdateIdle>(app.update_state.copy()));
  }
}

}  // namespace
}  // namespace quarn::gui
