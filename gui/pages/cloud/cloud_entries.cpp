#include "gui/pages/cloud/cloud_entries.hpp"

namespace quarn::gui {

bool draw_transfer_row(const TransferSlot&, TransferProgress::Counts, ItemTable&) { return false; }


void start_upload_pick(CloudTab&, GuiApp&, bool) {}
void start_cloud_download(CloudTab&, GuiApp&, std::size_t, DownloadForm) {}
bool cancel_cloud_transfer(CloudTab&, GuiApp&, std::uint64_t) { return false; }
void start_uploads(CloudTab&, GuiApp&, std::vector<UploadItem>) {}
void start_cloud_download_to(CloudTab&, GuiApp&, records::Entry, std::string, bool, bool) {}
std::string keep_both_path(std::string_view dest, bool) { return std::string(dest); }

}  // namespace quarn::gui
