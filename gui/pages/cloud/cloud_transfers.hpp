#pragma once
// The cloud view's uploads and downloads: local files and folders sent into the folder shown
// (names already there held for the overwrite question), rows brought down under a hidden partial
// name and moved into the download folder at the end, the row each running transfer draws, its
// cancel and the clean-up after a cancelled download. Every transfer is one task on the runtime
// with its own slot; it answers with one TransferFinished.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "cloud/client.hpp"
#include "cloud/download.hpp"
#include "cloud/error.hpp"
#include "cloud/local_install.hpp"
#include "cloud/transfer_report.hpp"
#include "gui/app/gui_app.hpp"
#include "gui/app/repaint.hpp"
#include "gui/state/cloud_tab.hpp"

namespace quarn::gui {

// --- Reporting ---

// What a finished transfer says once it succeeded, from the files it moved.
using DoneText = std::function<std::string(std::uint32_t files_done)>;

// The report a transfer's task moves its bytes through: each Progress event stored in `progress`
// for the row, and the Finished event posted as TransferFinished {id, the completion text or the
// error's text}, with a repaint asked for.
std::shared_ptr<quarn::cloud::TransferReport> slot_report(std::shared_ptr<TransferProgress> progress, CloudSender tx,
                                                          RepaintHandle repaint, std::uint64_t id, DoneText done_text);

// --- Uploads ---

// The entry of the pickers and of dropped paths: names that exist in `cwd` (exactly, byte for
// byte) are held in `overwrite` with the dialog's focus asked for; the others start at once.
void upload_paths(CloudTab& tab, GuiApp& app, std::vector<UploadItem> items);
// What a drop hands the view once the frame found it ready.
void upload_dropped_paths(CloudTab& tab, GuiApp& app, std::vector<UploadItem> items);
// Whether a drop may upload now: the view shown and signed in, nothing running that the toolbar
// waits on, and no dialog, prompt or inline editor open.
bool cloud_ready_for_drop(const CloudTab& tab);
// A chooser's result, once it closed, handed to upload_paths (the frame's first step).
void take_cloud_upload_pick(CloudTab& tab, GuiApp& app);

// The name an upload shows: the path's last component as text, empty when it has none.
std::string upload_display_name(const std::string& path);

// --- Downloads ---

// The local name a row downloads to ("{safe name}" or "{safe name}.zip").
std::string download_local_name(const records::Entry& entry, bool zip);

// Lists one cloud folder for a download walked file by file (a test puts its own listing here).
using CloudLister = std::function<boost::asio::awaitable<quarn::cloud::CloudResult<std::vector<records::Entry>>>(
    const quarn::cloud::CloudClient&, std::string)>;

struct DownloadJob {
  quarn::cloud::CloudClient client;
  std::filesystem::path partial;
  std::filesystem::path dest;
  std::string remote_path;
  std::string label;
  std::uint64_t id = 0;
  bool folder_mode = false;
  bool zip = false;
  bool replace = false;
  std::shared_ptr<quarn::cloud::TransferReport> report;  // empty: nobody hears the bytes
  CloudLister list;  // empty: the hub's listing
  quarn::cloud::InstallRename final_rename;  // empty: the non-replacing rename
};

// Whether a listed name is written inside a download's folder: not empty, ".", "..", a name with
// "/", "\" or NUL, or one with a drive prefix ("C:…").
bool walk_name_ok(std::string_view name);

// Fetches into the partial path by mode through the job's report, then installs. Leaves the
// partial path as it is on failure (the task removes it).
boost::asio::awaitable<Result<void>> run_cloud_download(DownloadJob job);
// "Saved {name} → {dest}", or for a folder walked file by file "Saved {files} object(s) from
// {name}/ → {dest}".
std::string download_done_text(const std::string& label, const std::string& dest, bool folder_mode,
                               std::uint32_t files);

// --- Cancel and clean-up ---

// Sleeps between the clean-up's tries (a test passes one that returns at once).
using CleanupSleep = std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)>;
inline constexpr int CLEANUP_TRIES = 10;
inline constexpr std::chrono::milliseconds CLEANUP_STEP{200};

// The cancelled download's partial path and the client's temporary beside it removed, up to ten
// tries 200 ms apart, after one yield so the aborted task has let its files go.
boost::asio::awaitable<void> cleanup_cancelled_download(std::filesystem::path partial, CleanupSleep sleep = {});
void spawn_leftover_cleanup(const boost::asio::any_io_executor& runtime, std::filesystem::path partial);

// --- The row ---

// What one transfer row shows, from its slot's kind and counters.
struct TransferRowText {
  std::string title;  // icon, space, label
  float fraction = 0;
  std::string bar;
  bool spinner = false;
  std::string state;     // "Finishing…", "Stopping…", or the rate
  std::string duration;  // empty while a job stops
  bool cancel_enabled = true;
};
TransferRowText transfer_row_text(TransferKind kind, const std::string& label, std::uint64_t done,
                                  std::uint64_t total, double elapsed_seconds, bool stopping);

}  // namespace quarn::gui
