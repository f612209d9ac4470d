/*
 * Defines entry points of the storage page with empty bodies: calling them starts no task, draws
 * nothing and leaves the action unchanged.
 */
#include "gui/pages/storage/storage_entries.hpp"

namespace quarn::gui {

void spawn_s3_speedtest(StorageView&, StorageSnapshot, const StorageSite&) {}
void spawn_s3_autotune(StorageView&, StorageSnapshot, const StorageSite&) {}
void spawn_drive_sign_in(StorageView&, const StorageSite&) {}

void draw_connection_menu(ItemTable&, bool, std::uint32_t, StorageAction&) {}
void draw_tuning_row(StorageView&, ItemTable&, StorageAction&) {}

}  // namespace quarn::gui
