// The chat against the hub program with PostgreSQL behind its tag service and sign-in required:
// @gui and @cli are trusted contacts; @cli's message (the calls `quarn tag msg` makes) arrives
// live through the subscription and again in the history page, and is kept once; @gui's message,
// echoed at once as pending, is confirmed under the hub's id and is in @cli's history (what
// `quarn tag log` lists) as an incoming one.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>

#include "gui/app/chat_upkeep.hpp"
#include "gui/app/tag_upkeep.hpp"
#include "gui/pages/contacts/chat_gate.hpp"
#include "gui/pages/tag_events.hpp"
#include "gui/tags/chat_logic.hpp"
#include "gui/tags/tests/people_hub_window.hpp"
#include "tag/operations.hpp"

namespace quarn::gui {
namespace {

using namespace std::chrono_literals;

class ChatHub : public testing::PeopleHubWindow {
 protected:
  void SetUp() override {
    TagHubTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(claim_gui_and_cli_as_contacts());
    open_window([](GuiApp& a, Frame& fr) {
      tag_upkeep(a, fr);
      handle_tag_events(a, fr);
      take_chat_events(a, fr);
    });
  }

  const ChatLines& messages() { return app().chat.conversations["cli"].messages; }
};

TEST_F(ChatHub, MessagesBothWaysLiveAndInTheHistory) {
  ASSERT_TRUE(frames_until([&] { return app().tag_view.subscribed; }));

  auto sent = run(tag::send_message(as("cli-sub"), "gui", "hello from the command line"));
  ASSERT_TRUE(sent) << sent.error().display();
  ASSERT_TRUE(frames_until([&] { return !messages().empty(); }));
  EXPECT_EQ(messages()[0].id, sent->id);
  EXPECT_EQ(messages()[0].body, "hello from the command line");
  EXPECT_FALSE(messages()[0].mine);
  EXPECT_EQ(app().chat.conversations["cli"].unread, 1u);
  ASSERT_FALSE(app().notice_cards.empty());
  EXPECT_EQ(app().notice_cards.back().title, "New message from @cli");

  // The history page holds the same message: kept once, now with its sequence number.
  ChatActions actions;
  request_older_messages("cli", app().chat, actions);
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(std::get<chat_action::LoadMessages>(actions[0]).before, std::nullopt);
  run_chat_actions(app(), actions);
  ASSERT_TRUE(frames_until([&] { return app().chat.conversations["cli"].loaded; }));
  ASSERT_EQ(messages().size(), 1u);
  EXPECT_GT(messages()[0].seq, 0);
  EXPECT_EQ(app().chat.conversations["cli"].oldest_seq, messages()[0].seq);
  EXPECT_FALSE(app().chat.conversations["cli"].has_older);

  // @gui's answer: pending at once, confirmed under the hub's id.
  actions.clear();
  const std::string local = queue_outgoing_message("cli", app().chat, "and hello back", actions);
  ASSERT_EQ(messages().back().id, local);
  EXPECT_TRUE(messages().back().pending);
  run_chat_actions(app(), actions);
  ASSERT_TRUE(frames_until([&] { return !messages().back().pending; }));
  EXPECT_FALSE(messages().back().failed);
  EXPECT_NE(messages().back().id, local);
  auto log = run(tag::list_messages(as("cli-sub"), "gui"));
  ASSERT_TRUE(log) << log.error().display();
  ASSERT_EQ(log->size(), 2u);
  EXPECT_EQ((*log)[0].id, messages().back().id) << "newest first";
  EXPECT_EQ((*log)[0].body, "and hello back");
  EXPECT_FALSE((*log)[0].outgoing);
  EXPECT_TRUE((*log)[1].outgoing);
}

}  // namespace
}  // namespace quarn::gui
