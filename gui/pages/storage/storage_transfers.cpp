// Uploads and downloads of the open connection: the check of an upload's name in the shown folder,
// the transfer jobs over s3/'s file and folder routines, and the progress rows of the running ones.
// A transfer's job shares only its progress counts (filled from its progress events), its lane
// record and its task handle with the view; an aborted job ends at its next wait and sends nothing.
#include "gui/pages/storage/storage_transfers.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>
#include <imgui.h>

#include "core/clock.hpp"
#include "core/jobs/job_events.hpp"
#include "core/jobs/job_handle.hpp"
#include "core/text.hpp"
#include "gui/format/format.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/pages/frames.hpp"
#include "gui/pages/storage/storage_entries.hpp"
#include "gui/widgets/controls.hpp"
#include "gui/widgets/icons.hpp"
#include "gui/widgets/kit.hpp"
#include "gui/widgets/layout.hpp"
#include "s3/folder_download.hpp"
#include "s3/gdrive.hpp"
#include "s3/storage_browse.hpp"
#include "s3/storage_config.hpp"
#include "s3/transfer_settings.hpp"
#include "s3/upload_dispatch.hpp"

namespace quarn::gui {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace rp = storage_reply;

// Shown in place of a time when none can be estimated.
constexpr const char* DASH = "\xE2\x80\x94";  // —

// The name of the saved connection with that id; "S3" once none has it.
std::string connection_label(const StorageView& v, const std::string& id) {
  auto it = std::ranges::find_if(v.saved_connections, [&](const s3::Profile& p) { return p.id == id; });
  return it == v.saved_connections.end() ? std::string("S3") : it->name;
}

// The client copy a transfer runs with: the view's parallelism (at least 1) and bond addresses.
s3::StorageClient transfer_client(const StorageView& v, s3::StorageClient client) {
  client.parallelism = v.parallelism == 0 ? 1 : v.parallelism;
  // Set on the transfer's own copy, so changing these settings in the view later does not reach a
  // transfer already running.
  client.local_addrs = bond_addresses(v);
  return client;
}

// The job's reporter, whose progress events fill the row's counts.
std::shared_ptr<jobs::JobReporter> transfer_reporter(std::shared_ptr<TransferProgress> progress) {
  // The callback owns a share of the counts, so they stay alive for a job that still reports after
  // its row has left the view.
  return std::make_shared<jobs::JobReporter>(
      [progress = std::move(progress)](const jobs::JobEvent& event) { progress->apply(event); });
}

// s3/'s (done, total) reports as the job's progress events.
s3::StorageProgress progress_events(std::shared_ptr<jobs::JobReporter> reporter) {
  // Copies of this function share the one reporter, which lets the folder hooks below capture it
  // by value.
  return [reporter = std::move(reporter)](std::uint64_t done, std::uint64_t total) {
    reporter->emit(jobs::Progress{.done_bytes = done, .total_bytes = total});
  };
}

// Whether `name` is taken in `path` (below the root prefix) of the connection.
asio::awaitable<Result<bool>> name_taken(const s3::StorageClient& client, std::string path, std::string name,
                                         bool folder) {
  // Drive is asked by folder id and child name, other storage by key.
  if (const auto* drive = std::get_if<s3::DriveClient>(&client.backend)) {
    auto finding = s3::drive_folder_id(*drive, s3::storage_join_key(client.prefix, path), false);
    auto parent = co_await std::move(finding);
    if (!parent) co_return std::unexpected(std::move(parent.error()));
    if (!*parent) co_return false;  // the upload makes the folder
    // Any kind counts: a folder of that name blocks a file upload, and a file blocks a folder
    // upload.
    auto looking = s3::drive_find_child(*drive, std::move(**parent), std::move(name), s3::ItemKind::Any);
    auto child = co_await std::move(looking);
    if (!child) co_return std::unexpected(std::move(child.error()));
    co_return child->has_value();
  }
  // A client that is not a Drive one must hold an ObjectStore here; std::get throws otherwise.
  const auto& store = std::get<std::shared_ptr<s3::ObjectStore>>(client.backend);
  std::string key = s3::object_key(client.prefix, path, name);
  auto heading = store->head(key);
  auto head = co_await std::move(heading);
  // An object under the exact key takes the name, even when a folder is to be uploaded.
  if (head) co_return true;
  // Other errors are passed on, so a storage that fails to answer is not read as a free name.
  if (head.error().kind != ErrorKind::NotFound) co_return std::unexpected(std::move(head.error()));
  if (!folder) co_return false;
  while (key.ends_with('/')) key.pop_back();
  // In an object store a folder shows only through the keys below it, so one key under "photos/"
  // is enough to call it taken. The slash keeps "photos2/x" from counting as part of "photos".
  key += '/';
  auto pages = store->list_all(std::move(key), 1);
  auto first = co_await pages->next();
  if (!first) co_return std::unexpected(std::move(first.error()));
  // No page at all and an empty first page both mean that the name is free.
  co_return first->has_value() && !(*first)->empty();
}

asio::awaitable<StorageReply> destination_check_task(StorageSnapshot snap, UploadRequest request) {
  // name_taken holds the client by reference, so `snap` has to stay in this frame until the wait
  // ends. The folder and the name are copied, because the whole request goes back in the reply,
  // ready for the upload.
  auto checking = name_taken(snap.client, request.remote_folder, request.remote_name, request.folder);
  Result<bool> taken = co_await std::move(checking);
  std::string path = request.remote_folder;
  co_return rp::DestinationChecked{snap.generation, std::move(snap.connection_id), std::move(path),
                                   std::move(request), std::move(taken)};
}

// Client and request are taken by value, so they live in the coroutine until the transfer ends.
// The returned text is the message for a success.
asio::awaitable<Result<std::string>> upload_work(s3::StorageClient client, UploadRequest r,
                                                 std::shared_ptr<jobs::JobReporter> reporter) {
  s3::StorageProgress report = progress_events(std::move(reporter));
  if (!r.folder) {
    // An upload builds its key from the root prefix, the folder and the name, whereas a download
    // uses the full key of the listed entry.
    std::string key = s3::object_key(client.prefix, r.remote_folder, r.remote_name);
    auto sending = s3::storage_upload_file(client, r.local_path, std::move(key), std::move(report));
    auto sent = co_await std::move(sending);
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    co_return translate_args("s3.uploaded", "Uploaded {name}", {{"name", r.remote_name}});
  }
  // The folder's counts move once per stored file: the bytes counted so far against the total.
  s3::FolderFileDone published = [report](std::size_t, std::uint64_t done, std::uint64_t total) { report(done, total); };
  // remote_folder is passed without the root prefix; the client brings the prefix along.
  auto sending = s3::storage_upload_folder(client, r.local_path, r.remote_folder, {}, std::move(published), r.remote_name);
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  const std::string n = std::to_string(*sent);
  co_return translate_args("s3.uploaded_folder", "Uploaded {n} file(s) from {name}/", {{"n", n}, {"name", r.remote_name}});
}

asio::awaitable<Result<std::string>> download_work(s3::StorageClient client, DownloadRequest r,
                                                   std::shared_ptr<jobs::JobReporter> reporter) {
  s3::StorageProgress report = progress_events(std::move(reporter));
  const fs::path target(r.local_target);
  if (!r.entry.folder) {
    // entry.key already includes the root prefix, so nothing is joined to it.
    auto fetching = s3::storage_download_file(client, r.entry.key, target, std::move(report));
    auto fetched = co_await std::move(fetching);
    if (!fetched) co_return std::unexpected(std::move(fetched.error()));
    co_return translate_args("s3.saved", "Saved {name} \xE2\x86\x92 {dir}", {{"name", r.entry.name}, {"dir", r.local_target}});
  }
  // Without a given folder path the entry's own name is used, which is its path when it lies at
  // the top.
  const std::string folder = r.remote_folder.empty() ? r.entry.name : r.remote_folder;
  std::string listing = s3::storage_join_key(client.prefix, folder);
  // The slash keeps the listing inside the folder: with prefix "team" and folder "docs" it is
  // "team/docs/", which leaves out "team/docs2/x". An empty key stays empty, as "/" would match
  // only keys that begin with a slash.
  if (!listing.empty()) listing += '/';
  s3::FolderDownloadHooks hooks;
  hooks.item_done = [report](std::uint64_t done, std::uint64_t total) { report(done, total); };
  // The number of files fetched side by side follows from the client's parallelism, which
  // transfer_client has set to at least 1.
  const std::size_t width = s3::files_in_flight(client, client.parallelism);
  auto fetching = s3::storage_download_folder(client, std::move(listing), folder, target, width, std::move(hooks));
  auto fetched = co_await std::move(fetching);
  if (!fetched) co_return std::unexpected(std::move(fetched.error()));
  const std::string n = std::to_string(*fetched);
  co_return translate_args("s3.saved_folder", "Saved {n} object(s) from {name}/ \xE2\x86\x92 {dir}",
                           {{"n", n}, {"name", r.entry.name}, {"dir", r.local_target}});
}

// The job: its work, then the one reply and a frame to show it. An abort ends it at its next wait;
// one that came as the work ended on its own still sends nothing.
asio::awaitable<void> run_transfer(EventChannel<StorageReply>::Sender tx, RepaintHandle repaint,
                                   std::shared_ptr<jobs::JobReporter> reporter, std::uint64_t id,
                                   std::string connection_id, asio::awaitable<Result<std::string>> work) {
  Result<std::string> outcome = co_await std::move(work);
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) co_return;
  // Emitted before the push, which moves the outcome away. A failed transfer goes through here
  // too; only a cancelled one leaves without a reply.
  reporter->emit(jobs::Finished{outcome ? Result<void>{} : Result<void>(std::unexpected(outcome.error()))});
  if (tx.push(rp::TransferDone{id, std::move(connection_id), std::move(outcome)})) repaint.request();
}

