#pragma once
// What the cloud view's frame and dispatch call in the view's other parts: the main panel, the
// dialog bodies, the transfer row, and the actions and starters of selection, items, dialogs,
// shares, uploads, downloads, jobs and the speed test. Each draws or acts on the record it is lent
// and answers by writing one action into the frame's slot.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "gui/app/gui_app.hpp"
#include "gui/state/cloud_tab.hpp"
#include "gui/widgets/kit_items.hpp"

namespace quarn::gui {

// The page under the banners area: the sign-in and waiting states, the banners, the transfers,
// the files or shares view. Drawn disabled while a dialog is open.
void draw_cloud_main_panel(CloudTab& tab, GuiApp& app, CloudSlot& slot, bool modal_open, bool signed_in);

// The dialog bodies, each inside the window the frame opened for it.
void draw_share_dialog_body(CloudTab& tab, GuiApp& app, CloudSlot& slot);
void draw_edit_share_body(CloudTab& tab, GuiApp& app, CloudSlot& slot);
void draw_overwrite_body(CloudTab& tab, GuiApp& app, CloudSlot& slot);
void draw_download_conflict_body(CloudTab& tab, GuiApp& app, CloudSlot& slot);
void draw_delete_body(CloudTab& tab, GuiApp& app, CloudSlot& slot);
void draw_revoke_body(CloudTab& tab, GuiApp& app, CloudSlot& slot);
void draw_picker_body(CloudTab& tab, GuiApp& app, CloudSlot& slot);
void draw_move_conflict_body(CloudTab& tab, GuiApp& app, CloudSlot& slot);

// The files view's pieces of the dialogs, the shares and the speed test: the rename strip under
// its row, the new-folder row, the shares view and the speed-test window's body.
void draw_cloud_rename_strip(CloudTab& tab, GuiApp& app, CloudSlot& slot);
void draw_cloud_new_folder_row(CloudTab& tab, GuiApp& app, CloudSlot& slot, bool busy);
void draw_cloud_shares_view(CloudTab& tab, GuiApp& app, CloudSlot& slot, bool busy);
void draw_cloud_speedtest_panel(CloudTab& tab, GuiApp& app, CloudSlot& slot);

// One transfer's row from counts read under its lock; true when its cancel control was used.
bool draw_transfer_row(const TransferSlot& slot, TransferProgress::Counts counts, ItemTable& items);

// The selection, item and inline-editor kinds; the dialogs' answers; the share kinds.
void apply_cloud_item_action(CloudTab& tab, GuiApp& app, const CloudAction& action);
void apply_cloud_dialog_action(CloudTab& tab, GuiApp& app, const CloudAction& action);
void apply_cloud_share_action(CloudTab& tab, GuiApp& app, const CloudAction& action);

// The system's file picker (several files) or folder picker, then the upload of what was chosen.
void start_upload_pick(CloudTab& tab, GuiApp& app, bool folder);
enum class DownloadForm : std::uint8_t { Plain, Each, Zip };
// The download of a listed row (the index is below the number of rows).
void start_cloud_download(CloudTab& tab, GuiApp& app, std::size_t row, DownloadForm form);
// Whether cancelling the transfer took effect.
bool cancel_cloud_transfer(CloudTab& tab, GuiApp& app, std::uint64_t id);
void start_cloud_speedtest(CloudTab& tab, GuiApp& app);
// The rows (stale ones skipped) onto the clipboard, to be moved (`cut`) or copied.
void clip_selection(CloudTab& tab, GuiApp& app, const RowList& rows, bool cut);
// A job of the clipboard's items into `cwd`; nothing for an empty clipboard.
void paste_clipboard(CloudTab& tab, GuiApp& app);
// The destination picker for the rows, moving or copying.
void open_move_picker(CloudTab& tab, GuiApp& app, const RowList& rows, bool is_move);
// A server-side move or copy job, item by item, as a transfer of the tab.
void start_move_job(CloudTab& tab, GuiApp& app, MoveJob job);
// The rename of a row and the new folder in `cwd`, as tasks (`op_busy` set).
void start_rename_task(CloudTab& tab, GuiApp& app, std::size_t row, std::string name);
void start_new_folder_task(CloudTab& tab, GuiApp& app, std::string name);
// A finished move, copy or paste job's outcome: its banners, the clipboard, the conflict dialog.
void apply_move_job_outcome(CloudTab& tab, GuiApp& app, MoveJobOutcome outcome);
// The held uploads started as they are (the overwrite question's confirm).
void start_uploads(CloudTab& tab, GuiApp& app, std::vector<UploadItem> items);
// The download of `entry` to the local `dest`, over an existing item when `replace` is set.
void start_cloud_download_to(CloudTab& tab, GuiApp& app, records::Entry entry, std::string dest, bool replace, bool zip);
// A free local name beside `dest` ("report (1).pdf"; a folder keeps its whole name).
std::string keep_both_path(std::string_view dest, bool folder);
// The picker's listing of `folder` as a task, and its new folder in the folder it shows.
void fetch_picker_folder(CloudTab& tab, GuiApp& app, std::string folder);
void start_picker_new_folder(CloudTab& tab, GuiApp& app);
// The revoke of a share link as a task (`op_busy` set).
void start_revoke_share(CloudTab& tab, GuiApp& app, std::string token);

}  // namespace quarn::gui
