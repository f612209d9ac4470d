// The transfer page that does not own the running session, on headless frames of the real
// application over live state: the conflict card and its three answers, the kept session's strip,
// and the stop confirmation of the frame loop with jobs waiting behind the session.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <GLFW/glfw3.h>

#include "agent/report/progress.hpp"
#include "gui/format/format.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/pages/dialog_bodies.hpp"
#include "gui/pages/switch_page.hpp"
#include "tests/support/gui/gui_frames.hpp"

namespace quarn::gui {
namespace {

using testing::GuiFrames;

class ConflictTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_language("en");
    app().security_level = SecurityProfile::Standard;
  }
  GuiApp& app() { return f.app(); }
  // A session of `owner`'s page in `state`, seen from `shown`.
  void session(std::uint8_t owner, std::uint8_t shown, std::uint8_t state = SESSION_CONNECTING) {
    app().transfer_page = owner;
    app().progress = std::make_shared<ProgressMeter>();
    app().transfer.with([&](SessionStatus& s) { s.state = state; });
    switch_page(app(), shown);
    f.run_frame();
  }
  bool shows(std::string_view key) { return app().items.find(key) != nullptr; }
  void queue_two() {
    app().job_queue.push_back(HostJob{"AAAAAAAAAAAAAAAAAAAAAAAAAA", nullptr});
    app().job_queue.push_back(HostJob{"BBBBBBBBBBBBBBBBBBBBBBBBBB", nullptr});
    app().queue_running = true;
  }
  GuiFrames f;
};

TEST_F(ConflictTest, ReceiveSessionSeenFromSendShowsTheCardInPlaceOfTheForm) {
  session(PAGE_RECEIVE, PAGE_SEND);
  EXPECT_TRUE(app().items.has_text("A Receive session is running"));
  EXPECT_FALSE(app().items.has_text("A Send session is running"));
  for (const char* key : {"conflict.disconnect", "conflict.keep", "activity.open"}) EXPECT_TRUE(shows(key)) << key;
  for (const char* key : {"action.primary", "form.code_field", "host.stop", "client.disconnect"})
    EXPECT_FALSE(shows(key)) << key;
  // The other way round names the Send session; the owner's own page has no card.
  session(PAGE_SEND, PAGE_RECEIVE, SESSION_CONNECTED);
  EXPECT_TRUE(app().items.has_text("A Send session is running"));
  session(PAGE_SEND, PAGE_SEND, SESSION_CONNECTED);
  EXPECT_FALSE(shows("conflict.keep"));
  EXPECT_TRUE(shows("host.stop"));
  // No card once the session has ended.
  session(PAGE_SEND, PAGE_RECEIVE, SESSION_DONE);
  EXPECT_FALSE(shows("conflict.keep"));
}

TEST_F(ConflictTest, KeepShowsTheStripUntilTheSessionEnds) {
  session(PAGE_RECEIVE, PAGE_SEND);
  ASSERT_TRUE(f.click("conflict.keep"));
  EXPECT_EQ(app().conflict_kept_page, PAGE_RECEIVE);
  f.run_frame();
  EXPECT_TRUE(app().items.has_text("Receive session running"));
  EXPECT_FALSE(shows("conflict.keep"));
  EXPECT_TRUE(shows("activity.open"));
  // A total of 0 bytes: no percentage, no rate.
  app().rate_meter.rate_ewma = 2'000'000;
  f.run_frame();
  EXPECT_FALSE(app().items.has_text("0 %  \xC2\xB7  " + format_rate(2'000'000)));
  app().transfer.with([](SessionStatus& s) { s.counts = TransferCounts{.done_bytes = 100, .total_bytes = 400}; });
  f.run_frame();
  EXPECT_TRUE(app().items.has_text("25 %  \xC2\xB7  " + format_rate(2'000'000)));
  // The session's own page shows itself; back on Send the strip again.
  switch_page(app(), PAGE_RECEIVE);
  f.run_frame();
  EXPECT_FALSE(app().items.has_text("Receive session running"));
  EXPECT_TRUE(shows("client.disconnect"));
  switch_page(app(), PAGE_SEND);
  f.run_frame();
  EXPECT_TRUE(app().items.has_text("Receive session running"));
  // Once no session runs the choice is forgotten: the next session starts with the card.
  app().transfer.with([](SessionStatus& s) { s.state = SESSION_DONE; });
  f.run_frame();
  EXPECT_EQ(app().conflict_kept_page, PAGE_NONE);
  session(PAGE_RECEIVE, PAGE_SEND);
  EXPECT_TRUE(shows("conflict.keep"));
}

