#pragma once
// The body of the Send, Receive and Storages pages below their heading: the banners, then the
// Storages view, or the card of a transfer that belongs to the other page, or the transfer form
// (the target chooser, the code-length warning, the code, the files or the save folder) and, while
// connected, the received files and the status line.

#include <optional>
#include <string>
#include <string_view>

#include "gui/app/gui_app.hpp"
#include "gui/shell/frame.hpp"
#include "gui/widgets/palette.hpp"

namespace quarn::gui {

inline constexpr Rgba CODE_WARNING_AMBER{200, 140, 0, 255};

// "Code needs ≥ 26 characters." for a code of 1 to 25 bytes; none for an empty or long enough one.
std::optional<std::string> code_length_warning(std::string_view code);

// The form's width and the list's height in points for the space the body has.
float transfer_form_width(float available);
float transfer_list_height(float available);

void draw_transfer_tab(GuiApp& app, Frame& frame, bool transfer_active);

}  // namespace quarn::gui
