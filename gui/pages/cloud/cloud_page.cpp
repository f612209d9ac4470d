/*
 * Draws the cloud page anew each frame and turns clicks, keys and drops into an action left in
 * `slot`; the action is not carried out here. draw_cloud_main_panel picks the sign-in card, the
 * waiting card or the page, and files_view then runs the shortcuts, the toolbar, the advanced
 * section, the breadcrumbs and the list in that order. A later write to `slot` replaces an earlier
 * one of the same frame, so the drawing order is also a priority. Widgets are entered in the app's
 * ItemTable as they are drawn, with the enabled state they had. Drag data and the speed test's
 * flags are the tab state changed directly here.
 */
#include "gui/pages/cloud/cloud_page.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <imgui.h>

#include "core/display_text.hpp"
#include "gui/format/format.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/pages/cloud/cloud_entries.hpp"
#include "gui/pages/cloud/cloud_paths.hpp"
#include "gui/pages/cloud/cloud_speedtest.hpp"
#include "gui/pages/cloud/cloud_shares.hpp"
#include "gui/pages/cloud/cloud_tab.hpp"
#include "gui/pages/frames.hpp"
#include "gui/widgets/bodies/cloud_bodies.hpp"
#include "gui/widgets/bodies/page_bodies.hpp"
#include "gui/widgets/controls.hpp"
#include "gui/widgets/icons.hpp"
#include "gui/widgets/kit.hpp"
#include "gui/widgets/layout.hpp"
#include "gui/widgets/palette.hpp"

namespace quarn::gui {

namespace {

// While a speed test runs, speedtest_window asks for the next frame after this delay, about ten
// frames a second without any input.
constexpr std::chrono::milliseconds SPEEDTEST_REPAINT{100};

ImVec4 vec4(Rgba c) { return ImVec4(c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, c.a / 255.0f); }

// The theme's disabled-text colour in the 0 to 255 form the widgets take, the reverse of vec4. It
// is read from the style at each call, so a theme change shows at once.
Rgba weak_colour() {
  const ImVec4 c = ImGui::GetStyle().Colors[ImGuiCol_TextDisabled];
  // The clamp comes first because a value outside 0 to 1 would not fit the byte; adding 0.5 rounds
  // instead of cutting off, so 0.5 gives 127.5 + 0.5 = 128.
  auto byte = [](float v) { return static_cast<std::uint8_t>(std::clamp(v, 0.0f, 1.0f) * 255.0f + 0.5f); };
  return Rgba{byte(c.x), byte(c.y), byte(c.z), byte(c.w)};
}

// Enters the widget just drawn in the table. The rectangle is that of ImGui's last item, so this
// has to run before another item is submitted, or the entry gets the wrong place.
void record_last(ItemTable& items, std::string id, std::string key, std::string label, bool enabled) {
  const ImVec2 min = ImGui::GetItemRectMin(), size = ImGui::GetItemRectSize();
  items.add_item({std::move(id), std::move(key), std::move(label), {min.x, min.y, size.x, size.y}, enabled});
}

void hover_text(const std::string& text) {
  // Belongs to the last item drawn, so it must directly follow its widget. Disabled widgets still
  // show their text, and the "%s" keeps a percent sign in a translated text from being read as a
  // format.
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) ImGui::SetTooltip("%s", text.c_str());
}

// The cursor moved down so an item `height` pixels high sits in the middle of a row of buttons
// whose top is at `top`.
void row_centre(float top, float height) {
  // An item taller than the row stays at `top`, because the shift never goes below zero. In a row
  // 32 pixels high, text of 16 pixels moves down by (32 - 16) / 2 = 8.
  const float row = Metrics::interact_height * pt_scale();
  ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, top + std::max(0.0f, (row - height) / 2)));
}

// The label as ImGui shows it whole: "##" starts a hidden identity, so a name holding it gets a
// hair space between the two signs.
std::string shown_whole(std::string_view label) {
  std::string out;
  out.reserve(label.size());
  // Looking at each sign and the one after it also covers longer runs: "a##b" gets one hair space,
  // and "###" gets two, so no pair is left side by side.
  for (std::size_t i = 0; i < label.size(); ++i) {
    out += label[i];
    if (label[i] == '#' && i + 1 < label.size() && label[i + 1] == '#') out += "\u200a";
  }
  return out;
}

// A button whose identity is `id` (kept apart from its shown text) and which records itself.
bool id_button(ItemTable& items, const std::string& id, const std::string& label, bool enabled, ImVec2 min_pt = {}) {
  // `min_pt` is in points and is scaled here, while the text and the padding are already in
  // pixels. The larger of the two decides each side, so a long label widens the button and a short
  // one still gets the usual minimum.
  const float s = pt_scale();
  const ImGuiStyle& style = ImGui::GetStyle();
  const std::string face = shown_whole(label);
  // Measured on the text with the hair spaces in it, since that is what the button draws.
  const ImVec2 text = ImGui::CalcTextSize(face.c_str());
  const ImVec2 size(std::max(text.x + 2 * style.FramePadding.x, std::max(min_pt.x, Metrics::interact_width) * s),
                    std::max(text.y + 2 * style.FramePadding.y, std::max(min_pt.y, Metrics::interact_height) * s));
  ImGui::BeginDisabled(!enabled);
  const bool clicked = ImGui::Button((face + "##" + id).c_str(), size);
  ImGui::EndDisabled();
  // The table gets the label as it was passed in, without the hair spaces, so a lookup by name
  // still matches.
  record_last(items, id, {}, label, enabled);
  return clicked && enabled;
}

// A frameless button in the text's own size (a row's "›" and "•••").
bool flat_button(ItemTable& items, const std::string& id, const char* glyph, bool enabled, float size_pt = 0) {
  // Only the resting colour is cleared and the hover and pressed colours stay, so the glyph still
  // lights up under the pointer.
  ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(0, 0, 0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0);
  // The font scale belongs to the window, not to the button: without the reset to 1 below, the
  // text drawn afterwards would keep this size. A `size_pt` of 16 gives 16 / 15, and 0 leaves the
  // scale alone.
  if (size_pt > 0) ImGui::SetWindowFontScale(size_pt / 15.0f);
  ImGui::BeginDisabled(!enabled);
  const bool clicked = ImGui::Button((std::string(glyph) + "##" + id).c_str());
  ImGui::EndDisabled();
  if (size_pt > 0) ImGui::SetWindowFontScale(1.0f);
  ImGui::PopStyleVar();
  ImGui::PopStyleColor();
  record_last(items, id, {}, glyph, enabled);
  return clicked && enabled;
}

std::string selection_label(std::size_t n) {
  return translate_args("cloud.selected_n", "{n} selected", {{"n", std::to_string(n)}});
}

