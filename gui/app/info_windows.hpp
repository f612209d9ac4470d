#pragma once
// The speed-test, account, firewall and connection windows: each a modal frame over a 170-alpha
// backdrop with a close button, shown while its field of the application record says so and closed
// by Escape or its close control.

#include <optional>
#include <string>
#include <string_view>

#include "gui/app/gui_app.hpp"
#include "gui/shell/frame.hpp"

namespace quarn::gui {

// What the speed-test window shows this frame. Reading it moves the window on: a run seen running
// is remembered, and the first frame after its end takes the meter's counter as the final rate.
struct SpeedtestWindowValues {
  double value = 0;      // bytes per second
  bool running = false;  // the meter's running flag
  bool no_start = false; // still not running more than 6 s after the window opened
};
SpeedtestWindowValues speedtest_window_values(GuiApp& app, Instant now);

// The peer speed test was just asked for: its window opens, with the meter's counter as the
// baseline and the peer's address as its label, and the address lookups start.
void open_speedtest_window(GuiApp& app);

// The per-transfer limit the account window names: with the hub's plan limit "unlimited" for 0,
// else the size; without one, from the plan's name (any case): "500 MB" for Free, "unlimited" for
// Basic, Premium and Max; none otherwise.
std::optional<std::string> account_limit_text(std::optional<std::uint64_t> hub_max_bytes, std::string_view plan);

void speedtest_window(GuiApp& app, Frame& frame);
void account_window(GuiApp& app, Frame& frame);
void firewall_window(GuiApp& app, Frame& frame);
void connection_window(GuiApp& app, Frame& frame);

}  // namespace quarn::gui
