#pragma once
// The storage page's state: saved connections, the open one, its listing, transfers, tuning,
// confirmations and the connection editor, in one record owned by the application and touched only
// on the UI thread. Tasks never see it: each gets copies (a reply sender, a client copy, the
// generation and connection id it started with) and ends by sending one StorageReply, which the
// frame applies at its start (apply_storage_replies) or drops when it no longer matches.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async/event_channel.hpp"
#include "core/error.hpp"
#include "core/jobs/job_handle.hpp"
#include "gui/app/repaint.hpp"
#include "gui/state/transfer_progress.hpp"
#include "gui/tags/task_handle.hpp"
#include "platform/file_picker.hpp"
#include "platform/lan_addresses.hpp"
#include "s3/profile.hpp"
#include "s3/storage_browse.hpp"
#include "s3/storage_client.hpp"

namespace quarn::gui {

// One row of a folder listing, folders first (s3/'s listing builds and sorts them).
using RemoteEntry = s3::StorageEntry;


// A running upload or download as the view holds it. The task is a job whose progress events fill
// `progress`; aborting `task` ends it at its next wait with no reply. The lanes are the client
// copy's, written while it transfers over several local addresses.
struct TransferRecord {
  std::chrono::steady_clock::time_point started;  // the app clock's
  std::uint64_t id = 0;
  std::string title;             // "Uploading report.pdf"
  std::string connection_label;  // the connection's name, "S3" once it is gone
  std::string connection_id;
  bool upload = false;
  std::shared_ptr<s3::LaneSlot> lanes = std::make_shared<s3::LaneSlot>();
  std::shared_ptr<TransferProgress> progress = std::make_shared<TransferProgress>();
  TagTask task;
};

// One picked local item to upload into the folder that was checked.
struct UploadRequest {
  std::string local_path;
  std::string remote_folder;  // relative to the connection's root prefix
  std::string remote_name;
  bool folder = false;
};

// One listed item to download.
struct DownloadRequest {
  RemoteEntry entry;
  std::string local_target;
  std::string remote_folder;  // for a folder: its path relative to the root prefix
  bool keep_existing = false;  // a numbered name: an item that took it meanwhile stays
};

struct SpeedResult {
  double upload_bytes_per_sec = 0;
  double download_bytes_per_sec = 0;
  std::uint64_t probe_bytes = 0;
};

struct AutotuneSample {
  std::uint32_t parallel = 0;
  double bytes_per_sec = 0;
};

// An item a confirmation or the rename prompt is about: held by its key and Drive id, since every
// success relists and an index could then name another item.
struct HeldEntry {
  std::string key;
  std::string name;
  bool folder = false;
  std::string id;  // the listing's Drive id; empty on object stores
};

// The connection editor's form.
struct ConnectionForm {
  std::string name, provider_id, endpoint, region, bucket, access_key, secret, prefix;
  std::optional<std::string> original_id;  // absent for a new connection
  std::optional<std::string> message;      // a check, test, sign-in or save error
  bool secret_entered = false;
  bool path_style = false;
  bool allow_http = false;
  bool checksum = false;
  bool testing = false;
  bool dirty = false;
  bool drive_waiting = false;
  bool focus_name = false;  // a new form puts the keyboard in its name field
  std::uint8_t test_state = 2;  // 0 the last test failed, 1 it passed, 2 not tested
};

// --- Replies: what one task sends when it ends ---
namespace storage_reply {
struct Connected {
  std::uint64_t generation = 0;
  std::string connection_id;
  Result<s3::StorageClient> client;
};
struct Listed {
  std::uint64_t generation = 0;
  std::string connection_id;
  std::string path;
  Result<std::vector<RemoteEntry>> entries;
};
struct ConnectionTested {
  std::uint64_t editor_generation = 0;
  std::optional<std::string> error;  // absent: the test passed
};
struct DestinationChecked {
  std::uint64_t generation = 0;
  std::string connection_id;
  std::string path;  // the folder that was checked
  UploadRequest request;
  Result<bool> exists;
};
struct TransferDone {
  std::uint64_t transfer_id = 0;
  std::string connection_id;
  Result<std::string> status;
};
struct SpeedTested {
  std::uint64_t generation = 0;
  std::string connection_id;
  Result<SpeedResult> result;
};
struct BucketCreated {
  std::string connection_id;
  Result<void> result;
};
struct OpDone {
  std::uint64_t generation = 0;
  std::string connection_id;
  Result<std::string> status;
};
struct Tuned {
  std::uint32_t best = 0;
  std::vector<AutotuneSample> curve;
};
struct Autotuned {
  std::uint64_t generation = 0;
  std::string connection_id;
  Result<Tuned> result;
};
struct SignedIn {
  std::string credential;
  std::string account;
};
struct DriveSignedIn {
  std::uint64_t editor_generation = 0;
  Result<SignedIn> result;
};
}  // namespace storage_reply

using StorageReply =
    std::variant<storage_reply::Connected, storage_reply::Listed, storage_reply::ConnectionTested,
                 storage_reply::DestinationChecked, storage_reply::TransferDone, storage_reply::SpeedTested,
                 storage_reply::BucketCreated, storage_reply::OpDone, storage_reply::Autotuned,
                 storage_reply::DriveSignedIn>;

// --- Actions: the one choice a frame's widgets make, carried out at the frame's end ---
namespace storage_action {
struct NewConnection {};
struct SelectConnection { std::size_t index = 0; };
struct EditConnection { std::size_t index = 0; };
struct AskRemoveConnection { std::size_t index = 0; };
struct ConfirmRemoveConnection {};
struct CancelRemoveConnection {};
struct Connect { std::size_t index = 0; };
struct Disconnect {};
struct SaveConnection {};
struct CloseEditor {};
struct DiscardChanges {};
struct KeepEditing {};
struct TestConnection {};
struct ProviderChanged {};
struct DriveSignIn {};
struct RefreshListing {};
struct GoUp {};
struct OpenFolder { std::string name; };
struct GoToPath { std::string path; };
struct UploadFile {};
struct UploadFolder {};
struct DownloadFile { std::size_t index = 0; };
struct DownloadFolder { std::size_t index = 0; };
struct ReplaceRemote {};
struct KeepBothRemote {};
struct CancelUploadConflict {};
struct ReplaceLocal {};
struct KeepBothLocal {};
struct CancelDownloadConflict {};
struct CancelTransfer { std::uint64_t id = 0; };
struct CancelAllTransfers {};
struct RunSpeedTest {};
struct Autotune {};
struct CreateBucket {};
struct AskDelete { std::size_t index = 0; };
struct ConfirmDelete {};
struct CancelDelete {};
struct BeginRename { std::size_t index = 0; };
struct ConfirmRename {};
struct CancelRename {};
struct BeginNewFolder {};
struct ConfirmNewFolder {};
struct CancelNewFolder {};
struct DismissError {};
struct NoAction {};
}  // namespace storage_action

namespace sa = storage_action;
using StorageAction =
    std::variant<sa::NewConnection, sa::SelectConnection, sa::EditConnection, sa::AskRemoveConnection,
                 sa::ConfirmRemoveConnection, sa::CancelRemoveConnection, sa::Connect, sa::Disconnect,
                 sa::SaveConnection, sa::CloseEditor, sa::DiscardChanges, sa::KeepEditing, sa::TestConnection,
                 sa::ProviderChanged, sa::DriveSignIn, sa::RefreshListing, sa::GoUp, sa::OpenFolder, sa::GoToPath,
                 sa::UploadFile, sa::UploadFolder, sa::DownloadFile, sa::DownloadFolder, sa::ReplaceRemote,
                 sa::KeepBothRemote, sa::CancelUploadConflict, sa::ReplaceLocal, sa::KeepBothLocal,
                 sa::CancelDownloadConflict, sa::CancelTransfer, sa::CancelAllTransfers, sa::RunSpeedTest,
                 sa::Autotune, sa::CreateBucket, sa::AskDelete, sa::ConfirmDelete, sa::CancelDelete,
                 sa::BeginRename, sa::ConfirmRename, sa::CancelRename, sa::BeginNewFolder, sa::ConfirmNewFolder,
                 sa::CancelNewFolder, sa::DismissError, sa::NoAction>;

// Where storage tasks run and whom a finished one wakes.
struct StorageSite {
  boost::asio::any_io_executor executor;
  RepaintHandle repaint;
};

// How often the page redraws while a task it waits for runs.
inline constexpr std::chrono::milliseconds STORAGE_BUSY_REPAINT{120};

struct StorageView {
  // Replies: both ends live as long as the view; each task gets a copy of the sender.
  std::unique_ptr<EventChannel<StorageReply>> reply_rx = std::make_unique<EventChannel<StorageReply>>();
  EventChannel<StorageReply>::Sender reply_tx = reply_rx->sender();
  std::uint64_t browse_generation = 0;
  std::uint64_t editor_generation = 0;
  std::uint64_t next_transfer_id = 0;

