#include "gui/app/frame_start.hpp"

#include "gui/account/profile_unlock.hpp"

namespace quarn::gui {

void refresh_account(GuiApp& app, Frame&) { reload_account_if_changed(app); }
void start_profile_key_fetch(GuiApp& app, Frame&) { start_profile_unlock(app); }
void fit_window(GuiApp&, Frame&) {}
void take_bench_result(GuiApp&, Frame&) {}
void draw_toast(GuiApp&, Frame&) {}

}  // namespace quarn::gui
