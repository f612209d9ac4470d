#pragma once
// What this frame's keyboard means to a dialog: Enter (or keypad Enter, repeats too, whatever
// modifiers) confirms unless one of the dialog's own fields that take Enter has the focus, and
// Escape cancels. Call it before the fields are drawn, with their ids: a one-line field lets go of
// the focus in the frame Enter reaches it.

#include <span>

namespace quarn::gui {

struct DialogKeys {
  bool confirm = false;
  bool none_focused = true;
  bool cancel = false;
};

DialogKeys dialog_key_actions(std::span<const unsigned> enter_fields, bool enter_disabled = false);

}  // namespace quarn::gui
