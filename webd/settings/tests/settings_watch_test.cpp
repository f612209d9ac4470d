// The running daemon follows a change another program makes to the shared settings file: the
// command line switches the diagnostics ledger off and on, and the daemon's own switch follows.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "tests/support/build_paths.hpp"
#include "tests/support/daemon/client.hpp"
#include "tests/support/daemon/daemon_proc.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/process.hpp"

namespace quarn::webd {
namespace {

using quarn::testing::DaemonClient;
using quarn::testing::DaemonHome;
using quarn::testing::DaemonProc;

TEST(SettingsWatch, TheDaemonTakesUpWhatTheCommandLineWrote) {
  auto home = std::make_shared<DaemonHome>(quarn::testing::program_path("quarnd"));
  ASSERT_TRUE(home->ok()) << home->error();
  DaemonProc daemon(home);
  ASSERT_TRUE(daemon.ok()) << daemon.error();
  const DaemonClient client("127.0.0.1", daemon.port(), daemon.token());
  const auto ledger_on = [&client](bool on) {
    const auto reply = client.get("/api/diagnostics");
    return reply.status == 200 && reply.body.find(on ? "\"enabled\":true" : "\"enabled\":false") != std::string::npos;
  };
  ASSERT_TRUE(ledger_on(true)) << client.get("/api/diagnostics").body;

  for (const bool on : {false, true, false}) {
    SCOPED_TRACE(on);
    const auto set = quarn::testing::run_command(
        {quarn::testing::program_path("quarn"), "config", "set", "diagnostics_enabled", on ? "true" : "false"},
        home->env());
    ASSERT_EQ(set.exit_code, 0) << set.output;
    EXPECT_TRUE(quarn::testing::eventually([&] { return ledger_on(on); })) << client.get("/api/diagnostics").body;
  }
}

TEST(SettingsWatch, ADamagedSettingsFileIsKeptAndThePageIsToldOnce) {
  auto home = std::make_shared<DaemonHome>(quarn::testing::program_path("quarnd"));
  ASSERT_TRUE(home->ok()) << home->error();
  DaemonProc daemon(home);
  ASSERT_TRUE(daemon.ok()) << daemon.error();
  DaemonClient client("127.0.0.1", daemon.port(), daemon.token());
  ASSERT_TRUE(client.fetch_csrf());
  const std::filesystem::path file = std::filesystem::path(home->config_dir()) / "gui_settings.json";
  {
    std::ofstream out(file, std::ios::binary);
    out << R"({"signal":"wss://hub.example.org/ws","relay":tr)";
  }
  const auto read = client.get("/api/settings");
  EXPECT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(read.body.find("hub.example.org"), std::string::npos) << read.body;
  const auto told = client.get("/api/notices");
  EXPECT_EQ(told.status, 200);
  EXPECT_NE(told.body.find("gui_settings.json could not be read"), std::string::npos) << told.body;
  EXPECT_EQ(client.get("/api/notices").body, R"({"notices":[]})");

  int kept = 0;
  for (const auto& e : std::filesystem::directory_iterator(home->config_dir()))
    if (e.path().filename().string().starts_with("gui_settings.json.damaged-")) {
      ++kept;
      EXPECT_EQ(quarn::testing::read_file_text(e.path().string()), R"({"signal":"wss://hub.example.org/ws","relay":tr)");
    }
  EXPECT_EQ(kept, 1);
  // The page's next change starts from defaults and leaves the kept copy alone.
  const auto posted = client.post("/api/settings", R"({"relay":true})");
  EXPECT_EQ(posted.status, 200) << posted.body;
  EXPECT_NE(quarn::testing::read_file_text(file.string()).find("\"relay\": true"), std::string::npos);
}

}  // namespace
}  // namespace quarn::webd