TEST_F(ConflictTest, OpenActivityFromCardOrStripLeavesTheOtherViewsClosed) {
  for (const bool kept : {false, true}) {
    SCOPED_TRACE(kept);
    session(PAGE_SEND, PAGE_RECEIVE);
    if (kept) {
      ASSERT_TRUE(f.click("conflict.keep"));
      f.run_frame();
      ASSERT_TRUE(app().items.has_text("Send session running"));
    }
    ASSERT_TRUE(f.click("activity.open"));
    EXPECT_TRUE(app().show_activity);
    EXPECT_FALSE(app().show_speedtest);
    EXPECT_FALSE(app().show_contacts);
    EXPECT_EQ(app().conflict_kept_page, kept ? PAGE_SEND : PAGE_NONE);
  }
}

TEST_F(ConflictTest, DisconnectEmptiesTheQueueThenStopsTheSession) {
  session(PAGE_RECEIVE, PAGE_SEND, SESSION_CONNECTED);
  queue_two();
  f.run_frame();
  ASSERT_TRUE(f.click("conflict.disconnect"));
  EXPECT_EQ(app().transfer.copy().state, SESSION_DONE);
  EXPECT_TRUE(app().job_queue.empty());
  EXPECT_FALSE(app().queue_running);
  // The queue does not start again, and the Send page shows its own form.
  f.settle();
  EXPECT_TRUE(app().job_queue.empty());
  EXPECT_EQ(app().transfer.copy().state, SESSION_DONE);
  EXPECT_FALSE(shows("conflict.keep"));
  EXPECT_TRUE(shows("action.primary"));
}

TEST_F(ConflictTest, StopDialogNamesTheQueueAndConfirmStopsAllEscapeNothing) {
  enum class Answer { Escape, Cancel, Confirm };
  for (const Answer answer : {Answer::Escape, Answer::Cancel, Answer::Confirm}) {
    SCOPED_TRACE(static_cast<int>(answer));
    session(PAGE_SEND, PAGE_SEND, SESSION_CONNECTED);
    queue_two();
    app().stop_dialog_open = true;
    f.settle();
    EXPECT_TRUE(shows("activity.stop_confirm"));
    EXPECT_TRUE(app().items.has_text(
        "The current transfer and 2 queued job(s) will stop. The queue will be cleared."));
    EXPECT_TRUE(app().stop_dialog_open);  // drawing answers nothing
    if (answer == Answer::Escape) {
      f.press(GLFW_KEY_ESCAPE);
      f.run_frame();
    } else {
      ASSERT_TRUE(f.click(answer == Answer::Cancel ? "common.cancel" : "activity.stop_confirm"));
    }
    EXPECT_FALSE(app().stop_dialog_open);
    const bool stopped = answer == Answer::Confirm;
    EXPECT_EQ(app().transfer.copy().state, stopped ? SESSION_DONE : SESSION_CONNECTED);
    EXPECT_EQ(app().job_queue.size(), stopped ? 0u : 2u);
    EXPECT_EQ(app().queue_running, !stopped);
    f.settle();
    EXPECT_FALSE(shows("activity.stop_confirm"));
    EXPECT_EQ(app().job_queue.size(), stopped ? 0u : 2u);
    app().job_queue.clear();
    app().queue_running = false;
  }
}

