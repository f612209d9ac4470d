// The real quarnd's defaults, which a second start by the same user asks for to recognise it.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/version.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/daemon/client.hpp"
#include "tests/support/daemon/daemon_proc.hpp"

namespace quarn::webd {
namespace {

TEST(DefaultsProgram, ASecondStartRecognisesTheRunningDaemon) {
  auto home = std::make_shared<quarn::testing::DaemonHome>(quarn::testing::program_path("quarnd"));
  ASSERT_TRUE(home->ok()) << home->error();
  quarn::testing::DaemonProc first(home, {.args = {"--no-open", "--signal", "wss://hub.example/ws"}});
  ASSERT_TRUE(first.ok()) << first.error();

  quarn::testing::DaemonClient client("127.0.0.1", first.port(), first.token());
  const auto defaults = client.get("/api/defaults");
  ASSERT_EQ(defaults.status, 200) << defaults.body;
  auto value = json::parse(defaults.body);
  ASSERT_TRUE(value) << defaults.body;
  EXPECT_EQ(*value->as_object()->find("signalUrl")->as_string(), "wss://hub.example/ws");
  EXPECT_EQ(*value->as_object()->find("version")->as_string(), APP_VERSION);
  EXPECT_FALSE(value->as_object()->find("downloadDir")->as_string()->empty());

  // The token file is the running daemon's own: the second start opens its page with it.
  const auto second = home->run({"--addr", first.addr()});
  EXPECT_EQ(second.exit_code, 0) << second.output;
  EXPECT_EQ(second.output, "quarnd: already running at " + first.base_url() + " — opening the browser\n");
  EXPECT_EQ(home->wait_for_opened(1), std::vector<std::string>{first.entry_url()});
  EXPECT_TRUE(first.running());
}

}  // namespace
}  // namespace quarn::webd
