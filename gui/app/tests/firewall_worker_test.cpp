#include "gui/app/firewall_worker.hpp"

#include <future>

#include <gtest/gtest.h>

#include "tests/support/gui/gui_frames.hpp"

namespace quarn::gui {
namespace {

using namespace std::chrono_literals;

TEST(FirewallWorker, TheCellIsBusyUntilTheWorkerWritesItsOutcome) {
  testing::GuiFrames f;
  GuiApp& app = f.app();
  testing::RepaintRecorder frames(app.repaint);
  app.firewall_state.with([](FirewallState& s) { s.message = "old message"; });
  std::promise<void> go;
  auto released = go.get_future().share();
  const auto seen = frames.posts();
  spawn_add_firewall_rule(app, [released](Shared<FirewallState> cell) {
    released.wait();  // the rule change takes as long as the test wants
    cell.with([](FirewallState& s) {
      s.adding = false;
      s.message = "firewall.added";
    });
  });
  // Back at once, with the cell busy and its old message gone.
  const FirewallState busy = app.firewall_state.copy();
  EXPECT_TRUE(busy.adding);
  EXPECT_FALSE(busy.message);
  go.set_value();
  ASSERT_TRUE(frames.wait_for_post_after(seen, 60s));
  const FirewallState done = app.firewall_state.copy();
  EXPECT_FALSE(done.adding);
  EXPECT_EQ(done.message, "firewall.added");
}

}  // namespace
}  // namespace quarn::gui