// Registers the record and starts its job on a strand of its own.
void start_transfer(StorageView& v, const StorageSite& site, TransferRecord record,
                    std::shared_ptr<jobs::JobReporter> reporter, asio::awaitable<Result<std::string>> work) {
  // Taken right before the job starts, since the overall rate and the remaining time are measured
  // from here.
  record.started = app_clock().mono_now();
  // The id and connection id are copied into the job and the handle is stored in the record, all
  // before the record is moved into the list.
  record.task = TagTask::spawn(site.executor, run_transfer(v.reply_tx, site.repaint, std::move(reporter), record.id,
                                                           record.connection_id, std::move(work)));
  v.transfer_rows.push_back(std::move(record));
}

// Takes the client separately because the starters have already moved it out of `snap`; only the
// snapshot's connection id is read here.
TransferRecord new_record(StorageView& v, const StorageSnapshot& snap, const s3::StorageClient& client,
                          std::string title, bool upload, std::uint64_t total) {
  TransferRecord record;
  // Counted up for each transfer, so ImGui ids, button keys and cancel requests point to one row.
  record.id = v.next_transfer_id++;
  record.title = std::move(title);
  record.connection_label = connection_label(v, snap.connection_id);
  record.connection_id = snap.connection_id;
  record.upload = upload;
  // Must come from the client that the job will run with, so that the row reads the lanes of that
  // job.
  record.lanes = client.lanes;
  // A total of 0 stands for not known yet: the bar stays empty until a progress event brings the
  // real one.
  record.progress->store(0, total);
  return record;
}

