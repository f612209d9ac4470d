// The main pages' small pieces on headless frames: the send target's labels, the account button's
// face, the activity page's empty state, code line and file rows, and the banners.
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <imgui.h>

#include "gui/pages/main_pieces.hpp"
#include "tests/support/gui/gui_frames.hpp"

namespace quarn::gui {
namespace {

using testing::GuiFrames;

// Draws single pieces of the main pages inside one fixed window and checks the texts, labels and
// state changes they leave behind. Each test passes a draw callback to this helper, and
// piece_click replays the same callback while it moves the pointer, presses and releases. The
// items are cleared before each drawing, so checks see the latest frame alone, and a piece has to
// be drawn once before it can be clicked.
void piece_frame(GuiFrames& f, const std::function<void(GuiApp&, Frame&)>& draw) {
  f.run_frame_with([&](GuiApp& app, Frame& frame) {
    app.items.clear();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(900, 700));
    ImGui::Begin("main pieces");
    draw(app, frame);
    ImGui::End();
  });
}

void piece_click(GuiFrames& f, const std::string& id, const std::function<void(GuiApp&, Frame&)>& draw) {
  const KitItem* item = f.app().items.find(id);
  ASSERT_NE(item, nullptr) << id;
  // The centre of the rectangle is worked out before the next frame clears the items that the
  // pointer refers to.
  f.move_mouse(item->rect.x + item->rect.width / 2, item->rect.y + item->rect.height / 2);
  piece_frame(f, draw);
  f.mouse_button(true);
  piece_frame(f, draw);
  f.mouse_button(false);
  piece_frame(f, draw);
}

TEST(MainPagePieces, SendTargetToggleWritesTheModeEvenWhenCurrent) {
  struct Case {
    std::uint8_t mode;
    const char* clicked;
    std::uint8_t written;
  };
  for (const Case& c : {Case{0, "offer.target_code", 0}, Case{0, "offer.target_tag", 1}, Case{1, "offer.target_tag", 1},
                        Case{1, "offer.target_code", 0}}) {
    SCOPED_TRACE(c.clicked);
    GuiFrames f;
    // Empty at the start of each case, so a click that writes the mode already in force can be
    // told from a click that writes nothing.
    std::optional<std::uint8_t> chosen;
    const auto draw = [&](GuiApp& app, Frame&) { send_target_toggle(app.items, c.mode, chosen); };
    piece_frame(f, draw);
    EXPECT_EQ(f.app().items.find("offer.target_code")->label, "With a code");
    EXPECT_EQ(f.app().items.find("offer.target_tag")->label, "To a @tag");
    piece_click(f, c.clicked, draw);
    EXPECT_EQ(chosen, c.written);
  }
}

// The limit counts characters, not bytes, and the ellipsis is part of it: the name of 23 is cut to
// 21 characters plus "…", which makes 22. The Cyrillic name takes far more than 22 bytes and must
// stay whole.
TEST(MainPagePieces, AccountFaceCutsTheNameAt22) {
  struct Case {
    std::string name;
    std::string shown;
  };
  const std::string n22 = "Alexandra Konstantinov";             // 22 characters
  const std::string n23 = "Alexandra Konstantinova";            // 23
  const std::string cyrillic22 = "Олександра Костянтинів";      // 22, two bytes each
  const std::vector<Case> cases = {
      {n22, n22}, {n23, "Alexandra Konstantino…"}, {cyrillic22, cyrillic22}, {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GuiFrames f;
    piece_frame(f, [&](GuiApp& app, Frame&) { account_button_face(app.items, std::nullopt, 24, c.name, 22); });
    const KitItem* face = f.app().items.find("account.face");
    ASSERT_NE(face, nullptr);
    EXPECT_EQ(face->label, c.shown);
    // The height passed in is 24, and the face must not shrink below it, not even for the empty
    // name.
    EXPECT_GE(face->rect.height, 24);
  }
}

TEST(MainPagePieces, ActivityPieces) {
  GuiFrames f;
  GuiApp& app = f.app();
  app.page = PAGE_RECEIVE;
  app.show_activity = true;
  std::vector<std::string> copied;
  // The copy goes into a local list instead of the system clipboard. The text arrives as a view,
  // so it is copied into a string before the call returns.
  f.frame().write_clipboard = [&](std::string_view t) { copied.emplace_back(t); };
  const std::vector<std::pair<std::string, std::string>> files = {{"a.bin", "hashing…"}, {"b.txt", "✓ saved"}};
  const auto draw = [&](GuiApp& a, Frame& frame) {
    activity_empty_state(a);
    activity_code_row(a, frame, "ABCDEFGHIJKLMNOPQRSTUVWXYZ");
    activity_file_rows(a.items, files);
  };
  piece_frame(f, draw);
  for (const char* text : {"No transfer activity", "Start a send or receive task to see live progress here.", "Code",
                           "ABCDEFGHIJKLMNOPQRSTUVWXYZ", "a.bin", "hashing…", "b.txt", "✓ saved"})
    EXPECT_TRUE(app.items.has_text(text)) << text;
  piece_click(f, "form.copy", draw);
  EXPECT_EQ(copied, std::vector<std::string>{"ABCDEFGHIJKLMNOPQRSTUVWXYZ"});
  // The test began on the Receive page with the activity view open, so both changes below have to
  // come from this click.
  piece_click(f, "page.send_title", draw);
  EXPECT_EQ(app.page, PAGE_SEND);
  EXPECT_FALSE(app.show_activity);
}

TEST(MainPagePieces, BannersShowTheNoticesAndDismissEmptiesThem) {
  GuiFrames f;
  GuiApp& app = f.app();
  app.notices = {"one.txt: permission denied", "two.txt: gone"};
  const auto draw = [](GuiApp& a, Frame&) { page_banners(a); };
  piece_frame(f, draw);
  EXPECT_TRUE(app.items.has_text("Some items weren't transferred:"));
  EXPECT_TRUE(app.items.has_text("• one.txt: permission denied"));
  EXPECT_TRUE(app.items.has_text("• two.txt: gone"));
  piece_click(f, "common.dismiss", draw);
  EXPECT_TRUE(app.notices.empty());
  // The dismissal happened while a frame was being drawn, so one more frame is needed to see the
  // banner gone.
  piece_frame(f, draw);
  EXPECT_FALSE(app.items.has_text("Some items weren't transferred:"));
}

}  // namespace
}  // namespace quarn::gui
