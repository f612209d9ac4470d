// The tasks that open a connection, list its current folder, and delete, rename or make items and
// buckets. Each starter changes the view on the UI thread, then hands the task copies only.
#include <filesystem>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/async/limit.hpp"
#include "core/display_text.hpp"
#include "core/settings/presets.hpp"
#include "core/text.hpp"
#include "gui/format/orderings.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/pages/storage/storage_entries.hpp"
#include "gui/pages/storage/storage_paths.hpp"
#include "s3/multipart.hpp"
#include "s3/profile_store.hpp"

namespace quarn::gui {

namespace {

namespace rp = storage_reply;

// Every delete, rename, folder or bucket request ends within this, so the greyed Disconnect of a
// running item operation always comes back.
std::chrono::steady_clock::duration g_item_op_limit = std::chrono::seconds(60);
// Copied into each bucket task when it is spawned, so a later change reaches only the tasks
// started after it.
http::StreamClientOptions g_create_bucket_transport;

// Runs `op` under g_item_op_limit and folds two layers of result into one: an empty outer result
// means the time ran out and becomes a Timeout error, while the inner result passes through
// unchanged, its own error included. `what` is a view kept across the wait, so callers pass string
// literals.
template <class T>
boost::asio::awaitable<Result<T>> limited(boost::asio::awaitable<Result<T>> op, std::string_view what) {
  auto running = detail::with_limit(g_item_op_limit, std::move(op));
  auto done = co_await std::move(running);
  if (!done) co_return std::unexpected(Error(ErrorKind::Timeout, std::string(what) + ": the storage did not answer in time"));
  co_return std::move(*done);
}

// A file delete as one removed item.
boost::asio::awaitable<Result<std::uint64_t>> counted(boost::asio::awaitable<Result<void>> op) {
  auto done = co_await std::move(op);
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return 1;
}

// Folders first, then the names under full Unicode lower-casing; ties keep the store's order.
void sort_for_browser(std::vector<RemoteEntry>& entries) {
  std::ranges::stable_sort(entries, [](const RemoteEntry& a, const RemoteEntry& b) {
    return compare_by_folder_and_name({a.name, a.size, a.folder}, {b.name, b.size, b.folder});
  });
}

// Secret, client and access check run in this order, and the first failure ends the task. Each way
// out sends a Connected reply with the generation given at the start, which differs for each
// connect, so a reply of an earlier attempt can be told from the current one.
boost::asio::awaitable<StorageReply> s3_connect_task(s3::Profile profile, std::uint64_t generation) {
  // Kept apart because the profile is moved into open_storage_client, while the replies after it
  // still need the id.
  std::string id = profile.id;
  auto secret = s3::read_s3_secret_key(id);
  if (!secret) {
    Error e = secret.error();
    // Only the text is replaced; the kind of the error stays as the secret store gave it.
    e.message = translate_args("s3.secret_read_failed", "could not read the saved secret: {error}",
                               {{"error", secret.error().message}});
    co_return rp::Connected{generation, std::move(id), std::unexpected(std::move(e))};
  }
  auto opening = s3::open_storage_client(std::move(profile), std::move(*secret));
  auto client = co_await std::move(opening);
  if (!client) co_return rp::Connected{generation, std::move(id), std::unexpected(std::move(client.error()))};
  auto checking = s3::storage_check(*client);
  // The client is handed over only after the check passes; one that opens but fails the check goes
  // with the task.
  if (auto checked = co_await std::move(checking); !checked)
    co_return rp::Connected{generation, std::move(id), std::unexpected(std::move(checked.error()))};
  co_return rp::Connected{generation, std::move(id), std::move(*client)};
}

boost::asio::awaitable<StorageReply> s3_listing_task(StorageSnapshot snap, std::string path) {
  // The root prefix is added for the request only. The reply carries `path` without it, in the
  // form current_path has in the view.
  const std::string folder = s3::storage_join_key(snap.client.prefix, path);
  auto listing = s3::storage_list_level(snap.client, folder);
  auto entries = co_await std::move(listing);
  // A failed listing is not sorted; its error travels in the same Listed reply as the entries
  // would.
  if (entries) sort_for_browser(*entries);
  co_return rp::Listed{snap.generation, std::move(snap.connection_id), std::move(path), std::move(entries)};
}

// The listed Drive item, by the id the listing read: a path built from names could name another
// item (a name holding "/", two items of one name).
boost::asio::awaitable<Result<std::uint64_t>> remove_drive_entry(s3::StorageClient client, HeldEntry entry) {
  if (entry.id.empty())
    co_return fail(ErrorKind::NotFound, "no such file in Drive: " + s3::storage_join_key(entry.key));
  // std::get throws for any other backend, so the caller must know that the client is a Drive one;
  // s3_delete_task tests this with its `drive` flag.
  auto removing = s3::drive_remove_listed(std::get<s3::DriveClient>(client.backend), std::move(entry.id),
                                          std::move(entry.key), entry.folder);
  co_return co_await std::move(removing);
}

// A file is removed by the full key of its entry, a folder by `folder_path`, which is relative to
// the root prefix. Drive takes neither: files and folders alike go by the listed id through
// remove_drive_entry.
boost::asio::awaitable<StorageReply> s3_delete_task(StorageSnapshot snap, HeldEntry entry, std::string folder_path) {
  const bool drive = std::holds_alternative<s3::DriveClient>(snap.client.backend);
  if (!entry.folder) {
    // Both branches must have one type, so `counted` turns the plain delete into the count that
    // remove_drive_entry returns.
    auto removing = drive ? limited(remove_drive_entry(snap.client, entry), "delete")
                          : limited(counted(s3::storage_remove(snap.client, entry.key)), "delete");
    auto removed = co_await std::move(removing);
    if (!removed) co_return rp::OpDone{snap.generation, std::move(snap.connection_id), std::unexpected(removed.error())};
    co_return rp::OpDone{snap.generation, std::move(snap.connection_id),
                         translate_args("s3.deleted", "Deleted {name}", {{"name", escape_unsafe_chars(entry.name)}})};
  }
  // An empty folder path would name every object of the store (or everything below the root
  // prefix): a nameless folder, as an S3 key "//x" lists, never empties the storage.
  if (s3::storage_join_key(folder_path).empty()) {
    // This only picks the wording: the folder is refused either way, and the Drive root is named
    // only when no root prefix is set.
    const bool drive_root = drive && s3::storage_join_key(snap.client.prefix).empty();
    co_return rp::OpDone{snap.generation, std::move(snap.connection_id),
                         std::unexpected(Error(ErrorKind::Invalid, drive_root ? "refusing to delete the Drive root"
                                                                              : "refusing to delete the whole storage"))};
  }
  // One limit covers the whole folder, not each object in it.
  auto removing = drive ? limited(remove_drive_entry(snap.client, entry), "delete")
                        : limited(s3::storage_remove_folder(snap.client, folder_path), "delete");
  auto count = co_await std::move(removing);
  if (!count) co_return rp::OpDone{snap.generation, std::move(snap.connection_id), std::unexpected(count.error())};
  co_return rp::OpDone{snap.generation, std::move(snap.connection_id),
                       translate_args("s3.deleted_n", "Deleted {n} object(s)", {{"n", std::to_string(*count)}})};
}

// The parent folder of a full key ("" at the top).
std::string parent_of(std::string_view key) {
  while (key.ends_with('/')) key.remove_suffix(1);
  // With trailing slashes gone, "a/b/c/" is "a/b/c" here and gives "a/b"; "c" has no slash left
  // and gives the empty string.
  const auto slash = key.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(key.substr(0, slash));
}

// First looks for an item of the new name, then renames. s3_rename_task wraps the whole coroutine
// in one limit, so the look and the rename share the same time.
boost::asio::awaitable<Result<void>> rename_checked(s3::StorageClient client, HeldEntry entry, std::string to,
                                                    std::string new_name) {
  std::string from = entry.key;
  // An unchanged name succeeds with nothing sent; without this the check below would find the item
  // itself and report a conflict.
  if (from == to) co_return Result<void>{};
  // Nothing is copied over an item of the new name.
  if (auto* store = std::get_if<std::shared_ptr<s3::ObjectStore>>(&client.backend)) {
    // Three outcomes: a hit means the name is taken, NotFound means it is free, and any other
    // error stops the rename, because it leaves open whether something is there.
    auto looking = (*store)->head(to);
    auto found = co_await std::move(looking);
    if (found)
      co_return fail(ErrorKind::Conflict,
                     translate_args("s3.rename_exists", "an item named \u201C{name}\u201D already exists",
                                    {{"name", new_name}}));
    if (found.error().kind != ErrorKind::NotFound) co_return std::unexpected(std::move(found.error()));
  } else {
    // Here the siblings are listed and compared by exact name, since the new name alone gives no
    // id to ask for.
    auto listing = s3::storage_list_level(client, parent_of(to));
    auto siblings = co_await std::move(listing);
    if (!siblings) co_return std::unexpected(std::move(siblings.error()));
    for (const RemoteEntry& e : *siblings)
      if (e.name == new_name)
        co_return fail(ErrorKind::Conflict,
                       translate_args("s3.rename_exists", "an item named \u201C{name}\u201D already exists",
                                      {{"name", new_name}}));
  }
  // Drive gets the bare new name and the id; the joined path in `to` served only to find the
  // siblings.
  if (auto* drive = std::get_if<s3::DriveClient>(&client.backend)) {
    // By the listed id, in its folder: its parents stay.
    if (entry.id.empty()) co_return fail(ErrorKind::NotFound, "no such file in Drive: " + s3::storage_join_key(from));
    auto renaming = s3::drive_rename_listed(*drive, std::move(entry.id), std::move(from), new_name, entry.folder);
    co_return co_await std::move(renaming);
  }
  // Other backends move the item from one full key to the other.
  auto moving = s3::storage_rename(client, std::move(from), std::move(to));
  co_return co_await std::move(moving);
}

boost::asio::awaitable<StorageReply> s3_rename_task(StorageSnapshot snap, HeldEntry entry, std::string new_name) {
  std::string to = parent_of(entry.key);
  // "docs/a.txt" renamed to "b.txt" becomes "docs/b.txt"; at the top the parent is empty and the
  // slash is left out, as "/b.txt" would be a different key.
  to = to.empty() ? new_name : to + "/" + new_name;
  auto renaming = limited(rename_checked(snap.client, entry, std::move(to), new_name), "rename");
  auto renamed = co_await std::move(renaming);
  if (!renamed) co_return rp::OpDone{snap.generation, std::move(snap.connection_id), std::unexpected(renamed.error())};
  co_return rp::OpDone{snap.generation, std::move(snap.connection_id),
                       translate_args("s3.renamed", "Renamed to {name}", {{"name", new_name}})};
}

// `sub` is the path to create, below the root prefix; `name` is used only in the message.
boost::asio::awaitable<StorageReply> s3_create_folder_task(StorageSnapshot snap, std::string sub, std::string name) {
  auto making = limited(s3::storage_make_folder(snap.client, std::move(sub)), "create folder");
  auto made = co_await std::move(making);
  if (!made) co_return rp::OpDone{snap.generation, std::move(snap.connection_id), std::unexpected(made.error())};
  co_return rp::OpDone{snap.generation, std::move(snap.connection_id),
                       translate_args("s3.folder_created", "Created folder {name}", {{"name", name}})};
}

// The secret is read first, whatever the provider; a provider whose containers are made in its own
// console is refused with nothing sent. A 409 is the caller's bucket only when it says so.
boost::asio::awaitable<Result<void>> create_bucket(s3::Profile profile, http::StreamClientOptions transport) {
  auto secret = s3::read_s3_secret_key(profile.id);
  if (!secret) {
    Error e = secret.error();
    e.message = translate_args("s3.secret_read_failed", "could not read the saved secret: {error}",
                               {{"error", secret.error().message}});
    co_return std::unexpected(std::move(e));
  }
  // Trimmed before the test, so a name of blanks counts as empty. The trimmed form is also what is
  // created, as a directory here or through profile.bucket below.
  const std::string name(trim_white_space(profile.bucket));
  if (name.empty()) co_return fail(ErrorKind::Invalid, "bucket name is empty");
  const ProviderPreset* preset = s3_provider_preset(profile.provider_id);
  // A provider id without a preset is treated as S3.
  const ProviderKind kind = preset ? preset->kind : ProviderKind::S3;
  if (kind == ProviderKind::LocalMount) {
    std::error_code ec;
    // For a local mount the bucket field is a directory path. Missing parents are made too, and a
    // directory that is already there is no error, so a repeated request succeeds.
    std::filesystem::create_directories(name, ec);
    if (ec) co_return fail(ErrorKind::Io, "create folder: " + ec.message());
    co_return Result<void>{};
  }
  if (kind != ProviderKind::S3)
    co_return fail(ErrorKind::Invalid, "creating a " + std::string(provider_kind_name(kind)) +
                                           " container/bucket isn't supported here \u2014 create it in the "
                                           "provider's console, then connect");
  profile.bucket = name;
  s3::CreateBucketRules rules;
  rules.body_only_without_endpoint = true;
  rules.whole_body_in_refusal = true;
  rules.status_without_reason = true;
  rules.conflict = s3::BucketConflict::OwnedCodeOnly;
  rules.send_failure_prefix = "create-bucket request failed: ";
  auto creating = limited(s3::s3_create_bucket(profile, std::move(*secret), std::move(transport), rules), "create bucket");
  auto made = co_await std::move(creating);
  // Whatever a success holds is dropped here; the caller needs only the outcome.
  if (!made) co_return std::unexpected(std::move(made.error()));
  co_return Result<void>{};
}

// The reply is matched by profile id and carries no browse generation, because a bucket can be
// made without an open connection. The id is copied before the profile moves on.
boost::asio::awaitable<StorageReply> s3_create_bucket_task(s3::Profile profile, http::StreamClientOptions transport) {
  std::string id = profile.id;
  auto creating = create_bucket(std::move(profile), std::move(transport));
  auto made = co_await std::move(creating);
  co_return rp::BucketCreated{std::move(id), std::move(made)};
}

}  // namespace

void set_storage_item_op_limit(std::chrono::steady_clock::duration limit) { g_item_op_limit = limit; }

void set_create_bucket_transport(http::StreamClientOptions options) { g_create_bucket_transport = std::move(options); }

// Drops the former connection before the task starts. With connected_id and open_client empty,
// active_connection_snapshot gives none, so no listing, item operation or transfer can start until
// a connection is open again.
void spawn_s3_connect(StorageView& v, std::size_t index, const StorageSite& site) {
  if (index >= v.saved_connections.size()) return;
  // A copy, since the saved list may be replaced while the task runs.
  s3::Profile profile = v.saved_connections[index];
  // Raised before anything else changes: replies of tasks started for the former connection carry
  // the lower number.
  const std::uint64_t generation = ++v.browse_generation;
  v.selected_id = profile.id;
  v.connecting_id = profile.id;
  v.connect_busy = true;
  v.open_client.reset();
  v.connected_id.reset();
  // These flags belong to work on the connection being left. create_bucket_busy is not among them,
  // as making a bucket does not depend on the open connection.
  v.listing_busy = v.op_busy = v.upload_check_busy = v.speedtest_busy = v.autotune_busy = false;
  v.remote_conflict.reset();
  v.local_conflict.reset();
  v.current_path.clear();
  v.error_message.reset();
  v.status_message.reset();
  v.bucket_missing_id.reset();
  // The last speed test measured the connection open before; its rates would read as this one's.
  v.speed_result.reset();
  v.listing.clear();
  ++v.listing_sequence;
  start_storage_task(v, site, s3_connect_task(std::move(profile), generation));
}

// The busy flag is raised only once a snapshot exists: without one no task starts, and no Listed
// reply would follow.
void spawn_s3_listing(StorageView& v, const StorageSite& site) {
  auto snap = active_connection_snapshot(v);
  if (!snap) return;
  v.listing_busy = true;
  start_storage_task(v, site, s3_listing_task(std::move(*snap), v.current_path));
}

void spawn_s3_delete(StorageView& v, HeldEntry entry, const StorageSite& site) {
  auto snap = active_connection_snapshot(v);
  // Both refusals come before op_busy is set, since no OpDone reply follows a delete that never
  // started.
  if (!snap || !held_in_listing(v, entry)) return;
  v.op_busy = true;
  v.error_message.reset();
  v.status_message.reset();
  // Built here from the view's current folder, because the task itself must not read the view.
  std::string folder_path = child_path(v.current_path, entry.name);
  start_storage_task(v, site, s3_delete_task(std::move(*snap), std::move(entry), std::move(folder_path)));
}

}  // namespace quarn::gui

