#pragma once
// The room code's row on the Send and Receive pages: the code field (or, before hosting, the note
// that a code will appear), Paste or Copy, and on the Send page the choice of word or random codes.

#include <cstddef>
#include <string>
#include <string_view>

#include "gui/app/gui_app.hpp"
#include "gui/shell/frame.hpp"
#include "gui/widgets/palette.hpp"

namespace quarn::gui {

inline constexpr std::size_t MIN_CODE_BYTES = 26;

struct CodeFormInput {
  bool send_tab = false;
  bool running = false;
  float width = 0;  // points
};

// ⌈characters · 9 / width⌉, held within 1 to 4.
int code_field_rows(std::string_view code, float width);

// `text` without its Unicode white space, the other characters in order.
std::string strip_white_space(std::string_view text);

// `text` without leading and trailing Unicode white space.
std::string trim_unicode_white_space(std::string_view text);

// The hint colour: each channel of `text` times 0.6, rounded.
Rgba code_hint_colour(Rgba text);

// Draws the row; typing and Paste change `app.room_code`, the style drop-down `app.gen_words`.
void code_form(GuiApp& app, const Frame& frame, const CodeFormInput& input);

}  // namespace quarn::gui
