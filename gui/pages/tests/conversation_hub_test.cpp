// An open chat against the hub program with PostgreSQL behind its tag service and sign-in
// required: @gui and @cli trust each other; what @cli sends with `quarn tag msg` (the command line
// signed in by itself, with a keyring of its own) shows live in @gui's open chat; @gui's reply,
// typed and sent on the page, reaches `quarn tag log` with its quote line; and once the hub is
// gone, a send is marked as not delivered.

#include <gtest/gtest.h>

#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gui/app/chat_upkeep.hpp"
#include "gui/app/tag_upkeep.hpp"
#include "gui/pages/conversation/message_menu.hpp"
#include "gui/pages/page_bodies.hpp"
#include "gui/pages/tag_events.hpp"
#include "gui/tags/tests/people_hub_window.hpp"
#include "tag/operations.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/keyring.hpp"
#include "tests/support/process.hpp"
#include "tests/support/scoped_env.hpp"

namespace quarn::gui {
namespace conversation_hub_test {
namespace {

using namespace std::chrono_literals;

class ConversationHub : public testing::PeopleHubWindow {
 protected:
  void SetUp() override {
    TagHubTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(claim_gui_and_cli_as_contacts());
    ASSERT_NO_FATAL_FAILURE(sign_in_cli());
    open_window([](GuiApp& a, Frame& fr) {
      a.items.clear();
      tag_upkeep(a, fr);
      handle_tag_events(a, fr);
      take_chat_events(a, fr);
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(1000, 700));
      ImGui::Begin("page", nullptr, ImGuiWindowFlags_NoDecoration);
      draw_chat_gate(a);
      ImGui::End();
    });
  }

  quarn::testing::CommandResult cli_tag(std::vector<std::string> args) { return cli_->tag(std::move(args)); }

  Conversation& cli() { return app().chat.conversations["cli"]; }
  const ChatLine* shown(const std::string& body) {
    const auto& m = cli().messages;
    const auto at = std::ranges::find_if(m, [&](const ChatLine& l) { return l.body == body; });
    return at == m.end() ? nullptr : &*at;
  }
  // Writes `text` into the composer and clicks Send.
  void send(const std::string& text) {
    cli().draft = text;
    frame();
    ASSERT_TRUE(frames_->click("chat.send", [&] { frame(); }));
  }
};

TEST_F(ConversationHub, LinesArriveLiveRepliesCarryTheirQuoteAndAFailedSendIsMarked) {
  // The chat is open and its history loaded, the subscription up.
  ASSERT_TRUE(frames_until([&] { return app().items.find("chat.row.cli") != nullptr && app().tag_view.subscribed; }))
      << "row " << (app().items.find("chat.row.cli") != nullptr) << " subscribed " << app().tag_view.subscribed
      << " tag " << app().tag_view.my_tag.value_or("-") << " contacts " << app().tag_view.contacts.size();
  ASSERT_TRUE(frames_->click("chat.row.cli", [&] { frame(); }));
  ASSERT_TRUE(frames_until([&] { return cli().loaded && !cli().loading && app().items.find("chat.input"); }))
      << "loaded " << cli().loaded << " loading " << cli().loading << " input " << (app().items.find("chat.input") != nullptr)
      << " selected " << app().chat.selected_chat.value_or("-");

  const quarn::testing::CommandResult sent = cli_tag({"msg", "gui", "first line\nsecond line"});
  ASSERT_EQ(sent.exit_code, 0) << sent.output;
  EXPECT_NE(sent.output.find("sent to @gui"), std::string::npos) << sent.output;
  ASSERT_TRUE(frames_until([&] { return shown("first line\nsecond line") != nullptr; }));
  EXPECT_FALSE(shown("first line\nsecond line")->mine);
  EXPECT_TRUE(app().items.has_text("first line\nsecond line"));

  // Reply to it from the bubble's menu, then send.
  const std::size_t index = static_cast<std::size_t>(
      std::ranges::find_if(cli().messages, [](const ChatLine& l) { return l.body == "first line\nsecond line"; }) -
      cli().messages.begin());
  ChatActions none;
  apply_message_action(app().chat, MessageActionContext{"cli", "gui"}, MessageChoice{index, message_action::Reply{}},
                       none);
  send("  my answer ");
  const std::string body = "> first line\xE2\x80\xA6\nmy answer";
  ASSERT_TRUE(shown(body));
  EXPECT_TRUE(shown(body)->pending) << "shown at once";
  ASSERT_TRUE(frames_until([&] { return shown(body) && !shown(body)->pending; }));
  EXPECT_FALSE(shown(body)->failed);
  EXPECT_FALSE(shown(body)->id.starts_with("tmp-")) << "the hub's id replaced the local one";
  const quarn::testing::CommandResult log = cli_tag({"log", "gui"});
  ASSERT_EQ(log.exit_code, 0) << log.output;
  // @cli's own line, then the reply as @gui wrote it, its quote line first.
  const std::size_t mine = log.output.find("      first line\n      second line\n");
  const std::size_t reply = log.output.find("      > first line\xE2\x80\xA6\n      my answer\n");
  EXPECT_NE(mine, std::string::npos) << log.output;
  EXPECT_NE(reply, std::string::npos) << log.output;
  EXPECT_LT(mine, reply) << log.output;

  // With the hub gone the send fails: struck through, with the mark.
  hub_.reset();
  send("lost words");
  ASSERT_TRUE(frames_until([&] { return shown("lost words") && shown("lost words")->failed; }));
  frame();
  EXPECT_TRUE(app().items.find("chat.send_failed_hint"));
  EXPECT_TRUE(app().items.has_text("lost words"));
}

}  // namespace
}  // namespace conversation_hub_test
}  // namespace quarn::gui
