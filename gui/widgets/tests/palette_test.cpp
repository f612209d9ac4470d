/*
 * Checks the colours of the light and dark palettes, then how write_palette copies a palette into
 * an ImGui style and makes it the current one. The first test reads the palettes directly through
 * a table of accessors, and the second compares the written style with the palette it came from.
 */
#include "gui/widgets/palette.hpp"

#include <gtest/gtest.h>
#include <imgui.h>

namespace quarn::gui {
namespace {

// The floats are compared exactly, so this holds only if the style's values come out bit for bit
// equal to a byte divided by 255.
bool same(const ImVec4& v, Rgba c) {
  return v.x == c.r / 255.0f && v.y == c.g / 255.0f && v.z == c.b / 255.0f && v.w == c.a / 255.0f;
}

TEST(Palette, HoldsTheLightAndDarkColumns) {
  struct Row {
    const char* name;
    // Lambdas without captures convert to this plain function pointer, so one loop can read a
    // different field for each row.
    Rgba (*pick)(const Palette&);
    Rgba light, dark;
  };
  const Row rows[] = {
      {"panel fill", [](const Palette& p) { return p.panel_fill; }, {243, 246, 251}, {32, 32, 32}},
      {"window fill", [](const Palette& p) { return p.window_fill; }, {255, 255, 255}, {43, 43, 43}},
      {"text", [](const Palette& p) { return p.text; }, {27, 32, 40}, {241, 241, 241}},
      {"hyperlink", [](const Palette& p) { return p.hyperlink; }, {0, 103, 192}, {99, 162, 255}},
      {"hovered stroke", [](const Palette& p) { return p.hovered.bg_stroke.colour; }, {0, 95, 184}, {96, 165, 250}},
      {"open weak fill", [](const Palette& p) { return p.open.weak_bg_fill; }, {220, 220, 220}, {45, 45, 45}},
      {"code background", [](const Palette& p) { return p.code_bg; }, {238, 242, 247}, {31, 31, 31}},
      {"warning", [](const Palette& p) { return p.warn; }, {157, 93, 0}, {157, 93, 0}},
      {"error", [](const Palette& p) { return p.error; }, {196, 43, 28}, {196, 43, 28}},
      {"shadow", [](const Palette& p) { return p.window_shadow.colour; }, {0, 0, 0, 40}, {0, 0, 0, 40}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // The argument of palette_for means dark, so false has to match the light column.
    EXPECT_EQ(r.pick(palette_for(false)), r.light);
    EXPECT_EQ(r.pick(palette_for(true)), r.dark);
  }
  EXPECT_FALSE(palette_for(false).dark);
  EXPECT_TRUE(palette_for(true).dark);
  EXPECT_EQ(palette_for(true).active.fg_stroke.width, 2.0f);
  EXPECT_EQ(palette_for(false).hovered.expansion, 1.0f);
  EXPECT_EQ(palette_for(false).noninteractive.rounding, 8.0f);
}

TEST(Palette, WritesTheStyleAndBecomesCurrent) {
  ImGuiStyle style;
  // One style is reused for both passes, so the light pass also shows that the dark values are
  // overwritten.
  for (bool dark : {true, false}) {
    SCOPED_TRACE(dark);
    const Palette& p = palette_for(dark);
    write_palette(p, style, 2.0f);
    // Addresses are compared: the current palette must be the very object palette_for returns, not
    // an equal copy.
    EXPECT_EQ(&current_palette(), &p);
    EXPECT_TRUE(same(style.Colors[ImGuiCol_Text], p.text));
    EXPECT_TRUE(same(style.Colors[ImGuiCol_WindowBg], p.window_fill));
    EXPECT_TRUE(same(style.Colors[ImGuiCol_Border], p.window_stroke.colour));
    EXPECT_TRUE(same(style.Colors[ImGuiCol_TableRowBgAlt], p.faint_bg));  // striped rows
    EXPECT_TRUE(same(style.Colors[ImGuiCol_TextSelectedBg], p.selection_bg));
    // The dimming behind modal windows is the same in both palettes.
    EXPECT_TRUE(same(style.Colors[ImGuiCol_ModalWindowDimBg], Rgba{0, 0, 0, 180}));
    // Sizes are expected at scale 2, so 16, 10 and 2 stand for 8, 5 and 1 at scale 1.
    EXPECT_FLOAT_EQ(style.WindowRounding, 16);
    EXPECT_FLOAT_EQ(style.FrameRounding, 10);
    EXPECT_FLOAT_EQ(style.FrameBorderSize, 2);
    // Half the minimum grab size as radius gives the grab fully round ends, whatever the scale.
    EXPECT_FLOAT_EQ(style.GrabRounding, style.GrabMinSize / 2);
  }
}

}  // namespace
}  // namespace quarn::gui
