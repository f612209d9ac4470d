/*
 * Draws the storage page: the connection column, the selected connection's header and, once that
 * connection is open, its path bar, toolbar, listing and the rows below. Drawing starts no storage
 * work. A click writes a value into the `action` reference, which is run after the frame, so one
 * frame yields at most one action and a later write replaces an earlier one. View state such as
 * the filter, sort order and typed names is edited in place. Two conditions gate the buttons:
 * `busy` blocks browsing and transfers, and `may_change` blocks renaming and deleting. Controls
 * are also entered in the item table with their rectangles.
 */
#include "gui/pages/storage/storage_browser.hpp"

#include <algorithm>
#include <functional>
#include <string>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "core/settings/presets.hpp"
#include "core/text.hpp"
#include "gui/format/format.hpp"
#include "gui/format/orderings.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/pages/frames.hpp"
#include "gui/pages/storage/storage_editor.hpp"
#include "gui/pages/storage/storage_entries.hpp"
#include "gui/pages/storage/storage_pieces.hpp"
#include "gui/widgets/bodies/storage_bodies.hpp"
#include "gui/widgets/controls.hpp"
#include "gui/widgets/icons.hpp"
#include "gui/widgets/kit.hpp"
#include "gui/widgets/layout.hpp"
#include "gui/widgets/palette.hpp"

namespace quarn::gui {

namespace {

constexpr Rgba PROMPT_AMBER{220, 160, 60, 255};
constexpr Rgba DISCONNECT_RED{185, 45, 55, 255};
constexpr Rgba WHITE{255, 255, 255, 255};
constexpr const char* MORE = "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2";  // •••
constexpr const char* DASH = "\xE2\x80\x94";                          // —

// Draw lists take a packed colour, while the style stack takes four floats, hence the two
// conversions.
ImU32 colour_of(Rgba c) { return IM_COL32(c.r, c.g, c.b, c.a); }
ImVec4 vec_of(Rgba c) { return ImVec4(c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, c.a / 255.0f); }

// ImGui adds its item spacing around the Dummy, so the visible gap is larger than `points`.
void space(float points) { ImGui::Dummy(ImVec2(0, points * pt_scale())); }

std::string replaced(std::string text, std::string_view field, std::string_view value) {
  const std::string pattern = "{" + std::string(field) + "}";
  // The search goes on behind the inserted value. A bucket named "{bucket}" would otherwise be
  // found again and the loop would not end.
  for (std::size_t at = text.find(pattern); at != std::string::npos; at = text.find(pattern, at + value.size()))
    text.replace(at, pattern.size(), value);
  return text;
}

// A button `height` pixels high that fits a listing row, recorded like the kit's; `frameless` draws
// only its hover and press fills.
bool row_button(ItemTable& items, const std::string& id, const std::string& label, bool enabled, float height,
                bool frameless = false) {
  // The part after "##" is not shown but goes into the ImGui id, so rows with the same label stay
  // apart. The width below is measured without it.
  const std::string text = label + "##" + id;
  const ImGuiStyle& style = ImGui::GetStyle();
  const ImVec2 size(ImGui::CalcTextSize(text.c_str(), nullptr, true).x + 2 * style.FramePadding.x, height);
  // The two pushes here are popped under the same condition after the button; they have to stay
  // paired.
  if (frameless) {
    ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(0, 0, 0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0);
  }
  if (!enabled) ImGui::BeginDisabled();
  const bool clicked = ImGui::Button(text.c_str(), size);
  if (!enabled) ImGui::EndDisabled();
  if (frameless) {
    ImGui::PopStyleVar();
    ImGui::PopStyleColor();
  }
  // Reads the rectangle of the last item, so nothing may be submitted between the button and this
  // line.
  const ImVec2 min = ImGui::GetItemRectMin(), rect = ImGui::GetItemRectSize();
  items.add_item({id, "", label, {min.x, min.y, rect.x, rect.y}, enabled});
  return clicked && enabled;
}

// A toggle: the selection fill while `selected`.
bool toggle_button(ItemTable& items, std::string_view key, const std::string& label, bool selected) {
  // `selected` is a copy, so the push and the pop agree even though callers flip the sort state as
  // soon as this returns.
  if (selected) ImGui::PushStyleColor(ImGuiCol_Button, vec_of(current_palette().selection_bg));
  const bool clicked = kit_button(items, key, label);
  if (selected) ImGui::PopStyleColor();
  return clicked;
}

// The folder sign and the words, as the Cloud page's button has them.
std::string new_folder_label() {
  return std::string(icon_glyph(Icon::Folder)) + " " + translate_or("s3.new_folder", "New folder");
}

// Null when nothing is open or the open connection is no longer saved. The pointer leads into
// saved_connections and holds only while that vector is unchanged.
const s3::Profile* connected_profile(const StorageView& v) {
  if (!v.connected_id) return nullptr;
  auto it = std::ranges::find_if(v.saved_connections, [&](const s3::Profile& p) { return p.id == *v.connected_id; });
  return it == v.saved_connections.end() ? nullptr : &*it;
}

// The cells are placed by the row; each draws at the cursor.
void size_cell(ItemTable& items, const RemoteEntry& e) {
  muted_label(items, e.folder ? std::string(DASH) : format_bytes(static_cast<std::int64_t>(e.size)));
}

void modified_cell(ItemTable& items, const RemoteEntry& e) {
  muted_label(items, e.modified ? format_utc_datetime(*e.modified) : std::string(DASH));
}

void header_cell(ItemTable& items, const char* key, const char* fallback, float width) {
  ImGui::BeginGroup();
  // An item with no height but the full column width stretches the group, so the next header cell
  // starts at its own column however short this title is.
  ImGui::Dummy(ImVec2(width, 0));
  strong_label(items, translate_or(key, fallback));
  ImGui::EndGroup();
}

}  // namespace

bool filled_button(ItemTable& items, std::string_view key, const std::string& label, Rgba fill, bool enabled,
                   float rounding) {
  // All three button states get the same fill, so the colour does not change on hover or press.
  // The four colours are popped together below.
  ImGui::PushStyleColor(ImGuiCol_Button, vec_of(fill));
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, vec_of(fill));
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, vec_of(fill));
  ImGui::PushStyleColor(ImGuiCol_Text, vec_of(WHITE));
  // A rounding of 0 means that the style's own rounding stays, not that the corners become square.
  if (rounding > 0) ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, rounding * pt_scale());
  const bool clicked = kit_button(items, key, label, enabled);
  if (rounding > 0) ImGui::PopStyleVar();
  ImGui::PopStyleColor(4);
  return clicked;
}