  // Saved connections and selection.
  std::vector<s3::Profile> saved_connections;
  std::optional<std::string> load_error;
  std::optional<std::string> selected_id;
  std::optional<std::string> connecting_id;
  std::optional<std::string> connected_id;  // present exactly when open_client is
  std::optional<s3::StorageClient> open_client;
  bool connections_collapsed = false;
  std::optional<std::string> bucket_missing_id;
  std::optional<std::string> pending_removal_id;

  // Browsing.
  std::string current_path;  // relative to the root prefix, no trailing "/"; empty at the root
  std::vector<RemoteEntry> listing;
  std::uint64_t listing_sequence = 0;  // moves on with every change of `listing`
  // The browser's rows (indices into `listing`) for one listing, filter and order, kept until one
  // of those changes.
  struct RowOrder {
    std::uint64_t sequence = ~std::uint64_t{0};
    std::string filter;
    bool by_size = false;
    bool ascending = true;
    std::vector<std::size_t> rows;
  } row_order;
  std::vector<TransferRecord> transfer_rows;
  std::optional<HeldEntry> delete_pending;
  std::optional<HeldEntry> rename_pending;
  std::string rename_text;
  bool new_folder_pending = false;
  std::string new_folder_text;
  std::optional<UploadRequest> remote_conflict;
  std::optional<DownloadRequest> local_conflict;
  std::string download_dir;
  platform::FilePicker download_picker;  // the save-to row's folder chooser
  std::string listing_filter;
  platform::FilePicker upload_picker;
  bool upload_pick_folder = false;  // what the open picker was asked for

