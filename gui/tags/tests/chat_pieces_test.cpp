// The chat, contacts and claim pieces on headless frames: what each draws for its cases, the
// colours the presence and the pin mark take, and what a click on each reports.

#include <gtest/gtest.h>

#include <imgui.h>

#include <functional>
#include <string>
#include <vector>

#include "gui/tags/claim_dialog.hpp"
#include "gui/tags/pieces/chat_pieces.hpp"
#include "gui/widgets/icons.hpp"
#include "tests/support/gui/gui_frames.hpp"

namespace quarn::gui {
namespace {

using testing::GuiFrames;

// Each piece is drawn alone into an emptied item table, then judged by the texts, items and vertex
// colours of that frame. Pieces that can be clicked report into a list or slot owned by the test,
// which the body captures by reference; click runs the same body over four frames, so the report
// outlives the frame that made it. items() and drew_colour speak of the latest frame only, so
// expectations must follow the draw they are about.
class ChatPieces : public ::testing::Test {
 protected:
  // One frame drawing `body` inside a plain window.
  void draw(const std::function<void(ItemTable&)>& body) {
    f_.run_frame_with([&](GuiApp& app, Frame&) {
      // Emptied before the body runs, so no item or text of an earlier frame can satisfy an
      // expectation.
      app.items.clear();
      // A fixed place and size keep an item's rectangle the same from frame to frame; click aims
      // at a rectangle recorded one frame earlier.
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(800, 400));
      ImGui::Begin("pieces", nullptr, ImGuiWindowFlags_NoDecoration);
      body(app.items);
      ImGui::End();
    });
  }
  // A click on the item drawn by `body`, over the frames ImGui needs for it.
  void click(std::string_view key, const std::function<void(ItemTable&)>& body) {
    // ImGui works out hover, press and release frame by frame, so each mouse change gets a frame
    // of its own after this one has recorded where the item is.
    draw(body);
    const KitItem* item = items().find(key);
    // A failed ASSERT leaves only this helper; the calling test runs on and fails again where it
    // expects the click's report.
    ASSERT_TRUE(item) << key;
    // The pointer is used before the next draw, which empties the table it points into.
    f_.move_mouse(item->rect.x + item->rect.width / 2, item->rect.y + item->rect.height / 2);
    draw(body);
    f_.mouse_button(true);
    draw(body);
    f_.mouse_button(false);
    draw(body);
  }
  const ItemTable& items() { return f_.app().items; }
  // Whether the last frame drew a vertex of this colour.
  static bool drew_colour(Rgba c) {
    // The comparison is on the whole packed value, alpha included, so a faded or blended shade
    // does not count.
    const ImU32 want = IM_COL32(c.r, c.g, c.b, c.a);
    const ImDrawData* data = ImGui::GetDrawData();
    // With no rendered frame GetDrawData is null, the loop never starts and the answer is false.
    for (int i = 0; data && i < data->CmdListsCount; ++i)
      for (const ImDrawVert& v : data->CmdLists[i]->VtxBuffer)
        if (v.col == want) return true;
    return false;
  }

