#pragma once
// The incoming identity-tag offer dialog: who sends what, a warning for a sender who is not
// trusted, the "Add as trusted contact" box and the Later, Decline and Accept row. Escape is
// Later. An accept is refused with a notice while a transfer runs or while one's own accepted
// offer waits to be sent; the offer then leaves the dialog's queue only.

#include <cstdint>
#include <string>

#include "gui/app/gui_app.hpp"
#include "gui/shell/frame.hpp"

namespace quarn::gui {

inline constexpr std::uint8_t OFFER_ACCEPT = 1;
inline constexpr std::uint8_t OFFER_DECLINE = 2;
inline constexpr std::uint8_t OFFER_LATER = 3;

// The body's first line: "@sender wants to send you …" with the one file's name or the count, and
// the size; the handle and the name with their unsafe characters as escapes.
std::string incoming_offer_body(const records::IncomingOffer& offer);
// One row of the file list: "• name  (size)", the name escaped.
std::string offer_file_line(const TagFile& file);

// The window's body, 440 pt wide; sets `answer` in the frame a button is pressed.
void draw_incoming_offer(GuiApp& app, const records::IncomingOffer& offer, bool trusted, bool& add_trusted,
                         std::uint8_t& answer);

// The frame step: skipped while no level is chosen, the stop dialog is open or a security-code
// prompt waits.
void show_incoming_offer(GuiApp& app, Frame& frame);

}  // namespace quarn::gui
