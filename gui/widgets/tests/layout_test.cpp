// The panels: one filled with the window's clear colour leaves its fill to the clear (a full-window
// blend is most of a frame's cost under a software rasteriser); any other fill paints itself.
#include "gui/widgets/layout.hpp"

#include <gtest/gtest.h>
#include <imgui.h>

#include <string_view>

#include "tests/support/gui/gui_frames.hpp"

namespace quarn::gui {
namespace {

using testing::GuiFrames;

// The filled rectangles of the list owned by window `name` in the last frame whose colour is `fill`.
int fills_of(std::string_view name, Rgba fill) {
  const ImU32 want = IM_COL32(fill.r, fill.g, fill.b, fill.a);
  int count = 0;
  const ImDrawData& data = *ImGui::GetDrawData();
  for (int l = 0; l < data.CmdListsCount; ++l) {
    const ImDrawList& list = *data.CmdLists[l];
    if (!list._OwnerName || name != list._OwnerName) continue;
    int same = 0;
    for (const ImDrawVert& v : list.VtxBuffer) same += v.col == want ? 1 : 0;
    count += same / 4;
  }
  return count;
}

TEST(Panel, OfTheClearColourPaintsNoFillAndOfAnotherItsOwn) {
  GuiFrames frames;
  for (const bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    const Rgba clear = palette_for(dark).panel_fill;
    const Rgba other = palette_for(dark).window_fill;
    ASSERT_NE(clear, other);
    frames.run_frame_with([&](GuiApp&, Frame&) {
      write_palette(palette_for(dark), ImGui::GetStyle(), 1);
      begin_panel("##clear-panel", {0, 0, 400, 300}, {clear, 8, 8});
      ImGui::TextUnformatted("inside");
      end_panel();
      begin_panel("##other-panel", {400, 0, 400, 300}, {other, 8, 8});
      ImGui::TextUnformatted("inside");
      end_panel();
    });
    EXPECT_EQ(fills_of("##clear-panel", clear), 0);
    EXPECT_EQ(fills_of("##other-panel", other), 1);
  }
}

}  // namespace
}  // namespace quarn::gui