// The question says what the stop ends: a host with nothing moving stops hosting its code; a
// transfer under way (or a queue behind it) is asked about as such.
TEST_F(ConflictTest, StopDialogWordsWhatTheStopEnds) {
  const std::string transfer_body = "The current transfer will stop. Partially received data may remain.";
  const std::string hosting_body =
      "Nothing is being sent right now. The code stops working: anyone who joins with it later finds nothing to "
      "receive.";
  const std::string queue_body = "The current transfer and 2 queued job(s) will stop. The queue will be cleared.";
  struct Case {
    const char* what;
    std::uint8_t owner, state;
    std::function<void(SessionStatus&)> status;
    bool queued;
    std::string title, body;
    const char* confirm;
  };
  const auto nothing = [](SessionStatus&) {};
  // A receiver of the hosting with `done` of its 100 bytes.
  const auto receiver_at = [](std::uint64_t done) {
    return [done](SessionStatus& s) {
      ReceiverRow r;
      r.total_bytes = 100;
      r.done_bytes = done;
      s.receivers.push_back(std::move(r));
    };
  };
  const auto receiver_mid_file = receiver_at(40);
  const auto receiver_done = receiver_at(100);
  const std::vector<Case> cases{
      {"hosting, waiting for a receiver", PAGE_SEND, SESSION_CONNECTING, nothing, false, "Stop hosting?", hosting_body,
       "activity.stop_hosting_confirm"},
      {"hosting a lobby nobody is in", PAGE_SEND, SESSION_CONNECTED, nothing, false, "Stop hosting?", hosting_body,
       "activity.stop_hosting_confirm"},
      {"hosting a lobby whose receiver has everything", PAGE_SEND, SESSION_CONNECTED, receiver_done, false,
       "Stop hosting?", hosting_body, "activity.stop_hosting_confirm"},
      {"hosting with a receiver connected", PAGE_SEND, SESSION_CONNECTED,
       [](SessionStatus& s) { s.route = "direct (host)"; }, false, "Stop current transfer?", transfer_body,
       "activity.stop_confirm"},
      {"hosting with files moving", PAGE_SEND, SESSION_CONNECTED,
       [](SessionStatus& s) { s.counts = TransferCounts{.done_chunks = 1, .total_chunks = 4}; }, false,
       "Stop current transfer?", transfer_body, "activity.stop_confirm"},
      {"hosting a lobby with a receiver mid-file", PAGE_SEND, SESSION_CONNECTED, receiver_mid_file, false,
       "Stop current transfer?", transfer_body, "activity.stop_confirm"},
      {"hosting with jobs queued", PAGE_SEND, SESSION_CONNECTING, nothing, true, "Stop current transfer?", queue_body,
       "activity.stop_confirm"},
      {"receiving, connecting", PAGE_RECEIVE, SESSION_CONNECTING, nothing, false, "Stop current transfer?",
       transfer_body, "activity.stop_confirm"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    app().transfer.with([](SessionStatus& s) { s = SessionStatus{}; });
    session(c.owner, c.owner, c.state);
    app().transfer.with(c.status);
    if (c.queued) queue_two();
    app().stop_dialog_open = true;
    f.settle();
    const StopWording wording = stop_wording(hosting_idle(app()), app().job_queue.size());
    EXPECT_EQ(wording.title, c.title);
    EXPECT_EQ(wording.body, c.body);
    EXPECT_TRUE(app().items.has_text(c.body));
    EXPECT_TRUE(shows(c.confirm));
    ASSERT_TRUE(f.click("common.cancel"));
    EXPECT_FALSE(app().stop_dialog_open);
    app().job_queue.clear();
    app().queue_running = false;
  }
  // Confirming the idle host's question ends the hosting.
  session(PAGE_SEND, PAGE_SEND, SESSION_CONNECTING);
  app().stop_dialog_open = true;
  f.settle();
  ASSERT_TRUE(f.click("activity.stop_hosting_confirm"));
  EXPECT_FALSE(app().stop_dialog_open);
  EXPECT_EQ(app().transfer.copy().state, SESSION_DONE);
}

}  // namespace
}  // namespace quarn::gui