// A plain menu entry that records itself under its key; `colour` for the Delete entry.
bool menu_entry(ItemTable& items, const char* key, const std::string& label, std::optional<Rgba> colour = {}) {
  // The colour is pushed and popped under the same test, which keeps ImGui's style stack balanced.
  if (colour) ImGui::PushStyleColor(ImGuiCol_Text, vec4(*colour));
  const bool chosen = ImGui::Selectable((label + "##" + key).c_str(), false);
  if (colour) ImGui::PopStyleColor();
  record_last(items, key, key, label, true);
  return chosen;
}

// An entry's text behind its icon (the catalogs hold the words alone).
std::string icon_text(Icon icon, std::string_view key, std::string_view english) {
  return std::string(icon_glyph(icon)) + " " + translate_or(key, english);
}

// The row numbers in the order the selection holds them, as a copy that an action can carry after
// the selection has changed.
RowList selected_rows(const CloudTab& tab) { return RowList(tab.selection.begin(), tab.selection.end()); }

}  // namespace

// True while one of these jobs runs; most controls of the page are then disabled. Running
// transfers are not counted, and neither is a closed speed test that is still removing its
// objects, which speedtest_winding_down tells apart.
bool cloud_busy(const CloudTab& t) {
  return t.listing_busy || t.share_busy || t.status_busy || t.op_busy || t.edit_busy || t.speedtest_busy;
}

// In points. The name column takes what the three fixed columns and 50 points of slack leave over:
// if those came to 450, a width of 1000 would give 550. A narrow window stops at CLOUD_NAME_MIN,
// and the row is then wider than the space.
float cloud_name_column_width(float available) {
  return std::max(available - (CLOUD_SIZE_WIDTH + CLOUD_MODIFIED_WIDTH + CLOUD_ACTIONS_WIDTH + 50), CLOUD_NAME_MIN);
}

// Keeps 12 points free under the list, but holds to the minimum height even when less than that is
// left.
float cloud_list_max_height(float left) { return std::max(left - 12, CLOUD_LIST_MIN_HEIGHT); }

CloudKeys cloud_keys_pressed() {
  const ImGuiIO& io = ImGui::GetIO();
  // The false turns key repeat off, so a held key acts once. The test for a negative number is
  // needed because GetKeyIndex gives -1 for a key the backend has not mapped.
  auto pressed = [](int key) { return key >= 0 && ImGui::IsKeyPressed(key, false); };
  auto named = [&](ImGuiKey_ key) { return pressed(ImGui::GetKeyIndex(key)); };
  CloudKeys k;
  // Letters and F2 are asked for by their GLFW numbers, while the keys ImGui has names for go
  // through its key map. The result is only a snapshot of this frame; cloud_shortcut decides what
  // it means.
  k.copy = io.KeyCtrl && pressed(GLFW_KEY_C);
  k.cut = io.KeyCtrl && pressed(GLFW_KEY_X);
  k.paste = io.KeyCtrl && pressed(GLFW_KEY_V);
  k.escape = named(ImGuiKey_Escape);
  k.enter = named(ImGuiKey_Enter) || named(ImGuiKey_KeyPadEnter);
  k.del = named(ImGuiKey_Delete);
  k.f2 = pressed(GLFW_KEY_F2);
  return k;
}

// Tells whether keys belong to the list in this frame. An open dialog, the speed test window, a
// text field or a focused widget takes them first; otherwise Enter or Delete meant for one of
// those would also act on the selected rows.
bool cloud_shortcuts_live(const CloudTab& t, bool modal_open) {
  const bool dialog = t.share_target || t.edit_share || t.overwrite || t.download_conflict || t.delete_confirm ||
                      t.revoke_confirm || t.picker || t.move_job;
  return !modal_open && !dialog && !t.speedtest_open && !ImGui::GetIO().WantTextInput && !ImGui::IsAnyItemActive() &&
         !ImGui::IsAnyItemFocused();
}

// Maps the keys to at most one action. The tests run in a fixed order, so when two keys go down in
// the same frame the earlier one wins. Copy, cut and clearing the selection also work while busy;
// paste, open, delete and rename do not.
std::optional<CloudAction> cloud_shortcut(const CloudTab& tab, bool busy, const CloudKeys& keys) {
  // While a name is being edited, Escape is the one key taken here; the others are swallowed so
  // that Delete cannot reach the rows.
  if (tab.rename_row) {
    if (keys.escape) return act::RenameCancel{};
    return std::nullopt;
  }
  const RowList rows = selected_rows(tab);
  const std::size_t n = rows.size();
  // The selected entry when exactly one row is selected, else null. The range test covers a
  // selection that outlived a shorter listing. The pointer goes into tab.entries and is valid only
  // until that list changes.
  const auto one = [&]() -> const records::Entry* {
    if (n != 1 || rows[0] >= tab.entries.size()) return nullptr;
    return &tab.entries[rows[0]];
  };
  if (keys.copy && n >= 1) return act::Copy{rows};
  if (keys.cut && n >= 1) return act::Cut{rows};
  if (keys.paste && !tab.clipboard.empty() && !busy) return act::Paste{};
  if (keys.escape && n >= 1) return act::SelectNone{};
  // Enter opens a single selected folder and does nothing on a file, unlike a double click, which
  // downloads it. It returns either way, so the keys tested below are not looked at in that frame.
  if (keys.enter && !busy) {
    if (const records::Entry* e = one(); e && e->is_dir) return act::OpenChild{e->name};
    return std::nullopt;
  }
  if (keys.del && !busy && n >= 1) return act::DeleteAsk{rows};
  // Only a single file can be renamed, the same rule the row menu follows by leaving its entry out
  // for folders.
  if (keys.f2 && !busy) {
    if (const records::Entry* e = one(); e && !e->is_dir) return act::RenameStart{rows[0]};
  }
  return std::nullopt;
}

// The Paste button's hover: a heading for a move or a copy, then one name per line. With a limit
// of 5, a clipboard of 7 would show five names and "…", while exactly 5 shows no "…". An empty
// clipboard gives no text at all.
std::optional<std::string> cloud_paste_hover(const std::vector<ItemRef>& clipboard, bool cut) {
  if (clipboard.empty()) return std::nullopt;
  const std::string n = std::to_string(clipboard.size());
  std::string text = cut ? translate_args("cloud.paste_tip_move", "Move {n} item(s) here:", {{"n", n}})
                         : translate_args("cloud.paste_tip_copy", "Copy {n} item(s) here:", {{"n", n}});
  for (std::size_t i = 0; i < clipboard.size() && i < CLOUD_PASTE_NAMES; ++i) text += "\n" + clipboard[i].name;
  if (clipboard.size() > CLOUD_PASTE_NAMES) text += "\n\u2026";
  return text;
}

