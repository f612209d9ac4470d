#pragma once
// The cloud page's frame: the tasks' messages applied first, the automatic status request, the
// main panel and the open dialogs drawn, and the one action the frame recorded applied last.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "gui/app/gui_app.hpp"
#include "gui/pages/cloud/cloud_entries.hpp"
#include "gui/state/cloud_tab.hpp"
#include "gui/widgets/kit_items.hpp"

namespace quarn::gui {

// The automatic status request waits this long after the previous one it started.
inline constexpr std::chrono::seconds CLOUD_STATUS_RETRY{5};
// While work runs the page is drawn again this often, so bars and results show without input.
inline constexpr std::chrono::milliseconds CLOUD_BUSY_REPAINT{120};

// What the frame draws: the panel and the dialog bodies (tests draw their own).
struct CloudViews {
  std::function<void(CloudTab&, GuiApp&, CloudSlot&, bool modal_open, bool signed_in)> main_panel =
      draw_cloud_main_panel;
  using Body = std::function<void(CloudTab&, GuiApp&, CloudSlot&)>;
  Body share = draw_share_dialog_body;
  Body edit_share = draw_edit_share_body;
  Body overwrite = draw_overwrite_body;
  Body download_conflict = draw_download_conflict_body;
  Body remove = draw_delete_body;
  Body revoke = draw_revoke_body;
  Body picker = draw_picker_body;
  Body move_conflict = draw_move_conflict_body;
};

// One frame of the page; true when the frame's action was SignIn (the caller starts the sign-in).
bool draw_cloud_tab(CloudTab& tab, GuiApp& app, bool signed_in, const CloudViews& views = {});

// Every queued message applied in arrival order, without waiting; first, when `needs_reload` is
// set, the stored speed-test record of the current hub read again.
void pump_cloud_messages(CloudTab& tab, GuiApp& app);
// Applies one message (the pump's step).
void apply_cloud_message(CloudTab& tab, GuiApp& app, CloudMsg message);

// Applies the frame's action; true for SignIn, which changes nothing here.
bool apply_cloud_action(CloudTab& tab, GuiApp& app, CloudAction action);

// The listing of the current folder and the account's status, both reloaded.
void reload_cloud(CloudTab& tab, GuiApp& app);
// To another folder: what waited on the old one dropped (cloud_pending_cancelled), `path`
// current, its listing started.
void go_to(CloudTab& tab, GuiApp& app, std::string path);

// The shares list as a task (`shares_busy` set).
void start_shares_task(CloudTab& tab, GuiApp& app);

// A new slot at the end of `transfers`, with the next id, started now on the app clock.
TransferSlot& start_transfer_slot(CloudTab& tab, GuiApp& app, TransferKind kind, std::string label);

// "Transport: {proto}" (and the QUIC-uploads note) once the client knows the protocol; none before.
std::optional<std::string> protocol_line(const CloudTab& tab);

// One row per slot, counts read under each slot's lock; the id of the last row whose cancel
// control was used this frame.
std::optional<std::uint64_t> draw_transfer_rows(const std::vector<TransferSlot>& slots, ItemTable& items);

// The page's title text for the dialogs that are open ("Delete “a.txt”?", …), for the frame.
std::string cloud_delete_title(const std::vector<records::Entry>& items);
std::string cloud_picker_title(const PickerState& picker);
// The move conflict's title, or none while it is not drawn (no job, or a job without items).
std::optional<std::string> cloud_conflict_title(const MoveJob& job);

}  // namespace quarn::gui
