#include "gui/app/frame_start.hpp"

#include "core/userdirs.hpp"
#include "gui/app/app_state.hpp"

namespace quarn::gui {

void refresh_account(GuiApp& app, Frame&) {
  if (account_changed(app)) reset_account_state(app, active_account());
}
void start_profile_key_fetch(GuiApp&, Frame&) {}
void fit_window(GuiApp&, Frame&) {}
void take_bench_result(GuiApp&, Frame&) {}
void draw_toast(GuiApp&, Frame&) {}

}  // namespace quarn::gui
