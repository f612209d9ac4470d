/*
 * Holds the storage page's state transitions: building the view, closing a connection, starting
 * background tasks and applying their replies. A task runs as a detached coroutine that pushes one
 * reply into the view's channel and asks for a repaint; the UI thread later drains the channel and
 * hands each reply to the apply_one overload for its type. Replies about the open connection carry
 * the browse generation they started with, so raising that number makes them stale. Editor replies
 * use a generation of their own, while finished transfers and bucket creation are matched by id.
 * Several handlers start a follow-up task, such as a fresh listing after a change.
 */
#include "gui/pages/storage/storage_view.hpp"

#include <algorithm>
#include <type_traits>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "gui/format/format.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/pages/storage/storage_entries.hpp"
#include "s3/endpoint.hpp"
#include "s3/profile_store.hpp"

namespace quarn::gui {

namespace rp = storage_reply;

// A failed load is not fatal: the view comes up with no saved connections, no selection and the
// reason in load_error.
StorageView init_storage_view(std::string download_dir) {
  StorageView view;
  if (auto loaded = s3::load_s3_profiles())
    view.saved_connections = std::move(*loaded);
  else
    view.load_error = loaded.error().message;
  if (!view.saved_connections.empty()) view.selected_id = view.saved_connections.front().id;
  view.bond_interfaces = usable_interfaces();
  view.download_dir = std::move(download_dir);
  return view;
}

void reset_storage_view(StorageView& view) {
  // This is what cuts off work still in flight. A listing started under generation 4 finds 5 here
  // when it returns, and matches_open drops it, even if the same connection has been opened again.
  ++view.browse_generation;
  view.open_client.reset();
  view.connected_id.reset();
  view.connecting_id.reset();
  view.connections_collapsed = false;
  // create_bucket_busy is left out on purpose: the BucketCreated handler checks no generation, so
  // its reply still clears the flag.
  view.connect_busy = view.listing_busy = view.speedtest_busy = view.autotune_busy = view.op_busy = false;
  // The check's reply belongs to the old generation and is dropped, so nothing else would clear it.
  view.upload_check_busy = false;
  // A test still running for the old connection reports to a job nobody reads any more.
  view.speedtest_job.reset();
  view.speedtest_phase.clear();
  view.remote_conflict.reset();
  view.local_conflict.reset();
  view.listing.clear();
  // Moves on together with the clear, because the cached row order holds indices into the old
  // listing and is keyed by this number.
  ++view.listing_sequence;
  view.current_path.clear();
}

// Reads the job's board from the stored cursor, so each call sees only what changed since the last
// one. If several phases began in between, just the latest notice is kept.
void take_speedtest_events(StorageView& view) {
  if (!view.speedtest_job) return;
  const jobs::SnapshotDelta changed = view.speedtest_job->board().poll(view.speedtest_job_cursor);
  view.speedtest_job_cursor = changed.cursor;
  if (changed.last_notice) view.speedtest_phase = *changed.last_notice;
}

bool storage_busy(const StorageView& v) {
  return v.connect_busy || v.listing_busy || v.speedtest_busy || v.create_bucket_busy || v.op_busy ||
         v.autotune_busy || v.upload_check_busy;
}

bool storage_confirmation_pending(const StorageView& v) {
  return v.pending_removal_id || v.delete_pending || v.unsaved_prompt || v.remote_conflict || v.local_conflict;
}

// Key and id must both match. The pointer refers into view.listing and dangles once the listing is
// replaced or cleared, so use it at once and do not keep it.
const RemoteEntry* held_in_listing(const StorageView& view, const HeldEntry& held) {
  auto it = std::ranges::find_if(view.listing, [&](const RemoteEntry& e) { return e.key == held.key && e.id == held.id; });
  return it == view.listing.end() ? nullptr : &*it;
}

namespace {

// The parameters are taken by value because the coroutine is detached and outlives its caller;
// references could dangle after the first suspension.
boost::asio::awaitable<void> run_storage_task(EventChannel<StorageReply>::Sender tx, RepaintHandle repaint,
                                              boost::asio::awaitable<StorageReply> task) {
  StorageReply reply = co_await std::move(task);
  // A rebuilt view has closed its channel: the reply goes with the task.
  if (tx.push(std::move(reply))) repaint.request();
}

// The presence test comes before the dereference, so a closed connection simply does not match.
bool matches_open(const StorageView& v, std::uint64_t generation, const std::string& connection_id) {
  return generation == v.browse_generation && v.connected_id && *v.connected_id == connection_id;
}

// Remembers the connection only when the error says the bucket does not exist. Other errors leave
// an earlier mark in place; a successful bucket creation clears it.
void bucket_check(StorageView& v, const std::string& error, const std::string& connection_id) {
  if (s3::is_no_such_bucket(error)) v.bucket_missing_id = connection_id;
}

// Joins the samples as "parallel:rate" pairs with two spaces between them, and returns an empty
// string for no samples.
std::string autotune_curve(const std::vector<AutotuneSample>& curve) {
  std::string out;
  for (const AutotuneSample& s : curve) {
    if (!out.empty()) out += "  ";
    out += fmt::format("{}:{}", s.parallel, format_rate(s.bytes_per_sec));
  }
  return out;
}

void apply_one(StorageView& v, rp::Connected r, const StorageSite& site) {
  // No connection counts as open yet, so the reply is matched against the selection instead of
  // through matches_open.
  if (r.generation != v.browse_generation || !v.selected_id || *v.selected_id != r.connection_id) return;
  v.connect_busy = false;
  v.connecting_id.reset();
  if (!r.client) {
    bucket_check(v, r.client.error().message, r.connection_id);
    v.error_message = r.client.error().message;
    v.connected_id.reset();
    v.open_client.reset();
    return;
  }
  v.open_client = std::move(*r.client);
  // connected_id and open_client are set and cleared together. Both the id and the emptied path
  // must be in place before the listing starts, because the Listed handler compares its reply with
  // them.
  v.connected_id = r.connection_id;
  v.current_path.clear();
  v.error_message.reset();
  v.status_message = translate_or("s3.connected", "Connected.");
  v.connections_collapsed = true;
  spawn_s3_listing(v, site);
}

void apply_one(StorageView& v, rp::Listed r, const StorageSite&) {
  // The path is compared as well: moving between folders does not by itself change what
  // matches_open checks, and a late reply for the previous folder must not fill the current one.
  if (!matches_open(v, r.generation, r.connection_id) || r.path != v.current_path) return;
  v.listing_busy = false;
  if (!r.entries) {
    bucket_check(v, r.entries.error().message, *v.connected_id);
    v.error_message = r.entries.error().message;
    return;
  }
  v.listing = std::move(*r.entries);
  ++v.listing_sequence;
  v.error_message.reset();
}

void apply_one(StorageView& v, rp::ConnectionTested r, const StorageSite&) {
  // An editor closed or reopened since the test began must not receive the result of the earlier
  // form.
  if (r.editor_generation != v.editor_generation || !v.editor_form) return;
  ConnectionForm& f = *v.editor_form;
  f.testing = false;
  if (r.error) {
    f.test_state = 0;
    f.message = std::move(*r.error);
  } else {
    f.test_state = 1;
    f.message.reset();
  }
}

void apply_one(StorageView& v, rp::DestinationChecked r, const StorageSite& site) {
  if (!matches_open(v, r.generation, r.connection_id)) return;
  v.upload_check_busy = false;
  v.status_message.reset();
  // The request names the folder that was checked. If the user has moved on, it is refused with a
  // message rather than uploaded somewhere no longer in view.
  if (r.path != v.current_path) {
    v.error_message = translate_or("s3.check_folder_changed",
                                   "The folder changed while it was checked; choose the item again.");
    return;
  }
  if (!r.exists) {
    v.error_message = r.exists.error().message;
    return;
  }
  // An existing item parks the request in remote_conflict, which counts as a pending confirmation;
  // a free name starts the upload right away.
  if (*r.exists)
    v.remote_conflict = std::move(r.request);
  else
    spawn_s3_upload(v, std::move(r.request), site);
}

void apply_one(StorageView& v, rp::TransferDone r, const StorageSite& site) {
  // Matched by transfer id alone, since transfers outlive a closed connection. The row goes on
  // success and failure alike, while the relisting below happens only if the transfer's connection
  // is the open one.
  std::erase_if(v.transfer_rows, [&](const TransferRecord& t) { return t.id == r.transfer_id; });
  const bool open = v.connected_id && *v.connected_id == r.connection_id;
  if (!r.status) {
    if (open) bucket_check(v, r.status.error().message, *v.connected_id);
    v.error_message = r.status.error().message;
    return;
  }
  v.status_message = std::move(*r.status);
  if (open) spawn_s3_listing(v, site);
}

void apply_one(StorageView& v, rp::SpeedTested r, const StorageSite&) {
  if (!matches_open(v, r.generation, r.connection_id)) return;
  v.speedtest_busy = false;
  if (!r.result) {
    v.error_message = r.result.error().message;
    return;
  }
  v.speed_result = *r.result;
  v.error_message.reset();
}

void apply_one(StorageView& v, rp::BucketCreated r, const StorageSite& site) {
  v.create_bucket_busy = false;
  if (!r.result) {
    v.error_message = r.result.error().message;
    return;
  }
  v.bucket_missing_id.reset();
  v.error_message.reset();
  v.status_message = translate_or("s3.bucket_created", "Bucket created.");
  if (!v.selected_id || *v.selected_id != r.connection_id) return;
  // The id is looked up again because positions in the saved list may have shifted while the
  // bucket was being created.
  auto it = std::ranges::find_if(v.saved_connections, [&](const s3::Profile& p) { return p.id == r.connection_id; });
  if (it != v.saved_connections.end())
    spawn_s3_connect(v, static_cast<std::size_t>(it - v.saved_connections.begin()), site);
}

void apply_one(StorageView& v, rp::OpDone r, const StorageSite& site) {
  if (!matches_open(v, r.generation, r.connection_id)) return;
  v.op_busy = false;
  if (!r.status) {
    v.error_message = r.status.error().message;
    return;
  }
  v.status_message = std::move(*r.status);
  v.error_message.reset();
  spawn_s3_listing(v, site);
}

void apply_one(StorageView& v, rp::Autotuned r, const StorageSite&) {
  if (!matches_open(v, r.generation, r.connection_id)) return;
  v.autotune_busy = false;
  if (!r.result) {
    v.error_message = r.result.error().message;
    return;
  }
  const std::uint32_t n = r.result->best;
  // Keeps the setting within 1 to 32: 0 becomes 1, 12 stays 12 and 50 becomes 32.
  v.parallelism = n == 0 ? 1 : std::min<std::uint32_t>(n, 32);
  const std::string shown = std::to_string(n);
  const std::string curve = autotune_curve(r.result->curve);
  v.status_message = translate_args("s3.autotune_result", "Autotune \xE2\x86\x92 parallel {n} ({curve})",
                                    {{"n", shown}, {"curve", curve}});
  v.error_message.reset();
}

void apply_one(StorageView& v, rp::DriveSignedIn r, const StorageSite&) {
  if (r.editor_generation != v.editor_generation || !v.editor_form) return;
  ConnectionForm& f = *v.editor_form;
  f.drive_waiting = false;
  if (!r.result) {
    f.message = r.result.error().message;
    return;
  }
  f.secret = std::move(r.result->credential);
  f.secret_entered = true;
  f.access_key = std::move(r.result->account);
  f.dirty = true;
  // Back to "not tested", because an earlier test ran with other credentials.
  f.test_state = 2;
  f.message.reset();
}

}  // namespace

void start_storage_task(const StorageView& view, const StorageSite& site, boost::asio::awaitable<StorageReply> task) {
  boost::asio::co_spawn(site.executor, run_storage_task(view.reply_tx, site.repaint, std::move(task)),
                        boost::asio::detached);
}

void apply_storage_reply(StorageView& view, StorageReply reply, const StorageSite& site) {
  // Overload resolution picks the handler, so a new alternative in StorageReply needs its own
  // apply_one or this line will not compile.
  std::visit([&](auto&& r) { apply_one(view, std::move(r), site); }, std::move(reply));
}

void apply_storage_replies(StorageView& view, const StorageSite& site) {
  // The replies here when the frame began: a reply may start a task (a delete's reload), and that
  // task's own reply waits for the next frame rather than landing in this one when it is quick.
  std::vector<StorageReply> arrived;
  while (auto reply = view.reply_rx->try_next()) arrived.push_back(std::move(*reply));
  for (StorageReply& reply : arrived) apply_storage_reply(view, std::move(reply), site);
}

}  // namespace quarn::gui
