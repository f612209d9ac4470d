#include "gui/pages/storage/storage_entries.hpp"

namespace quarn::gui {

void spawn_s3_speedtest(StorageView&, StorageSnapshot, const StorageSite&) {}
void spawn_s3_autotune(StorageView&, StorageSnapshot, const StorageSite&) {}
void spawn_destination_check(StorageView&, std::string, bool, const StorageSite&) {}
void spawn_s3_upload(StorageView&, UploadRequest, const StorageSite&) {}
void spawn_s3_download(StorageView&, DownloadRequest, const StorageSite&) {}
void spawn_drive_sign_in(StorageView&, const StorageSite&) {}

void draw_connection_menu(ItemTable&, bool, std::uint32_t, StorageAction&) {}
std::optional<std::uint64_t> draw_s3_progress(ItemTable&, const TransferRecord&) { return std::nullopt; }

}  // namespace quarn::gui