// Running transfers are not part of this, so folders can still be opened and further transfers
// started while some are under way.
bool storage_browser_busy(const StorageView& v) {
  return v.connect_busy || v.listing_busy || v.speedtest_busy || v.autotune_busy || v.op_busy || v.upload_check_busy;
}

// Stricter than the browser's test: a single row in the transfer list, too, holds back renaming
// and deleting.
bool storage_may_change(const StorageView& v) { return !storage_busy(v) && v.transfer_rows.empty(); }

// Gives positions in `entries`, not copies. Take b.txt (5 bytes), folder Docs and a.txt (9 bytes)
// at 0, 1 and 2. By name ascending the result is 1, 2, 0; by size ascending it is 1, 0, 2. The
// filter " TXT " is trimmed and lowered to "txt" and leaves only 0 and 2.
std::vector<std::size_t> filtered_storage_rows(const std::vector<RemoteEntry>& entries, std::string_view filter,
                                               bool by_size, bool ascending) {
  const std::string needle = unicode_lower(trim_white_space(filter));
  std::vector<std::string> lowered;
  lowered.reserve(entries.size());
  std::vector<std::size_t> rows;
  rows.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Lowered for each entry, also for those the filter drops, so that lowered[i] belongs to
    // entries[i] when the sort looks names up by index.
    lowered.push_back(unicode_lower(entries[i].name));
    if (needle.empty() || lowered.back().find(needle) != std::string::npos) rows.push_back(i);
  }
  std::ranges::stable_sort(rows, [&](std::size_t a, std::size_t b) {
    const RemoteEntry& x = entries[a];
    const RemoteEntry& y = entries[b];
    // Folders come first in both directions, because this returns before `ascending` is looked at.
    if (x.folder != y.folder) return x.folder;
    const std::string& lx = lowered[a];
    const std::string& ly = lowered[b];
    bool less = false, greater = false;
    // Equal sizes fall through to the names, and equal names to the size, so either order has a
    // tie-break.
    if (by_size && x.size != y.size) {
      less = x.size < y.size;
      greater = !less;
    } else if (lx != ly) {
      less = lx < ly;
      greater = !less;
    } else if (x.size != y.size) {
      less = x.size < y.size;
      greater = !less;
    }
    // Descending uses `greater`, not the negation of `less`. For two equal entries the negation
    // would be true both ways, which a sort's comparison must not be; here both are false and the
    // listing's order is kept.
    return ascending ? less : greater;
  });
  return rows;
}

// Filters and sorts again only when the listing's sequence, the filter or the sort order differs
// from the last call. Code that changes v.listing has to change listing_sequence as well, or the
// cached positions refer to the old entries.
const std::vector<std::size_t>& storage_rows(StorageView& v) {
  StorageView::RowOrder& cache = v.row_order;
  if (cache.sequence != v.listing_sequence || cache.filter != v.listing_filter || cache.by_size != v.sort_by_size ||
      cache.ascending != v.sort_ascending) {
    cache.rows = filtered_storage_rows(v.listing, v.listing_filter, v.sort_by_size, v.sort_ascending);
    cache.sequence = v.listing_sequence;
    cache.filter = v.listing_filter;
    cache.by_size = v.sort_by_size;
    cache.ascending = v.sort_ascending;
  }
  return cache.rows;
}

