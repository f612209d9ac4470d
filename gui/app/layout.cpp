#include "gui/app/layout.hpp"

namespace quarn::gui {

StatusSnapshot build_status_snapshot(const GuiApp&, const SessionStatus&) { return {}; }
void draw_status_bar_panel(GuiApp&, Frame&) {}
void draw_sidebar_panel(GuiApp&, Frame&) {}
void apply_shortcuts(GuiApp&, Frame&) {}
void apply_escape(GuiApp&, Frame&) {}
void draw_page_area_panel(GuiApp&, Frame&) {}
void decide_repaint(GuiApp&, Frame&) {}

}  // namespace quarn::gui
