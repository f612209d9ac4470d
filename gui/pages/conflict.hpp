#pragma once
// What a transfer page shows while the session belongs to the other one: the card that names the
// running session and offers to disconnect it, keep it or open Activity, and once kept the
// one-line strip with the session's progress.

#include <string_view>

#include "gui/app/gui_app.hpp"

namespace quarn::gui {

// The card's body: `title`, the explanation and the row of Disconnect session (sets `disconnect`),
// Keep session and Open activity.
void draw_conflict_card(GuiApp& app, std::string_view title, bool& disconnect);
// The kept session's row: the green dot, which session runs, its percentage and rate while its
// size is known, and Open activity.
void draw_session_strip(GuiApp& app);

}  // namespace quarn::gui