// Draws the bucket as the root, a button for each parent folder and plain text for the current
// one. For "docs/2024/" that is the root button, a "docs" button leading to "docs/", and the label
// "2024".
void draw_path_bar(const StorageView& v, ItemTable& items, StorageAction& action, bool busy) {
  const s3::Profile* p = connected_profile(v);
  const std::string root = p ? p->bucket : std::string();
  if (kit_button(items, "storage.crumb.root", root, !busy && !v.current_path.empty())) action = sa::GoToPath{""};
  // The separators and the current folder sit on the buttons' text line: the buttons are taller
  // than a plain frame, so the frame padding alone would put the text higher.
  const float text_offset = (ImGui::GetItemRectSize().y - ImGui::GetTextLineHeight()) / 2;
  auto row_label = [&](std::string_view text) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    const float before = window->DC.CurrLineTextBaseOffset;
    // The offset is an internal ImGui field that pushes the next text on the line down; max keeps
    // a larger offset already set on the line.
    window->DC.CurrLineTextBaseOffset = std::max(before, text_offset);
    kit_label(items, text);
    // The next button on the row keeps its own offset, so the row is no taller than a button.
    window->DC.PrevLineTextBaseOffset = before;
  };
  std::string_view rest = v.current_path;
  while (rest.ends_with('/')) rest.remove_suffix(1);
  std::vector<std::string_view> segments;
  while (!rest.empty()) {
    // Without a further slash, `slash` is npos and substr takes the whole rest, which becomes the
    // last segment before the loop ends.
    const auto slash = rest.find('/');
    const std::string_view seg = rest.substr(0, slash);
    if (!seg.empty()) segments.push_back(seg);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  std::string running;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    ImGui::SameLine();
    row_label("/");
    ImGui::SameLine();
    // Grows by one segment per step, so each button carries the full path from the root down to
    // itself and not just its name.
    running += std::string(segments[i]) + "/";
    if (i + 1 == segments.size()) {
      row_label(segments[i]);
    } else if (kit_button(items, "storage.crumb." + std::to_string(i + 1), segments[i], !busy)) {
      action = sa::GoToPath{running};
    }
  }
  // Refresh and (below the root) up, right-aligned on the row.
  const bool at_root = v.current_path.empty();
  // Right-aligned by the width of the toolbar, which has one button fewer at the root. The max
  // keeps the offset from going left of the line's start when the pane is narrower than the
  // buttons.
  ImGui::SameLine(std::max(ImGui::GetCursorPosX(), ImGui::GetWindowContentRegionMax().x - storage_toolbar_width(at_root)));
  if (const auto clicked = storage_toolbar_buttons(items, busy, at_root)) {
    if (*clicked == StorageToolbarClick::Refresh) action = sa::RefreshListing{};
    else action = sa::GoUp{};
  }
}

void draw_search_sort_row(StorageView& v, ItemTable& items, bool enabled) {
  const float s = pt_scale();
  // Has to come right before the search field, because the call gives the focus to the next item
  // submitted.
  if (enabled && ImGui::GetIO().KeyCtrl && ImGui::IsKeyPressed(GLFW_KEY_F, false)) ImGui::SetKeyboardFocusHere();
  // Leaves 170 pt for the sort controls but does not shrink below 140 pt: 600 pt of room give a
  // field of 430 pt, 250 pt give 140 pt.
  ImGui::SetNextItemWidth(std::max(ImGui::GetContentRegionAvail().x - 170 * s, 140 * s));
  const std::string hint = translate_or("s3.search_placeholder", "Search files and folders");
  char buffer[512];
  // The field edits a fixed buffer that holds 511 bytes and the final NUL. The filter is written
  // back only on an edit, so drawing alone does not change it.
  const std::size_t n = std::min(v.listing_filter.size(), sizeof buffer - 1);
  std::copy_n(v.listing_filter.data(), n, buffer);
  buffer[n] = '\0';
  if (ImGui::InputTextWithHint("##storage_search", hint.c_str(), buffer, sizeof buffer)) v.listing_filter = buffer;
  {
    const ImVec2 min = ImGui::GetItemRectMin(), size = ImGui::GetItemRectSize();
    items.add_item({"storage_search", "s3.search_placeholder", hint, {min.x, min.y, size.x, size.y}, enabled});
  }
  ImGui::SameLine();
  ImGui::AlignTextToFramePadding();
  kit_label(items, translate_or("s3.sort_by", "Sort:"));
  ImGui::SameLine();
  if (toggle_button(items, "s3.column_name", translate_or("s3.column_name", "Name"), !v.sort_by_size)) {
    // The first click on the other column chooses it in its starting direction, names ascending
    // and sizes with the largest first. A click on the column already chosen turns the direction
    // round.
    if (v.sort_by_size) {
      v.sort_by_size = false;
      v.sort_ascending = true;
    } else {
      v.sort_ascending = !v.sort_ascending;
    }
  }
  ImGui::SameLine();
  if (toggle_button(items, "s3.column_size", translate_or("s3.column_size", "Size"), v.sort_by_size)) {
    if (v.sort_by_size) {
      v.sort_ascending = !v.sort_ascending;
    } else {
      v.sort_by_size = true;
      v.sort_ascending = false;
    }
  }
}

void draw_storage_name_cell(ItemTable& items, const RemoteEntry& e, bool busy, StorageAction& action, float width,
                            float height) {
  // The group makes the cell one item, so the SameLine after it in the table refers to the whole
  // cell.
  ImGui::BeginGroup();
  const ImVec2 at = ImGui::GetCursorScreenPos();
  if (e.folder) {
    const std::string label = std::string(icon_glyph(Icon::Folder)) + " " + e.name;
    // A long folder name is cut at the edge of its cell; the clip also keeps the button from
    // taking clicks over the next column.
    ImGui::PushClipRect(at, ImVec2(at.x + width, at.y + height), true);
    if (row_button(items, "storage.open:" + e.key, label, !busy, height, true)) action = sa::OpenFolder{e.name};
    ImGui::PopClipRect();
  } else {
    // A file name is plain text, so it is moved by the padding and centring that a button would
    // give it, and lines up with the folder names.
    ImGui::SetCursorScreenPos(ImVec2(at.x + ImGui::GetStyle().FramePadding.x,
                                     at.y + (height - ImGui::GetTextLineHeight()) / 2));
    kit_label(items, std::string(icon_glyph(Icon::File)) + " " + e.name);
  }
  ImGui::EndGroup();
}

