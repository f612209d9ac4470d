/*
 * Runs the dialog that picks the destination folder for moving or copying the selected rows.
 * open_picker fills the tab's picker state and requests the listing of each folder down to the
 * current one; draw_picker_body then draws from that state in each frame and puts the user's
 * answer into the slot. Network work runs in coroutines that never touch the picker: they push a
 * message to the tab's sender and ask for a repaint. Within a frame a later write to the slot
 * replaces an earlier one.
 */
#include "gui/pages/cloud/cloud_picker.hpp"

#include <utility>

#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include "cloud/files.hpp"
#include "core/text.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/pages/cloud/cloud_client.hpp"
#include "gui/pages/cloud/cloud_dialogs.hpp"
#include "gui/pages/cloud/cloud_entries.hpp"
#include "gui/pages/cloud/cloud_jobs.hpp"
#include "gui/pages/cloud/cloud_paths.hpp"
#include "gui/pages/frames.hpp"
#include "gui/widgets/bodies/cloud_bodies.hpp"
#include "gui/widgets/controls.hpp"
#include "gui/widgets/icons.hpp"
#include "gui/widgets/kit.hpp"
#include "gui/widgets/palette.hpp"

namespace quarn::gui {

namespace asio = boost::asio;
using quarn::cloud::CloudClient;

namespace {

// The parameters are taken by value because they must outlive the call: the coroutine is still
// waiting after its starter has returned, and the picker may be gone by then.
asio::awaitable<void> picker_listing_task(CloudSender tx, RepaintHandle repaint, CloudClient client,
                                          std::string folder) {
  auto listing = quarn::cloud::cloud_list(client, folder);
  auto result = co_await std::move(listing);
  // The folder is moved out only after the wait, and goes along so that the answer can be matched
  // to its request even when several listings are under way.
  msg::PickerListing m{std::move(folder), {}};
  if (result) {
    m.result = std::move(*result);
  } else {
    m.result = std::unexpected(result.error().display());
  }
  // The message is pushed before the repaint is requested, so the frame that follows can find it.
  tx.push(std::move(m));
  repaint.request();
}

// Success is reported as a message without an error. Parent and name are passed separately from
// the path because the path is given away to the request.
asio::awaitable<void> picker_folder_task(CloudSender tx, RepaintHandle repaint, CloudClient client, std::string path,
                                         std::string parent, std::string name) {
  auto making = quarn::cloud::cloud_mkdir(client, std::move(path));
  const auto result = co_await std::move(making);
  std::optional<std::string> error;
  if (!result) error = result.error().display();
  tx.push(msg::PickerFolderCreated{std::move(parent), std::move(name), std::move(error)});
  repaint.request();
}

// Reads the rectangle of the last ImGui item, so it must directly follow the widget it records.
void record_last(ItemTable& items, std::string id, std::string label, bool enabled = true) {
  const ImVec2 min = ImGui::GetItemRectMin(), size = ImGui::GetItemRectSize();
  items.add_item({std::move(id), "", std::move(label), {min.x, min.y, size.x, size.y}, enabled});
}

// Key repeat is off, so holding Enter down counts once.
bool enter_pressed() {
  return ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter), false) ||
         ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_KeyPadEnter), false);
}

// One folder of the picker's tree; its answer goes into the slot.
void picker_tree_row(const PickerState& picker, ItemTable& items, CloudSlot& slot, const std::string& path,
                     std::string_view name, int depth, bool open) {
  // The arrow and the name answer differently: the arrow asks to expand the folder, the name to
  // open it.
  switch (cloud_tree_row(items, "cloud.picker", depth, open, path, picker.folder, name)) {
    case TreeRowClick::Toggle: slot = act::PickerExpand{path}; break;
    case TreeRowClick::Open: slot = act::PickerOpen{path}; break;
    case TreeRowClick::None: break;
  }
}

}  // namespace

// The root has the empty path, and its open state is looked up under that same key in the expanded
// set.
void picker_root_row(const PickerState& picker, ItemTable& items, CloudSlot& slot, int depth) {
  picker_tree_row(picker, items, slot, std::string(), translate_or("cloud.root", "Cloud"), depth,
                  picker.expanded.contains(std::string()));
}

