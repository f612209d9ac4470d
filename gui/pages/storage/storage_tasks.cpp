// The tasks that open a connection, list its current folder and delete one listed item. Each
// starter changes the view on the UI thread, then hands the task copies only.
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "gui/i18n/i18n.hpp"
#include "gui/pages/storage/storage_entries.hpp"
#include "gui/pages/storage/storage_paths.hpp"
#include "s3/profile_store.hpp"

namespace quarn::gui {

namespace {

namespace rp = storage_reply;

boost::asio::awaitable<StorageReply> s3_connect_task(s3::Profile profile, std::uint64_t generation) {
  std::string id = profile.id;
  auto secret = s3::read_s3_secret_key(id);
  if (!secret) {
    Error e = secret.error();
    e.message = translate_args("s3.secret_read_failed", "could not read the saved secret: {error}",
                               {{"error", secret.error().message}});
    co_return rp::Connected{generation, std::move(id), std::unexpected(std::move(e))};
  }
  auto opening = s3::open_storage_client(std::move(profile), std::move(*secret));
  auto client = co_await std::move(opening);
  if (!client) co_return rp::Connected{generation, std::move(id), std::unexpected(std::move(client.error()))};
  auto checking = s3::storage_check(*client);
  if (auto checked = co_await std::move(checking); !checked)
    co_return rp::Connected{generation, std::move(id), std::unexpected(std::move(checked.error()))};
  co_return rp::Connected{generation, std::move(id), std::move(*client)};
}

boost::asio::awaitable<StorageReply> s3_listing_task(StorageSnapshot snap, std::string path) {
  const std::string folder = s3::storage_join_key(snap.client.prefix, path);
  auto listing = s3::storage_list_level(snap.client, folder);
  auto entries = co_await std::move(listing);
  co_return rp::Listed{snap.generation, std::move(snap.connection_id), std::move(path), std::move(entries)};
}

boost::asio::awaitable<StorageReply> s3_delete_task(StorageSnapshot snap, HeldEntry entry, std::string folder_path) {
  if (!entry.folder) {
    auto removing = s3::storage_remove(snap.client, entry.key);
    auto removed = co_await std::move(removing);
    if (!removed) co_return rp::OpDone{snap.generation, std::move(snap.connection_id), std::unexpected(removed.error())};
    co_return rp::OpDone{snap.generation, std::move(snap.connection_id),
                         translate_args("s3.deleted", "Deleted {name}", {{"name", entry.name}})};
  }
  // An empty folder path would name every object of the store (or below the root prefix).
  if (s3::storage_join_key(folder_path).empty() && !std::holds_alternative<s3::DriveClient>(snap.client.backend))
    co_return rp::OpDone{snap.generation, std::move(snap.connection_id),
                         std::unexpected(Error(ErrorKind::Invalid, "refusing to delete the whole bucket"))};
  auto removing = s3::storage_remove_folder(snap.client, folder_path);
  auto count = co_await std::move(removing);
  if (!count) co_return rp::OpDone{snap.generation, std::move(snap.connection_id), std::unexpected(count.error())};
  co_return rp::OpDone{snap.generation, std::move(snap.connection_id),
                       translate_args("s3.deleted_n", "Deleted {n} object(s)", {{"n", std::to_string(*count)}})};
}

}  // namespace

void spawn_s3_connect(StorageView& v, std::size_t index, const StorageSite& site) {
  if (index >= v.saved_connections.size()) return;
  s3::Profile profile = v.saved_connections[index];
  const std::uint64_t generation = ++v.browse_generation;
  v.selected_id = profile.id;
  v.connecting_id = profile.id;
  v.connect_busy = true;
  v.open_client.reset();
  v.connected_id.reset();
  v.listing_busy = v.op_busy = v.upload_check_busy = v.speedtest_busy = v.autotune_busy = false;
  v.remote_conflict.reset();
  v.local_conflict.reset();
  v.current_path.clear();
  v.error_message.reset();
  v.status_message.reset();
  v.bucket_missing_id.reset();
  v.listing.clear();
  start_storage_task(v, site, s3_connect_task(std::move(profile), generation));
}

void spawn_s3_listing(StorageView& v, const StorageSite& site) {
  auto snap = active_connection_snapshot(v);
  if (!snap) return;
  v.listing_busy = true;
  start_storage_task(v, site, s3_listing_task(std::move(*snap), v.current_path));
}

void spawn_s3_delete(StorageView& v, HeldEntry entry, const StorageSite& site) {
  auto snap = active_connection_snapshot(v);
  if (!snap || !held_in_listing(v, entry)) return;
  v.op_busy = true;
  v.error_message.reset();
  v.status_message.reset();
  std::string folder_path = child_path(v.current_path, entry.name);
  start_storage_task(v, site, s3_delete_task(std::move(*snap), std::move(entry), std::move(folder_path)));
}

}  // namespace quarn::gui