  GuiFrames f_;
};

TEST_F(ChatPieces, TheHeaderShowsPresenceOnlyWhenKnown) {
  struct Case {
    Presence presence;
    std::vector<std::string> texts;
    bool green;
  };
  const std::vector<Case> cases = {
      {Presence::Unknown, {"@bob"}, false},
      {Presence::Online, {"@bob", "online"}, true},
      {Presence::Offline, {"@bob", "offline"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.texts.back());
    draw([&](ItemTable& items) { conversation_header(items, "bob", c.presence, {}); });
    EXPECT_EQ(items().texts(), c.texts);
    // Offline must not draw the green either: the colour has to tell the two known states apart,
    // not just be present.
    EXPECT_EQ(drew_colour(PRESENCE_ONLINE), c.green);
  }
  EXPECT_EQ(PRESENCE_ONLINE, (Rgba{72, 180, 97, 255}));
  // The handle is the hub's text: a direction override in it shows as its escape.
  draw([&](ItemTable& items) { conversation_header(items, "bob\u202egnp.exe", Presence::Unknown, {}); });
  // The single character U+202E becomes eight visible ones, from the backslash to the closing
  // brace.
  EXPECT_EQ(items().texts(), (std::vector<std::string>{"@bob\\u{202e}gnp.exe"}));
}

TEST_F(ChatPieces, ThePinMarkIsTheIconFontsGlyphOrTheKitsSymbol) {
  draw([](ItemTable& items) { pinned_message_bar(items, "see you at 8", false, {}); });
  EXPECT_EQ(items().texts(), (std::vector<std::string>{std::string(icon_glyph(Icon::Pin)), "see you at 8"}));
  EXPECT_LE(icon_code_point(Icon::Pin), 0xFFFF);  // within ImGui's 16-bit glyph range
  draw([](ItemTable& items) { pinned_message_bar(items, "see you at 8", true, {}); });
  EXPECT_EQ(items().texts()[0], "\xEE\x9C\x98");  // U+E718
}

TEST_F(ChatPieces, SuggestionsDrawOneButtonEachAndAClickPicksIt) {
  std::vector<ClaimAction> actions;
  const std::vector<std::string> none;
  draw([&](ItemTable& items) { tag_suggestion_buttons(items, none, actions); });
  // With no handles not even a text is drawn, so an empty list leaves no heading behind.
  EXPECT_TRUE(items().items().empty());
  EXPECT_TRUE(items().texts().empty());

  const std::vector<std::string> handles = {"alice_2", "alice_x"};
  auto body = [&](ItemTable& items) { tag_suggestion_buttons(items, handles, actions); };
  draw(body);
  ASSERT_EQ(items().items().size(), 2u);
  EXPECT_EQ(items().items()[0].label, "@alice_2");
  EXPECT_EQ(items().items()[1].label, "@alice_x");
  click("@alice_x", body);
  // Five frames have run this body, one draw and four in click, yet there is one entry: a click
  // reports once, and without the @ of the label.
  EXPECT_EQ(actions, (std::vector<ClaimAction>{claim_action::PickSuggestion{"alice_x"}}));
}

// The hub's suggestions and a taken handle show their unsafe characters as escapes; a click still
// picks the handle itself.
TEST_F(ChatPieces, OutsideHandlesInTheClaimPiecesShowAsTheirEscapes) {
  const struct {
    std::string handle, at;
  } cases[] = {{"bob\u202egnp.exe", "@bob\\u{202e}gnp.exe"}, {"bob", "@bob"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at);
    std::vector<ClaimAction> actions;
    const std::vector<std::string> handles = {c.handle};
    auto body = [&](ItemTable& items) { tag_suggestion_buttons(items, handles, actions); };
    draw(body);
    ASSERT_EQ(items().items().size(), 1u);
    EXPECT_EQ(items().items()[0].label, c.at);
    // The item is looked up by its escaped label while the action must hold the raw handle; a
    // piece that reported its label would fail the first case.
    click(c.at, body);
    EXPECT_EQ(actions, (std::vector<ClaimAction>{claim_action::PickSuggestion{c.handle}}));

    std::string input;
    ClaimStatus status = ClaimTaken{c.handle, {}};
    std::optional<TagInstant> edited;
    const std::vector<std::string> none;
    // The input and both suggestion lists are empty, so a handle on screen can only come from the
    // taken status.
    ClaimView view{input, status, edited, none, actions};
    draw([&](ItemTable& items) { claim_dialog_body(view, items, nullptr); });
    EXPECT_TRUE(items().has_text(c.at + " \u2014 Already taken"));
    for (const std::string& t : items().texts()) EXPECT_EQ(t.find("\u202e"), std::string::npos) << t;
  }
}

TEST_F(ChatPieces, AGateWithoutAButtonYieldsNothingAndOneWithItsClick) {
  std::vector<NoticeButton> actions;
  auto unsupported = [&](ItemTable& items) { chat_gate_notice(items, "This server does not support chat.", std::nullopt, actions); };
  draw(unsupported);
  EXPECT_TRUE(items().items().empty());
  EXPECT_EQ(items().texts(), (std::vector<std::string>{"This server does not support chat."}));
  EXPECT_TRUE(actions.empty());

  auto signed_out = [&](ItemTable& items) {
    chat_gate_notice(items, "Sign in to use contacts and chat.", GateButton{"settings.sign_in", "Sign in"}, actions);
  };
  // Looked up by the button's key, not by its label "Sign in".
  click("settings.sign_in", signed_out);
  EXPECT_EQ(actions.size(), 1u);
}

TEST_F(ChatPieces, AnAcceptedOfferHasNoCancel) {
  std::optional<CancelOutgoingOffer> slot;
  draw([&](ItemTable& items) { offer_cancel_button(items, true, "o1", slot); });
  EXPECT_TRUE(items().items().empty());
  auto waiting = [&](ItemTable& items) { offer_cancel_button(items, false, "o1", slot); };
  click("common.cancel", waiting);
  // An empty optional never equals a value, so this also fails when the click reported nothing.
  EXPECT_EQ(slot, (CancelOutgoingOffer{"o1"}));
}

TEST_F(ChatPieces, TheLoadingRowSaysSo) {
  draw([](ItemTable& items) { contacts_loading_row(items, nullptr); });
  // The ellipsis is the one character U+2026, not three full stops.
  EXPECT_EQ(items().texts(), (std::vector<std::string>{"Loading\u2026"}));
}

}  // namespace
}  // namespace quarn::gui
