// One settings file, three programs: the command line (`quarn config set`), a running daemon
// (POST /api/settings) and the window's write-back, on one home. Two of them change keys at the
// same moment, round after round: a change survives unless both wrote the same key, and then the
// later write holds; the file parses after every round; the window shows what the others wrote.

#include <gtest/gtest.h>

#include <filesystem>
#include <latch>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/settings/settings.hpp"
#include "gui/app/settings_write.hpp"
#include "gui/settings/settings_bridge.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/daemon/client.hpp"
#include "tests/support/daemon/daemon_proc.hpp"
#include "tests/support/gui/gui_frames.hpp"
#include "tests/support/process.hpp"
#include "tests/support/scoped_env.hpp"

namespace quarn::gui {
namespace {

namespace fs = std::filesystem;
using quarn::testing::DaemonClient;
using quarn::testing::DaemonHome;
using quarn::testing::DaemonProc;
using quarn::testing::ScopedEnv;
using testing::GuiFrames;

enum class Writer { Cli, Daemon, Window };

const char* writer_name(Writer w) {
  switch (w) {
    case Writer::Cli: return "cli";
    case Writer::Daemon: return "daemon";
    case Writer::Window: return "window";
  }
  return "?";
}

// The text keys every writer can set and the window keeps as written.
const std::map<std::string, std::optional<std::string> AppSettings::*> TEXT_KEYS = {
    {"web_seed_s3", &AppSettings::web_seed_s3},
    {"speedtest_server", &AppSettings::speedtest_server},
    {"cloud_dest_dir", &AppSettings::cloud_dest_dir},
    {"s3_dest_dir", &AppSettings::s3_dest_dir},
};

class SettingsShare : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(home_->ok()) << home_->error();
    daemon_ = std::make_unique<DaemonProc>(home_);
    ASSERT_TRUE(daemon_->ok()) << daemon_->error();
    client_ = std::make_unique<DaemonClient>("127.0.0.1", daemon_->port(), daemon_->token());
    ASSERT_TRUE(client_->fetch_csrf());
    frames_ = std::make_unique<GuiFrames>();
  }

  fs::path settings_file() const { return fs::path(home_->config_dir()) / SETTINGS_FILE_NAME; }

  // One writer sets one key; false (with the reason in `why`) when the program refused.
  bool write(Writer w, const std::string& key, const std::string& value, std::string& why) {
    switch (w) {
      case Writer::Cli: {
        const auto run = quarn::testing::run_command({quarn::testing::program_path("quarn"), "config", "set", key, value},
                                                    home_->env());
        why = run.output;
        return run.exit_code == 0;
      }
      case Writer::Daemon: {
        const auto reply = client_->post("/api/settings", "{\"" + key + "\":\"" + value + "\"}");
        why = reply.body;
        return reply.status == 200;
      }
      case Writer::Window: {
        GuiApp& app = frames_->app();
        app.settings.*TEXT_KEYS.at(key) = value;
        save_gui_settings(app);
        return true;
      }
    }
    return false;
  }

  // The file as it stands: it must parse whole.
  std::optional<AppSettings> stored() const {
    auto parsed = parse_app_settings(quarn::testing::read_file_text(settings_file().string()));
    if (!parsed) return std::nullopt;
    return *parsed;
  }

  std::shared_ptr<DaemonHome> home_ = std::make_shared<DaemonHome>(quarn::testing::program_path("quarnd"));
  // The window reads the folder the daemon and the command line resolve from this home.
  ScopedEnv root_{"QUARN_CONFIG_ROOT", home_->config_dir()};
  std::unique_ptr<DaemonProc> daemon_;
  std::unique_ptr<DaemonClient> client_;
  std::unique_ptr<GuiFrames> frames_;
};