std::vector<Crumb> cloud_crumbs(std::string_view cwd) {
  std::vector<Crumb> out;
  std::string prefix;
  std::size_t at = 0;
  // The `<=` allows one last pass at the very end, where substr still gives an empty piece; moving
  // `at` past the slash then ends the loop.
  while (at <= cwd.size()) {
    std::size_t end = cwd.find('/', at);
    if (end == std::string_view::npos) end = cwd.size();
    const std::string_view segment = cwd.substr(at, end - at);
    // Empty pieces are skipped, so doubled, leading and trailing slashes do no harm: "a//b/" gives
    // "a" with path "a" and "b" with path "a/b". An empty path gives no crumbs.
    if (!segment.empty()) {
      if (!prefix.empty()) prefix += '/';
      prefix += segment;
      out.push_back({std::string(segment), prefix});
    }
    at = end + 1;
  }
  return out;
}

// The rows a menu or a drag acts on. With rows 1 and 3 selected, row 3 gives both, while row 5
// gives only itself and leaves the selection out of it.
RowList cloud_menu_targets(const std::set<std::size_t>& selection, std::size_t row) {
  if (selection.contains(row)) return RowList(selection.begin(), selection.end());
  return {row};
}

// Brings a stored mode into 0 to 2 so it can index the three labels of the combo: 0 and 1 stay, 2
// and everything above it show as 2.
std::uint8_t cloud_shown_http_mode(std::uint8_t mode) { return mode >= 2 ? 2 : mode; }

// --- Pieces ---

void cloud_toolbar(CloudTab& tab, GuiApp& app, CloudSlot& slot, bool busy) {
  ItemTable& items = app.items;
  const float s = pt_scale();
  const ImGuiStyle& style = ImGui::GetStyle();
  ImGui::BeginGroup();
  // Kept for the whole left group, because row_centre moves the cursor and later items need the
  // row's real top.
  const float top = ImGui::GetCursorScreenPos().y;
  if (kit_button(items, "s3.upload_file", translate_or("s3.upload_file", "\u2b06 Upload file\u2026"), !busy))
    slot = act::UploadFiles{};
  ImGui::SameLine();
  if (kit_button(items, "s3.upload_folder", translate_or("s3.upload_folder", "\u2b06 Upload folder\u2026"), !busy))
    slot = act::UploadFolder{};
  hover_text(translate_or("s3.upload_folder_tip", "Upload a whole folder recursively, recreating its structure"));
  ImGui::SameLine();
  const std::string folder_label =
      icon_text(Icon::Folder, "s3.new_folder", "New folder");
  if (kit_button(items, "s3.new_folder", folder_label, !busy)) slot = act::NewFolder{};
  ImGui::SameLine();
  const std::string paste_label = icon_text(Icon::Clipboard, "cloud.paste", "Paste");
  if (kit_button(items, "cloud.paste", paste_label, !tab.clipboard.empty() && !busy)) slot = act::Paste{};
  // Has to follow the Paste button directly, as the text attaches to the last item. It also shows
  // while Paste is disabled by a running job.
  if (const std::optional<std::string> hover = cloud_paste_hover(tab.clipboard, tab.clipboard_cut)) hover_text(*hover);
  if (!tab.selection.empty()) {
    ImGui::SameLine();
    row_centre(top, ImGui::GetTextLineHeight());
    muted_label(items, selection_label(tab.selection.size()));
  }
  // The right edge of whatever came last on the left, the selection count or the Paste button; the
  // right-hand group must start beyond it.
  const float left_end = ImGui::GetItemRectMax().x;

  // The right-hand group, laid out from the right edge: "⟳", the switch, "⚡ QUIC", "⚡ Speedtest".
  const std::string speed_label = translate_or("cloud.speedtest", "\u26a1 Speedtest");
  const std::string quic_label = translate_or("cloud.quic_toggle", "\u26a1 QUIC");
  const float gap = 10 * s;
  // These widths are worked out before anything is drawn, because the group is placed from its
  // right edge. They have to match the widgets below: a change to a size or gap there needs the
  // same change here, or the group runs over the edge or stops short of it.
  const float speed_w =
      std::max(ImGui::CalcTextSize(speed_label.c_str()).x + 2 * style.FramePadding.x, Metrics::interact_width * s);
  const float quic_w = ImGui::CalcTextSize(quic_label.c_str()).x;
  const float switch_w = 40 * s;
  // The glyph is drawn at 16/15 of the normal font further down, so its measured width is scaled
  // by the same amount.
  const float reload_w = std::max(ImGui::CalcTextSize("\u27f3").x * 16 / 15 + 2 * style.FramePadding.x, 32 * s);
  const float group_w = speed_w + gap + quic_w + style.ItemSpacing.x + switch_w + gap + reload_w;
  const float right = ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x;
  // The group shares the row only if it fits. With the edge at 1000, a group of 420 and a spacing
  // of 8, it starts at 580: a left part ending at 560 leaves room, one ending at 575 does not, and
  // the group then goes on the next line.
  if (right - group_w >= left_end + style.ItemSpacing.x) {
    ImGui::SameLine();
    ImGui::SetCursorScreenPos(ImVec2(right - group_w, ImGui::GetCursorScreenPos().y));
  } else {
    ImGui::SetCursorScreenPos(ImVec2(right - group_w, ImGui::GetCursorScreenPos().y));
  }
  const std::string speed_tip = translate_or(
      "cloud.speedtest_tip",
      "Measure upload/download speed to your cloud: one stream vs several in parallel, each way (~small test traffic).");
  const std::string quic_tip = translate_or(
      "cloud.quic_tip",
      "Upload over QUIC/UDP (better on lossy or high-latency links); falls back to HTTPS if UDP is blocked. Downloads "
      "always use HTTPS.");
  // Taken only after the group is placed, since it may have moved to a line of its own.
  const float right_top = ImGui::GetCursorScreenPos().y;
  // A closed run still removing its objects keeps it off: a new run would use the same names.
  if (kit_button(items, "cloud.speedtest", speed_label, !busy && !speedtest_winding_down(tab)))
    slot = act::StartSpeedTest{};
  hover_text(speed_tip);
  ImGui::SameLine(0, gap);
  row_centre(right_top, ImGui::GetTextLineHeight());
  kit_label(items, quic_label);
  hover_text(quic_tip);
  ImGui::SameLine();
  row_centre(right_top, 22 * s);
  ImGui::BeginDisabled(busy);
  // The switch works on a copy, so a flip reaches the tab only through the action.
  bool shown = tab.quic_uploads;
  // The table's length before the switch. toggle_switch is not told about `busy`, so what it
  // recorded is marked disabled afterwards, from this index on.
  const std::size_t switch_item = items.items().size();
  const SwitchResponse flip = toggle_switch(items, "cloud.quic_switch", shown, &app.repaint);
  if (busy) items.disable_from(switch_item);
  ImGui::EndDisabled();
  if (flip.changed && !busy) slot = act::ToggleQuicUploads{};
  hover_text(quic_tip);
  ImGui::SameLine(0, gap);
  row_centre(right_top, Metrics::interact_height * s);
  ImGui::SetWindowFontScale(16.0f / 15.0f);
  const bool reload = id_button(items, "common.refresh", "\u27f3", !busy, ImVec2(32, 32));
  ImGui::SetWindowFontScale(1.0f);
  if (reload) slot = act::Reload{};
  hover_text(translate_or("common.refresh", "Refresh"));
  ImGui::EndGroup();
}