namespace quarn::gui {

void spawn_s3_rename(StorageView& v, HeldEntry entry, std::string new_name, const StorageSite& site) {
  auto snap = active_connection_snapshot(v);
  const std::string name(trim_white_space(new_name));
  // Folders are turned away here, so this starter passes only files on to s3_rename_task. The
  // trimmed name is the one used: " b.txt " renames to "b.txt".
  if (!snap || entry.folder || name.empty() || !held_in_listing(v, entry)) return;
  v.op_busy = true;
  v.error_message.reset();
  v.status_message.reset();
  start_storage_task(v, site, s3_rename_task(std::move(*snap), std::move(entry), name));
}

void spawn_s3_create_folder(StorageView& v, std::string name, const StorageSite& site) {
  auto snap = active_connection_snapshot(v);
  const std::string trimmed(trim_white_space(name));
  // A name made of blanks only is ignored without a message.
  if (!snap || trimmed.empty()) return;
  v.op_busy = true;
  v.error_message.reset();
  v.status_message.reset();
  // `trimmed` is copied in both places rather than moved, because the order in which arguments are
  // evaluated is not fixed.
  start_storage_task(v, site, s3_create_folder_task(std::move(*snap), child_path(v.current_path, trimmed), trimmed));
}

// Needs no snapshot: the profile alone says where the bucket goes. The transport options are
// copied, so they remain for the next call.
void spawn_create_bucket(StorageView& v, s3::Profile profile, const StorageSite& site) {
  v.create_bucket_busy = true;
  start_storage_task(v, site, s3_create_bucket_task(std::move(profile), g_create_bucket_transport));
}

}  // namespace quarn::gui
