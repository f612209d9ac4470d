#pragma once
// The hosted-storage view's record: the folder shown and its rows, the selection and the inline
// editors, the dialogs (each open exactly while its field holds a value), the share links, the
// running transfers and the cached hub client. The frame alone reads and writes it; background
// tasks own copies of what they need and answer with one CloudMsg each on the record's channel.
// Controls never change the record while widgets are built: each records one CloudAction, applied
// after the frame was drawn.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "cloud/client.hpp"
#include "cloud/error.hpp"
#include "cloud/speedtest.hpp"
#include "cloud/store.hpp"
#include "core/async/event_channel.hpp"
#include "core/jobs/job_events.hpp"
#include "core/jobs/job_handle.hpp"
#include "gui/state/transfer_progress.hpp"
#include "gui/tags/task_handle.hpp"
#include "platform/file_picker.hpp"
#include "signal/records/account.hpp"
#include "signal/records/listing.hpp"
#include "signal/records/share.hpp"

namespace quarn::gui {

// Which control takes the keyboard focus on its next draw; the control that finds its own code
// takes the focus and writes CLOUD_FOCUS_NONE back.
inline constexpr std::uint8_t CLOUD_FOCUS_CREATE_SHARE = 0;
inline constexpr std::uint8_t CLOUD_FOCUS_EDIT_SHARE = 1;
inline constexpr std::uint8_t CLOUD_FOCUS_DOWNLOAD_CONFLICT = 2;
inline constexpr std::uint8_t CLOUD_FOCUS_OVERWRITE = 3;
inline constexpr std::uint8_t CLOUD_FOCUS_DELETE = 4;
inline constexpr std::uint8_t CLOUD_FOCUS_REVOKE = 5;
inline constexpr std::uint8_t CLOUD_FOCUS_MOVE_CONFLICT = 6;
inline constexpr std::uint8_t CLOUD_FOCUS_PICKER = 7;
inline constexpr std::uint8_t CLOUD_FOCUS_PICKER_FOLDER = 8;
inline constexpr std::uint8_t CLOUD_FOCUS_RENAME = 9;
inline constexpr std::uint8_t CLOUD_FOCUS_NONE = 10;

// The lane mode nobody chose yet; used as HTTP/1.1.
inline constexpr std::uint8_t CLOUD_HTTP_UNSET = 3;

// One cloud item: its full cloud path, last path component and whether it is a folder.
struct ItemRef {
  std::string path;
  std::string name;
  bool is_dir = false;
  friend bool operator==(const ItemRef&, const ItemRef&) = default;
};

// The move/copy destination picker.
struct PickerState {
  std::vector<ItemRef> items;  // being moved or copied
  std::string folder;          // the folder the picker shows
  std::optional<std::string> new_folder;  // the new-folder field, while open
  std::optional<std::string> error;
  // Folder path to its sub-folders' names (sorted), or none while that folder's listing runs.
  std::map<std::string, std::optional<std::vector<std::string>>> cache;
  std::set<std::string> expanded;  // folders whose tree node is open
  bool is_move = false;
  bool busy = false;  // a folder is being made from the picker
};

// A server-side move or copy of several items into one folder, item by item; kept whole while it
// waits on a name conflict.
struct MoveJob {
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::uint64_t succeeded = 0;
  std::optional<std::string> conflict_target;
  std::vector<ItemRef> items;
  std::string dest;
  std::vector<std::string> moved;
  bool is_move = false;
  bool replace = false;
  bool clear_clipboard = false;
};

struct MoveJobCompleted {
  std::uint64_t done = 0, total = 0, succeeded = 0;
  std::vector<std::string> moved;
  bool is_move = false;
  bool stopped = false;
  bool clear_clipboard = false;
};
struct MoveJobPaused {
  MoveJob job;
};
struct MoveJobFailed {
  std::uint64_t done = 0, total = 0;
  std::string error;
  std::vector<std::string> moved;
};
using MoveJobOutcome = std::variant<MoveJobCompleted, MoveJobPaused, MoveJobFailed>;

// A local file or folder to upload.
struct UploadItem {
  std::string path;
  bool is_folder = false;
  friend bool operator==(const UploadItem&, const UploadItem&) = default;
};
// An existing row an upload would replace.
struct UploadConflict {
  std::string name;
  std::uint64_t size = 0;
  std::optional<std::int64_t> modified;
};
// Uploads held back by the overwrite question.
struct UploadOverwrite {
  std::vector<UploadItem> items;
  std::vector<UploadConflict> conflicts;  // one per held item, same order
};
// A download whose local name is taken, waiting for the user's answer.
struct DownloadConflict {
  records::Entry entry;
  std::string dest;  // the local path that exists
  bool zip = false;
};

// The share link whose create dialog is open.
struct ShareTarget {
  std::string path;
  std::string name;
  bool is_dir = false;
};
struct ShareForm {
  std::string name, message, password, limit;
};
struct EditForm {
  std::string name, message, limit, password;
};

// --- Transfers ---

enum class TransferKind : std::uint8_t { Upload = 0, Download = 1, Job = 2 };

// A download's hidden partial file or folder, removed when it is cancelled.
struct PartialPath {
  std::string path;
  bool is_folder = false;
};

// One running upload, download or job of the view, in start order; matched by id, never by place.
struct TransferSlot {
  boost::asio::any_io_executor runtime;  // the runtime the task runs on
  std::chrono::steady_clock::time_point started;
  std::uint64_t id = 0;
  std::string label;
  std::optional<PartialPath> partial_path;  // downloads only
  std::shared_ptr<TransferProgress> progress = std::make_shared<TransferProgress>();
  TagTask task;                                    // cancel aborts it
  std::shared_ptr<std::atomic<bool>> cancel_flag;  // jobs only: a cooperative stop request
  TransferKind kind = TransferKind::Upload;
};

// --- Actions: one per frame at most, applied after the frame was drawn ---

using RowList = std::vector<std::size_t>;

// Bits of Click's modifier word.
inline constexpr std::uint32_t CLICK_CTRL = 1;
inline constexpr std::uint32_t CLICK_SHIFT = 256;

namespace act {
struct ShowFiles {};
struct ShowShares {};
struct Refresh {};  // the banners' retry
struct Reload {};   // the toolbar's reload
struct GoUp {};
struct OpenChild { std::string name; };
struct GoTo { std::string path; };
struct UploadFiles {};
struct UploadFolder {};
struct Download { std::size_t row = 0; };
struct DownloadEach { std::size_t row = 0; };
struct DownloadZip { std::size_t row = 0; };
struct CancelTransfer { std::uint64_t id = 0; };
struct DeleteAsk { RowList rows; };
struct DeleteConfirm {};
struct DeleteCancel {};
struct Click { std::size_t row = 0; std::uint32_t mods = 0; };
struct ContextSelect { std::size_t row = 0; };
struct SelectNone {};
struct Copy { RowList rows; };
struct Cut { RowList rows; };
struct Paste {};
struct MoveTo { RowList rows; };
struct CopyTo { RowList rows; };
struct DropInto { std::string dest; std::vector<ItemRef> items; bool copy = false; };
struct ConflictReplace {};
struct ConflictSkip {};
struct ConflictCancel {};
struct PickerExpand { std::string path; };
struct PickerOpen { std::string path; };
struct PickerNewFolder {};
struct PickerNewFolderCreate {};
struct PickerNewFolderCancel {};
struct PickerConfirm {};
struct PickerClose {};
struct RenameStart { std::size_t row = 0; };
struct RenameSave {};
struct RenameCancel {};
struct NewFolder {};
struct NewFolderCreate {};
struct NewFolderCancel {};
struct ShareOpen { std::size_t row = 0; };
struct ShareCreate {};
struct ShareClose {};
struct RevokeAsk { std::string token; };
struct RevokeConfirm {};
struct RevokeCancel {};
struct EditShareOpen { std::string token; };
struct EditShareSave {};
struct EditShareClose {};
struct StartSpeedTest {};
struct ToggleQuicUploads {};
struct SetHttpMode { std::uint8_t mode = CLOUD_HTTP_UNSET; };
struct ForgetSpeedtests {};
struct OverwriteConfirm {};
struct OverwriteCancel {};
struct DownloadReplace {};
struct DownloadKeepBoth {};
struct DownloadConflictClose {};
struct DismissError {};
struct SignIn {};
}  // namespace act

// The kinds in their numbered order: the variant's index is the kind's number.
using CloudAction = std::variant<
    act::ShowFiles, act::ShowShares, act::Refresh, act::Reload, act::GoUp, act::OpenChild, act::GoTo,
    act::UploadFiles, act::UploadFolder, act::Download, act::DownloadEach, act::DownloadZip, act::CancelTransfer,
    act::DeleteAsk, act::DeleteConfirm, act::DeleteCancel, act::Click, act::ContextSelect, act::SelectNone,
    act::Copy, act::Cut, act::Paste, act::MoveTo, act::CopyTo, act::DropInto, act::ConflictReplace,
    act::ConflictSkip, act::ConflictCancel, act::PickerExpand, act::PickerOpen, act::PickerNewFolder,
    act::PickerNewFolderCreate, act::PickerNewFolderCancel, act::PickerConfirm, act::PickerClose,
    act::RenameStart, act::RenameSave, act::RenameCancel, act::NewFolder, act::NewFolderCreate,
    act::NewFolderCancel, act::ShareOpen, act::ShareCreate, act::ShareClose, act::RevokeAsk, act::RevokeConfirm,
    act::RevokeCancel, act::EditShareOpen, act::EditShareSave, act::EditShareClose, act::StartSpeedTest,
    act::ToggleQuicUploads, act::SetHttpMode, act::ForgetSpeedtests, act::OverwriteConfirm, act::OverwriteCancel,
    act::DownloadReplace, act::DownloadKeepBoth, act::DownloadConflictClose, act::DismissError, act::SignIn>;
static_assert(std::variant_size_v<CloudAction> == 61);

// The frame's pending action; a control drawn later replaces an earlier one.
using CloudSlot = std::optional<CloudAction>;

// --- Messages: one per finished task, applied at the next frame's start in arrival order ---

template <class T>
using TextResult = std::expected<T, std::string>;

namespace msg {
struct Status { quarn::cloud::CloudResult<records::CloudStatus> result; };
// The folder it listed and the number of the request that asked, so an answer for a folder left
// or older than the newest request is told apart.
struct Listing {
  std::string folder;
  std::uint64_t seq = 0;
  quarn::cloud::CloudResult<std::vector<records::Entry>> result;
};
struct TransferFinished { std::uint64_t id = 0; TextResult<std::string> result; };
struct OpDone { TextResult<std::string> result; };
struct LinkCreated { TextResult<records::ShareCreated> result; };
struct Shares { TextResult<std::vector<records::ShareInfo>> result; };
struct ShareRevoked { TextResult<void> result; };
struct ShareUpdated { TextResult<void> result; };
struct SpeedTestDone { TextResult<quarn::cloud::SpeedtestOutcome> result; };
struct JobFinished { std::uint64_t id = 0; MoveJobOutcome outcome; };
struct PickerListing { std::string folder; TextResult<std::vector<records::Entry>> result; };
struct PickerFolderCreated { std::string parent; std::string name; std::optional<std::string> error; };
}  // namespace msg

using CloudMsg = std::variant<msg::Status, msg::Listing, msg::TransferFinished, msg::OpDone, msg::LinkCreated,
                              msg::Shares, msg::ShareRevoked, msg::ShareUpdated, msg::SpeedTestDone,
                              msg::JobFinished, msg::PickerListing, msg::PickerFolderCreated>;
static_assert(std::variant_size_v<CloudMsg> == 12);

using CloudSender = EventChannel<CloudMsg>::Sender;

struct CloudTab {
  // A fresh record with its own channel; downloads go to `download_dir`.
  explicit CloudTab(std::string download_dir = {})
      : download_dir(std::move(download_dir)),
        rx(std::make_unique<EventChannel<CloudMsg>>()),
        tx(rx->sender()) {}

