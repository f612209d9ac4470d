// One configuration folder, three real programs on one home: the command line (`quarn config
// set/unset`, `quarn tag pins forget`), a running daemon (POST /api/settings, DELETE /api/tag/pins/…,
// POST /api/tag/chat-prefs) and the window (quarn_gui under Xvfb, typed into and clicked through
// xdotool on its Connection settings). Two of them change keys at the same moment, round after
// round: a change survives unless both touched the same key, and then the later one holds; every
// file parses after every round; the window shows what the others wrote and writes none of it back.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/json.hpp"
#include "core/settings/settings.hpp"
#include "tag/chat_prefs.hpp"
#include "tag/pins.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/daemon/client.hpp"
#include "tests/support/daemon/daemon_proc.hpp"
#include "tests/support/gui/gui_proc.hpp"
#include "tests/support/gui/xvfb_display.hpp"
#include "tests/support/process.hpp"

namespace quarn::gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quarn::testing::DaemonClient;
using quarn::testing::DaemonHome;
using quarn::testing::DaemonProc;
using quarn::testing::GuiOptions;
using quarn::testing::GuiProc;
using quarn::testing::ShownItem;
using quarn::testing::XvfbDisplay;

enum class Writer { Cli, Daemon, Window };

const char* writer_name(Writer w) {
  switch (w) {
    case Writer::Cli: return "cli";
    case Writer::Daemon: return "daemon";
    case Writer::Window: return "window";
  }
  return "?";
}

// The keys the rows change, as the file holds them; a switch as "true"/"false", a number as the
// text the command line takes.
std::optional<std::string> held(const AppSettings& s, const std::string& key) {
  if (key == "web_seed_s3") return s.web_seed_s3;
  if (key == "speedtest_server") return s.speedtest_server;
  if (key == "cloud_dest_dir") return s.cloud_dest_dir;
  if (key == "s3_dest_dir") return s.s3_dest_dir;
  if (key == "allow_fanout" && s.allow_fanout) return *s.allow_fanout ? "true" : "false";
  if (key == "bandwidth_mbps" && s.bandwidth_mbps) return fmt::format("{}", *s.bandwidth_mbps);
  return std::nullopt;
}

// The window's Connection settings draw these two: the S3 mirror field shows its text as the
// item's label; the 1-to-many checkbox flips on a click.
constexpr const char* MIRROR_FIELD = "settings.mirror_s3";
constexpr const char* FANOUT_BOX = "settings.allow_fanout";

// The frames' clock of the window: the number of the frame it drew last.
long frame_of(const GuiProc& gui) { return gui.frame_number().value_or(0); }