void cloud_breadcrumbs(CloudTab& tab, GuiApp& app, CloudSlot& slot, bool busy) {
  ItemTable& items = app.items;
  const std::string root = translate_or("cloud.root", "Cloud");
  const float top = ImGui::GetCursorScreenPos().y;
  // At the top there is nowhere to go up to, so the root is a plain label with no drop target and
  // no Up button.
  if (tab.cwd.empty()) {
    ImGui::AlignTextToFramePadding();
    kit_label(items, root + "/");
    return;
  }
  // Makes the button just drawn a target for dragged rows; ImGui ties a drop to the last item, so
  // each call directly follows its button.
  auto drop = [&](const std::string& path) {
    if (std::optional<DropResult> d = folder_drop_target(tab, path))
      slot = act::DropInto{std::move(d->dest), std::move(d->items), d->copy};
  };
  if (id_button(items, "cloud.root", root, !busy)) slot = act::GoTo{""};
  drop("");
  const std::vector<Crumb> crumbs = cloud_crumbs(tab.cwd);
  for (std::size_t i = 0; i < crumbs.size(); ++i) {
    ImGui::SameLine();
    row_centre(top, ImGui::GetTextLineHeight());
    ImGui::TextDisabled("/");
    ImGui::SameLine();
    // The last crumb is the folder shown, so it is a label, neither clickable nor a drop target.
    // For "a/b/c" the buttons lead to "", "a" and "a/b", and "c" is text.
    if (i + 1 == crumbs.size()) {
      row_centre(top, ImGui::GetTextLineHeight());
      kit_label(items, escape_unsafe_chars(crumbs[i].name));
      break;
    }
    row_centre(top, Metrics::interact_height * pt_scale());
    // Only the shown name is escaped. The identity and the target keep the real path, which would
    // otherwise lead to a folder that does not exist.
    if (id_button(items, "crumb:" + crumbs[i].path, escape_unsafe_chars(crumbs[i].name), !busy)) slot = act::GoTo{crumbs[i].path};
    drop(crumbs[i].path);
  }
  ImGui::SameLine();
  row_centre(top, Metrics::interact_height * pt_scale());
  if (kit_button(items, "s3.nav_up", translate_or("s3.nav_up", "\u2b06 Up"), !busy)) slot = act::GoUp{};
}

void cloud_signin_needed(ItemTable& items, CloudSlot& slot) {
  ImGui::Dummy(ImVec2(0, 24 * pt_scale()));
  heading_label(items, translate_or("cloud.signin_needed", "Sign in to your quarn account to use cloud storage."));
  ImGui::Dummy(ImVec2(0, 12 * pt_scale()));
  if (kit_button(items, "cloud.signin_button", translate_or("cloud.signin_button", "Sign in"))) slot = act::SignIn{};
}

void cloud_http_mode_row(CloudTab& tab, ItemTable& items, CloudSlot& slot, bool busy) {
  const std::string hint = translate_or(
      "cloud.http_mode_hint",
      "HTTP/1.1 is the default \u2014 measured 4.6\u00d7 faster than HTTP/2 for a single upload stream. Auto restores "
      "HTTP/2; run the Speedtest to compare on your link.");
  const char* keys[] = {"cloud.http_auto", "cloud.http_h2", "cloud.http_http1"};
  const std::string labels[] = {translate_or(keys[0], "Auto"), translate_or(keys[1], "HTTP/2 adaptive window"),
                                translate_or(keys[2], "HTTP/1.1")};
  ImGui::AlignTextToFramePadding();
  kit_label(items, translate_or("cloud.http_mode", "HTTPS lane"));
  ImGui::SameLine();
  // The mode as the three labels know it; indexing them with the stored value could run past the
  // array.
  const std::uint8_t shown = cloud_shown_http_mode(tab.http_mode);
  std::uint8_t chosen = shown;
  ImGui::BeginDisabled(busy);
  float widest = 0;
  // The combo is as wide as its longest label, so it keeps its width when the choice or the
  // language's wording differs.
  for (const std::string& l : labels) widest = std::max(widest, ImGui::CalcTextSize(l.c_str()).x);
  ImGui::SetNextItemWidth(widest + ImGui::GetFrameHeight() + 2 * ImGui::GetStyle().FramePadding.x);
  const bool open = ImGui::BeginCombo("##cloud.http_mode", labels[shown].c_str());
  record_last(items, "cloud.http_mode", "cloud.http_mode", labels[shown], !busy);
  if (!open) hover_text(hint);
  if (open) {
    for (std::uint8_t i = 0; i < 3; ++i) {
      if (ImGui::Selectable((labels[i] + "##" + keys[i]).c_str(), shown == i)) chosen = i;
      record_last(items, keys[i], keys[i], labels[i], true);
    }
    ImGui::EndCombo();
  }
  ImGui::EndDisabled();
  // Picking the entry already shown sends nothing. A stored mode above 2 therefore stays as it is
  // until a different entry is picked.
  if (chosen != shown && !busy) slot = act::SetHttpMode{chosen};
}

void modified_cell(ItemTable& items, float width, float height, std::optional<std::int64_t> modified) {
  const float s = pt_scale();
  // The position is read before Dummy reserves the cell and moves the cursor on; the text is then
  // painted at the saved place. Painted text is no ImGui item, so it is added to the table by
  // hand.
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const std::string text = modified ? format_utc_datetime(*modified) : std::string("\u2014");
  ImGui::Dummy(ImVec2(width * s, height * s));
  const float y = at.y + (height * s - ImGui::GetTextLineHeight()) / 2;
  ImGui::GetWindowDrawList()->AddText(ImVec2(at.x, y), ImGui::GetColorU32(ImGuiCol_Text), text.c_str());
  items.add_text(text);
}