// `index` is the entry's position in v.listing, not the row on screen, since the actions look the
// entry up in the listing. The menu opens even while the page is busy; its entries are disabled
// one by one.
void draw_item_menu_button(ItemTable& items, const RemoteEntry& e, std::size_t index, bool busy, bool may_change,
                           StorageAction& action) {
  const std::string popup = "storage_item_menu:" + e.key;
  if (row_button(items, "storage.item_menu:" + e.key, MORE, true, 24 * pt_scale())) ImGui::OpenPopup(popup.c_str());
  // OpenPopup and BeginPopup have to run under the same id stack, here the one the row has pushed,
  // or the popup would not be found.
  if (!ImGui::BeginPopup(popup.c_str())) return;
  const std::string why = translate_or("s3.finish_transfers_first",
                                       "Finish or cancel active transfers before changing stored items.");
  auto chose = [&](StorageAction a) {
    action = std::move(a);
    // The menu's entries are buttons rather than menu items, so they do not close the popup by
    // themselves.
    ImGui::CloseCurrentPopup();
  };
  // Folders offer download and delete; renaming is offered for files only.
  if (e.folder) {
    if (kit_button(items, "s3.download_folder", translate_or("s3.download_folder", "\xE2\xAC\x87 Folder"), !busy))
      chose(sa::DownloadFolder{index});
  } else {
    if (kit_button(items, "s3.download", translate_or("s3.download", "\xE2\xAC\x87 Download"), !busy))
      chose(sa::DownloadFile{index});
    if (kit_button(items, "s3.rename", translate_or("s3.rename", "Rename"), may_change)) chose(sa::BeginRename{index});
    if (!may_change) storage_hover(items, why);
  }
  ImGui::Dummy(ImVec2(0, 3 * pt_scale()));
  ImGui::Separator();
  ImGui::Dummy(ImVec2(0, 3 * pt_scale()));
  ImGui::PushStyleColor(ImGuiCol_Text, vec_of(current_palette().error));
  // The click is kept until the text colour is popped and the tip is attached to this button, and
  // acted on after that.
  const bool deleted = kit_button(items, "common.delete", translate_or("common.delete", "Delete"), may_change);
  ImGui::PopStyleColor();
  if (!may_change) storage_hover(items, why);
  if (deleted) chose(sa::AskDelete{index});
  ImGui::EndPopup();
}

void draw_listing_table(StorageView& v, ItemTable& items, StorageAction& action, bool busy, bool may_change,
                        float below) {
  const float s = pt_scale();
  // The name column takes what is left after 390 pt, but at least 180 pt. A pane of 800 pt gives
  // it 410 pt; the other three take 90 + 150 + 100 = 340 pt, which leaves 50 pt free on the right.
  const float name_w = std::max(ImGui::GetContentRegionAvail().x / s - 390, 180.0f) * s;
  const float size_w = 90 * s, modified_w = 150 * s, actions_w = 100 * s;
  ImGui::BeginGroup();
  header_cell(items, "s3.column_name", "Name", name_w);
  ImGui::SameLine(0, 0);
  header_cell(items, "s3.column_size", "Size", size_w);
  ImGui::SameLine(0, 0);
  header_cell(items, "s3.column_modified", "Modified", modified_w);
  ImGui::SameLine(0, 0);
  header_cell(items, "s3.column_actions", "Actions", actions_w);
  ImGui::EndGroup();
  ImGui::Dummy(ImVec2(0, 3 * s));
  ImGui::Separator();
  ImGui::Dummy(ImVec2(0, 3 * s));
  // Fills the pane down to the rows that follow, whose height comes in as `below`, in points.
  // Under 160 pt the table stops shrinking and the page has to scroll instead.
  const float height = std::max(ImGui::GetContentRegionAvail().y - (8 + below) * s, 160 * s);
  const std::vector<std::size_t> rows = storage_rows(v);  // a copy: an action below may relist
  // The rows scroll in an area of their own, so the header drawn above stays in place.
  ImGui::BeginChild("##storage_rows", ImVec2(0, height), false);
  const float row_h = 30 * s;
  // Rows touch: each is its own frame, striped.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 0));
  // Only rows in view are submitted, so a long listing costs no more per frame than a short one,
  // and rows out of view do not reach the item table. The clipper works out positions from row_h,
  // so each row has to advance by exactly that much; the zero spacing above is part of this.
  ImGuiListClipper clipper;
  clipper.Begin(static_cast<int>(rows.size()), row_h);
  while (clipper.Step()) {
    for (int r = clipper.DisplayStart; r < clipper.DisplayEnd; ++r) {
      const RemoteEntry& e = v.listing[rows[static_cast<std::size_t>(r)]];
      const ImVec2 at = ImGui::GetCursorScreenPos();
      // Painted before the cells so that it lies under them. The stripes go by the row on screen,
      // so they alternate under any filter or order.
      if (r % 2 == 0)
        ImGui::GetWindowDrawList()->AddRectFilled(
            at, ImVec2(at.x + ImGui::GetContentRegionAvail().x, at.y + row_h), colour_of(current_palette().faint_bg));
      // Keeps the ids of two rows apart even when their entries share a key.
      ImGui::PushID(r);
      ImGui::BeginGroup();
      // 3 pt above and below leave 24 pt of the 30 pt row, the same height as the menu button at
      // the end of the row.
      ImGui::SetCursorScreenPos(ImVec2(at.x + 4 * s, at.y + 3 * s));
      draw_storage_name_cell(items, e, busy, action, name_w - 4 * s, row_h - 6 * s);
      ImGui::SameLine(0, 0);
      ImGui::SetCursorScreenPos(ImVec2(at.x + name_w, at.y + (row_h - ImGui::GetTextLineHeight()) / 2));
      size_cell(items, e);
      ImGui::SameLine(0, 0);
      ImGui::SetCursorScreenPos(ImVec2(at.x + name_w + size_w, at.y + (row_h - ImGui::GetTextLineHeight()) / 2));
      modified_cell(items, e);
      ImGui::SameLine(0, 0);
      ImGui::SetCursorScreenPos(ImVec2(at.x + name_w + size_w + modified_w, at.y + 3 * s));
      // The row's own position: two Drive items may share a key.
      draw_item_menu_button(items, e, rows[static_cast<std::size_t>(r)], busy, may_change, action);
      ImGui::EndGroup();
      // The cells moved the cursor about, so it is put at exactly one row height below the start.
      // The empty item after it makes the new position count towards the content's size.
      ImGui::SetCursorScreenPos(ImVec2(at.x, at.y + row_h));
      ImGui::Dummy(ImVec2(0, 0));
      ImGui::PopID();
    }
  }
  ImGui::PopStyleVar();
  ImGui::EndChild();
}

