#pragma once
// The window's layout after the dialogs: status bar, sidebar, shortcuts, Escape, the page area, and
// the decision whether another frame is needed without input. Panels never come to the front on a
// click, so the dialogs raised after them stay in front.

#include <chrono>

#include "gui/app/gui_app.hpp"
#include "gui/shell/frame.hpp"

namespace quarn::gui {

// While work shows progress without input, a frame this often.
inline constexpr std::chrono::milliseconds BUSY_REPAINT{150};

// The status bar's input from the transfer status, the rate meter and the interfaces.
StatusSnapshot build_status_snapshot(const GuiApp& app, const SessionStatus& status);

void draw_status_bar_panel(GuiApp& app, Frame& frame);
void draw_sidebar_panel(GuiApp& app, Frame& frame);
void apply_shortcuts(GuiApp& app, Frame& frame);
void apply_escape(GuiApp& app, Frame& frame);
void draw_page_area_panel(GuiApp& app, Frame& frame);
void decide_repaint(GuiApp& app, Frame& frame);

}  // namespace quarn::gui