// Whole bytes of a non-negative double, saturated, then as format_bytes takes them.
std::int64_t shown_bytes(double value) {
  // Written as a negated test so that NaN gives 0 as well, along with negative values.
  if (!(value > 0)) return 0;
  // As a double this literal rounds up to 2^63, the first value that no longer fits; casting it
  // would be undefined behaviour.
  if (value >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(value);
}

std::int64_t shown_bytes(std::uint64_t value) {
  // Values above the signed maximum are held there, since a cast of 2^63 would show as a negative
  // size.
  return value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
             ? std::numeric_limits<std::int64_t>::max()
             : static_cast<std::int64_t>(value);
}

double seconds_since(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point now) {
  // At least a microsecond, so the rates never divide by zero: 500 bytes at the very moment of the
  // start give 500,000,000 bytes per second, not infinity.
  return std::max(std::chrono::duration<double>(now - start).count(), 0.000001);
}

}  // namespace

std::string upload_display_name(const std::string& local_path, bool folder) {
  // The last named step: "." steps and a trailing "/" name nothing; a root or a last ".." leaves none.
  std::string last;
  for (const fs::path& part : fs::path(local_path)) {
    const std::string text = part.string();
    if (text.empty() || text == ".") continue;
    // A root or ".." clears what was found, and a later named step sets it again: "/data/photos/"
    // gives "photos", "a/../b" gives "b", and "photos/.." gives nothing and takes the fallback
    // below.
    last = part.has_root_directory() || part.has_root_name() || text == ".." ? std::string() : text;
  }
  if (last.empty()) return folder ? "folder" : "upload.bin";
  // The result becomes part of the remote key and of the messages, and a local file name need not
  // be valid UTF-8.
  return to_valid_utf8(last);
}