void cloud_row_menu_items(const CloudTab& tab, ItemTable& items, CloudSlot& slot, std::size_t row) {
  if (row >= tab.entries.size()) return;
  const records::Entry& e = tab.entries[row];
  // Copy, cut, move and delete act on these rows. Download, share and rename act on the clicked
  // row alone, even when it is part of a larger selection.
  const RowList targets = cloud_menu_targets(tab.selection, row);
  bool chosen = false;
  // Notes the choice without leaving, so the remaining entries are still drawn and recorded in
  // this frame; the popup is closed once at the end.
  auto pick = [&](bool clicked, CloudAction a) {
    if (!clicked) return;
    slot = std::move(a);
    chosen = true;
  };
  pick(menu_entry(items, "cloud.copy", translate_or("cloud.copy", "Copy")), act::Copy{targets});
  pick(menu_entry(items, "cloud.cut", translate_or("cloud.cut", "Cut")), act::Cut{targets});
  pick(menu_entry(items, "cloud.move_to", translate_or("cloud.move_to", "Move to\u2026")), act::MoveTo{targets});
  pick(menu_entry(items, "cloud.copy_to", translate_or("cloud.copy_to", "Copy to\u2026")), act::CopyTo{targets});
  ImGui::Separator();
  if (e.is_dir) {
    pick(menu_entry(items, "cloud.download_zip", translate_or("cloud.download_zip", "\u2b07 Download (ZIP)")),
         act::DownloadZip{row});
    pick(menu_entry(items, "cloud.download_each", translate_or("cloud.download_each", "Download files one by one")),
         act::DownloadEach{row});
    hover_text(translate_or("s3.download_folder_tip", "Download this folder recursively"));
  } else {
    pick(menu_entry(items, "s3.download", translate_or("s3.download", "\u2b07 Download")), act::Download{row});
  }
  const std::string share = icon_text(Icon::Link, "cloud.share", "Share");
  pick(menu_entry(items, "cloud.share", share), act::ShareOpen{row});
  if (!e.is_dir) pick(menu_entry(items, "s3.rename", translate_or("s3.rename", "Rename")), act::RenameStart{row});
  ImGui::Separator();
  // The count shows from two rows on: the menu on one of three selected rows reads "Delete 3
  // items", on a row outside the selection just "Delete".
  const std::string remove = targets.size() < 2 ? translate_or("common.delete", "Delete")
                                                : translate_args("cloud.delete_n", "Delete {n} items",
                                                                 {{"n", std::to_string(targets.size())}});
  pick(menu_entry(items, "common.delete", remove, current_palette().error), act::DeleteAsk{targets});
  if (chosen) ImGui::CloseCurrentPopup();
}

namespace {

// A cell's text, clipped to the cell and centred in its height.
void cell_text(ImVec2 at, float width, float height, const std::string& text, ImU32 colour) {
  const float y = at.y + (height - ImGui::GetTextLineHeight()) / 2;
  ImGui::GetWindowDrawList()->AddText(nullptr, 0, ImVec2(at.x, y), colour, text.c_str(), nullptr, 0.0f,
                                      nullptr);
  (void)width;
}

void clipped_text(ImVec2 at, float width, float height, const std::string& text, ImU32 colour) {
  const float y = at.y + (height - ImGui::GetTextLineHeight()) / 2;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  // The true intersects this rectangle with the one in force, so a row half scrolled out of the
  // list cannot paint its name over the header.
  dl->PushClipRect(ImVec2(at.x, at.y), ImVec2(at.x + width, at.y + height), true);
  dl->AddText(ImVec2(at.x, y), colour, text.c_str());
  dl->PopClipRect();
}

// "—" for a folder; a size past the largest signed 64-bit count shows as that count.
std::string size_text(const records::Entry& e) {
  constexpr std::uint64_t most = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // The smaller value is taken while both are unsigned. After the cast, a size of 2^63 would
  // already be negative and the comparison would come too late.
  return e.is_dir ? std::string("\u2014") : format_bytes(static_cast<std::int64_t>(std::min<std::uint64_t>(e.size, most)));
}

// The two flags are combined, so Ctrl and Shift held together pass on both.
std::uint32_t click_mods() {
  const ImGuiIO& io = ImGui::GetIO();
  return (io.KeyCtrl ? CLICK_CTRL : 0) | (io.KeyShift ? CLICK_SHIFT : 0);
}

// What a drag from this row carries, chosen by the same rule as the menu. Full paths are stored
// instead of row numbers, so the items still name the same objects if the listing changes during
// the drag.
std::vector<ItemRef> drag_refs(const CloudTab& tab, std::size_t row) {
  std::vector<ItemRef> out;
  for (std::size_t r : cloud_menu_targets(tab.selection, row))
    if (r < tab.entries.size()) out.push_back({join_path(tab.cwd, tab.entries[r].name), tab.entries[r].name, tab.entries[r].is_dir});
  return out;
}

// The row menu in the page's own spacing (the rows are laid out without any).
void row_menu(const CloudTab& tab, ItemTable& items, CloudSlot& slot, std::size_t row, ImVec2 spacing) {
  // The list sets the vertical spacing to zero for its rows and a popup opened inside it would
  // inherit that, leaving the entries packed together.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, spacing);
  cloud_row_menu_items(tab, items, slot, row);
  ImGui::PopStyleVar();
}

// One row: a selectable over its full width, the texts painted on top, then the action buttons.
// The drag source, the drop target and the context menu refer to the last item, so they must stay
// ahead of the first button.
void draw_row(CloudTab& tab, GuiApp& app, CloudSlot& slot, bool busy, float name_width, std::size_t row,
              ImVec2 spacing) {
  ItemTable& items = app.items;
  const float s = pt_scale();
  const records::Entry& e = tab.entries[row];
  const float h = CLOUD_ROW_HEIGHT * s;
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const float total = (name_width + CLOUD_SIZE_WIDTH + CLOUD_MODIFIED_WIDTH + CLOUD_ACTIONS_WIDTH) * s;
  // The rows use the same strings for their selectable and their popups; the row number in the ID
  // stack keeps them apart.
  ImGui::PushID(static_cast<int>(row));
  const std::string row_id = "row:" + e.name;
  const bool selected = tab.selection.contains(row);
  // Allowing overlap lets the buttons laid over the row later take their own clicks; without it
  // the selectable would claim them.
  const bool clicked = ImGui::Selectable("##row", selected,
                                         ImGuiSelectableFlags_AllowDoubleClick | ImGuiSelectableFlags_AllowItemOverlap,
                                         ImVec2(total, h));
  record_last(items, row_id, {}, e.name, true);
  if (clicked) {
    // The first press of a double click has already been sent as a plain Click in an earlier
    // frame. The second one opens the folder or downloads the file instead of clicking again.
    if (ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left)) {
      if (e.is_dir)
        slot = act::OpenChild{e.name};
      else
        slot = act::Download{row};
    } else {
      slot = act::Click{row, click_mods()};
    }
  }
  // This block runs in each frame of a drag. The item list is built only when no drag is under
  // way, and the new key sets it apart from earlier drags. ImGui copies just the key as payload;
  // the items stay in the tab.
  if (ImGui::BeginDragDropSource()) {
    if (dragged_items(tab) == nullptr) {
      tab.drag_items = drag_refs(tab, row);
      ++tab.drag_key;
    }
    ImGui::SetDragDropPayload(CLOUD_DRAG_PAYLOAD, &tab.drag_key, sizeof tab.drag_key);
    ImGui::EndDragDropSource();
  }
  if (e.is_dir) {
    if (std::optional<DropResult> d = folder_drop_target(tab, join_path(tab.cwd, e.name)))
      slot = act::DropInto{std::move(d->dest), std::move(d->items), d->copy};
  }
  // A right press on an unselected row asks for that row to be selected, while one inside the
  // selection leaves it whole, so the menu can act on all of it. The popup itself opens when the
  // button is released.
  if (ImGui::IsItemClicked(ImGuiMouseButton_Right) && !selected) slot = act::ContextSelect{row};
  if (ImGui::BeginPopupContextItem("row-menu")) {
    row_menu(tab, items, slot, row, spacing);
    ImGui::EndPopup();
  }

