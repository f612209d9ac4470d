/*
 * Gives the picker, speed-test, clipboard and move-job entry points empty bodies, so a call to one
 * of them draws nothing, starts nothing and leaves the tab, the app and the slot as they were.
 */
#include "gui/pages/cloud/cloud_entries.hpp"

namespace quarn::gui {

void draw_picker_body(CloudTab&, GuiApp&, CloudSlot&) {}

void draw_cloud_speedtest_panel(CloudTab&, GuiApp&, CloudSlot&) {}

void start_cloud_speedtest(CloudTab&, GuiApp&) {}
void clip_selection(CloudTab&, GuiApp&, const RowList&, bool) {}
void paste_clipboard(CloudTab&, GuiApp&) {}
void open_move_picker(CloudTab&, GuiApp&, const RowList&, bool) {}
void start_move_job(CloudTab&, GuiApp&, MoveJob) {}
void apply_move_job_outcome(CloudTab&, GuiApp&, MoveJobOutcome) {}
void fetch_picker_folder(CloudTab&, GuiApp&, std::string) {}
void start_picker_new_folder(CloudTab&, GuiApp&) {}

}  // namespace quarn::gui
