#pragma once
// The kit's basic widgets. Each interactive one records itself (id, translation key, label,
// rectangle, enabled) in the frame's item table and each drawn label its text, so tests and the
// debug output see what the frame showed.

#include <string_view>

#include "gui/widgets/kit_items.hpp"

namespace quarn::gui {

// A framed button at least the interaction size; true in the frame it was clicked. Its identity
// is the key (or the label when there is none), so a translated label never changes it.
bool kit_button(ItemTable& items, std::string_view key, std::string_view label, bool enabled = true);
// The width kit_button gives a button of this label, for placing buttons against an edge.
float kit_button_width(std::string_view label);

// The last item, holding the keyboard focus (the focus a click gives it), activated from the
// keyboard in this frame: Enter, keypad Enter or Space pressed, not a repeat.
bool keyboard_activated();

void kit_label(ItemTable& items, std::string_view text);

}  // namespace quarn::gui