namespace {

// The tree: the root row, then each folder's open/close arrow (folders without a known listing
// too) and its name, the picker's folder highlighted.
void picker_folder_tree(const PickerState& picker, ItemTable& items, CloudSlot& slot) {
  const float s = pt_scale();
  PickerRows rows;
  // The callbacks capture by reference, which holds because the tree is walked before this
  // function returns.
  rows.row = [&](const std::string& path, std::string_view name, int depth, bool open) {
    if (path.empty()) {
      picker_root_row(picker, items, slot, depth);
      return;
    }
    picker_tree_row(picker, items, slot, path, name, depth, open);
  };
  // Directly below the root the depth is 1, which makes the spacer 16 + 18 = 34 points wide.
  rows.placeholder = [&](int depth) {
    // Under the name of the folder being listed: past the indent and the arrow's least width.
    ImGui::Dummy(ImVec2(16 * s * static_cast<float>(depth) + 18 * s, 0));
    ImGui::SameLine();
    muted_label(items, translate_or("s3.listing", "listing\u2026"));
  };
  picker_tree_node(picker, rows, "", translate_or("cloud.root", "Cloud"), 0);
}

// The picker's new-folder row; true when it took this frame's Enter.
bool picker_new_folder_row(PickerState& picker, ItemTable& items, std::uint8_t& focus_request, CloudSlot& slot) {
  const float s = pt_scale();
  bool used_enter = false;
  // This row and the dialog's button strip both have a button "common.cancel"; the pushed id keeps
  // the two apart.
  ImGui::PushID("picker-new-folder");
  ImGui::AlignTextToFramePadding();
  kit_label(items, translate_or("s3.new_folder_label", "New folder:"));
  ImGui::SameLine();
  // The request is kept while the window is still appearing and cleared once used, as it would
  // otherwise pull the focus back in each frame. The focus call applies to the next widget, so it
  // has to precede the field.
  if (focus_request == CLOUD_FOCUS_PICKER_FOLDER && !ImGui::IsWindowAppearing()) {
    ImGui::SetKeyboardFocusHere();
    focus_request = CLOUD_FOCUS_NONE;
  }
  ImGui::SetNextItemWidth(CLOUD_NAME_FIELD_WIDTH * s);
  // Needs new_folder to hold a value; draw_picker_body checks that before calling.
  ImGui::InputText("##cloud.picker_new_folder", &*picker.new_folder);
  record_last(items, "cloud.picker_new_folder_field", *picker.new_folder);
  // A one-line field lets go of the focus in the frame Enter reaches it.
  if (ImGui::IsItemDeactivated() && enter_pressed()) {
    slot = act::PickerNewFolderCreate{};
    used_enter = true;
  }
  ImGui::SameLine();
  if (kit_button(items, "common.create", translate_or("common.create", "Create"), !picker.busy))
    slot = act::PickerNewFolderCreate{};
  ImGui::SameLine();
  if (kit_button(items, "common.cancel", translate_or("common.cancel", "Cancel"), !picker.busy))
    slot = act::PickerNewFolderCancel{};
  ImGui::PopID();
  return used_enter;
}

// The row collects the dialog buttons for the key handling, so this must run before body_keys
// reads it.
void picker_buttons(const PickerState& picker, bool valid, ItemTable& items, std::uint8_t& focus_request,
                    CloudSlot& slot, ButtonRow& row, const RepaintHandle* repaint) {
  const std::string primary = picker.is_move ? translate_or("cloud.picker_move_here", "Move here")
                                             : translate_or("cloud.picker_copy_here", "Copy here");
  const char* key = picker.is_move ? "cloud.picker_move_here" : "cloud.picker_copy_here";
  if (dialog_button(items, key, primary, row, focus_request, CLOUD_FOCUS_PICKER, std::nullopt, valid))
    slot = act::PickerConfirm{};
  if (picker.busy) {
    ImGui::SameLine();
    spinner(14, repaint);
  }
  ImGui::SameLine();
  const std::string folder = std::string(icon_glyph(Icon::Folder)) + " " + translate_or("s3.new_folder", "New folder");
  // Disabled while the name row is already open, so a name being typed is not started over.
  if (kit_button(items, "s3.new_folder", folder, !picker.new_folder && !picker.busy)) slot = act::PickerNewFolder{};
  ImGui::SameLine();
  // Cancel gets a request of its own that asks for nothing, which leaves the tab's focus request
  // to the primary button.
  std::uint8_t no_focus = CLOUD_FOCUS_NONE;
  if (dialog_button(items, "common.cancel", translate_or("common.cancel", "Cancel"), row, no_focus))
    slot = act::PickerClose{};
}

}  // namespace

