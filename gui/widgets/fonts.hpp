#pragma once
// The program's text fonts: DejaVu Sans, Sans Oblique and Sans Mono carried inside the program,
// each text style an atlas font made at its size in points times the content scale. ImWchar stays
// 16-bit (the system's ImGui is built so), so every glyph drawn lies in the Basic Multilingual
// Plane; icons come from icon_glyph.

#include <span>

#include <imgui.h>

namespace quarn::gui {

struct FontSet {
  ImFont* heading = nullptr;  // 20 pt
  ImFont* body = nullptr;     // 15 pt, the default font
  ImFont* button = nullptr;   // 15 pt
  ImFont* small = nullptr;    // 13 pt
  ImFont* mono = nullptr;     // 15 pt monospace
  ImFont* italic = nullptr;   // 15 pt oblique
};

// The ranges every font is made with, ImGui's zero-terminated pairs.
std::span<const ImWchar> glyph_ranges();

// Adds the fonts to the current context's atlas (body first, so it is the default) and keeps
// them as the fonts of the text styles. The atlas is built by the renderer (or a test).
const FontSet& load_fonts(float scale);
const FontSet& fonts();

// No system icon font is loaded here: the pages draw icon_glyph's symbols.
inline constexpr bool icon_font_available() { return false; }

}  // namespace quarn::gui
