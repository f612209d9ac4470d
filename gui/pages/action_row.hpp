#pragma once
// The row of large buttons atop the Send and Receive pages: start (and start and copy the code, or
// paste a code and receive), stop (which only opens the stop confirmation), the LAN or internet
// route of the next transfer, and during a session the peer speed test.

#include "gui/app/gui_app.hpp"
#include "gui/shell/frame.hpp"
#include "gui/widgets/palette.hpp"

namespace quarn::gui {

inline constexpr Rgba STOP_RED{185, 45, 55, 255};

// Sending to a person: the Send page, a handle of one's own, handles on, and the person chosen.
bool tag_send(const GuiApp& app);
// One's own offer is on its way or not yet accepted.
bool offer_waiting(const GuiApp& app);
// Whether Send / Receive and Send and copy code may start now.
bool start_enabled(const GuiApp& app, bool running);

void transfer_action_row(GuiApp& app, Frame& frame, bool running);

}  // namespace quarn::gui
