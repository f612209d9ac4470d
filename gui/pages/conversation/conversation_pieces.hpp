#pragma once
// The small controls the conversation's parts share: a menu entry and a separator in the menu
// style, the "✕" glyph button, the last item recorded in the frame's table, and the glyphs the
// conversation draws.

#include <optional>
#include <string>
#include <string_view>

#include "gui/widgets/kit_items.hpp"
#include "gui/widgets/palette.hpp"

namespace quarn::gui {

inline constexpr std::string_view GLYPH_REPLY = "\xE2\x86\xA9";    // ↩
inline constexpr std::string_view GLYPH_FORWARD = "\xE2\x86\xAA";  // ↪
inline constexpr std::string_view GLYPH_MENU = "\xE2\x8B\xAE";     // ⋮
inline constexpr std::string_view GLYPH_CLOSE = "\xE2\x9C\x95";    // ✕

// The item ImGui drew last, recorded under `id` with its rectangle.
void record_last_item(ItemTable& items, std::string_view id, std::string_view key, std::string_view label, bool enabled);

// A plain menu entry recorded under `id` (its translation key when it has one); true when chosen.
// Choosing it closes the menu.
bool menu_entry(ItemTable& items, std::string_view id, const std::string& label, std::optional<Rgba> colour = {});

// A separator with 6 px of space on either side.
void menu_separator();

// A small frameless "✕"; true when clicked.
bool close_glyph_button(ItemTable& items, std::string_view id);

// The hover text of the last item.
void hover_text(std::string_view text);

}  // namespace quarn::gui