void draw_rename_row(StorageView& v, ItemTable& items, StorageAction& action, bool enabled) {
  if (!v.rename_pending) return;
  // Null when a new listing no longer has the entry; the label then shows an empty name, and a
  // confirm starts nothing.
  const RemoteEntry* e = held_in_listing(v, *v.rename_pending);
  ImGui::AlignTextToFramePadding();
  kit_label(items, replaced(translate_or("s3.rename_to", "Rename \xE2\x80\x9C{name}\xE2\x80\x9D to:"), "name",
                            e ? e->name : std::string()));
  ImGui::SameLine();
  char buffer[1024];
  // At most 1023 bytes reach the field, and the last byte is kept for the NUL. The typed text goes
  // back to the view, from where ConfirmRename reads it.
  const std::size_t n = std::min(v.rename_text.size(), sizeof buffer - 1);
  std::copy_n(v.rename_text.data(), n, buffer);
  buffer[n] = '\0';
  ImGui::SetNextItemWidth(260 * pt_scale());
  if (ImGui::InputText("##storage_rename", buffer, sizeof buffer)) v.rename_text = buffer;
  // Has to be asked right after the field. In a one-line field Enter and Escape end the editing,
  // so the keys below are looked at in that very frame; leaving the field by a mouse click finds
  // neither key pressed and decides nothing.
  const bool lost_focus = ImGui::IsItemDeactivated();
  {
    const ImVec2 min = ImGui::GetItemRectMin(), size = ImGui::GetItemRectSize();
    items.add_item({"storage_rename", "", v.rename_text, {min.x, min.y, size.x, size.y}, enabled});
  }
  ImGui::SameLine();
  if (kit_button(items, "s3.rename", translate_or("s3.rename", "Rename"))) action = sa::ConfirmRename{};
  ImGui::SameLine();
  if (kit_button(items, "common.cancel", translate_or("common.cancel", "Cancel"))) action = sa::CancelRename{};
  // Comes after the two buttons, so a key overrides a click made in the same frame. While a
  // confirmation is open, `enabled` is false and the keys are ignored here.
  if (enabled && lost_focus) {
    if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter), false) ||
        ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_KeyPadEnter), false))
      action = sa::ConfirmRename{};
    else if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false))
      action = sa::CancelRename{};
  }
}

void draw_new_folder_row(StorageView& v, ItemTable& items, StorageAction& action, bool enabled) {
  if (!v.new_folder_pending) return;
  ImGui::AlignTextToFramePadding();
  kit_label(items, translate_or("s3.new_folder_label", "New folder:"));
  ImGui::SameLine();
  char buffer[1024];
  const std::size_t n = std::min(v.new_folder_text.size(), sizeof buffer - 1);
  std::copy_n(v.new_folder_text.data(), n, buffer);
  buffer[n] = '\0';
  ImGui::SetNextItemWidth(240 * pt_scale());
  // Puts the caret in the field as soon as the row appears. The test for an active item leaves a
  // button its press: while Cancel is held down, it is the active item and the focus is not pulled
  // away.
  if (enabled && v.new_folder_text.empty() && !ImGui::IsAnyItemActive()) ImGui::SetKeyboardFocusHere();
  if (ImGui::InputText("##storage_new_folder", buffer, sizeof buffer)) v.new_folder_text = buffer;
  // Enter may already have ended the editing in this frame, so a field just left counts as focused
  // too.
  const bool focused = ImGui::IsItemFocused() || ImGui::IsItemDeactivated();
  {
    const ImVec2 min = ImGui::GetItemRectMin(), size = ImGui::GetItemRectSize();
    items.add_item({"storage_new_folder", "", v.new_folder_text, {min.x, min.y, size.x, size.y}, enabled});
  }
  ImGui::SameLine();
  if (kit_button(items, "common.create", translate_or("common.create", "Create"))) action = sa::ConfirmNewFolder{};
  ImGui::SameLine();
  if (kit_button(items, "storage.new_folder_cancel", translate_or("common.cancel", "Cancel")))
    action = sa::CancelNewFolder{};
  if (enabled && focused) {
    // The text goes unchecked from here; ConfirmNewFolder validates it and keeps the row open when
    // the name is refused.
    if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter), false)) action = sa::ConfirmNewFolder{};
    else if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false)) action = sa::CancelNewFolder{};
  }
}

