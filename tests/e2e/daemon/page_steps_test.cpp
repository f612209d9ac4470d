// A page script's step limit: it counts from when the script's browser may run, not from a wait for
// other tests' interface changes.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "tests/support/host_network.hpp"
#include "tests/support/page_browser/page_steps.hpp"
#include "tests/support/process.hpp"

using namespace std::chrono_literals;

namespace {

TEST(PageStepsLimit, AStepsLimitCountsFromWhenTheBrowserMayRun) {
  if (!quarn::testing::have_program("node")) GTEST_SKIP() << "node is not installed: run scripts/setup";
  quarn::testing::TempDir dir{"quarn-page-steps"};
  const std::string script = dir.path() + "/first_step.js";
  std::ofstream(script) << "const fs = require('fs');\n"
                           "const config = JSON.parse(process.argv[2]);\n"
                           "fs.writeFileSync(config.sync + '/first.ready', '');\n"
                           "console.log('\\n{}');\n";
  // A lock of this test's own: holding the machine's would stop every other test's browser.
  quarn::testing::TempDir locks{"quarn-page-steps-lock"};
  quarn::testing::PageSteps steps(locks.path());
  // Another test changes this namespace's interfaces for longer than the step's limit.
  std::optional<quarn::testing::HostNetworkLock> change;
  change.emplace(quarn::testing::HostNetworkLock::Mode::Change, 15s, locks.path());
  auto ran = steps.run(script, quarn::json::Object{});
  std::thread done([&] {
    std::this_thread::sleep_for(20s);
    change.reset();
  });
  EXPECT_TRUE(steps.reached("first", ran, 10s));
  done.join();
  EXPECT_EQ(ran.get()["error"], "");
}

}  // namespace
