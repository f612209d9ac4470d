#pragma once
// What the storage page's core calls of its other parts: the tasks (connect, list, test, check,
// upload, download, delete, rename, new folder, bucket, speed test, auto-tune, Drive sign-in),
// saving and removing connections, the form helpers, and the drawing pieces of the page body.
// Each part fills its own entries here; an entry not filled yet does nothing.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "core/http_stream.hpp"
#include "gui/pages/storage/storage_snapshot.hpp"
#include "gui/pages/storage/storage_view.hpp"
#include "gui/widgets/kit_items.hpp"
#include "s3/gdrive_sign_in.hpp"

namespace quarn::gui {

// --- Tasks; each starter sets its own busy state and starts its task with start_storage_task ---
// Opens saved connection `index`: a new generation, `connecting_id`, `connect_busy`.
void spawn_s3_connect(StorageView& view, std::size_t index, const StorageSite& site);
// Lists `current_path` of the open connection (nothing without a snapshot).
void spawn_s3_listing(StorageView& view, const StorageSite& site);
// Checks the editor's connection; `secret` none: the stored one.
void spawn_s3_test_connection(StorageView& view, s3::Profile profile, std::optional<std::string> secret,
                              const StorageSite& site);
// A 16 MiB probe up at the snapshot client's parallelism (and over its bonded addresses), read back
// once and removed; one SpeedTested with both rates or the first failure's text. It runs as a new
// `speedtest_job`, which hears of each phase and of its end.
void spawn_s3_speedtest(StorageView& view, StorageSnapshot snapshot, const StorageSite& site);
// The storage's auto-tune probe of 32 MiB; one Autotuned with its levels and recommendation.
void spawn_s3_autotune(StorageView& view, StorageSnapshot snapshot, const StorageSite& site);
// Whether the picked item's name exists in `current_path`; the reply carries the checked path.
void spawn_destination_check(StorageView& view, std::string local_path, bool folder, const StorageSite& site);
void spawn_s3_upload(StorageView& view, UploadRequest request, const StorageSite& site);
void spawn_s3_download(StorageView& view, DownloadRequest request, const StorageSite& site);
void spawn_s3_delete(StorageView& view, HeldEntry entry, const StorageSite& site);
void spawn_s3_rename(StorageView& view, HeldEntry entry, std::string new_name, const StorageSite& site);
void spawn_s3_create_folder(StorageView& view, std::string name, const StorageSite& site);
void spawn_create_bucket(StorageView& view, s3::Profile profile, const StorageSite& site);
// Google's consent page in the desktop's browser, then the wait for its redirect; one DriveSignedIn
// for the editor generation it started in.
void spawn_drive_sign_in(StorageView& view, const StorageSite& site);
// The limits of the sign-ins started from now on (five minutes for the browser; tests shorten it).
void set_drive_sign_in_limits(s3::DriveSignInLimits limits);
// The time limit of each delete, rename, folder and bucket request (60 s; tests shorten it).
void set_storage_item_op_limit(std::chrono::steady_clock::duration limit);
// The client settings of the bucket requests started from now on (the defaults; a test sends the
// service's own address to a server of its own).
void set_create_bucket_transport(http::StreamClientOptions options);

// --- Saved connections and the editor's form ---
void save_connection(StorageView& view);
// Removes the saved connection at `index` with its stored secret.
void remove_connection(StorageView& view, std::size_t index);
// The form's first problem; none when it may be saved or tested.
std::optional<std::string> validate_s3_form(const ConnectionForm& form);
ConnectionForm connection_form_from_profile(const s3::Profile& profile);
s3::Profile profile_from_form(const ConnectionForm& form);

// --- Drawing pieces of the page ---
// The page body: connection column `column_width` wide, browser column `height` high; a folder
// chosen for downloads asks for a frame through `repaint`.
void draw_storage_body(StorageView& view, ItemTable& items, StorageAction& action, float height, float column_width,
                       const RepaintHandle& repaint);
// "Bucket “{bucket}” doesn't exist yet." with its create button (disabled while `busy`).
void draw_bucket_prompt(ItemTable& items, const std::string& bucket, bool busy, StorageAction& action);
// The connection's "•••" menu: edit and remove, while items may change.
void draw_connection_menu(ItemTable& items, bool may_change, std::uint32_t index, StorageAction& action);
// The parallelism field with the speed test's and auto-tune's buttons.
void draw_tuning_row(StorageView& view, ItemTable& items, StorageAction& action);
// One transfer's progress row; the id of the transfer whose cancel button was clicked.
std::optional<std::uint64_t> draw_s3_progress(ItemTable& items, const TransferRecord& record);

}  // namespace quarn::gui