class SettingsShare : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* program : {"Xvfb", "xdotool"})
      if (!quarn::testing::have_program(program)) GTEST_SKIP() << program << " is not installed: run scripts/setup";
    ASSERT_TRUE(home_->ok()) << home_->error();
    // No hub, tag service or address lookup outside this machine for any of the three.
    for (const auto& [key, value] : std::map<std::string, std::string>{{"signal", "ws://127.0.0.1:1/ws"}}) {
      const auto set = cli({"config", "set", key, value});
      ASSERT_EQ(set.exit_code, 0) << set.output;
    }
    quarn::testing::DaemonOptions d;
    d.env = quiet_env();
    daemon_ = std::make_unique<DaemonProc>(home_, d);
    ASSERT_TRUE(daemon_->ok()) << daemon_->error();
    client_ = std::make_unique<DaemonClient>("127.0.0.1", daemon_->port(), daemon_->token());
    ASSERT_TRUE(client_->fetch_csrf());

    ASSERT_TRUE(x_.ok()) << x_.error();
    GuiOptions options;
    options.home = home_->home();
    options.bus_address = home_->env().at("DBUS_SESSION_BUS_ADDRESS");
    options.env = quiet_env();
    gui_ = std::make_unique<GuiProc>(quarn::testing::program_path("quarn_gui"), x_, options);
    const auto w = gui_->window();
    ASSERT_TRUE(w) << gui_->log();
    window_ = *w;
    // The window on its Connection settings, where it shows and edits the rows' keys.
    ASSERT_TRUE(click("settings.title")) << gui_->items_text();
    ASSERT_TRUE(click("settings.section.3")) << gui_->items_text();
    ASSERT_TRUE(gui_->wait_until([&] { return gui_->item(MIRROR_FIELD) && gui_->item(FANOUT_BOX); }))
        << gui_->items_text();
    ASSERT_TRUE(window_settled());
  }

  void TearDown() override {
    if (gui_ && gui_->request_close()) (void)gui_->wait_exit();
    if (config_dir_exists()) {
      for (const auto& e : fs::directory_iterator(home_->config_dir()))
        EXPECT_EQ(e.path().filename().string().find(".damaged-"), std::string::npos) << e.path();
    }
  }

  bool config_dir_exists() const { return fs::is_directory(home_->config_dir()); }

  std::map<std::string, std::string> quiet_env() const {
    return {{"QUARN_CONFIG_ROOT", home_->config_dir()},
            {"QUARN_TAG_URL", "http://127.0.0.1:1/tag"},
            {"QUARN_STUN_URL", "stun:127.0.0.1:9"},
            {"QUARN_IP_ECHO_URL", "http://127.0.0.1:9/"}};
  }

  quarn::testing::CommandResult cli(std::vector<std::string> args) const {
    args.insert(args.begin(), quarn::testing::program_path("quarn"));
    return quarn::testing::run_command(args, home_->env(quiet_env()));
  }

  fs::path settings_file() const { return fs::path(home_->config_dir()) / SETTINGS_FILE_NAME; }

  // The settings file as it stands: it must parse whole.
  std::optional<AppSettings> stored() const {
    auto parsed = parse_app_settings(quarn::testing::read_file_text(settings_file().string()));
    if (!parsed) return std::nullopt;
    return *parsed;
  }

  // As a hand clicks: the pointer comes to rest on the item, a frame draws it there, then the
  // button goes down and up.
  bool click(const std::string& id) {
    std::optional<ShownItem> shown;
    if (!gui_->wait_until([&] { return (shown = gui_->item(id)) && shown->enabled; })) return false;
    const long before = frame_of(*gui_);
    if (x_.run({"xdotool", "mousemove", "--window", std::to_string(window_), std::to_string(shown->cx()),
                std::to_string(shown->cy())})
            .exit_code != 0)
      return false;
    (void)gui_->wait_until([&] { return frame_of(*gui_) > before + 1; }, 10s);
    return x_.run({"xdotool", "click", "1"}).exit_code == 0;
  }

  // Moves the pointer over an empty stretch of the window, away from its items, and waits for two
  // frames drawn after it: whatever the last input changed has then been written.
  bool window_settled() {
    const long before = frame_of(*gui_);
    for (const char* y : {"900", "905"})
      if (x_.run({"xdotool", "mousemove", "--window", std::to_string(window_), "1100", y}).exit_code != 0) return false;
    return gui_->wait_until([&] { return frame_of(*gui_) >= before + 2; }, 30s);
  }

  // One key as a hand presses it, then the frames that follow it: a modifier of a chord is let go
  // before the next key comes.
  bool key(const std::string& name) {
    const long before = frame_of(*gui_);
    if (x_.run({"xdotool", "key", "--clearmodifiers", name}).exit_code != 0) return false;
    return gui_->wait_until([&] { return frame_of(*gui_) >= before + 2; }, 30s);
  }

  // Types `value` over what the S3 mirror field holds and leaves the field with Return; `typing`
  // is called just before the first character goes. Keys that reached the window before the click
  // made the field active went elsewhere, so until the field shows just the value it is emptied one
  // key at a time and typed again.
  bool type_into_mirror(const std::string& value, const std::function<void()>& typing) {
    for (int attempt = 0; attempt < 4; ++attempt) {
      // A stray key may have left the Connection settings.
      if (!gui_->item(MIRROR_FIELD) && !(click("settings.title") && click("settings.section.3"))) return false;
      if (!click(MIRROR_FIELD)) return false;
      const long clicked = frame_of(*gui_);
      (void)gui_->wait_until([&] { return frame_of(*gui_) >= clicked + 2; }, 10s);
      if (attempt == 0) {
        if (!key("ctrl+a")) return false;
      } else {
        if (!key("End")) return false;
        for (int i = 0; i < 64; ++i) {
          const auto field = gui_->item(MIRROR_FIELD);
          if (!field || field->label.empty()) break;
          if (!key("BackSpace")) return false;
        }
      }
      typing();
      if (x_.run({"xdotool", "type", "--delay", "20", value}).exit_code != 0 || !key("Return") || !window_settled())
        return false;
      const auto field = gui_->item(MIRROR_FIELD);
      if (field && field->label == value) return true;
    }
    return false;
  }

  // One writer changes one key to `value` (none: unsets it); false, with the reason in `why`,
  // when the program refused. The window's part: `ready` is called once it is about to type or
  // click, so the other writer starts while the window is in the middle of its change.
  bool write(Writer w, const std::string& key, const std::optional<std::string>& value, std::string& why,
             const std::function<void()>& ready = [] {}) {
    switch (w) {
      case Writer::Cli: {
        ready();
        const auto run = value ? cli({"config", "set", key, *value}) : cli({"config", "unset", key});
        why = run.output;
        return run.exit_code == 0;
      }
      case Writer::Daemon: {
        // A posted null changes nothing: the daemon's page has no way to unset a key.
        if (!value) {
          why = "the daemon does not unset keys";
          return false;
        }
        ready();
        const bool bare = key == "allow_fanout" || key == "bandwidth_mbps";
        const std::string posted = bare ? *value : "\"" + *value + "\"";
        const auto reply = client_->post("/api/settings", "{\"" + key + "\":" + posted + "}");
        why = reply.body;
        return reply.status == 200;
      }
      case Writer::Window: {
        if (key == "web_seed_s3" && value) {
          bool readied = false;
          const auto arrive = [&] {
            if (!std::exchange(readied, true)) ready();
          };
          const bool typed = type_into_mirror(*value, arrive);
          arrive();  // the other writer never waits for a window that gave up
          if (!typed) {
            why = "could not type into the field: " + gui_->items_text();
            return false;
          }
        } else if (key == "allow_fanout") {
          // The box flips what the window shows, which is to be `value`'s other side.
          ready();
          if (!click(FANOUT_BOX)) {
            why = "could not click the box: " + gui_->items_text();
            return false;
          }
        } else {
          why = "the window has no way to change " + key + " here";
          return false;
        }
        if (!window_settled()) {
          why = "the window drew no frame after its change: " + gui_->log();
          return false;
        }
        return true;
      }
    }
    return false;
  }

  // The window shows the file's S3 mirror; then, after frames drawn with input, the file is as it
  // was: the window wrote none of what it took in back.
  void expect_window_shows_and_keeps(const AppSettings& file) {
    const std::string want = file.web_seed_s3.value_or("");
    std::optional<ShownItem> field;
    EXPECT_TRUE(gui_->wait_until([&] {
      // An idle window draws again when something moves over it.
      (void)x_.run({"xdotool", "mousemove", "--window", std::to_string(window_), "1100",
                    std::to_string(880 + frame_of(*gui_) % 20)});
      field = gui_->item(MIRROR_FIELD);
      return field && field->label == want;
    }, 60s)) << "the window shows " << (field ? field->label : std::string("no field")) << ", the file holds " << want;
    const std::string bytes = quarn::testing::read_file_text(settings_file().string());
    ASSERT_TRUE(window_settled());
    ASSERT_TRUE(window_settled());
    EXPECT_EQ(quarn::testing::read_file_text(settings_file().string()), bytes) << "the window wrote back";
  }

  std::shared_ptr<DaemonHome> home_ = std::make_shared<DaemonHome>(quarn::testing::program_path("quarnd"));
  std::unique_ptr<DaemonProc> daemon_;
  std::unique_ptr<DaemonClient> client_;
  XvfbDisplay x_;
  std::unique_ptr<GuiProc> gui_;
  unsigned long window_ = 0;
};

