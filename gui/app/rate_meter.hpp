#pragma once
// Upkeep of the frame near its end: the rate meter that turns the running transfer's byte counter
// into a smoothed speed (and, once the transfer ends, its duration and average), the list of usable
// interfaces refreshed every 2 s, and the account picture reloaded when its address changes.

#include <cstdint>
#include <functional>
#include <string>

#include "gui/app/gui_app.hpp"
#include "gui/shell/frame.hpp"

namespace quarn::gui {

// The smoothing window and the least history a speed is computed from.
inline constexpr std::chrono::seconds RATE_WINDOW{10};
inline constexpr double RATE_MIN_SPAN_SECS = 1.0;
inline constexpr std::chrono::milliseconds INTERFACE_REFRESH{2000};

// One frame's step of the meter from the session's state, the meter's byte total and bytes done.
void step_rate_meter(RateMeter& meter, std::uint8_t state, std::uint64_t total, std::uint64_t done, Instant now);

// The step over the application's session and meter at the app clock's instant; a fan-out host's
// byte count is the bytes delivered to all of its receivers.
void update_rate_meter(GuiApp& app, Frame& frame);

// A fresh list from `app.interface_source` once 2 s have passed since the last one.
void refresh_interfaces(GuiApp& app, Instant now);
void refresh_interfaces(GuiApp& app, Frame& frame);

// A changed picture address (signing out included) empties the avatar; a new address is handed to
// `start` to be downloaded.
void reload_avatar(GuiApp& app, const std::function<void(std::string url)>& start);
void reload_avatar(GuiApp& app, Frame& frame);

}  // namespace quarn::gui
