#include "gui/pages/cloud/cloud_entries.hpp"

namespace quarn::gui {

void draw_overwrite_body(CloudTab&, GuiApp&, CloudSlot&) {}
void draw_download_conflict_body(CloudTab&, GuiApp&, CloudSlot&) {}
void draw_delete_body(CloudTab&, GuiApp&, CloudSlot&) {}
void draw_revoke_body(CloudTab&, GuiApp&, CloudSlot&) {}
void draw_picker_body(CloudTab&, GuiApp&, CloudSlot&) {}
void draw_move_conflict_body(CloudTab&, GuiApp&, CloudSlot&) {}

void draw_cloud_rename_strip(CloudTab&, GuiApp&, CloudSlot&) {}
void draw_cloud_new_folder_row(CloudTab&, GuiApp&, CloudSlot&, bool) {}
void draw_cloud_speedtest_panel(CloudTab&, GuiApp&, CloudSlot&) {}

bool draw_transfer_row(const TransferSlot&, TransferProgress::Counts, ItemTable&) { return false; }

void apply_cloud_dialog_action(CloudTab&, GuiApp&, const CloudAction&) {}

void start_upload_pick(CloudTab&, GuiApp&, bool) {}
void start_cloud_download(CloudTab&, GuiApp&, std::size_t, DownloadForm) {}
bool cancel_cloud_transfer(CloudTab&, GuiApp&, std::uint64_t) { return false; }
void start_cloud_speedtest(CloudTab&, GuiApp&) {}
void clip_selection(CloudTab&, GuiApp&, const RowList&, bool) {}
void paste_clipboard(CloudTab&, GuiApp&) {}
void open_move_picker(CloudTab&, GuiApp&, const RowList&, bool) {}
void start_move_job(CloudTab&, GuiApp&, MoveJob) {}
void start_rename_task(CloudTab&, GuiApp&, std::size_t, std::string) {}
void start_new_folder_task(CloudTab&, GuiApp&, std::string) {}
void apply_move_job_outcome(CloudTab&, GuiApp&, MoveJobOutcome) {}

}  // namespace quarn::gui