// The upload buttons only ask for a chooser. It opens when the action is run, and its answer is
// collected in a later frame.
void draw_browser_toolbar(ItemTable& items, bool busy, StorageAction& action) {
  if (kit_button(items, "s3.upload_file", translate_or("s3.upload_file", "\xE2\xAC\x86 Upload file\xE2\x80\xA6"), !busy))
    action = sa::UploadFile{};
  ImGui::SameLine();
  if (kit_button(items, "s3.upload_folder", translate_or("s3.upload_folder", "\xE2\xAC\x86 Upload folder\xE2\x80\xA6"),
                 !busy))
    action = sa::UploadFolder{};
  storage_hover(items, translate_or("s3.upload_folder_tip", "Upload a whole folder recursively, recreating its structure"));
  ImGui::SameLine();
  if (kit_button(items, "s3.new_folder", new_folder_label(), !busy)) action = sa::BeginNewFolder{};
}

void listing_spinner(ItemTable& items) {
  spinner(14);
  ImGui::SameLine();
  muted_label(items, translate_or("s3.listing", "listing\xE2\x80\xA6"));
}

void empty_listing_hint(ItemTable& items, bool busy, StorageAction& action) {
  const float avail = ImGui::GetContentRegionAvail().x;
  auto centred = [&](auto draw, const std::string& text) {
    // Half of the free width goes to the left of the text. A text wider than the pane would give a
    // negative shift, so it starts at the left edge.
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (avail - ImGui::CalcTextSize(text.c_str()).x) / 2));
    draw(text);
  };
  space(10);
  centred([&](const std::string& t) { heading_label(items, t); }, translate_or("s3.empty", "(empty)"));
  space(4);
  centred([&](const std::string& t) { muted_label(items, t); },
          translate_or("s3.empty_body", "Upload a file or create a folder to get started."));
  space(10);
  // The button pair starts 110 pt left of the middle, a fixed share rather than a measured one: in
  // a pane of 600 pt it begins at 190 pt.
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, avail / 2 - 110 * pt_scale()));
  // The buttons have keys of their own because the toolbar shows the same two actions in the same
  // frame.
  if (kit_button(items, "storage.empty.upload_file",
                 translate_or("s3.upload_file", "\xE2\xAC\x86 Upload file\xE2\x80\xA6"), !busy))
    action = sa::UploadFile{};
  ImGui::SameLine();
  if (kit_button(items, "storage.empty.new_folder", new_folder_label(), !busy)) action = sa::BeginNewFolder{};
}

void draw_empty_listing_area(ItemTable& items, bool busy, StorageAction& action) {
  ImGui::BeginGroup();
  // An item without height but as wide as the pane makes the group span the full width, even if
  // the hint is narrower.
  ImGui::Dummy(ImVec2(ImGui::GetContentRegionAvail().x, 0));
  const float top = ImGui::GetCursorPosY();
  empty_listing_hint(items, busy, action);
  const float used = ImGui::GetCursorPosY() - top;
  // Pads the area to 130 pt: a hint that used 100 pt gets 30 pt more, a taller one nothing.
  if (used < 130 * pt_scale()) ImGui::Dummy(ImVec2(0, 130 * pt_scale() - used));
  ImGui::EndGroup();
}

void draw_bucket_prompt(ItemTable& items, const std::string& bucket, bool busy, StorageAction& action) {
  ImGui::AlignTextToFramePadding();
  coloured_label(items,
                 replaced(translate_or("s3.bucket_missing", "Bucket \xE2\x80\x9C{bucket}\xE2\x80\x9D doesn't exist yet."),
                          "bucket", bucket),
                 PROMPT_AMBER);
  ImGui::SameLine();
  if (kit_button(items, "s3.create_bucket",
                 replaced(translate_or("s3.create_bucket", "Create \xE2\x80\x9C{bucket}\xE2\x80\x9D"), "bucket", bucket),
                 !busy))
    action = sa::CreateBucket{};
  // While the page is busy the button stays visible but disabled, with a spinner beside it.
  if (busy) {
    ImGui::SameLine();
    spinner(14);
  }
}

namespace {

// The notice under a connection that is being opened, with the button that gives up on it.
void draw_switching_notice(ItemTable& items, StorageAction& action) {
  card("storage.switching", CardLook{current_palette().faint_bg, current_palette().inactive.bg_stroke.colour, 6, 8},
       [&] {
         spinner(18);
         ImGui::SameLine();
         kit_label(items, translate_or("s3.switching_connection", "Opening this storage connection\xE2\x80\xA6"));
         muted_label(items, translate_or("s3.switching_connection_hint",
                                         "File actions are unavailable until the connection is ready."));
         space(8);
         // Giving up is the same action as disconnecting: both reset the storage view.
         if (kit_button(items, "storage.switch_cancel", translate_or("common.cancel", "Cancel"))) action = sa::Disconnect{};
       });
}

}  // namespace

