#include "gui/pages/page_bodies.hpp"

namespace quarn::gui {

void draw_transfer_conflict(GuiApp&) {}
void draw_incoming_offers(GuiApp&) {}
void draw_offer_target(GuiApp&) {}
void draw_offer_waiting(GuiApp&) {}
void create_tag_offer(GuiApp&) {}
void start_speedtest_run(GuiApp&) {}
void draw_update_section(GuiApp&) {}
void draw_branding_editor(GuiApp&) {}
void draw_activity_view(GuiApp&) {}
void draw_speedtest_controls(GuiApp&) {}
void draw_speedtest_history(GuiApp&) {}
void draw_benchmark_view(GuiApp&) {}
bool speedtest_running(GuiApp&) { return false; }
bool benchmark_running(GuiApp&) { return false; }
void draw_chat_gate(GuiApp&) {}

}  // namespace quarn::gui
