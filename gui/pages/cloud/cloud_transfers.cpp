/*
 * Starts the cloud view's transfers, reports on them and draws their rows. The GUI side opens a
 * slot, builds a job that owns all its data, ties a report to the slot's id and spawns a coroutine
 * last, so the task never reads the tab. The two sides meet in the shared TransferProgress
 * counters and in the message the report pushes through the tab's sender. A download is fetched to
 * a partial path and only then installed at its destination; a failing task removes the partial
 * itself, while a cancel aborts the task and leaves the removal to a detached clean-up coroutine.
 */
#include "gui/pages/cloud/cloud_transfers.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/core.h>
#include <imgui.h>

#include "cloud/files.hpp"
#include "cloud/transfer_report.hpp"
#include "core/clock.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "gui/format/format.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/pages/cloud/cloud_client.hpp"
#include "gui/pages/cloud/cloud_entries.hpp"
#include "gui/pages/cloud/cloud_page.hpp"
#include "gui/pages/cloud/cloud_tab.hpp"
#include "gui/pages/cloud/cloud_paths.hpp"
#include "gui/pages/frames.hpp"
#include "gui/widgets/controls.hpp"
#include "gui/widgets/kit.hpp"
#include "gui/widgets/layout.hpp"
#include "s3/storage_config.hpp"

