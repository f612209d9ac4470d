#include "gui/pages/cloud/cloud_entries.hpp"

namespace quarn::gui {

void draw_share_dialog_body(CloudTab&, GuiApp&, CloudSlot&) {}
void draw_edit_share_body(CloudTab&, GuiApp&, CloudSlot&) {}
void draw_picker_body(CloudTab&, GuiApp&, CloudSlot&) {}

void draw_cloud_shares_view(CloudTab&, GuiApp&, CloudSlot&, bool) {}
void draw_cloud_speedtest_panel(CloudTab&, GuiApp&, CloudSlot&) {}

bool draw_transfer_row(const TransferSlot&, TransferProgress::Counts, ItemTable&) { return false; }

void apply_cloud_share_action(CloudTab&, GuiApp&, const CloudAction&) {}

void start_upload_pick(CloudTab&, GuiApp&, bool) {}
void start_cloud_download(CloudTab&, GuiApp&, std::size_t, DownloadForm) {}
bool cancel_cloud_transfer(CloudTab&, GuiApp&, std::uint64_t) { return false; }
void start_cloud_speedtest(CloudTab&, GuiApp&) {}
void clip_selection(CloudTab&, GuiApp&, const RowList&, bool) {}
void paste_clipboard(CloudTab&, GuiApp&) {}
void open_move_picker(CloudTab&, GuiApp&, const RowList&, bool) {}
void start_move_job(CloudTab&, GuiApp&, MoveJob) {}
void apply_move_job_outcome(CloudTab&, GuiApp&, MoveJobOutcome) {}
void start_uploads(CloudTab&, GuiApp&, std::vector<UploadItem>) {}
void start_cloud_download_to(CloudTab&, GuiApp&, records::Entry, std::string, bool, bool) {}
std::string keep_both_path(std::string_view dest, bool) { return std::string(dest); }
void fetch_picker_folder(CloudTab&, GuiApp&, std::string) {}
void start_picker_new_folder(CloudTab&, GuiApp&) {}
void start_revoke_share(CloudTab&, GuiApp&, std::string) {}

}  // namespace quarn::gui
