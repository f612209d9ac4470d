#pragma once
// The frame's prologue: the signed-in account and its profile key, the one-time window fit, the
// benchmark result and the fading toast.

#include <chrono>
#include <optional>

#include "gui/app/gui_app.hpp"
#include "gui/shell/frame.hpp"

namespace quarn::gui {

// Reloads the per-account state when the account or its key state changed.
void refresh_account(GuiApp& app, Frame& frame);
// While signed in and locked: the fetch once, or the locked-profile notice once.
void start_profile_key_fetch(GuiApp& app, Frame& frame);
// What the window fit asks of the shell: `decided` once the monitor information is complete (a
// monitor of at least 200 x 200), a smaller inner size and a corner back on the monitor when needed.
struct WindowFit {
  bool decided = false;
  std::optional<ScreenSize> inner_size;
  std::optional<ScreenPoint> outer_position;
};
WindowFit window_fit(const Frame& frame);
// Once, at the first frame with complete monitor information: the window into the monitor.
void fit_window(GuiApp& app, Frame& frame);
// The benchmark result out of its slot: the next transfers' cipher policies carry its rates.
void take_bench_result(GuiApp& app, Frame& frame);
// The toast's strength `elapsed` after it was set: full for 1.4 s, then a linear fade to 0 at
// 1.8 s; none after that.
std::optional<float> toast_alpha(std::chrono::nanoseconds elapsed);
// The fading status toast.
void draw_toast(GuiApp& app, Frame& frame);

}  // namespace quarn::gui