  // Tuning and speed.
  std::uint32_t parallelism = 8;
  std::vector<NetInterface> bond_interfaces;
  std::vector<std::string> bind_addresses;
  bool multiconnect = false;
  std::optional<SpeedResult> speed_result;
  // The last speed test's job: a notice as each phase begins (s3/'s round trip), then its end, on
  // the job's board; each frame takes what changed into `speedtest_phase` ("upload", "download",
  // "clean-up"; empty before the first). The row itself shows only "testing…" while one runs.
  std::shared_ptr<jobs::JobReporter> speedtest_job;
  std::uint64_t speedtest_job_cursor = 0;
  std::string speedtest_phase;
  bool sort_by_size = false;
  bool sort_ascending = true;

  // Busy flags: each set by what starts a task, cleared by its reply.
  bool connect_busy = false;
  bool listing_busy = false;
  bool speedtest_busy = false;
  bool autotune_busy = false;
  bool create_bucket_busy = false;
  bool op_busy = false;
  bool upload_check_busy = false;

  // Messages.
  std::optional<std::string> error_message;
  std::optional<std::string> status_message;

  // Editor.
  std::optional<ConnectionForm> editor_form;
  bool unsaved_prompt = false;
};

// A fresh view: a new reply channel, the account's saved connections (or the reason they could not
// be read), the first one selected, the bondable interfaces, `download_dir`.
StorageView init_storage_view(std::string download_dir);

// Closes the open connection: a new generation, no client, no listing, back at the root, every
// busy flag of the connection clear. Transfers, the selection, the messages, the missing bucket
// and the bucket creation stay.
void reset_storage_view(StorageView& view);

// Any busy flag set.
bool storage_busy(const StorageView& view);
// A confirmation waits for an answer (the page behind it is greyed).
bool storage_confirmation_pending(const StorageView& view);

// Takes what the speed test's job reported since the last frame.
void take_speedtest_events(StorageView& view);

// Takes every queued reply and applies each in turn.
void apply_storage_replies(StorageView& view, const StorageSite& site);
void apply_storage_reply(StorageView& view, StorageReply reply, const StorageSite& site);

// Runs `task` detached on the site's runtime; its reply goes to the view's channel (dropped when the
// view was rebuilt meanwhile) and a frame is asked for.
void start_storage_task(const StorageView& view, const StorageSite& site, boost::asio::awaitable<StorageReply> task);

// The held entry whose key the listing holds; none once the key is gone.
const RemoteEntry* held_in_listing(const StorageView& view, const HeldEntry& held);

}  // namespace quarn::gui