namespace quarn::gui {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using quarn::cloud::CloudClient;

namespace {

// Text for messages and labels: a native path may hold bytes that are not UTF-8, so it goes
// through to_valid_utf8 first.
std::string path_text(const fs::path& p) { return to_valid_utf8(p.native()); }

// --- Uploads ---

struct UploadJob {
  // The job owns its strings and client, so the task can run on after the tab and the picked item
  // have changed.
  std::shared_ptr<quarn::cloud::TransferReport> report;
  std::string path;
  CloudClient client;
  std::string remote_path;
  // Chooses between the folder and the single-file call in upload_task.
  bool is_folder = false;
};

// The job is taken by value so that it lives in the coroutine's frame; the function that spawned
// the task has long returned when the upload ends.
asio::awaitable<void> upload_task(UploadJob job) {
  // Starts out as success; only a failed send overwrites it.
  Result<void> result;
  if (job.is_folder) {
    auto sending = quarn::cloud::upload_folder_reported(job.report, job.path, job.remote_path, job.client);
    const auto sent = co_await std::move(sending);
    // The first error() reads the failure out of the expected, the second gives the plain Error
    // that a Result carries.
    if (!sent) result = std::unexpected(sent.error().error());
  } else {
    auto sending = quarn::cloud::upload_file_reported(job.report, job.path, job.remote_path, job.client);
    const auto sent = co_await std::move(sending);
    if (!sent) result = std::unexpected(sent.error().error());
  }
  // Reached on success and on failure alike, which is what gives the slot its answer. A task
  // aborted while it waits above does not get here.
  job.report->finish(std::move(result));
}

// --- Downloads ---

struct WalkedFile {
  // Full cloud path, handed to the fetch as it is.
  std::string remote;
  std::string rel;  // below the walked folder, "/"-separated
  // Size from the listing, summed into the report's total before the first fetch.
  std::uint64_t size = 0;
};

// Lists the whole tree first and then fetches the files one after another. The job is held by
// reference across each co_await, so the caller must keep it alive until this ends;
// run_cloud_download does so by awaiting it with the job in its own frame.
asio::awaitable<Result<void>> download_folder(const DownloadJob& job) {
  // Shared with the blocking call, so the lambda still writes to live memory if this coroutine is
  // destroyed before the call ends.
  auto made = std::make_shared<std::error_code>();
  auto making = run_blocking([made, partial = job.partial] { fs::create_directories(partial, *made); });
  const Result<void> ran = co_await std::move(making);
  // Two separate failures: `ran` says the blocking call did not complete, `*made` that the
  // directory could not be created. A directory that already exists is no error.
  if (!ran) co_return std::unexpected(Error{ErrorKind::Io, fmt::format("create {}: {}", path_text(job.partial), ran.error().message)});
  if (*made) co_return std::unexpected(Error{ErrorKind::Io, fmt::format("create {}: {}", path_text(job.partial), made->message())});

  const CloudLister list = job.list ? job.list : CloudLister(quarn::cloud::cloud_list);
  // Folders still to list. A stack instead of recursion: the folder pushed last is listed first,
  // and the walk ends when none is left.
  std::vector<std::string> stack{job.remote_path};
  std::vector<WalkedFile> files;
  const std::string root = job.remote_path;
  while (!stack.empty()) {
    // Moved out before pop_back, which destroys the element.
    const std::string folder = std::move(stack.back());
    stack.pop_back();
    auto listing = list(job.client, folder);
    auto listed = co_await std::move(listing);
    // One folder that cannot be listed fails the whole download, before any file is fetched.
    if (!listed) co_return std::unexpected(listed.error().error());
    for (const records::Entry& e : *listed) {
      // A refused name is passed over without an error; for a folder this drops all that lies
      // below it.
      if (!walk_name_ok(e.name)) continue;
      std::string path = folder + "/" + e.name;
      // Folders are only queued, and only files are collected, so a cloud folder with nothing in
      // it adds no entry to `files`.
      if (e.is_dir) {
        stack.push_back(std::move(path));
      } else {
        // Cuts the root and its slash off: with root "docs", "docs/a/b.txt" gives substr(5),
        // "a/b.txt". Each path starts with the root because the stack began with it. This has to
        // come before the next line moves `path` away.
        std::string rel = path.substr(root.size() + 1);
        files.push_back({std::move(path), std::move(rel), e.size});
      }
    }
  }
  std::uint64_t total = 0;
  for (const WalkedFile& f : files) total += f.size;
  // Set before the first fetch, so the row can show a share of the whole tree and not of one file.
  job.report->set_total(total);
  for (const WalkedFile& f : files) {
    fs::path local = job.partial;
    std::size_t at = 0;
    // Joins `rel` one name at a time. For "a/b.txt" the first round takes [0, 1) and sets `at` to
    // 2, the second takes [2, 7) and sets it to 8, past the size of 7, which ends the loop.
    while (at <= f.rel.size()) {
      std::size_t end = f.rel.find('/', at);
      if (end == std::string::npos) end = f.rel.size();
      local /= f.rel.substr(at, end - at);
      at = end + 1;
    }
    // Each name passed walk_name_ok; the joined path is still checked to stay inside.
    const std::string inside = job.partial.lexically_normal().native() + "/";
    // The slash at the end of `inside` matters: without it "x.partial2/f" would count as lying
    // inside "x.partial". Both sides are normalised first, so that "." and ".." parts are resolved
    // before the prefixes are compared.
    if (!local.lexically_normal().native().starts_with(inside)) continue;
    auto fetching = quarn::cloud::download_file_reported(job.report, f.remote, local, job.client);
    const auto fetched = co_await std::move(fetching);
    // The first failed file ends the download. Files already fetched stay under the partial folder
    // until cloud_download_task removes it.
    if (!fetched) co_return std::unexpected(fetched.error().error());
  }
  job.report->progress(0, 0);
  co_return Result<void>{};
}

// Wraps run_cloud_download with what a slot needs: the partial removed on failure and the report
// finished in either case.
asio::awaitable<void> cloud_download_task(DownloadJob job) {
  // The report and the partial path are copied out first, because the job is moved into the
  // download and both are needed after it.
  const std::shared_ptr<quarn::cloud::TransferReport> report = job.report;
  const fs::path partial = job.partial;
  auto running = run_cloud_download(std::move(job));
  Result<void> result = co_await std::move(running);
  if (!result) {
    // The removal is awaited before finish(), so it has been tried by the time the failure is
    // announced. Its own outcome is ignored, as the download's error is the one to show.
    auto removing = run_blocking([partial] { quarn::cloud::remove_leftover(partial); });
    (void)co_await std::move(removing);
  }
  report->finish(std::move(result));
}

// Common end of both download entries. The order matters: the slot comes first because its id goes
// into the partial name and the report, and the spawn comes last because it moves the job away.
void start_download(CloudTab& tab, GuiApp& app, records::Entry entry, std::string dest, bool replace, bool zip) {
  // A zip is made from folders only; a file asked for as zip falls back to the plain download.
  zip = zip && entry.is_dir;
  DownloadJob job;
  job.client = cloud_client_for(tab, app.signal_url, window_cipher_policy(app));
  job.remote_path = join_path(tab.cwd, entry.name);
  auto progress = std::make_shared<TransferProgress>();
  // A zip starts with a total of 0, which transfer_row_text shows as an empty bar with the bytes
  // received so far.
  progress->store(0, zip ? 0 : entry.size);
  // With the line above, folder_mode and zip are never both set: a folder gives one or the other,
  // a file neither.
  job.folder_mode = !zip && entry.is_dir;
  job.zip = zip;
  job.replace = replace;
  job.label = zip ? fmt::format("{}.zip", entry.name) : entry.name;
  job.dest = fs::path(dest);
  const std::string status = job.folder_mode
                                 ? translate_args("s3.downloading_folder", "Downloading {name}/", {{"name", job.label}})
                                 : translate_args("s3.downloading", "Downloading {name}", {{"name", job.label}});
  TransferSlot& slot = start_transfer_slot(tab, app, TransferKind::Download, status);
  tab.notice.reset();
  job.id = slot.id;
  job.partial = quarn::cloud::hidden_sibling(job.dest, slot.id, "partial");
  // The completion text is built when the transfer ends, after this function has returned, so the
  // lambda holds its own copies of the label and the destination.
  job.report = slot_report(progress, tab.tx, app.repaint, slot.id,
                           [label = job.label, dest, folder = job.folder_mode](std::uint32_t files) {
                             return download_done_text(label, dest, folder, files);
                           });
  slot.progress = progress;
  // Kept in the slot so that a cancel can find what to remove. It has to be read from the job
  // before the next line moves the job into the task.
  slot.partial_path = PartialPath{path_text(job.partial), job.folder_mode};
  slot.task = TagTask::spawn(slot.runtime, cloud_download_task(std::move(job)));
}

// Waits on the executor of the calling coroutine without blocking its thread. The timer sits in
// the coroutine's frame and so lives as long as the wait.
asio::awaitable<void> default_sleep(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// --- The row ---

void record_item(ItemTable& items, std::string id, std::string key, std::string label, bool enabled) {
  const ImVec2 min = ImGui::GetItemRectMin(), size = ImGui::GetItemRectSize();
  items.add_item({std::move(id), std::move(key), std::move(label), {min.x, min.y, size.x, size.y}, enabled});
}

}  // namespace

// Also supplies the remote name in start_uploads and the name compared in upload_paths, so all of
// them agree on what a path is called.
std::string upload_display_name(const std::string& path) {
  // Trailing slashes are stripped because filename() of "/home/docs/" is empty: that path becomes
  // "/home/docs" and gives "docs". One character is kept, so "/" stays "/" and ends up with the
  // empty result.
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  const fs::path name = fs::path(std::string(p)).filename();
  if (name.empty() || name == "." || name == "..") return {};
  return to_valid_utf8(name.native());
}

std::shared_ptr<quarn::cloud::TransferReport> slot_report(std::shared_ptr<TransferProgress> progress, CloudSender tx,
                                                          RepaintHandle repaint, std::uint64_t id, DoneText done_text) {
  // The callback owns all it uses and knows the slot by id only, so it stays valid when the slot
  // has been cancelled and erased in the meantime.
  return std::make_shared<quarn::cloud::TransferReport>(
      [progress = std::move(progress), tx = std::move(tx), repaint = std::move(repaint), id,
       done_text = std::move(done_text)](const jobs::JobEvent& event, const jobs::JobBoard& board) mutable {
        // Each event reaches the counters; those other than Finished stop after this and ask for
        // no repaint here.
        progress->apply(event);
        const auto* finished = std::get_if<jobs::Finished>(&event);
        if (!finished) return;
        // files_done is read from the board at the end, so the text counts the files reported done
        // and not those planned.
        TextResult<std::string> result = finished->result
                                             ? TextResult<std::string>(done_text(board.snapshot().files_done))
                                             : TextResult<std::string>(std::unexpected(finished->result.error().message));
        // Pushed before the repaint is requested, so the frame that the request brings about finds
        // the message waiting.
        tx.push(msg::TransferFinished{id, std::move(result)});
        repaint.request();
      });
}

// Starts each item with a slot of its own and asks nothing about existing names; upload_paths has
// to sort those out beforehand.
void start_uploads(CloudTab& tab, GuiApp& app, std::vector<UploadItem> items) {
  for (UploadItem& item : items) {
    CloudClient client = cloud_client_for(tab, app.signal_url, window_cipher_policy(app));
    std::string name = upload_display_name(item.path);
    // A path such as "/" has no last component, and the remote path still needs one.
    if (name.empty()) name = item.is_folder ? "folder" : "upload.bin";
    std::string remote_path = join_path(tab.cwd, name);
    auto progress = std::make_shared<TransferProgress>();
    std::string label = item.is_folder ? translate_args("s3.uploading_folder", "Uploading {name}/", {{"name", name}})
                                       : translate_args("s3.uploading", "Uploading {name}", {{"name", name}});
    TransferSlot& slot = start_transfer_slot(tab, app, TransferKind::Upload, std::move(label));
    tab.notice.reset();
    slot.progress = progress;
    // Copies the name and the flag, since the item and this loop round are gone when the text is
    // asked for.
    DoneText done_text = [name, folder = item.is_folder](std::uint32_t files) {
      return folder ? translate_args("s3.uploaded_folder", "Uploaded {n} file(s) from {name}/",
                                     {{"n", std::to_string(files)}, {"name", name}})
                    : translate_args("s3.uploaded", "Uploaded {name}", {{"name", name}});
    };
    // item.path is moved away here; the name and the remote path were derived from it above and do
    // not depend on it any more.
    UploadJob job{slot_report(progress, tab.tx, app.repaint, slot.id, std::move(done_text)), std::move(item.path),
                  std::move(client), std::move(remote_path), item.is_folder};
    slot.task = TagTask::spawn(slot.runtime, upload_task(std::move(job)));
  }
}

// Splits the items by whether their name is in the listing the tab shows. The server is not asked,
// so the answer is as fresh as that listing.
void upload_paths(CloudTab& tab, GuiApp& app, std::vector<UploadItem> items) {
  std::vector<UploadItem> now;
  UploadOverwrite held;
  for (UploadItem& item : items) {
    const std::string name = upload_display_name(item.path);
    const auto existing =
        std::find_if(tab.entries.begin(), tab.entries.end(), [&](const records::Entry& e) { return e.name == name; });
    if (existing == tab.entries.end()) {
      now.push_back(std::move(item));
      continue;
    }
    // Items and conflicts are pushed in pairs, so conflicts[i] describes items[i]; keep both
    // pushes together.
    held.items.push_back(std::move(item));
    held.conflicts.push_back({existing->name, existing->size, existing->modified});
  }
  // The free names do not wait for the answer: of three files with one conflict, two start now and
  // one is held.
  if (!now.empty()) start_uploads(tab, app, std::move(now));
  if (!held.items.empty()) {
    tab.overwrite = std::move(held);
    tab.focus_request = CLOUD_FOCUS_OVERWRITE;
  }
}

bool cloud_ready_for_drop(const CloudTab& tab) {
  // An open overwrite question counts as a dialog, so a caller that asks here first does not
  // replace held items that are still unanswered.
  const bool dialog = tab.share_target || tab.edit_share || tab.overwrite || tab.download_conflict ||
                      tab.delete_confirm || tab.revoke_confirm || tab.picker || tab.move_job || tab.speedtest_open ||
                      tab.share_created;
  const bool prompt = tab.rename_row || tab.new_folder_open;
  return tab.opened && tab.status_loaded && !tab.signed_out_flag && !tab.shares_view && !cloud_busy(tab) && !dialog &&
         !prompt;
}

void upload_dropped_paths(CloudTab& tab, GuiApp& app, std::vector<UploadItem> items) {
  upload_paths(tab, app, std::move(items));
}

// Only opens the chooser; the answer is collected by take_cloud_upload_pick in a later frame,
// which the callback asks for. The callback holds a copy of the repaint handle, not a reference to
// the app.
void start_upload_pick(CloudTab& tab, GuiApp& app, bool folder) {
  platform::PickRequest request;
  request.kind = folder ? platform::PickKind::Folder : platform::PickKind::Files;
  request.title = folder ? translate_or("s3.upload_folder", "\u2b06 Upload folder\u2026")
                         : translate_or("s3.upload_file", "\u2b06 Upload file\u2026");
  // The flag is stored only if this request was accepted, so a refused one does not change how an
  // earlier chooser's result will be read.
  if (tab.upload_picker.open(std::move(request), [repaint = app.repaint] { repaint.request(); }))
    tab.upload_pick_folder = folder;
}

void take_cloud_upload_pick(CloudTab& tab, GuiApp& app) {
  // Two layers: an empty optional means there is no result to take yet, and the value inside is
  // either the chooser's error or the list of paths.
  std::optional<platform::PickResult> picked = tab.upload_picker.take();
  if (!picked) return;
  if (!*picked) {
    tab.error = picked->error().message;
    return;
  }
  std::vector<UploadItem> items;
  // Every path of one pick gets the same kind, as a chooser offers files or folders. An empty list
  // starts nothing and shows no error.
  for (std::string& path : **picked) items.push_back({std::move(path), tab.upload_pick_folder});
  if (!items.empty()) upload_paths(tab, app, std::move(items));
}

// --- Downloads ---

std::string download_local_name(const records::Entry& entry, bool zip) {
  std::string name = s3::safe_file_name(entry.name);
  if (zip && entry.is_dir) name += ".zip";
  return name;
}

// A row index beyond the current listing is ignored.
void start_cloud_download(CloudTab& tab, GuiApp& app, std::size_t row, DownloadForm form) {
  if (row >= tab.entries.size()) return;
  const records::Entry& entry = tab.entries[row];
  const bool zip = form == DownloadForm::Zip && entry.is_dir;
  const fs::path dest = fs::path(tab.download_dir) / download_local_name(entry, zip);
  // Checked before anything is opened or fetched, so a conflict costs no transfer; the choice is
  // left to the dialog.
  if (quarn::cloud::something_at(dest)) {
    tab.download_conflict = DownloadConflict{entry, path_text(dest), zip};
    tab.focus_request = CLOUD_FOCUS_DOWNLOAD_CONFLICT;
    return;
  }
  // `replace` is false although nothing is there now: something may appear while the bytes arrive,
  // and the install then refuses instead of overwriting it.
  start_download(tab, app, entry, path_text(dest), false, zip);
}

// Takes the destination as given, without the check start_cloud_download makes, so the caller must
// have settled both the path and `replace`.
void start_cloud_download_to(CloudTab& tab, GuiApp& app, records::Entry entry, std::string dest, bool replace,
                             bool zip) {
  start_download(tab, app, std::move(entry), std::move(dest), replace, zip);
}

std::string keep_both_path(std::string_view dest, bool folder) {
  return path_text(quarn::cloud::keep_both_path(fs::path(std::string(dest)), folder));
}

bool walk_name_ok(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The length 3 is given because the set ends in NUL; a view built from the bare literal would
  // stop before it and let such names pass.
  if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return false;
  // Only a single letter directly before the colon counts as a drive: "C:x" is refused, "1:x" and
  // "ab:c" pass.
  const bool drive = name.size() >= 2 && name[1] == ':' &&
                     ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
  return !drive;
}

// The job is taken by value so that it outlives every suspension, including the folder walk that
// holds it by reference.
asio::awaitable<Result<void>> run_cloud_download(DownloadJob job) {
  // Filled in so that the steps below can use the report without testing for null.
  if (!job.report) job.report = std::make_shared<quarn::cloud::TransferReport>();
  if (job.folder_mode) {
    auto walking = download_folder(job);
    Result<void> walked = co_await std::move(walking);
    if (!walked) co_return walked;
  } else if (job.zip) {
    auto fetching = quarn::cloud::download_zip_reported(job.report, job.remote_path, job.partial, job.client);
    const auto fetched = co_await std::move(fetching);
    if (!fetched) co_return std::unexpected(fetched.error().error());
  } else {
    auto fetching = quarn::cloud::download_file_reported(job.report, job.remote_path, job.partial, job.client);
    const auto fetched = co_await std::move(fetching);
    if (!fetched) co_return std::unexpected(fetched.error().error());
  }

  // Starts as success and is written only by the lambda. If the blocking call fails it still says
  // success, so `ran` must be looked at first.
  auto installed = std::make_shared<std::expected<void, quarn::cloud::InstallFailure>>();
  const quarn::cloud::InstallRename rename =
      job.final_rename ? job.final_rename : quarn::cloud::InstallRename(quarn::cloud::rename_no_replace);
  // Captures copies of the job's fields, so the install does not depend on this coroutine's frame
  // while it runs.
  auto installing = run_blocking([installed, rename, partial = job.partial, dest = job.dest, id = job.id,
                                  folder = job.folder_mode, replace = job.replace] {
    *installed = quarn::cloud::install_download(partial, dest, id, folder, replace, rename);
  });
  const Result<void> ran = co_await std::move(installing);
  if (!ran) co_return std::unexpected(Error{ErrorKind::Other, fmt::format("save {}: background task failed", path_text(job.dest))});
  if (!*installed) {
    // A destination that turned up during the download gets an error kind and text of its own;
    // other failures pass on the installer's text.
    if (installed->error().race)
      co_return std::unexpected(Error{ErrorKind::Conflict,
                                      translate_args("cloud.download_destination_race",
                                                     "The destination {path} appeared while downloading. Nothing was replaced.",
                                                     {{"path", path_text(job.dest)}})});
    co_return std::unexpected(Error{ErrorKind::Io, std::move(installed->error().text)});
  }
  co_return Result<void>{};
}

std::string download_done_text(const std::string& label, const std::string& dest, bool folder_mode,
                               std::uint32_t files) {
  if (folder_mode)
    return translate_args("s3.saved_folder", "Saved {n} object(s) from {name}/ \u2192 {dir}",
                          {{"n", std::to_string(files)}, {"name", label}, {"dir", dest}});
  return translate_args("s3.saved", "Saved {name} \u2192 {dir}", {{"name", label}, {"dir", dest}});
}

// --- Cancel and clean-up ---

bool cancel_cloud_transfer(CloudTab& tab, GuiApp& app, std::uint64_t id) {
  (void)app;
  // Looked up by id because the transfer may have ended and left the list since its row was drawn;
  // then there is nothing to cancel.
  const auto at = std::find_if(tab.transfers.begin(), tab.transfers.end(),
                               [&](const TransferSlot& s) { return s.id == id; });
  if (at == tab.transfers.end()) return false;
  // A slot with a flag stops by itself: it is told to and stays in the list, its row showing the
  // stopping state. False here means that nothing has been removed yet.
  if (at->cancel_flag) {
    at->cancel_flag->store(true);
    return false;
  }
  // Moved out before the erase, which destroys the element; the task, the executor and the partial
  // path are still needed.
  TransferSlot slot = std::move(*at);
  tab.transfers.erase(at);
  // Aborted before the clean-up is spawned, so that the task is told to stop writing before its
  // files are removed. Uploads set no partial path and need no clean-up.
  slot.task.abort();
  if (slot.partial_path) spawn_leftover_cleanup(slot.runtime, fs::path(slot.partial_path->path));
  tab.notice = translate_or("s3.canceled", "Transfer canceled");
  return true;
}

asio::awaitable<void> cleanup_cancelled_download(fs::path partial, CleanupSleep sleep) {
  // default_sleep is private to this source, so the header's default argument is empty and gets
  // its meaning here.
  if (!sleep) sleep = default_sleep;
  const fs::path temp = quarn::cloud::zip_partial_path(partial);
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  for (int attempt = 0; attempt < CLEANUP_TRIES; ++attempt) {
    // The first try runs at once and only the later ones wait: ten tries mean nine sleeps, at most
    // 1.8 seconds of waiting.
    if (attempt > 0) co_await sleep(CLEANUP_STEP);
    // A new flag for each try, false until the lambda has looked, so a blocking call that fails
    // counts as not yet gone.
    auto gone = std::make_shared<bool>(false);
    auto removing = run_blocking([gone, partial, temp] {
      quarn::cloud::remove_leftover(partial);
      quarn::cloud::remove_leftover(temp);
      *gone = !quarn::cloud::something_at(partial) && !quarn::cloud::something_at(temp);
    });
    (void)co_await std::move(removing);
    // Done as soon as neither path exists. After the last try the coroutine ends without reporting
    // what is left.
    if (*gone) co_return;
  }
}

// Runs on the given executor and is awaited by nobody, so it goes on after the cancelled slot is
// destroyed.
void spawn_leftover_cleanup(const asio::any_io_executor& runtime, fs::path partial) {
  asio::co_spawn(runtime, cleanup_cancelled_download(std::move(partial)), asio::detached);
}

// --- The row ---

TransferRowText transfer_row_text(TransferKind kind, const std::string& label, std::uint64_t done,
                                  std::uint64_t total, double elapsed_seconds, bool stopping) {
  // Only text and numbers are worked out here; draw_transfer_row does the drawing.
  TransferRowText t;
  const char* icon = kind == TransferKind::Upload ? "\u2b06" : kind == TransferKind::Download ? "\u2b07" : "\u21c4";
  t.title = std::string(icon) + " " + label;
  // A total of 0 gives an empty bar instead of a division by zero, and 1 is the ceiling when more
  // arrives than was announced: 50 of 200 gives 0.25, 250 of 200 gives 1.
  t.fraction = total == 0 ? 0.0f : std::min(1.0f, static_cast<float>(static_cast<double>(done) / static_cast<double>(total)));
  if (kind == TransferKind::Job)
    t.bar = fmt::format("{} / {}", done, total);
  else if (total > 0)
    t.bar = format_bytes(static_cast<std::int64_t>(done)) + " / " + format_bytes(static_cast<std::int64_t>(total));
  else
    t.bar = format_bytes(static_cast<std::int64_t>(done));
  // At least a millisecond, so the rate below never divides by zero in the row's first frame.
  const double elapsed = std::max(elapsed_seconds, 0.001);
  const std::string duration = compact_duration(static_cast<std::int64_t>(elapsed));
  // Returns before the duration is set, and disables Cancel because stopping has already been
  // asked for.
  if (kind == TransferKind::Job && stopping) {
    t.spinner = true;
    t.state = translate_or("cloud.paste_stopping", "Stopping after the current item\u2026");
    t.cancel_enabled = false;
    return t;
  }
  t.duration = duration;
  // A job counts items, not bytes, so it shows no rate.
  if (kind == TransferKind::Job) return t;
  // All bytes are out but the task has not finished. The test for total > 0 keeps an upload of
  // unknown size, 0 of 0, from showing this at its start.
  if (kind == TransferKind::Upload && total > 0 && done >= total) {
    t.spinner = true;
    t.state = translate_or("cloud.xfer_finishing", "Finishing \u2014 waiting for the server\u2026");
    return t;
  }
  t.state = format_rate(static_cast<double>(done) / elapsed);
  return t;
}

// Returns true in the frame Cancel is pressed and leaves the cancelling to the caller. The counts
// come in as one value, so the bar and its text are drawn from the same numbers.
bool draw_transfer_row(const TransferSlot& slot, TransferProgress::Counts counts, ItemTable& items) {
  const float s = pt_scale();
  const ImGuiStyle& style = ImGui::GetStyle();
  const double elapsed = std::chrono::duration<double>(app_clock().mono_now() - slot.started).count();
  const bool stopping = slot.cancel_flag && slot.cancel_flag->load();
  const TransferRowText t = transfer_row_text(slot.kind, slot.label, counts.done, counts.total, elapsed, stopping);
  // Never lower than a framed widget, so the bar and the button fit when the font is large.
  const float row_h = std::max(28 * s, ImGui::GetFrameHeight());
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const float right = start.x + ImGui::GetContentRegionAvail().x;
  const float text_h = ImGui::GetTextLineHeight();
  const float text_y = start.y + (row_h - text_h) / 2;
  const ImU32 text_colour = ImGui::GetColorU32(ImGuiCol_Text);
  ImDrawList* dl = ImGui::GetWindowDrawList();

  // The label, cut at its cell.
  ImGui::Dummy(ImVec2(220 * s, row_h));
  // The title is clipped to its 220-point cell, while the item table below still gets it in full.
  dl->PushClipRect(start, ImVec2(start.x + 220 * s, start.y + row_h), true);
  dl->AddText(ImVec2(start.x, text_y), text_colour, t.title.c_str());
  dl->PopClipRect();
  items.add_text(t.title);

  // The bar.
  const float gap = style.ItemSpacing.x;
  float x = start.x + 220 * s + gap;
  ImGui::SetCursorScreenPos(ImVec2(x, start.y + (row_h - ImGui::GetFrameHeight()) / 2));
  ImGui::ProgressBar(t.fraction, ImVec2(220 * s, 0), t.bar.c_str());
  items.add_text(t.bar);
  x += 220 * s + gap;

  // The state and the time, in what is left beside Cancel; cut rather than wrapped.
  const std::string cancel = translate_or("common.cancel", "Cancel");
  const float cancel_w = ImGui::CalcTextSize(cancel.c_str()).x + 2 * style.FramePadding.x;
  const float spin_w = t.spinner ? 12 * s + gap : 0;
  const float state_w = ImGui::CalcTextSize(t.state.c_str()).x;
  const float time_w = t.duration.empty() ? 0 : gap + ImGui::CalcTextSize(t.duration.c_str()).x;
  const float wanted = spin_w + state_w + time_w;
  // Space is set aside for Cancel first. With right 800, x 480, a gap of 8 and a button of 60, 252
  // is left; a state text wanting 300 is cut to that. In a narrow window the room bottoms out at
  // 0.
  const float room = std::max(0.0f, right - x - gap - cancel_w);
  // Cancel follows at x + used, so it sits right after a short text and not at the window's edge.
  const float used = std::min(wanted, room);
  dl->PushClipRect(ImVec2(x, start.y), ImVec2(x + used, start.y + row_h), true);
  if (t.spinner) {
    ImGui::SetCursorScreenPos(ImVec2(x, start.y + (row_h - 12 * s) / 2));
    spinner(12);
  }
  dl->AddText(ImVec2(x + spin_w, text_y), text_colour, t.state.c_str());
  if (!t.duration.empty())
    dl->AddText(ImVec2(x + spin_w + state_w + gap, text_y), ImGui::GetColorU32(ImGuiCol_TextDisabled),
                t.duration.c_str());
  dl->PopClipRect();
  if (!t.state.empty()) items.add_text(t.state);
  if (!t.duration.empty()) items.add_text(t.duration);
  // The tooltip appears only if something was cut off, to make the state readable in full.
  if (used < wanted && ImGui::IsMouseHoveringRect(ImVec2(x, start.y), ImVec2(x + used, start.y + row_h)))
    ImGui::SetTooltip("%s", t.state.c_str());
  x += used + gap;

  ImGui::SetCursorScreenPos(ImVec2(x, start.y + (row_h - ImGui::GetFrameHeight()) / 2));
  ImGui::BeginDisabled(!t.cancel_enabled);
  // The text after "##" is not shown. The id is the same for each row, so rows need separate ImGui
  // id scopes around this call.
  const bool clicked = ImGui::Button((cancel + "##cancel").c_str());
  ImGui::EndDisabled();
  // Found by its id: a dialog's Cancel over the rows keeps its key to itself.
  record_item(items, fmt::format("cancel:{}", slot.id), {}, cancel, t.cancel_enabled);
  // The cursor goes to the row's lower edge, and the empty item submitted there makes ImGui count
  // the moved position in the window's content size.
  ImGui::SetCursorScreenPos(ImVec2(start.x, start.y + row_h));
  ImGui::Dummy(ImVec2(0, 0));
  return clicked && t.cancel_enabled;
}

}  // namespace quarn::gui