  // --- Navigation and listing ---
  std::string cwd;                      // "/"-separated, no leading slash; empty is the root
  std::vector<records::Entry> entries;  // the folder's rows as the hub listed them
  bool listing_busy = false;
  std::uint64_t listing_seq = 0;  // the number of the newest listing request
  // The current folder's newest answered listing was a failure: its rows are unknown, not none.
  bool listing_failed = false;
  std::optional<std::string> error;
  std::optional<std::string> kept_error;  // a failed job's banner, kept over the reload it starts
  std::optional<std::string> notice;
  std::optional<records::CloudStatus> status;
  bool status_loaded = false;
  bool status_busy = false;
  std::optional<std::chrono::steady_clock::time_point> last_status_try;  // the last automatic request
  bool signed_out_flag = false;
  bool op_busy = false;  // a delete, rename, new folder or revoke runs
  bool opened = false;   // the view has been shown since it was made: a new folder is listed at once

  // --- Selection and inline editors ---
  std::set<std::size_t> selection;
  std::optional<std::size_t> anchor;
  std::optional<std::size_t> rename_row;
  std::string rename_text;
  bool new_folder_open = false;
  std::string new_folder_name;

  // --- Dragged rows: the drag payload carries `drag_key`, the rows stay here ---
  std::uint64_t drag_key = 0;
  std::vector<ItemRef> drag_items;

