#pragma once
// Small drawing pieces the main pages place: the banner panel's contents, the notice frame's body,
// the send target's two labels, the start page's row of tiles, the activity page's empty state,
// code line and file rows, and the face of the sidebar's account button.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gui/app/gui_app.hpp"
#include "gui/shell/frame.hpp"
#include "gui/widgets/palette.hpp"

namespace quarn::gui {

// The update banner, then the notice frame, one above the other.
void page_banners(GuiApp& app);

// The notice frame's inside: the warning sign in `accent`, the header and Dismiss in one row, then
// one wrapped "• " line per notice. True when Dismiss was clicked.
bool notice_frame_body(ItemTable& items, Rgba accent, std::span<const std::string> notices);

// "With a code" (0) and "To a @tag" (1), the current one selected; a click writes its mode into
// `chosen`, also when it is the current one.
void send_target_toggle(ItemTable& items, std::uint8_t mode, std::optional<std::uint8_t>& chosen);

// The first tile in `first_width` points, 30 points, the second in `second_width`.
void start_tiles_row(float first_width, float second_width, const std::function<void()>& first,
                     const std::function<void()>& second);

// No transfer yet: the title, the hint and "Send files", which makes the Send page current.
void activity_empty_state(GuiApp& app);

// "Code", then the code with its Copy button.
void activity_code_row(GuiApp& app, Frame& frame, std::string_view code);

// One row per file: its name, then its state text dimmed.
void activity_file_rows(ItemTable& items, std::span<const std::pair<std::string, std::string>> files);

// The account button's face: the 24-point round avatar (`texture`, or a plain disc), the name cut at
// `max_chars` characters, and a small painted triangle pointing down.
void account_button_face(ItemTable& items, std::optional<std::uintptr_t> texture, float size_pt,
                         std::string_view name, std::size_t max_chars);

}  // namespace quarn::gui
