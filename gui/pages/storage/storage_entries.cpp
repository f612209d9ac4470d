#include "gui/pages/storage/storage_entries.hpp"

namespace quarn::gui {

void spawn_s3_test_connection(StorageView&, s3::Profile, std::optional<std::string>, const StorageSite&) {}
void spawn_s3_speedtest(StorageView&, StorageSnapshot, const StorageSite&) {}
void spawn_s3_autotune(StorageView&, StorageSnapshot, const StorageSite&) {}
void spawn_destination_check(StorageView&, std::string, bool, const StorageSite&) {}
void spawn_s3_upload(StorageView&, UploadRequest, const StorageSite&) {}
void spawn_s3_download(StorageView&, DownloadRequest, const StorageSite&) {}
void spawn_drive_sign_in(StorageView&, const StorageSite&) {}

void save_connection(StorageView&) {}
void remove_connection(StorageView&, std::size_t) {}
std::optional<std::string> validate_s3_form(const ConnectionForm&) { return std::nullopt; }
ConnectionForm connection_form_from_profile(const s3::Profile&) { return {}; }
s3::Profile profile_from_form(const ConnectionForm&) { return {}; }

void draw_connection_menu(ItemTable&, bool, std::uint32_t, StorageAction&) {}
std::optional<std::uint64_t> draw_s3_progress(ItemTable&, const TransferRecord&) { return std::nullopt; }

}  // namespace quarn::gui