// Lists the root and then each folder down to cwd: "a/b" gives "", "a" and "a/b". Empty pieces are
// skipped, so doubled or trailing slashes add no entries, and the root alone gives one entry.
std::vector<std::string> picker_chain(std::string_view cwd) {
  std::vector<std::string> chain{std::string()};
  std::string at;
  std::size_t start = 0;
  while (start <= cwd.size()) {
    const std::size_t slash = cwd.find('/', start);
    const std::string_view piece = cwd.substr(start, slash == std::string_view::npos ? cwd.npos : slash - start);
    if (!piece.empty()) {
      at = join_path(at, piece);
      chain.push_back(at);
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return chain;
}

void open_picker(CloudTab& tab, GuiApp& app, const RowList& rows, bool is_move) {
  std::vector<ItemRef> items = selected_item_refs(tab.entries, tab.cwd, rows);
  // Without items nothing is opened, so an open picker has something to move or copy;
  // picker_refusal relies on that.
  if (items.empty()) return;
  PickerState p;
  p.items = std::move(items);
  p.folder = tab.cwd;
  p.is_move = is_move;
  const std::vector<std::string> chain = picker_chain(tab.cwd);
  // Expanding the whole chain makes the current folder visible in the tree from the start.
  p.expanded.insert(chain.begin(), chain.end());
  tab.picker = std::move(p);
  tab.focus_request = CLOUD_FOCUS_PICKER;
  // Must come after the picker is stored in the tab, because fetch_picker_folder returns at once
  // without one.
  for (const std::string& folder : chain) fetch_picker_folder(tab, app, folder);
}

void open_move_picker(CloudTab& tab, GuiApp& app, const RowList& rows, bool is_move) {
  open_picker(tab, app, rows, is_move);
}

void fetch_picker_folder(CloudTab& tab, GuiApp& app, std::string folder) {
  if (!tab.picker) return;
  const auto cached = tab.picker->cache.find(folder);
  // Only a listing that has arrived stops the request; an entry still without one does not.
  if (cached != tab.picker->cache.end() && cached->second) return;
  // The empty entry makes the tree show its placeholder until a listing is stored.
  tab.picker->cache[folder] = std::nullopt;
  spawn_cloud_task(app, picker_listing_task(tab.tx, app.repaint, cloud_client_for(tab, app.signal_url, window_cipher_policy(app)), std::move(folder)));
}

void start_picker_new_folder(CloudTab& tab, GuiApp& app) {
  if (!tab.picker) return;
  PickerState& p = *tab.picker;
  const std::string name(trim_white_space(p.new_folder.value_or(std::string())));
  // A slash would turn the name into a path of several folders. Refused names leave the state
  // untouched and show no message.
  if (name.empty() || name.find('/') != std::string::npos || p.busy) return;
  // Set before the task starts, so a second Create is refused by the check above. It also disables
  // the confirm button through draw_picker_body.
  p.busy = true;
  p.error.reset();
  std::string path = join_path(p.folder, name);
  spawn_cloud_task(app, picker_folder_task(tab.tx, app.repaint, cloud_client_for(tab, app.signal_url, window_cipher_policy(app)), std::move(path),
                                           p.folder, name));
}

// Gives no reason while busy, although the confirm button is disabled then too. The folder test
// mirrors the one in valid_move_target and must change along with it.
std::optional<std::string> picker_refusal(const PickerState& picker) {
  if (picker.busy || valid_move_target(picker.items, picker.folder, picker.is_move)) return std::nullopt;
  for (const ItemRef& item : picker.items) {
    if (!item.is_dir) continue;
    const bool below = picker.folder.size() > item.path.size() && picker.folder.starts_with(item.path) &&
                       picker.folder[item.path.size()] == '/';
    if (picker.folder == item.path || below)
      return translate_or("cloud.picker_into_itself", "A folder cannot be moved into itself.");
  }
  // Only a move gets here: with items present, a copy can fail only on the folder test above.
  return translate_or("cloud.picker_same_folder", "Already in this folder.");
}

void draw_picker_body(CloudTab& tab, GuiApp& app, CloudSlot& slot) {
  if (!tab.picker) return;
  PickerState& p = *tab.picker;
  ItemTable& items = app.items;
  const float s = pt_scale();
  // Worked out once, so the button and the Enter key follow the same answer within the frame.
  const bool valid = valid_move_target(p.items, p.folder, p.is_move) && !p.busy;
  ImGui::Dummy(ImVec2(CLOUD_PICKER_WIDTH * s, 0));
  ImGui::BeginChild("picker-tree", ImVec2(CLOUD_PICKER_WIDTH * s, 260 * s), true);
  picker_folder_tree(p, items, slot);
  ImGui::EndChild();
  ImGui::Dummy(ImVec2(0, 6 * s));
  // An error from an earlier request takes the place of the hint about the chosen folder.
  if (p.error) {
    coloured_label(items, *p.error, current_palette().error);
  } else if (const std::optional<std::string> why = picker_refusal(p)) {
    muted_label(items, *why);
  }
  bool enter_used = false;
  if (p.new_folder) {
    enter_used = picker_new_folder_row(p, items, tab.focus_request, slot);
    ImGui::Dummy(ImVec2(0, 4 * s));
  }
  ButtonRow row;
  button_strip([&] { picker_buttons(p, valid, items, tab.focus_request, slot, row, &app.repaint); });
  // A focused control takes Enter itself: the field while it is being typed in, a button as its click.
  const bool field_active = ImGui::GetActiveID() != 0 && ImGui::GetActiveID() == ImGui::GetCurrentContext()->InputTextState.ID;
  DialogKeys keys = body_keys(app, row);
  // Both tests are needed. In the frame of Enter the field has already let go, so only enter_used
  // tells that the key was meant for the folder name; in the other frames of typing, field_active
  // does.
  if (enter_used || field_active) keys.confirm = false;
  if (keys.confirm && valid) {
    slot = act::PickerConfirm{};
  } else if (keys.cancel) {
    slot = act::PickerClose{};
  }
}

}  // namespace quarn::gui
