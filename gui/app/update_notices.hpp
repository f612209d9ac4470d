#pragma once
// Update notices and version-policy prompts: at most one line each per run for an offered update,
// the hub's refusal of this version and the hub's advice that it will soon be refused.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "gui/app/gui_app.hpp"
#include "gui/shell/frame.hpp"

namespace quarn::gui {

// The grace sentence for a hub's `hardAfter` seen at `now`: "update.grace_today" when the date is
// today or past, "update.grace_days" with the days left otherwise; none when the first ten bytes
// of the trimmed text are no year-month-day date.
std::optional<std::string> grace_sentence(std::string_view hard_after, std::chrono::system_clock::time_point now);

// The three checks, in order, once a frame.
void queue_update_notices(GuiApp& app, std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The frame step: the notices, and the window's close once the installer was handed over.
void show_update_notices(GuiApp& app, Frame& frame);

}  // namespace quarn::gui