  // The cells over the row.
  const ImU32 text = ImGui::GetColorU32(ImGuiCol_Text);
  const std::string name =
      std::string(icon_glyph(e.is_dir ? Icon::Folder : Icon::File)) + " " + escape_unsafe_chars(e.name);
  // Starts 4 points in and is 8 narrower than the column, which leaves the same margin on both
  // sides; a longer name is cut at the edge.
  clipped_text(ImVec2(start.x + 4 * s, start.y), name_width * s - 8 * s, h, name, text);
  items.add_text(escape_unsafe_chars(e.name));
  float x = start.x + name_width * s;
  const std::string size = size_text(e);
  cell_text(ImVec2(x, start.y), CLOUD_SIZE_WIDTH * s, h, size, text);
  if (!size.empty()) items.add_text(size);
  x += CLOUD_SIZE_WIDTH * s;
  const std::string modified = e.modified ? format_utc_datetime(*e.modified) : std::string("\u2014");
  cell_text(ImVec2(x, start.y), CLOUD_MODIFIED_WIDTH * s, h, modified, text);
  items.add_text(modified);
  x += CLOUD_MODIFIED_WIDTH * s;

  // Actions: "›" for folders, then "•••".
  const float button_h = ImGui::GetFrameHeight();
  ImGui::SetCursorScreenPos(ImVec2(x, start.y + (h - button_h) / 2));
  if (e.is_dir) {
    if (flat_button(items, "open:" + e.name, "\u203a", !busy, 16)) slot = act::OpenChild{e.name};
    hover_text(translate_or("s3.open", "Open"));
    ImGui::SameLine(0, 2 * s);
  } else {
    // A file has no "›", so the cursor skips about the width of that button and the dots line up
    // with those of the folders.
    ImGui::SetCursorScreenPos(ImVec2(x + ImGui::CalcTextSize("\u203a").x + ImGui::GetStyle().FramePadding.x * 2 + 2 * s,
                                     start.y + (h - button_h) / 2));
  }
  // A popup of its own beside the right-click one, with the same entries. It does not change the
  // selection: on an unselected row the menu acts on that row alone.
  if (flat_button(items, "menu:" + e.name, "\u2022\u2022\u2022", !busy)) ImGui::OpenPopup("dots-menu");
  if (ImGui::BeginPopup("dots-menu")) {
    row_menu(tab, items, slot, row, spacing);
    ImGui::EndPopup();
  }
  // The buttons moved the cursor about, so it is set to exactly one row height below the start,
  // which the clipper counts on. The empty Dummy makes ImGui include that position in the
  // content's size.
  ImGui::SetCursorScreenPos(ImVec2(start.x, start.y + h));
  ImGui::Dummy(ImVec2(0, 0));
  ImGui::PopID();
  // Drawn after the row's ID is popped and below its fixed height, so it adds to the list's
  // length. With no rename open the comparison is false for each row.
  if (tab.rename_row == row) draw_cloud_rename_strip(tab, app, slot);
}

}  // namespace

void cloud_list_view(CloudTab& tab, GuiApp& app, CloudSlot& slot, bool busy, float name_width) {
  ItemTable& items = app.items;
  const float s = pt_scale();
  ImGui::BeginGroup();
  column_header_cell(items, name_width, translate_or("cloud.column_name", "Name"));
  ImGui::SameLine(0, 0);
  column_header_cell(items, CLOUD_SIZE_WIDTH, translate_or("cloud.column_size", "Size"));
  ImGui::SameLine(0, 0);
  column_header_cell(items, CLOUD_MODIFIED_WIDTH, translate_or("cloud.column_modified", "Modified"));
  ImGui::SameLine(0, 0);
  column_header_cell(items, CLOUD_ACTIONS_WIDTH, translate_or("cloud.column_actions", "Actions"));
  ImGui::EndGroup();
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 6 * s));
  ImGui::Separator();
  ImGui::PopStyleVar();
  // Measured after the header and the separator, so it is the height really left for the rows, in
  // points.
  const float left = ImGui::GetContentRegionAvail().y / s;
  // As tall as its rows need, up to what is left. If a row were 30 points and 500 were left, 3
  // rows would give 3 * 30 + 4 = 94 and 100 rows would stop at 488. The child below then gets at
  // least one row's height, or what is left if that is less.
  const float height = std::min(cloud_list_max_height(left),
                                CLOUD_ROW_HEIGHT * static_cast<float>(tab.entries.size()) + 4);
  ImGui::BeginChild("cloud-rows", ImVec2(0, std::max(height, std::min(left, CLOUD_ROW_HEIGHT)) * s), false);
  // Read before the zero spacing is pushed and handed to the rows for their menus. The zero makes
  // each row exactly CLOUD_ROW_HEIGHT tall.
  const ImVec2 spacing = ImGui::GetStyle().ItemSpacing;
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(spacing.x, 0));
  if (tab.rename_row) {
    // The rename strip makes one row taller, so every row is laid out.
    for (std::size_t row = 0; row < tab.entries.size(); ++row) draw_row(tab, app, slot, busy, name_width, row, spacing);
  } else {
    // Lays out only the rows in view, which works because they share one height. Rows scrolled out
    // of sight are therefore not in the item table.
    ImGuiListClipper clipper;
    clipper.Begin(static_cast<int>(tab.entries.size()), CLOUD_ROW_HEIGHT * s);
    while (clipper.Step())
      for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i)
        draw_row(tab, app, slot, busy, name_width, static_cast<std::size_t>(i), spacing);
  }
  ImGui::PopStyleVar();
  ImGui::EndChild();
}