// What one writer does in a round: set `key` to the round's value, or (`unset_odd`) set it on even
// rounds and unset it on odd ones.
struct Act {
  Writer who;
  std::string key;
  bool unset_odd = false;
};

// The value a round's act sets; none for an unset. Switches alternate, numbers count.
std::optional<std::string> value_of(const Act& act, char side, int round_no, int round) {
  if (act.unset_odd && round % 2 == 1) return std::nullopt;
  if (act.key == "allow_fanout") return round % 2 == 0 ? "true" : "false";
  if (act.key == "bandwidth_mbps") return fmt::format("{}", round_no + 1);
  return fmt::format("{}{}", side, round_no);
}

// One row of the table: two writers and what each changes, round after round.
struct Row {
  Act a, b;
};

std::string act_name(const Act& act) {
  return fmt::format("{}_{}{}", writer_name(act.who), act.unset_odd ? "sets_and_unsets_" : "sets_", act.key);
}

void PrintTo(const Row& row, std::ostream* out) { *out << act_name(row.a) << " / " << act_name(row.b); }

// Each row in processes of its own: a row's rounds on a busy machine take their time.
class SettingsShareTable : public SettingsShare, public ::testing::WithParamInterface<Row> {};

TEST_P(SettingsShareTable, TwoProgramsWritingAtOnceKeepEachOthersKeys) {
  const Row& row = GetParam();
  constexpr int ROUNDS = 6;
  int round_no = 0;
  for (int round = 0; round < ROUNDS; ++round, ++round_no) {
    const auto before = stored();
    ASSERT_TRUE(before) << quarn::testing::read_file_text(settings_file().string());
    std::optional<std::string> value_a = value_of(row.a, 'a', round_no, round);
    std::optional<std::string> value_b = value_of(row.b, 'b', round_no, round);
    // The window's click flips the box from what it shows, the file's value.
    if (row.b.who == Writer::Window && row.b.key == "allow_fanout")
      value_b = held(*before, "allow_fanout") == "true" ? "false" : "true";
    SCOPED_TRACE(fmt::format("{} {}={} / {} {}={}, round {}", writer_name(row.a.who), row.a.key,
                             value_a.value_or("(unset)"), writer_name(row.b.who), row.b.key,
                             value_b.value_or("(unset)"), round));
    // Both start together: the other writer once the window is about to type or click.
    std::latch start(2);
    std::string why_a, why_b;
    bool ok_a = false, ok_b = false;
    std::thread other([&] {
      start.arrive_and_wait();
      ok_a = write(row.a.who, row.a.key, value_a, why_a);
    });
    ok_b = write(row.b.who, row.b.key, value_b, why_b, [&] { start.arrive_and_wait(); });
    other.join();
    ASSERT_TRUE(ok_a) << why_a;
    ASSERT_TRUE(ok_b) << why_b;

    const auto file = stored();
    ASSERT_TRUE(file) << quarn::testing::read_file_text(settings_file().string());
    if (row.a.key == row.b.key) {
      const auto now = held(*file, row.a.key);
      EXPECT_TRUE(now == value_a || now == value_b) << now.value_or("(unset)");
    } else {
      EXPECT_EQ(held(*file, row.a.key), value_a);
      EXPECT_EQ(held(*file, row.b.key), value_b);
    }
    expect_window_shows_and_keeps(*file);
    if (HasFailure()) return;
  }

  // One after the other, the later change of a key holds, whichever program made it.
  if (row.a.key == row.b.key) {
    std::string why;
    for (const auto& [first, second] : {std::pair{row.a.who, row.b.who}, std::pair{row.b.who, row.a.who}}) {
      const std::string later = fmt::format("later-{}-{}", writer_name(second), round_no++);
      ASSERT_TRUE(write(first, row.a.key, "earlier", why)) << why;
      ASSERT_TRUE(write(second, row.a.key, later, why)) << why;
      const auto file = stored();
      ASSERT_TRUE(file);
      EXPECT_EQ(held(*file, row.a.key), later);
      expect_window_shows_and_keeps(*file);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SettingsShareTable,
    ::testing::Values(
        // Different keys.
        Row{{Writer::Cli, "web_seed_s3"}, {Writer::Daemon, "speedtest_server"}},
        Row{{Writer::Cli, "cloud_dest_dir"}, {Writer::Window, "web_seed_s3"}},
        Row{{Writer::Daemon, "allow_fanout"}, {Writer::Window, "web_seed_s3"}},
        Row{{Writer::Cli, "s3_dest_dir"}, {Writer::Window, "allow_fanout"}},
        Row{{Writer::Cli, "web_seed_s3", true}, {Writer::Window, "allow_fanout"}},
        Row{{Writer::Cli, "web_seed_s3", true}, {Writer::Daemon, "s3_dest_dir"}},
        Row{{Writer::Cli, "bandwidth_mbps", true}, {Writer::Window, "web_seed_s3"}},
        Row{{Writer::Cli, "allow_fanout"}, {Writer::Cli, "cloud_dest_dir", true}},
        // The same key.
        Row{{Writer::Cli, "speedtest_server"}, {Writer::Daemon, "speedtest_server"}},
        Row{{Writer::Cli, "web_seed_s3"}, {Writer::Window, "web_seed_s3"}},
        Row{{Writer::Daemon, "web_seed_s3"}, {Writer::Window, "web_seed_s3"}}),
    [](const ::testing::TestParamInfo<Row>& info) { return act_name(info.param.a) + "__" + act_name(info.param.b); });

TEST_F(SettingsShare, TheWindowKeepsWhatAnotherProgramWroteSinceItStarted) {
  std::string why;
  // Left alone, with nothing moving over it, the window still comes to show a change made
  // elsewhere, and writes none of it back.
  ASSERT_TRUE(write(Writer::Cli, "web_seed_s3", "while-idle", why)) << why;
  const std::string written = quarn::testing::read_file_text(settings_file().string());
  std::optional<ShownItem> field;
  EXPECT_TRUE(gui_->wait_until([&] { return (field = gui_->item(MIRROR_FIELD)) && field->label == "while-idle"; }, 120s))
      << "an untouched window still shows " << (field ? field->label : std::string("no field"));
  EXPECT_EQ(quarn::testing::read_file_text(settings_file().string()), written);

  // Written after the window loaded its copy, while it shows its Connection settings.
  ASSERT_TRUE(write(Writer::Cli, "speedtest_server", "from-cli", why)) << why;
  ASSERT_TRUE(write(Writer::Daemon, "web_seed_s3", "from-daemon", why)) << why;
  ASSERT_TRUE(write(Writer::Cli, "allow_fanout", "true", why)) << why;
  auto file = stored();
  ASSERT_TRUE(file);
  expect_window_shows_and_keeps(*file);
  // The window's own change goes in beside them; its box flips from the command line's value.
  ASSERT_TRUE(write(Writer::Window, "allow_fanout", "false", why)) << why;
  file = stored();
  ASSERT_TRUE(file);
  EXPECT_EQ(file->allow_fanout, false);
  EXPECT_EQ(file->speedtest_server, "from-cli");
  EXPECT_EQ(file->web_seed_s3, "from-daemon");
  // Unset elsewhere, the field shows it empty, and the key stays unset.
  ASSERT_TRUE(write(Writer::Cli, "web_seed_s3", std::nullopt, why)) << why;
  file = stored();
  ASSERT_TRUE(file);
  EXPECT_EQ(file->web_seed_s3, std::nullopt);
  expect_window_shows_and_keeps(*file);
  EXPECT_EQ(stored()->web_seed_s3, std::nullopt);
}

// The key pins and the chat preferences, as the front ends change them without a hub: the command
// line and the daemon forget pins at the same moment, and two page requests post chats at once, while the window runs beside them; every pin
// and chat nobody touched stays, and both files parse after every round.
TEST_F(SettingsShare, PinsAndChatPreferencesKeepEachOthersEntries) {
  const fs::path pins_file = fs::path(home_->config_dir()) / "tag_pins.json";
  const fs::path chats_file = fs::path(home_->config_dir()) / "chat_prefs.json";
  constexpr int ROUNDS = 8;
  tag::PinFile seeded;
  for (int i = 0; i < 2 * ROUNDS + 3; ++i)
    seeded.pins[fmt::format("peer{}", i)] = tag::Pin{fmt::format("key-{}", i), i % 2 == 0, 1700000000 + i, 0};
  std::ofstream(pins_file) << tag::encode_pin_file(seeded);
  tag::ChatPrefs chats_kept;
  chats_kept["keeper"].pinned = true;
  std::ofstream(chats_file) << tag::encode_prefs_file(chats_kept);

  DaemonClient second("127.0.0.1", daemon_->port(), daemon_->token());
  ASSERT_TRUE(second.fetch_csrf());
  tag::PinFile expected_pins = seeded;
  tag::ChatPrefs expected_chats = chats_kept;
  for (int round = 0; round < ROUNDS; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    const std::string by_cli = fmt::format("peer{}", 2 * round);
    const std::string by_daemon = fmt::format("peer{}", 2 * round + 1);
    std::latch start(4);
    quarn::testing::CommandResult forgot;
    quarn::testing::DaemonReply deleted, posted_a, posted_b;
    std::vector<std::thread> writers;
    writers.emplace_back([&] {
      start.arrive_and_wait();
      forgot = cli({"tag", "pins", "forget", by_cli});
    });
    writers.emplace_back([&] {
      start.arrive_and_wait();
      deleted = client_->del("/api/tag/pins/" + by_daemon);
    });
    writers.emplace_back([&] {
      start.arrive_and_wait();
      posted_a = client_->post("/api/tag/chat-prefs", fmt::format(R"({{"chats":{{"a{}":{{"muted":true}}}}}})", round));
    });
    writers.emplace_back([&] {
      start.arrive_and_wait();
      posted_b = second.post("/api/tag/chat-prefs", fmt::format(R"({{"chats":{{"b{}":{{"archived":true}}}}}})", round));
    });
    for (auto& t : writers) t.join();
    ASSERT_EQ(forgot.exit_code, 0) << forgot.output;
    ASSERT_EQ(deleted.status, 200) << deleted.body;
    ASSERT_EQ(posted_a.status, 200) << posted_a.body;
    ASSERT_EQ(posted_b.status, 200) << posted_b.body;
    expected_pins.pins.erase(by_cli);
    expected_pins.pins.erase(by_daemon);
    expected_chats[fmt::format("a{}", round)].muted = true;
    expected_chats[fmt::format("b{}", round)].archived = true;

    // Frames drawn in between: the window wrote neither file.
    ASSERT_TRUE(window_settled());
    const auto pins = tag::decode_pin_text(quarn::testing::read_file_text(pins_file.string()));
    ASSERT_TRUE(pins) << quarn::testing::read_file_text(pins_file.string());
    EXPECT_EQ(pins->pins, expected_pins.pins);
    const auto chats = tag::decode_prefs_file(quarn::testing::read_file_text(chats_file.string()));
    ASSERT_TRUE(chats) << quarn::testing::read_file_text(chats_file.string());
    // As text: a record read back also notes which fields the file named.
    EXPECT_EQ(tag::encode_prefs_file(*chats), tag::encode_prefs_file(expected_chats));
  }
  // The settings the window shows are still whole beside them.
  const auto file = stored();
  ASSERT_TRUE(file);
  expect_window_shows_and_keeps(*file);
}

}  // namespace
}  // namespace quarn::gui