std::string remaining_time_text(double seconds) {
  // Covers NaN as well as the infinity that transfer_figures gives when there is no estimate.
  if (!std::isfinite(seconds)) return DASH;
  std::uint64_t s = 0;
  // The literal rounds to 2^64 as a double, which does not fit, so such values are held at the
  // maximum. Below that, fractions are cut off: 59.9 counts as 59 seconds, and a negative value as
  // 0.
  if (seconds >= 18446744073709551615.0) s = std::numeric_limits<std::uint64_t>::max();
  else if (seconds > 0) s = static_cast<std::uint64_t>(seconds);
  return format_clock(s);
}

// The rate is the average since the start, not the current speed. With 30 of 120 bytes done after
// 10 seconds, the fraction is 0.25, the rate 3 bytes per second and the remaining time 90 / 3 = 30
// seconds.
TransferFigures transfer_figures(TransferProgress::Counts counts, std::chrono::steady_clock::time_point started,
                                 std::chrono::steady_clock::time_point now) {
  TransferFigures f;
  // An unknown total gives 0 instead of a division by zero, and a count beyond the total is held
  // at a full bar.
  f.fraction = counts.total == 0 ? 0.0f
                                 : std::min(1.0f, static_cast<float>(static_cast<double>(counts.done) /
                                                                     static_cast<double>(counts.total)));
  f.rate = static_cast<double>(counts.done) / seconds_since(started, now);
  // The counts are unsigned, so a `done` above `total` would wrap round to a huge remainder in the
  // subtraction below. A rate of one byte per second or less gives no estimate either.
  if (counts.done > counts.total || !(f.rate > 1.0))
    f.remaining = std::numeric_limits<double>::infinity();
  else
    f.remaining = static_cast<double>(counts.total - counts.done) / f.rate;
  return f;
}

// Copies the lanes out under the lock, so the caller formats and draws them without holding it.
std::vector<LaneLine> lane_lines(s3::LaneSlot& slot, std::chrono::steady_clock::time_point now) {
  std::vector<LaneLine> out;
  std::lock_guard lock(slot.mutex);
  if (!slot.record) return out;
  // Measured from the lane record's own start, which can differ from the transfer's, so lane rates
  // need not add up to the overall rate.
  const double elapsed = seconds_since(slot.record->started, now);
  const std::size_t n = std::min(slot.record->addrs.size(), slot.record->counters.size());
  for (std::size_t i = 0; i < n; ++i) {
    // A lane whose counter is null still gets its line, with 0 bytes.
    const std::uint64_t bytes = slot.record->counters[i] ? slot.record->counters[i]->load() : 0;
    out.push_back({slot.record->addrs[i], bytes, static_cast<double>(bytes) / elapsed});
  }
  return out;
}

void draw_transfer_title_row(ItemTable& items, const TransferRecord& record, std::string_view arrow,
                             std::optional<std::uint64_t>& cancel) {
  ImGui::AlignTextToFramePadding();
  kit_label(items, std::string(arrow) + " " + record.title + " \xC2\xB7 " + record.connection_label);
  const std::string label = translate("common.cancel");
  // Worked out before the button is drawn, because its place is counted back from the right edge.
  // A short label still gets the scaled minimum width.
  const float width = std::max(ImGui::CalcTextSize(label.c_str()).x + ImGui::GetStyle().FramePadding.x * 2,
                               Metrics::interact_width * pt_scale());
  ImGui::SameLine(std::max(ImGui::GetCursorPosX(), ImGui::GetWindowContentRegionMax().x - width));
  // The record id keeps the buttons of several rows apart: transfer 7 uses
  // "storage.transfer_cancel.7".
  if (kit_button(items, "storage.transfer_cancel." + std::to_string(record.id), label)) cancel = record.id;
}