// --- The panel ---

namespace {

// The tabs only report a choice; the view changes once the action is handled, and with no choice
// `slot` is left alone.
void view_switch(const CloudTab& tab, ItemTable& items, CloudSlot& slot) {
  const auto chosen = cloud_view_tabs(items, tab.shares_view, tab.shares.size(), current_palette().hyperlink);
  if (chosen == CloudView::Files) slot = act::ShowFiles{};
  if (chosen == CloudView::Shares) slot = act::ShowShares{};
}

CardLook fill_look(Rgba fill) {
  CardLook look;
  look.fill = fill;
  look.stroke = Rgba{0, 0, 0, 0};
  return look;
}

void retry_button(ItemTable& items, CloudSlot& slot) {
  if (kit_button(items, "common.retry", translate_or("common.retry", "Retry"))) slot = act::Refresh{};
}

void banners(const CloudTab& tab, ItemTable& items, CloudSlot& slot) {
  // An error takes the banner and a notice waits behind it. With neither, the return also skips
  // the gap below, so the page does not shift down for nothing.
  if (tab.error) {
    Rgba fill = current_palette().error;
    fill.a = 20;  // 8 %
    card("cloud-error", fill_look(fill), [&] {
      ImGui::AlignTextToFramePadding();
      coloured_label(items, *tab.error, current_palette().error);
      ImGui::SameLine();
      retry_button(items, slot);
      ImGui::SameLine();
      if (kit_button(items, "s3.dismiss", translate_or("s3.dismiss", "dismiss"))) slot = act::DismissError{};
    });
  } else if (tab.notice) {
    card("cloud-notice", fill_look(Rgba{60, 180, 75, 28}), [&] { kit_label(items, *tab.notice); });
  } else {
    return;
  }
  ImGui::Dummy(ImVec2(0, 8 * pt_scale()));
}

void transfers_section(CloudTab& tab, ItemTable& items, CloudSlot& slot) {
  card("cloud-transfers", fill_look(current_palette().faint_bg), [&] {
    strong_label(items, translate_args("s3.transfers_n", "Transfers ({n})", {{"n", std::to_string(tab.transfers.size())}}));
    // Filled while the rows are drawn and read afterwards; it holds one id, so at most one
    // transfer is cancelled per frame.
    std::optional<std::uint64_t> cancelled;
    bounded_scroll_area("cloud-transfer-list", 0, CLOUD_TRANSFERS_MAX_HEIGHT,
                        [&] { transfers_section_body(tab.transfers, items, cancelled); });
    if (cancelled) slot = act::CancelTransfer{*cancelled};
  });
}

// The download folder's row, then the collapsible "Advanced" section (closed at first, held open
// while QUARN_GUI_ADVANCED is present) with the HTTPS lane row and its hint.
void advanced_section(CloudTab& tab, ItemTable& items, CloudSlot& slot, bool busy, const RepaintHandle& repaint) {
  ImGui::AlignTextToFramePadding();
  kit_label(items, translate_or("s3.save_to", "Save to:"));
  ImGui::SameLine();
  folder_choice_row(items, "cloud.save_to", tab.download_dir, tab.download_dir_picker, repaint);
  ImGui::Dummy(ImVec2(0, 2 * pt_scale()));
  const std::string title = translate_or("settings.advanced", "Advanced");
  ImGui::PushStyleColor(ImGuiCol_Text, vec4(weak_colour()));
  ImGui::SetWindowFontScale(12.5f / 15.0f);
  if (gui_advanced()) ImGui::SetNextItemOpen(true);
  // The flag means an open node pushes nothing, so neither the early return nor the open path
  // needs a TreePop. The fixed hidden identity keeps the open state when the title's language
  // changes.
  const bool open = ImGui::TreeNodeEx("##cloud-advanced", ImGuiTreeNodeFlags_NoTreePushOnOpen, "%s", title.c_str());
  ImGui::SetWindowFontScale(1.0f);
  ImGui::PopStyleColor();
  record_last(items, "settings.advanced", "settings.advanced", title, true);
  if (!open) return;
  card("cloud-advanced", fill_look(current_palette().faint_bg), [&] {
    cloud_http_mode_row(tab, items, slot, busy);
    // The same catalog entry as the combo's hover in cloud_http_mode_row; a change to the English
    // fallback belongs in both places.
    const std::string hint = translate_or(
        "cloud.http_mode_hint",
        "HTTP/1.1 is the default \u2014 measured 4.6\u00d7 faster than HTTP/2 for a single upload stream. Auto "
        "restores HTTP/2; run the Speedtest to compare on your link.");
    // Zero wraps at the window's right edge. TextUnformatted takes the text literally and records
    // nothing, hence the add_text below.
    ImGui::PushTextWrapPos(0);
    ImGui::PushStyleColor(ImGuiCol_Text, vec4(weak_colour()));
    ImGui::SetWindowFontScale(11.5f / 15.0f);
    ImGui::TextUnformatted(hint.c_str());
    ImGui::SetWindowFontScale(1.0f);
    ImGui::PopStyleColor();
    ImGui::PopTextWrapPos();
    items.add_text(hint);
    stored_speedtest_line(tab.speedtest_store, busy, items, slot);
  });
}

void speedtest_window(CloudTab& tab, GuiApp& app, CloudSlot& slot) {
  bool open = true;
  // Sized to its body (three gauge cards side by side once a result is in), kept in the middle.
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  // The pivot of 0.5 puts the window's middle, not its corner, on the viewport's middle. Setting
  // this each frame keeps it centred when a result makes it grow.
  ImGui::SetNextWindowPos(ImVec2(vp->WorkPos.x + vp->WorkSize.x * 0.5f, vp->WorkPos.y + vp->WorkSize.y * 0.5f),
                          ImGuiCond_Always, ImVec2(0.5f, 0.5f));
  const std::string title = translate_or("speedtest.title", "Speed test") + "##cloud-speedtest";
  if (ImGui::Begin(title.c_str(), &open,
                   ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_AlwaysAutoResize)) {
    draw_cloud_speedtest_panel(tab, app, slot);
    // The page's own shortcuts are off while this window is open, so the Escape that closes it
    // does not also clear the selection. It counts only while the window or a child of it has the
    // focus.
    if (ImGui::IsWindowFocused(ImGuiFocusedFlags_RootAndChildWindows) &&
        ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false))
      open = false;
  }
  // ImGui needs End even when Begin returned false, so it stands outside the test.
  ImGui::End();
  // The window's close box and Escape both end here; a run still going is cancelled, and no
  // further frame is asked for.
  if (!open) {
    close_cloud_speedtest(tab);
    return;
  }
  if (tab.speedtest_busy) app.repaint.request_after(SPEEDTEST_REPAINT);
}

