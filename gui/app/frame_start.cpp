#include "gui/app/frame_start.hpp"

namespace quarn::gui {

void refresh_account(GuiApp&, Frame&) {}
void start_profile_key_fetch(GuiApp&, Frame&) {}
void fit_window(GuiApp&, Frame&) {}
void take_bench_result(GuiApp&, Frame&) {}
void draw_toast(GuiApp&, Frame&) {}

}  // namespace quarn::gui