void draw_connection_actions(ItemTable& items, std::uint32_t index, bool connected, bool connecting, bool may_change,
                             bool op_busy, StorageAction& action) {
  // Right to left: the widths are known before drawing, so the group starts where it ends flush.
  const ImGuiStyle& style = ImGui::GetStyle();
  const std::string disconnect = translate_or("common.disconnect", "Disconnect");
  const std::string cancel = translate_or("common.cancel", "Cancel");
  const std::string connect = translate_or("common.connect", "Connect");
  const std::string waiting = translate_or("s3.connecting", "connecting\xE2\x80\xA6");
  auto button_w = [&](const std::string& t) {
    // At least 32 pt, so that a short label such as the three dots is not taken for less than its
    // button's width.
    return std::max(ImGui::CalcTextSize(t.c_str()).x + 2 * style.FramePadding.x, 32 * pt_scale());
  };
  // The sum has to follow what is drawn below. While connecting that is spinner, text, Cancel and
  // menu with three gaps between them: one is counted here and two in the branch for connecting. A
  // control added below needs its width added here, or the group runs past the edge.
  float width = button_w(MORE) + style.ItemSpacing.x;
  if (connected) width += button_w(disconnect);
  else if (connecting) width += button_w(cancel) + ImGui::CalcTextSize(waiting.c_str()).x + 16 * pt_scale() + 2 * style.ItemSpacing.x;
  else width += button_w(connect);
  ImGui::SameLine(std::max(ImGui::GetCursorPosX(), ImGui::GetWindowContentRegionMax().x - width));
  // An open connection wins over one being opened. Disconnect is held back while an operation
  // runs; Cancel and Connect stay available.
  if (connected) {
    if (filled_button(items, "common.disconnect", disconnect, DISCONNECT_RED, !op_busy)) action = sa::Disconnect{};
  } else if (connecting) {
    spinner(16);
    ImGui::SameLine();
    muted_label(items, waiting);
    ImGui::SameLine();
    if (kit_button(items, "storage.connect_cancel", cancel)) action = sa::Disconnect{};
  } else if (filled_button(items, "common.connect", connect, current_palette().selection_bg, true, 6)) {
    action = sa::Connect{index};
  }
  ImGui::SameLine();
  const char* popup = "storage_connection_menu";
  // The menu button is drawn in all three states, so its width is part of the sum from the start.
  if (kit_button(items, "storage.connection_menu", MORE)) ImGui::OpenPopup(popup);
  storage_hover(items, translate_or("common.more_actions", "More actions"));
  if (ImGui::BeginPopup(popup)) {
    draw_connection_menu(items, may_change, index, action);
    ImGui::EndPopup();
  }
}

void draw_connection_header(const StorageView& v, ItemTable& items, StorageAction& action) {
  if (!v.selected_id) return;
  auto it = std::ranges::find_if(v.saved_connections, [&](const s3::Profile& p) { return p.id == *v.selected_id; });
  // A selected id without a saved connection draws no header at all.
  if (it == v.saved_connections.end()) return;
  const s3::Profile& p = *it;
  // The group makes the name and the line under it one item, so that the actions can be placed
  // beside both.
  ImGui::BeginGroup();
  heading_label(items, p.name);
  // An unknown provider id gives no preset, and the line then starts with "S3".
  const ProviderPreset* preset = s3_provider_preset(p.provider_id);
  muted_label(items, std::string(preset ? preset->name : "S3") + " \xC2\xB7 " + p.bucket);
  ImGui::EndGroup();
  const bool connected = v.connected_id && *v.connected_id == p.id;
  // Cleared when the same connection is already open, so the header shows one state only.
  const bool connecting = v.connecting_id && *v.connecting_id == p.id && !connected;
  draw_connection_actions(items, static_cast<std::uint32_t>(it - v.saved_connections.begin()), connected, connecting,
                          storage_may_change(v), v.op_busy, action);
}

namespace {

// The page may hand out the open connection: the selected one is open and settled, as a task's
// snapshot needs it.
bool connection_handed_out(const StorageView& v) {
  // A matching connected_id alone is not enough: during a connect or a switch it may be set while
  // there is no settled client to work with.
  return v.connected_id && !v.connect_busy && v.selected_id && *v.selected_id == *v.connected_id &&
         !v.connecting_id && v.open_client;
}

// Built anew on each call so that the colours follow the current palette.
CardLook frame_look() {
  return CardLook{current_palette().faint_bg, current_palette().inactive.bg_stroke.colour, 6, 8};
}

// A frame as wide as the space left, around `body`, whose rows see the frame's inside as the width
// they may take (a card alone grows to hold a row that fills the pane).
void framed(const char* id, const std::function<void()>& body) {
  const CardLook look = frame_look();
  // The card's margin is taken off on both sides. The lower limit matters because ImGui reads a
  // table width of 0 or less as an instruction to size it from the space available.
  const float inner = std::max(ImGui::GetContentRegionAvail().x - 2 * look.margin * pt_scale(), 1.0f);
  card(id, look, [&] {
    // EndTable may be called only after BeginTable returned true; when the table is clipped away,
    // the body is skipped altogether.
    if (!ImGui::BeginTable(id, 1, ImGuiTableFlags_NoPadOuterX, ImVec2(inner, 0))) return;
    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    body();
    ImGui::EndTable();
  });
}

// The download folder's line, framed.
void draw_save_to_frame(StorageView& v, ItemTable& items, const RepaintHandle& repaint) {
  framed("storage.save_to_frame", [&] {
    ImGui::AlignTextToFramePadding();
    kit_label(items, translate_or("s3.save_to", "Save to:"));
    ImGui::SameLine();
    // Edits v.download_dir directly. The download action trims this text and refuses to start
    // while it is blank.
    folder_path_chooser(items, "storage.save_to", v.download_dir, v.download_picker, repaint);
  });
}

// "Connection settings", closed until the user opens it, over the transfer tuning section.
void draw_connection_settings(StorageView& v, ItemTable& items, StorageAction& action) {
  const std::string title = translate_or("s3.connection_settings", "Connection settings");
  const bool open = ImGui::CollapsingHeader((title + "##storage.connection_settings").c_str());
  // Refers to the header as the last item, so it stands before the early return and the header is
  // recorded while closed, too.
  storage_record_last(items, "s3.connection_settings", "s3.connection_settings", title);
  if (!open) return;
  ImGui::Indent();
  draw_tuning_section(v, items, action);
  ImGui::Unindent();
}

// The pixels the rows under the listing take this frame: the rename and new-folder rows and the
// running transfers, so the table leaves them room while the page is tall enough.
float rows_under_listing(const StorageView& v) {
  const ImGuiStyle& style = ImGui::GetStyle();
  const float frame = ImGui::GetFrameHeight() + style.ItemSpacing.y;
  float h = transfers_panel_height(v);
  // Mirrors draw_storage_browser: the rename row has a gap of 6 pt before it, which brings its own
  // item spacing, and the new-folder row has none. A change to the rows there has to be made here
  // as well, or the table is given the wrong height.
  if (v.rename_pending) h += frame + 6 * pt_scale() + style.ItemSpacing.y;
  if (v.new_folder_pending) h += frame;
  return h;
}

}  // namespace

