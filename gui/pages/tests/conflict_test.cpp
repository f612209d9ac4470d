// The transfer page that does not own the running session, on headless frames of the real
// application over live state: the conflict card and its three answers, the kept session's strip,
// and the stop confirmation of the frame loop with jobs waiting behind the session.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include <GLFW/glfw3.h>

#include "gui/format/format.hpp"
#include "gui/i18n/i18n.hpp"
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
  // Without a queue the plain question.
  session(PAGE_SEND, PAGE_SEND, SESSION_CONNECTED);
  app().stop_dialog_open = true;
  f.settle();
  EXPECT_TRUE(app().items.has_text("The current transfer will stop. Partially received data may remain."));
}

}  // namespace
}  // namespace quarn::gui
