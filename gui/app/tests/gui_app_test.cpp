/*
 * Checks the application record from its start values through its state queries to its teardown.
 * Queries such as transfer_active and decide_dialog_in_front derive their answer from fields that
 * the tests set directly, without drawing anything. The last test runs a real task on the app's
 * own runtime and then follows the closing order: exit notice, destruction of the record,
 * disarming of the repaint handle. That order matters because the task and the shell hold copies
 * of the handle that outlive the record.
 */
#include "gui/app/gui_app.hpp"

#include <atomic>
#include <chrono>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "core/env.hpp"
#include "gui/app/modal_dialogs.hpp"
#include "tests/support/gui/gui_frames.hpp"

namespace quarn::gui {
namespace {

using namespace std::chrono_literals;
using testing::GuiFrames;
using testing::RepaintRecorder;

TEST(GuiApp, StartsWithTheStartValuesAndItsOwnRuntime) {
  // Set before the app is built, since the runtime's worker count is fixed during construction.
  EnvOverride env{{"QUARN_WORKER_THREADS", "3"}};
  GuiApp app;
  ASSERT_TRUE(app.runtime);
  EXPECT_EQ(app.runtime->workers(), 3u);
  EXPECT_EQ(app.transfer_page, PAGE_NONE);
  EXPECT_EQ(app.conflict_kept_page, PAGE_NONE);
  EXPECT_EQ(app.page, PAGE_SEND);
  EXPECT_FALSE(app.dark_palette);
  EXPECT_FALSE(app.window_fitted);
  EXPECT_FALSE(app.security_level.has_value());
  EXPECT_FALSE(app.bench_stop->load());
  EXPECT_TRUE(app.settings_written.empty());
  EXPECT_FALSE(transfer_active(app));
  EXPECT_TRUE(app.sas_prompts.copy().empty());
  // The start-up check has not run: no firewall, no rule, nothing being added.
  const FirewallState firewall = app.firewall_state.copy();
  // The four flags are joined, so a single one that starts as true fails the check.
  EXPECT_FALSE(firewall.checked || firewall.firewall_on || firewall.rule_present || firewall.adding);
  ASSERT_TRUE(app.send_catalog);
  ASSERT_TRUE(app.progress);
}

TEST(GuiApp, TransferActiveWhileConnectingOrConnected) {
  GuiApp app;
  // One app goes through all the states, so the finished and failed cases also show that activity
  // ends after a connection.
  for (auto [state, active] : {std::pair{SESSION_IDLE, false}, {SESSION_CONNECTING, true}, {SESSION_CONNECTED, true},
                               {SESSION_DONE, false}, {SESSION_FAILED, false}}) {
    app.transfer.with([&](SessionStatus& s) { s.state = state; });
    EXPECT_EQ(transfer_active(app), active) << int(state);
  }
}

TEST(GuiApp, ALaunchWithACodeOpensReceiveWithThatCode) {
  GuiFrames frames;
  GuiApp& app = frames.app();
  app.room_code = "whatever-was-there";
  // The code given at launch replaces whatever was there, and the frame run afterwards must not
  // replace it again.
  open_receive(app, "ripple-lunar-ocean-harbor-tiger-maple");
  frames.run_frame();
  EXPECT_EQ(app.page, PAGE_RECEIVE);
  EXPECT_EQ(app.room_code, "ripple-lunar-ocean-harbor-tiger-maple");
}

TEST(DialogInFront, AnyOpenDialogOrAWaitingConfirmation) {
  struct Case {
    const char* name;
    void (*set)(GuiApp&);
    bool in_front;
  };
  const Case cases[] = {
      {"nothing", [](GuiApp&) {}, false},
      {"security level not chosen", [](GuiApp& a) { a.security_level.reset(); }, true},
      {"not chosen but locked", [](GuiApp& a) { a.security_level.reset(), a.profile_locked = true; }, false},
      {"stop dialog", [](GuiApp& a) { a.stop_dialog_open = true; }, true},
      {"reset dialog", [](GuiApp& a) { a.reset_dialog_open = true; }, true},
      {"clear diagnostics", [](GuiApp& a) { a.clear_diag_dialog_open = true; }, true},
      {"firewall window", [](GuiApp& a) { a.firewall_window_open = true; }, true},
      {"connection window", [](GuiApp& a) { a.connection_window_open = true; }, true},
      {"account window", [](GuiApp& a) { a.account_window_open = true; }, true},
      {"speed-test window", [](GuiApp& a) { a.speedtest_window = SpeedtestWindow::Running; }, true},
      {"claim dialog asked for",
       [](GuiApp& a) {
         // The request alone is not enough: this case also has an account and a loaded profile.
         a.tag_view.account = "a", a.tag_view.profile_loaded = true, a.tag_view.claim_dialog_requested = true;
       },
       true},
      {"claim dialog asked for, a handle held",
       [](GuiApp& a) {
         // The same request with a handle already held opens nothing, so it must not block the
         // keys either.
         a.tag_view.account = "a", a.tag_view.profile_loaded = true, a.tag_view.claim_dialog_requested = true;
         a.tag_view.my_tag = "ann";
       },
       false},
      {"incoming offer", [](GuiApp& a) { a.incoming_offers.push_back({.id = "o1"}); }, true},
      {"confirmation waiting",
       [](GuiApp& a) { a.sas_prompts.with([](SasPrompts& p) { p.push_back(SasPrompt{.code = "12345678"}); }); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new app per case keeps one open dialog from hiding a missing check for the next.
    GuiApp app;
    // A level is chosen before the case's own change, as otherwise the first-run dialog would make
    // every unlocked case true.
    app.security_level = SecurityProfile::Standard;
    c.set(app);
    Frame frame;
    decide_dialog_in_front(app, frame);
    EXPECT_EQ(app.dialog_in_front, c.in_front);
  }
}

// Loops without an end of its own, so only the runtime's shutdown can stop it. The handle and the
// counter are taken by value, which lets the coroutine own them while it is suspended.
boost::asio::awaitable<void> keep_asking(RepaintHandle repaint, std::shared_ptr<std::atomic<int>> rounds) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    repaint.request();
    ++*rounds;
    timer.expires_after(1ms);
    auto wait = timer.async_wait(boost::asio::use_awaitable);
    // The coroutine is suspended here between rounds, and the runtime can drop it at this point
    // without its help.
    co_await std::move(wait);
  }
}

// The counter shows whether the task still runs, and the recorder whether a repaint still gets
// through. Both must stand still after teardown.
TEST(GuiApp, ClosingWhileATaskRunsStopsItAndNothingPostsAfterTeardown) {
  auto app = std::make_unique<GuiApp>();
  const RepaintHandle repaint = app->repaint;  // the shell's copy outlives the record
  RepaintRecorder recorder(repaint);
  auto rounds = std::make_shared<std::atomic<int>>(0);
  auto task = keep_asking(repaint, rounds);
  boost::asio::co_spawn(app->runtime->executor(), std::move(task), boost::asio::detached);
  // Waiting until posts have gone past 3 proves that the task has been running for several rounds
  // before the app is closed.
  ASSERT_TRUE(recorder.wait_for_post_after(3));

  // The shell's order: exit notice, the runtime stopped and joined with the record, then the handle.
  exit_notice(*app);
  EXPECT_TRUE(app->bench_stop->load());
  // Destroying the record stops and joins its runtime, so no worker can raise the counter once
  // this returns.
  app.reset();
  const int after_join = rounds->load();
  // Disarming is a separate step, because this copy of the handle would otherwise still post after
  // the app is gone.
  repaint.disarm();
  const std::uint64_t posts = recorder.posts();
  repaint.request();  // as a straggler would
  EXPECT_EQ(recorder.posts(), posts);
  EXPECT_EQ(rounds->load(), after_join);
}

}  // namespace
}  // namespace quarn::gui
