#pragma once
// The way every dialog of the frame loop is drawn: a full-screen black layer over the pages, a
// centred window with the caller's content, and this frame's Escape presses for the caller's rules.
// Both windows are noted for the dialog layer, the window after its backdrop, so the window stays
// in front of its own layer and an earlier step's dialog in front of a later one's.

#include <cstdint>
#include <functional>
#include <string>

#include "gui/app/gui_app.hpp"

namespace quarn::gui {

struct ModalLook {
  std::string id;                    // the dialog's fixed identity; its windows are named from it
  std::string title;                 // translated
  std::uint8_t backdrop_alpha = 180; // 170 for the confirmation and information windows
  bool close_button = false;         // only the information windows have one
};

struct ModalOutcome {
  int escapes = 0;      // Escape presses in this frame
  bool closed = false;  // the close button was pressed
};

ModalOutcome modal_frame(GuiApp& app, const ModalLook& look, const std::function<void()>& content);

}  // namespace quarn::gui