// The saved connections in a column `column_width` wide under their header (folded: only the
// button that unfolds it), then the right-hand pane: the editor while it is open, else the
// placeholder without a selection, or the selected connection's header over its browser once it is
// open and settled, its opening notice, or its summary while it is closed. The editor and the page
// scroll in areas of their own, so each keeps its position while the other shows.
void draw_storage_body(StorageView& v, ItemTable& items, StorageAction& action, float height, float column_width,
                       const RepaintHandle& repaint) {
  ImGui::BeginChild("##storage_connections", ImVec2(column_width * pt_scale(), height * pt_scale()), false);
  if (v.connections_collapsed) {
    if (kit_button(items, "storage.unfold_list", with_font_symbols("\xE2\x9F\xA9")))  // ⟩
      v.connections_collapsed = false;
    storage_hover(items, translate_or("s3.integrations", "Integrations"));
  } else {
    draw_integrations_header(items, v.connections_collapsed);
    space(8);
    draw_connection_list(v, items, action);
  }
  ImGui::EndChild();
  ImGui::SameLine(0, 6 * pt_scale());
  // Two different ids give the editor and the page separate scroll positions. A single id would
  // carry the position of one over to the other.
  ImGui::BeginChild(v.editor_form ? "##storage_form_pane" : "##storage_page", ImVec2(0, height * pt_scale()), false);
  const s3::Profile* selected = nullptr;
  if (v.selected_id)
    for (const s3::Profile& p : v.saved_connections)
      if (!selected && p.id == *v.selected_id) selected = &p;
  if (v.editor_form) {
    // The editor is told to hold back while a confirmation is open, the same rule the browser gets
    // below.
    draw_connection_editor(v, items, action, !storage_confirmation_pending(v));
  } else if (!selected) {
    draw_no_integration_selected(items);
  } else {
    draw_connection_header(v, items, action);
    space(8);
    const bool is_connected = v.connected_id && *v.connected_id == selected->id;
    const bool is_connecting = v.connecting_id && *v.connecting_id == selected->id;
    // Both tests are needed: the first ties the open connection to the one shown, the second asks
    // whether it is settled.
    if (is_connected && connection_handed_out(v)) {
      draw_storage_browser(v, items, action, !storage_confirmation_pending(v), repaint);
    } else {
      if (is_connecting) {
        draw_switching_notice(items, action);
      } else {
        card("storage.summary", frame_look(), [&] {
          connection_summary(items, {selected->provider_id, selected->endpoint, selected->region, selected->bucket,
                                     selected->prefix});
        });
      }
      // A connection marked open that cannot be handed out shows its notice or summary alone.
      if (!is_connected) draw_transfers_panel(v, items, action);
    }
  }
  ImGui::EndChild();
}

void draw_storage_browser(StorageView& v, ItemTable& items, StorageAction& action, bool enabled,
                          const RepaintHandle& repaint) {
  // Both conditions are read once, before anything is drawn, so the whole frame works with the
  // same values even if a control changes the view on the way.
  const bool busy = storage_browser_busy(v);
  const bool may_change = storage_may_change(v);
  space(6);
  ImGui::Separator();
  space(6);
  draw_path_bar(v, items, action, busy);
  space(6);
  draw_browser_toolbar(items, busy, action);
  draw_save_to_frame(v, items, repaint);
  draw_connection_settings(v, items, action);
  space(6);
  draw_search_sort_row(v, items, enabled);
  space(4);
  // The spinner takes the table's place, so the entries of the previous listing cannot be clicked
  // while a new one is on its way.
  if (v.listing_busy) {
    listing_spinner(items);
  } else if (!v.listing.empty()) {
    // The rows' height is summed in pixels but the table expects points, hence the division. A
    // filter that matches nothing still ends up here with an empty table; the hint below is for a
    // folder without entries.
    draw_listing_table(v, items, action, busy, may_change, rows_under_listing(v) / pt_scale());
  } else {
    framed("storage.empty_folder", [&] { draw_empty_listing_area(items, busy, action); });
  }
  if (v.rename_pending) {
    space(6);
    draw_rename_row(v, items, action, enabled);
  }
  draw_new_folder_row(v, items, action, enabled);
  // Checked after the path bar, toolbar and listing, so the key replaces a click made there in the
  // same frame. It is ignored while the page is busy or a confirmation is open.
  if (enabled && !busy && ImGui::IsKeyPressed(GLFW_KEY_F5, false)) action = sa::RefreshListing{};
  draw_transfers_panel(v, items, action);
}

}  // namespace quarn::gui