  // --- Clipboard ---
  std::vector<ItemRef> clipboard;
  bool clipboard_cut = false;

  // --- Dialogs ---
  std::optional<std::vector<records::Entry>> delete_confirm;  // items awaiting the delete question
  std::optional<std::string> revoke_confirm;                  // the share token awaiting the revoke question
  std::optional<ShareTarget> share_target;
  ShareForm share_form;
  std::uint32_t share_expiry = 3;
  std::optional<std::string> share_error;
  bool share_busy = false;
  std::optional<records::ShareCreated> share_created;
  std::optional<records::ShareInfo> edit_share;
  EditForm edit_form;
  std::uint32_t edit_expiry = 0;
  bool edit_remove_password = false;
  std::optional<std::string> edit_error;
  bool edit_busy = false;
  std::optional<PickerState> picker;
  std::optional<MoveJob> move_job;
  std::optional<UploadOverwrite> overwrite;
  std::optional<DownloadConflict> download_conflict;
  bool modal_latch = false;
  std::uint8_t focus_request = CLOUD_FOCUS_NONE;

  // --- Share links ---
  std::vector<records::ShareInfo> shares;
  bool shares_view = false;
  bool shares_busy = false;
  bool shares_toggle = false;

  // --- Transfers and the speed test ---
  std::vector<TransferSlot> transfers;
  std::uint64_t next_transfer_id = 0;
  std::string download_dir;
  platform::FilePicker upload_picker;  // the Upload file… and Upload folder… chooser
  platform::FilePicker download_dir_picker;  // the Save to row's folder chooser
  bool upload_pick_folder = false;     // what the open chooser was asked for
  std::optional<quarn::cloud::SpeedtestOutcome> speedtest_result;
  std::optional<quarn::cloud::SpeedtestRecord> speedtest_store;
  bool speedtest_busy = false;
  bool speedtest_open = false;
  std::optional<TagTask> speedtest_task;
  std::shared_ptr<jobs::CancelSlot> speedtest_cancel;  // the running test's; raised when its window closes
  std::shared_ptr<std::mutex> speedtest_phase_mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::string> speedtest_phase = std::make_shared<std::string>();
  std::uint8_t needs_reload = 1;

  // --- Hub client and transport ---
  std::optional<quarn::cloud::CloudClient> client;
  std::string client_base_url;  // the signalling address the client was built from
  http::StreamClientOptions lane_options;  // what every lane client is built on (extra roots)
  bool quic_uploads = false;
  std::uint8_t http_mode = CLOUD_HTTP_UNSET;

  // --- Channel: tasks hold clones of `tx`; only the frame reads `rx` ---
  std::unique_ptr<EventChannel<CloudMsg>> rx;
  CloudSender tx;
};

}  // namespace quarn::gui
