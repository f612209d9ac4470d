#include "gui/pages/cloud/cloud_paths.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <imgui.h>

#include "gui/i18n/i18n.hpp"
#include "gui/widgets/palette.hpp"
#include "tests/support/gui/gui_frames.hpp"

namespace quarn::gui {
namespace {

using testing::GuiFrames;

TEST(CloudPaths, JoinPathDropsTheFoldersTrailingSlashesAndKeepsTheName) {
  struct Case {
    const char* folder;
    const char* name;
    const char* joined;
  };
  for (const Case& c : std::vector<Case>{{"", "report.pdf", "report.pdf"},
                                         {"docs", "report.pdf", "docs/report.pdf"},
                                         {"docs/", "report.pdf", "docs/report.pdf"},
                                         {"docs//", "report.pdf", "docs/report.pdf"},
                                         {"///", "report.pdf", "report.pdf"},
                                         {"a/b", " x/y ", "a/b/ x/y "}}) {
    SCOPED_TRACE(c.folder);
    EXPECT_EQ(join_path(c.folder, c.name), c.joined);
  }
}

TEST(CloudPaths, TheParentIsThePartBeforeTheLastSlash) {
  struct Case {
    const char* path;
    const char* parent;
  };
  for (const Case& c : std::vector<Case>{{"a/b/c", "a/b"}, {"a/b/", "a"}, {"a", ""}, {"", ""}, {"a//", ""}}) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(cloud_parent_path(c.path), c.parent);
  }
}

TEST(CloudPaths, AMoveTargetMayNotLieInAMovedFolderNorHoldEveryItemAlready) {
  const ItemRef docs{"docs", "docs", true};
  const ItemRef note{"docs/note.txt", "note.txt", false};
  const ItemRef top{"top.txt", "top.txt", false};
  struct Case {
    const char* name;
    std::vector<ItemRef> items;
    const char* dest;
    bool is_move;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"a folder into its own child", {docs}, "docs/old", true, false},
      {"a folder copied into its own child", {docs}, "docs/old", false, false},
      {"a folder into itself", {docs}, "docs", false, false},
      {"a folder beside a longer name", {docs}, "docs2", true, true},
      {"a copy beside a longer name", {docs}, "docs2", false, true},
      {"a move into the items' own folder", {note}, "docs", true, false},
      {"a copy into the items' own folder", {note}, "docs", false, true},
      {"a move to the root of a root item", {top}, "", true, false},
      {"a move where one item is elsewhere", {note, top}, "docs", true, true},
      {"a file into a folder named like it", {note}, "docs/note.txt", true, true},
      {"no items", {}, "elsewhere", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(valid_move_target(c.items, c.dest, c.is_move), c.valid);
  }
}

TEST(CloudPaths, CompactDurationsTruncateToTheLargestWholeUnit) {
  struct Case {
    std::int64_t secs;
    const char* text;
  };
  for (const Case& c : std::vector<Case>{{-5, "0s"}, {0, "0s"}, {59, "59s"}, {60, "1m"}, {3'599, "59m"},
                                         {3'600, "1h"}, {7'199, "1h"}, {86'399, "23h"}, {172'800, "2d"}}) {
    SCOPED_TRACE(c.secs);
    EXPECT_EQ(compact_duration(c.secs), c.text);
  }
}

TEST(CloudPaths, TheItemCountIsOneTextForEveryCount) {
  set_language("en");
  EXPECT_EQ(items_label(0), "0 items");
  EXPECT_EQ(items_label(1), "1 items");
  EXPECT_EQ(items_label(12), "12 items");
  set_language("de");
  EXPECT_EQ(items_label(3), "3 Elemente");
  set_language("en");
}

TEST(CloudPaths, TheCounterCountsCodePointsAndWarnsAboveTheMaximum) {
  EXPECT_EQ(char_count("ab\xF0\x9F\x98\x80"), 3u);  // an emoji counts as one
  EXPECT_EQ(char_count("\xC3\xA9t\xC3\xA9"), 3u);
  EXPECT_EQ(char_count(""), 0u);
  EXPECT_EQ(char_count("a\xFF" "b"), 3u);  // a stray byte counts as one

  GuiFrames frames;
  frames.run_frame_with([](GuiApp& app, Frame&) {
    ImGui::Begin("counter");
    char_count_label(app.items, "ab\xF0\x9F\x98\x80", 3);
    char_count_label(app.items, "abcd", 3);
    const Rgba weak = char_count_colour(3, 3);
    const Rgba over = char_count_colour(4, 3);
    EXPECT_EQ(over, current_palette().warn);
    EXPECT_NE(weak, over);
    const ImVec4 disabled = ImGui::GetStyle().Colors[ImGuiCol_TextDisabled];
    EXPECT_EQ(weak.r, static_cast<std::uint8_t>(disabled.x * 255.0f + 0.5f));
    ImGui::End();
  });
  EXPECT_TRUE(frames.app().items.has_text("3 / 3"));
  EXPECT_TRUE(frames.app().items.has_text("4 / 3"));
}

TEST(CloudPaths, ThePickerTreeDrawsOpenNodesFromTheCacheAndAPlaceholderWhileUnknown) {
  PickerState picker;
  picker.expanded = {"", "a", "a/x", "b"};
  picker.cache[""] = std::vector<std::string>{"a", "b", "c"};
  picker.cache["a"] = std::vector<std::string>{"x"};
  picker.cache["b"] = std::nullopt;  // its listing runs
  // "a/x" is open with no entry yet; "c" is closed.
  std::vector<std::string> drawn;
  PickerRows rows;
  rows.row = [&](const std::string& path, std::string_view name, int depth, bool open) {
    drawn.push_back(std::to_string(depth) + " " + path + " " + std::string(name) + (open ? " open" : ""));
  };
  rows.placeholder = [&](int depth) { drawn.push_back(std::to_string(depth) + " listing"); };
  picker_tree_node(picker, rows, "", "Cloud", 0);
  EXPECT_EQ(drawn, (std::vector<std::string>{"0  Cloud open", "1 a a open", "2 a/x x open", "3 listing",
                                             "1 b b open", "2 listing", "1 c c"}));
}

// Rows dragged from a source button onto folder rows: only a row that may take them accepts the
// drop, which carries the rows and whether Ctrl was held at the release.
TEST(CloudPaths, ADropLandsOnlyOnAFolderThatMayTakeTheRows) {
  GuiFrames frames;
  CloudTab& tab = frames.app().cloud;
  tab.drag_key = 7;
  tab.drag_items = {{"a/x.txt", "x.txt", false}};
  std::optional<DropResult> into_a, into_b;
  ImVec2 source, row_a, row_b;
  std::uint64_t payload_key = 7;
  auto body = [&](GuiApp& app, Frame&) {
    app.items.clear();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(600, 400));
    ImGui::Begin("drop-rows", nullptr, ImGuiWindowFlags_NoDecoration);
    ImGui::Button("source", ImVec2(200, 30));
    source = ImVec2((ImGui::GetItemRectMin().x + ImGui::GetItemRectMax().x) / 2, ImGui::GetItemRectMin().y + 15);
    if (ImGui::BeginDragDropSource(ImGuiDragDropFlags_SourceNoPreviewTooltip)) {
      ImGui::SetDragDropPayload(CLOUD_DRAG_PAYLOAD, &payload_key, sizeof payload_key);
      ImGui::EndDragDropSource();
    }
    ImGui::Button("folder a", ImVec2(200, 30));
    row_a = ImVec2(ImGui::GetItemRectMin().x + 100, ImGui::GetItemRectMin().y + 15);
    if (auto d = folder_drop_target(app.cloud, "a")) into_a = d;
    ImGui::Button("folder b", ImVec2(200, 30));
    row_b = ImVec2(ImGui::GetItemRectMin().x + 100, ImGui::GetItemRectMin().y + 15);
    if (auto d = folder_drop_target(app.cloud, "b")) into_b = d;
    ImGui::End();
  };
  auto drag_to = [&](ImVec2 target, bool with_ctrl) {
    frames.run_frame_with(body);
    frames.move_mouse(source.x, source.y);
    frames.run_frame_with(body);
    frames.mouse_button(true);
    frames.run_frame_with(body);
    for (int step = 1; step <= 4; ++step) {
      frames.move_mouse(source.x + (target.x - source.x) * step / 4, source.y + (target.y - source.y) * step / 4);
      frames.run_frame_with(body);
    }
    EXPECT_EQ(dragged_items(tab) != nullptr, payload_key == tab.drag_key);  // the drag carries this view's rows
    ImGui::GetIO().KeyCtrl = with_ctrl;
    frames.mouse_button(false);
    frames.run_frame_with(body);
    ImGui::GetIO().KeyCtrl = false;
    frames.run_frame_with(body);
  };

  // The rows' own folder refuses a move.
  drag_to(row_a, false);
  EXPECT_FALSE(into_a);
  EXPECT_FALSE(into_b);
  // Another folder takes it; Ctrl at the release makes it a copy.
  drag_to(row_b, true);
  EXPECT_FALSE(into_a);
  ASSERT_TRUE(into_b);
  EXPECT_EQ(into_b->dest, "b");
  EXPECT_EQ(into_b->items, tab.drag_items);
  EXPECT_TRUE(into_b->copy);
  // A payload of an older drag names no rows.
  payload_key = 6;
  into_b.reset();
  drag_to(row_b, false);
  EXPECT_FALSE(into_b);
}

}  // namespace
}  // namespace quarn::gui