TEST_F(SettingsShare, TwoProgramsWritingAtOnceKeepEachOthersKeys) {
  struct Row {
    Writer a, b;
    std::string key_a, key_b;
  };
  const std::vector<Row> rows = {
      {Writer::Cli, Writer::Daemon, "web_seed_s3", "speedtest_server"},
      {Writer::Cli, Writer::Window, "cloud_dest_dir", "speedtest_server"},
      {Writer::Daemon, Writer::Window, "s3_dest_dir", "web_seed_s3"},
      {Writer::Cli, Writer::Cli, "web_seed_s3", "s3_dest_dir"},
      {Writer::Cli, Writer::Daemon, "speedtest_server", "speedtest_server"},
      {Writer::Cli, Writer::Window, "web_seed_s3", "web_seed_s3"},
      {Writer::Daemon, Writer::Window, "cloud_dest_dir", "cloud_dest_dir"},
  };
  constexpr int ROUNDS = 8;
  int round_no = 0;
  for (const Row& row : rows) {
    for (int round = 0; round < ROUNDS; ++round, ++round_no) {
      SCOPED_TRACE(fmt::format("{} {} / {} {}, round {}", writer_name(row.a), row.key_a, writer_name(row.b), row.key_b,
                               round));
      const std::string value_a = fmt::format("a{}", round_no);
      const std::string value_b = fmt::format("b{}", round_no);
      // The window, when it writes, writes from the frame's thread; the other program from one of
      // its own. Both start together.
      std::latch start(2);
      std::string why_a, why_b;
      bool ok_a = false, ok_b = false;
      std::thread other([&] {
        start.arrive_and_wait();
        ok_a = write(row.a, row.key_a, value_a, why_a);
      });
      start.arrive_and_wait();
      ok_b = write(row.b, row.key_b, value_b, why_b);
      other.join();
      ASSERT_TRUE(ok_a) << why_a;
      ASSERT_TRUE(ok_b) << why_b;

      const auto file = stored();
      ASSERT_TRUE(file) << quarn::testing::read_file_text(settings_file().string());
      const auto& held_a = (*file).*TEXT_KEYS.at(row.key_a);
      const auto& held_b = (*file).*TEXT_KEYS.at(row.key_b);
      if (row.key_a == row.key_b) {
        EXPECT_TRUE(held_a == value_a || held_a == value_b) << held_a.value_or("(unset)");
      } else {
        EXPECT_EQ(held_a, value_a);
        EXPECT_EQ(held_b, value_b);
      }

      // The window's next write-back shows what the file holds, and writes none of its own.
      GuiApp& app = frames_->app();
      save_gui_settings(app);
      const AppSettings shown = build_settings_record(app);
      EXPECT_EQ(shown.*TEXT_KEYS.at(row.key_a), held_a);
      EXPECT_EQ(shown.*TEXT_KEYS.at(row.key_b), held_b);
      EXPECT_EQ(stored(), file);
    }

    // One after the other, the later write of a key holds.
    if (row.key_a == row.key_b) {
      std::string why;
      ASSERT_TRUE(write(row.a, row.key_a, "first", why)) << why;
      ASSERT_TRUE(write(row.b, row.key_b, "second", why)) << why;
      EXPECT_EQ((*stored()).*TEXT_KEYS.at(row.key_a), "second");
      ASSERT_TRUE(write(row.a, row.key_a, "third", why)) << why;
      EXPECT_EQ((*stored()).*TEXT_KEYS.at(row.key_a), "third");
    }
  }
  for (const auto& e : fs::directory_iterator(home_->config_dir()))
    EXPECT_EQ(e.path().filename().string().find(".damaged-"), std::string::npos) << e.path();
}

TEST_F(SettingsShare, TheWindowKeepsWhatAnotherProgramWroteSinceItStarted) {
  std::string why;
  // Written after the window loaded its copy.
  ASSERT_TRUE(write(Writer::Cli, "web_seed_s3", "from-cli", why)) << why;
  ASSERT_TRUE(write(Writer::Daemon, "speedtest_server", "from-daemon", why)) << why;
  ASSERT_TRUE(write(Writer::Window, "s3_dest_dir", "from-window", why)) << why;
  const auto file = stored();
  ASSERT_TRUE(file);
  EXPECT_EQ(file->web_seed_s3, "from-cli");
  EXPECT_EQ(file->speedtest_server, "from-daemon");
  EXPECT_EQ(file->s3_dest_dir, "from-window");
  // The window took them up with its write.
  const AppSettings shown = build_settings_record(frames_->app());
  EXPECT_EQ(shown.web_seed_s3, "from-cli");
  EXPECT_EQ(shown.speedtest_server, "from-daemon");

  // A frame with no change of its own follows a change made elsewhere.
  ASSERT_TRUE(write(Writer::Cli, "cloud_dest_dir", "/srv/cli", why)) << why;
  frames_->run_frame();
  EXPECT_EQ(build_settings_record(frames_->app()).cloud_dest_dir, "/srv/cli");
  EXPECT_EQ(stored()->s3_dest_dir, "from-window");
}

}  // namespace
}  // namespace quarn::gui
