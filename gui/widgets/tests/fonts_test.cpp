#include "gui/widgets/fonts.hpp"

#include <gtest/gtest.h>
#include <imgui.h>

#include "gui/widgets/icons.hpp"
#include "tests/support/gui/gui_frames.hpp"

namespace quarn::gui {
namespace {

using testing::GuiFrames;

// The one code point a short UTF-8 text holds.
char32_t decode_one(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  if (s.size() == 1) return p[0];
  if (s.size() == 2) return ((p[0] & 0x1F) << 6) | (p[1] & 0x3F);
  if (s.size() == 3) return ((p[0] & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F);
  return 0;
}

TEST(Fonts, EveryTextStyleAtItsSizeTimesTheScale) {
  for (float scale : {1.0f, 2.0f}) {
    SCOPED_TRACE(scale);
    GuiFrames frames({1280, 940}, scale);
    const FontSet& f = fonts();
    ASSERT_TRUE(f.heading && f.body && f.button && f.small && f.mono && f.italic);
    EXPECT_FLOAT_EQ(f.heading->FontSize, 20 * scale);
    EXPECT_FLOAT_EQ(f.body->FontSize, 15 * scale);
    EXPECT_FLOAT_EQ(f.button->FontSize, 15 * scale);
    EXPECT_FLOAT_EQ(f.small->FontSize, 13 * scale);
    EXPECT_FLOAT_EQ(f.mono->FontSize, 15 * scale);
    EXPECT_FLOAT_EQ(f.italic->FontSize, 15 * scale);
    EXPECT_EQ(ImGui::GetIO().FontDefault, f.body);
    EXPECT_TRUE(ImGui::GetIO().Fonts->IsBuilt());
    // Monospace: two different glyphs take the same advance.
    EXPECT_FLOAT_EQ(f.mono->FindGlyph(u'i')->AdvanceX, f.mono->FindGlyph(u'W')->AdvanceX);
    // Spacing from the base style, scaled.
    EXPECT_FLOAT_EQ(ImGui::GetStyle().WindowPadding.x, 16 * scale);
    EXPECT_FLOAT_EQ(ImGui::GetStyle().FramePadding.y, 7 * scale);
  }
}

TEST(Fonts, TheRangesReachEveryScriptAndSymbolBlock) {
  GuiFrames frames;
  // One letter or symbol of each range: Latin-1, Extended-A, Extended-B, Greek, Cyrillic,
  // punctuation, currency, arrows, math, technical, box drawing, blocks, shapes, symbols, dingbats.
  for (ImWchar c : {u'é', u'ő', u'ș', u'Ω', u'Ж', u'—', u'€', u'→', u'∞', u'⌘', u'─', u'█', u'■', u'☺', u'✓', u'\uFFFD'}) {
    SCOPED_TRACE(static_cast<int>(c));
    for (ImFont* font : {fonts().body, fonts().heading, fonts().small, fonts().italic})
      EXPECT_NE(font->FindGlyphNoFallback(c), nullptr);
  }
  EXPECT_NE(fonts().mono->FindGlyphNoFallback(u'Ж'), nullptr);
  EXPECT_FALSE(icon_font_available());
}

TEST(Icons, EveryIconIsABmpSymbolTheTextFontHolds) {
  GuiFrames frames;
  for (int i = 0; i <= static_cast<int>(Icon::Trash); ++i) {
    const Icon icon = static_cast<Icon>(i);
    SCOPED_TRACE(i);
    const std::string_view utf8 = icon_glyph(icon);
    EXPECT_EQ(decode_one(utf8), static_cast<char32_t>(icon_code_point(icon)));
    EXPECT_NE(fonts().body->FindGlyphNoFallback(icon_code_point(icon)), nullptr);
  }
}

}  // namespace
}  // namespace quarn::gui