// Returns the id only in a frame where the row's cancel button was pressed and stops nothing
// itself; draw_transfers_panel turns the id into an action.
std::optional<std::uint64_t> draw_s3_progress(ItemTable& items, const TransferRecord& record) {
  std::optional<std::uint64_t> cancel;
  const auto now = app_clock().mono_now();
  const TransferFigures f = transfer_figures(record.progress->read(), record.started, now);
  const TransferProgress::Counts counts = record.progress->read();
  ImGui::PushID(static_cast<int>(record.id));
  ImGui::BeginGroup();
  draw_transfer_title_row(items, record, record.upload ? "\xE2\xAC\x86" : "\xE2\xAC\x87", cancel);
  const std::string done = format_bytes(shown_bytes(counts.done));
  const std::string total = format_bytes(shown_bytes(counts.total));
  const std::string bar = translate_args("s3.progress_frac", "{done} / {total}", {{"done", done}, {"total", total}});
  ImGui::ProgressBar(f.fraction, ImVec2(-1, 0), bar.c_str());
  // ImGui draws the bar's text itself, so it is added to the item table separately.
  items.add_text(bar);
  const std::string speed = format_rate(f.rate);
  const std::string eta = remaining_time_text(f.remaining);
  muted_label(items, translate_args("s3.rate_line2", "{speed} \xC2\xB7 ETA {eta}", {{"speed", speed}, {"eta", eta}}));
  if (record.lanes)
    for (const LaneLine& lane : lane_lines(*record.lanes, now))
      muted_label(items, with_font_symbols("    \xE2\x9B\x93 ") + lane.addr.to_string() + ": " + format_bytes(shown_bytes(lane.rate)) +
                             "/s (" + format_bytes(shown_bytes(lane.bytes)) + ")");
  ImGui::EndGroup();
  ImGui::PopID();
  return cancel;
}

void spawn_destination_check(StorageView& v, std::string local_path, bool folder, const StorageSite& site) {
  auto snap = active_connection_snapshot(v);
  if (!snap) return;
  UploadRequest request;
  // Read before the next statement moves local_path away.
  request.remote_name = upload_display_name(local_path, folder);
  request.local_path = std::move(local_path);
  // The folder is fixed at this moment, so the check and the request it returns keep naming it
  // even if the user browses on.
  request.remote_folder = v.current_path;
  request.folder = folder;
  // The check's reach (a HEAD, a one-item listing, a Drive lookup) matches the listing's.
  snap->client.parallelism = v.parallelism == 0 ? 1 : v.parallelism;
  v.upload_check_busy = true;
  v.error_message.reset();
  v.status_message = translate_or("s3.checking_destination", "Checking the destination\xE2\x80\xA6");
  start_storage_task(v, site, destination_check_task(std::move(*snap), std::move(request)));
}

// Sets no busy flag, so several transfers can run at once, each with its own record and job.
void spawn_s3_upload(StorageView& v, UploadRequest request, const StorageSite& site) {
  auto snap = active_connection_snapshot(v);
  if (!snap) return;
  s3::StorageClient client = transfer_client(v, std::move(snap->client));
  std::string title = request.folder ? translate_args("s3.uploading_folder", "Uploading {name}/", {{"name", request.remote_name}})
                                     : translate_args("s3.uploading", "Uploading {name}", {{"name", request.remote_name}});
  // The size is not known here, so the total starts at 0 and comes with the progress events.
  TransferRecord record = new_record(v, *snap, client, std::move(title), true, 0);
  v.status_message.reset();
  auto reporter = transfer_reporter(record.progress);
  // Only creates the coroutine; nothing is sent until the job from start_transfer awaits it. The
  // reporter is shared, so progress and the final Finished event go through the same one.
  auto work = upload_work(std::move(client), std::move(request), reporter);
  start_transfer(v, site, std::move(record), std::move(reporter), std::move(work));
}

void spawn_s3_download(StorageView& v, DownloadRequest request, const StorageSite& site) {
  auto snap = active_connection_snapshot(v);
  if (!snap) return;
  s3::StorageClient client = transfer_client(v, std::move(snap->client));
  client.keep_existing = request.keep_existing;
  // A reference into `request`, so the title has to be built before the request is moved into the
  // work.
  const std::string& name = request.entry.name;
  std::string title = request.entry.folder ? translate_args("s3.downloading_folder", "Downloading {name}/", {{"name", name}})
                                           : translate_args("s3.downloading", "Downloading {name}", {{"name", name}});
  // The listing gives a file's size, so its total is known from the start; a folder's total comes
  // with the progress events.
  TransferRecord record = new_record(v, *snap, client, std::move(title), false, request.entry.folder ? 0 : request.entry.size);
  v.status_message.reset();
  auto reporter = transfer_reporter(record.progress);
  auto work = download_work(std::move(client), std::move(request), reporter);
  start_transfer(v, site, std::move(record), std::move(reporter), std::move(work));
}

}  // namespace quarn::gui