void loading_row(ItemTable& items, const RepaintHandle* repaint) {
  ImGui::AlignTextToFramePadding();
  spinner(13, repaint);
  ImGui::SameLine();
  muted_label(items, translate_or("s3.listing", "listing\u2026"));
}

void files_view(CloudTab& tab, GuiApp& app, CloudSlot& slot, bool modal_open, bool busy) {
  ItemTable& items = app.items;
  const float s = pt_scale();
  // Keys are read before the widgets are drawn, so a click in the same frame has the last word.
  if (cloud_shortcuts_live(tab, modal_open))
    if (std::optional<CloudAction> a = cloud_shortcut(tab, busy, cloud_keys_pressed())) slot = std::move(*a);
  cloud_toolbar(tab, app, slot, busy);
  advanced_section(tab, items, slot, busy, app.repaint);
  if (tab.speedtest_open) speedtest_window(tab, app, slot);
  cloud_breadcrumbs(tab, app, slot, busy);
  if (tab.new_folder_open) draw_cloud_new_folder_row(tab, app, slot, busy);
  // With nothing to show yet, a centred spinner takes the list's place. When rows are already
  // there they stay usable to look at, and a small loading line goes above them instead.
  if (tab.listing_busy && tab.entries.empty()) {
    ImGui::Dummy(ImVec2(0, 28 * s));
    // The text plus 21 points for the spinner and its gap, used only for centring; the max below
    // keeps a narrow window from pushing the row left of its start.
    const float width = ImGui::CalcTextSize(translate_or("s3.listing", "listing\u2026").c_str()).x + 21 * s;
    ImGui::SetCursorPosX(std::max(ImGui::GetCursorPosX(), (ImGui::GetWindowContentRegionMax().x - width) / 2));
    loading_row(items, &app.repaint);
    return;
  }
  if (tab.listing_busy) loading_row(items, &app.repaint);
  if (tab.entries.empty()) {
    // A failed listing says so in the banner; calling the folder empty would hide what it holds.
    if (tab.listing_failed) return;
    ImGui::Dummy(ImVec2(0, 24 * s));
    empty_folder_frame(items, slot, busy);
    return;
  }
  // The width available is in pixels and the column widths are in points, hence the division.
  cloud_list_view(tab, app, slot, busy, cloud_name_column_width(ImGui::GetContentRegionAvail().x / s));
}

}  // namespace

void transfers_section_body(const std::vector<TransferSlot>& transfers, ItemTable& items,
                            std::optional<std::uint64_t>& cancelled) {
  // Overwritten on each call, so an id left from before does not survive a frame without a cancel
  // click.
  cancelled = draw_transfer_rows(transfers, items);
}

void empty_folder_frame(ItemTable& items, CloudSlot& slot, bool busy) {
  const float s = pt_scale();
  CardLook look = fill_look(current_palette().faint_bg);
  look.margin = 16;
  card("cloud-empty", look, [&] {
    const float top = ImGui::GetCursorScreenPos().y;
    ImGui::Dummy(ImVec2(0, 18 * s));
    heading_label(items, translate_or("cloud.empty_title", "This folder is empty"));
    muted_label(items, translate_or("cloud.empty_body", "Upload files or create a folder to get started."));
    ImGui::Dummy(ImVec2(0, 10 * s));
    if (kit_button(items, "s3.upload_file", translate_or("s3.upload_file", "\u2b06 Upload file\u2026"), !busy))
      slot = act::UploadFiles{};
    ImGui::SameLine();
    const std::string folder_label =
        icon_text(Icon::Folder, "s3.new_folder", "New folder");
    if (kit_button(items, "s3.new_folder", folder_label, !busy)) slot = act::NewFolder{};
    // Pads the card to a total of 130 points: the two margins of 16 take 32, which leaves 98
    // inside, so contents of 70 points get 28 more. Taller contents, such as a wrapped
    // translation, add nothing.
    const float used = ImGui::GetCursorScreenPos().y - top;
    if (used < 130 * s - 32 * s) ImGui::Dummy(ImVec2(0, 130 * s - 32 * s - used));
  });
}

// Closes the window and, if a run is going, asks it to stop without waiting for it. With no run it
// only hides the window.
void close_cloud_speedtest(CloudTab& tab) {
  if (tab.speedtest_busy) {
    // The run stops before its next transfer and still removes what it made; the task stays held
    // until then, so the start control waits for it.
    if (tab.speedtest_cancel) tab.speedtest_cancel->cancel();
    // Cleared at once, so the rest of the page is free again while the run removes its objects.
    tab.speedtest_busy = false;
  }
  tab.speedtest_open = false;
}

void draw_cloud_main_panel(CloudTab& tab, GuiApp& app, CloudSlot& slot, bool modal_open, bool signed_in) {
  ItemTable& items = app.items;
  // Worked out once per frame, so the parts below agree. If closing the speed test clears its flag
  // midway, the controls follow in the next frame.
  const bool busy = cloud_busy(tab);
  // An open modal disables the whole panel. There is no return between this and EndDisabled, which
  // must run on each path to keep ImGui's stack balanced.
  ImGui::BeginDisabled(modal_open);
  view_switch(tab, items, slot);
  ImGui::Separator();
  // The tab's own flag outranks `signed_in`, so the sign-in card also shows when the caller still
  // believes the session is good. The view tabs above stay visible in each state.
  if (!signed_in || tab.signed_out_flag) {
    card("cloud-signin", fill_look(current_palette().faint_bg), [&] { cloud_signin_needed(items, slot); });
  } else if (!tab.status_loaded) {
    card("cloud-waiting", fill_look(current_palette().faint_bg), [&] {
      // Until the status is loaded, the error goes to this row instead of the banner, and a retry
      // from it sends the same Refresh as the banner's button.
      if (cloud_connection_row(items, tab.error, &app.repaint, "common.retry")) slot = act::Refresh{};
    });
  } else {
    banners(tab, items, slot);
    if (!tab.transfers.empty()) transfers_section(tab, items, slot);
    if (tab.shares_view)
      draw_cloud_shares_view(tab, app, slot, busy);
    else
      files_view(tab, app, slot, modal_open, busy);
  }
  ImGui::EndDisabled();
}

}  // namespace quarn::gui
