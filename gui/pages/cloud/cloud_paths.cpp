/*
 * Does the path arithmetic of the cloud view and draws the small pieces that rest on it. A drop on
 * a folder row runs through dragged_items, then valid_move_target, and ends as a DropResult for
 * the caller; the tab itself is only read. The picker's tree is walked recursively from the cached
 * listings, and the look of its rows is left to the caller's callbacks.
 */
#include "gui/pages/cloud/cloud_paths.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/core.h>
#include <imgui.h>

#include "core/text.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/widgets/fonts.hpp"
#include "gui/widgets/palette.hpp"

namespace quarn::gui {

namespace {

std::string_view without_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

ImU32 colour_u32(Rgba c) { return IM_COL32(c.r, c.g, c.b, c.a); }

}  // namespace

// Joining "a/b/" with "c" gives "a/b/c", however many slashes the folder ends in.
std::string join_path(std::string_view folder, std::string_view name) {
  const std::string_view base = without_trailing_slashes(folder);
  if (base.empty()) return std::string(name);
  std::string out(base);
  out += '/';
  out += name;
  return out;
}

std::string items_label(std::uint32_t n) {
  const std::string count = std::to_string(n);
  return translate_args("cloud.items_n", "{n} items", {{"n", count}});
}

// "a/b/" gives "a"; "a" gives "", which is the root.
std::string cloud_parent_path(std::string_view path) {
  const std::string_view base = without_trailing_slashes(path);
  const std::size_t slash = base.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(base.substr(0, slash));
}

bool valid_move_target(const std::vector<ItemRef>& items, std::string_view dest, bool is_move) {
  if (items.empty()) return false;
  for (const ItemRef& item : items) {
    // A file cannot contain the destination, so only folders need the two tests below.
    if (!item.is_dir) continue;
    if (dest == item.path) return false;
    // The slash test keeps siblings apart: for the folder "docs", "docs/x" is refused, while
    // "docs2/x" passes because its character at index 4 is "2".
    if (dest.size() > item.path.size() && dest.starts_with(item.path) && dest[item.path.size()] == '/') return false;
  }
  // One item from another folder is enough to make the move worthwhile. Copies skip this test, so
  // copying into the items' own folder is allowed.
  if (is_move && std::all_of(items.begin(), items.end(),
                             [&](const ItemRef& item) { return cloud_parent_path(item.path) == dest; }))
    return false;
  return true;
}

// The largest unit that fits wins and the remainder is dropped: 3,599 gives "59m" and 90,000 gives
// "1d".
std::string compact_duration(std::int64_t seconds) {
  const std::int64_t s = std::max<std::int64_t>(seconds, 0);
  if (s >= 86'400) return fmt::format("{}d", s / 86'400);
  if (s >= 3'600) return fmt::format("{}h", s / 3'600);
  if (s >= 60) return fmt::format("{}m", s / 60);
  return fmt::format("{}s", s);
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) {
    // A negative result marks a byte that does not decode; stepping over it here keeps the loop
    // moving and counts it as one.
    if (next_code_point(text, i) < 0) ++i;
  }
  return n;
}

// The result points into the tab, so it holds only as long as drag_items is left alone.
const std::vector<ItemRef>* dragged_items(const CloudTab& tab) {
  const ImGuiPayload* payload = ImGui::GetDragDropPayload();
  if (payload == nullptr || !payload->IsDataType(CLOUD_DRAG_PAYLOAD) ||
      payload->DataSize != static_cast<int>(sizeof(std::uint64_t)))
    return nullptr;
  std::uint64_t key = 0;
  // The size was checked above. The payload is raw bytes without a promised alignment, hence the
  // copy instead of a cast.
  std::memcpy(&key, payload->Data, sizeof key);
  if (key != tab.drag_key || tab.drag_items.empty()) return nullptr;
  return &tab.drag_items;
}

std::optional<DropResult> folder_drop_target(const CloudTab& tab, std::string_view dest) {
  const std::vector<ItemRef>* dragged = dragged_items(tab);
  // Checked as a move even while Ctrl is held, so the folder that already holds all the items
  // takes no drop.
  if (dragged == nullptr || !valid_move_target(*dragged, dest, true)) return std::nullopt;
  // Only a valid target accepts the drop, so only one is outlined and only one can take it.
  if (!ImGui::BeginDragDropTarget()) return std::nullopt;
  // In pixels: 3 outside the row, corners of radius 4, a line 1.5 wide.
  const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
  // The foreground list is not clipped to the row's window, so the part outside the row stays
  // visible.
  ImGui::GetForegroundDrawList()->AddRect(ImVec2(min.x - 3, min.y - 3), ImVec2(max.x + 3, max.y + 3),
                                          colour_u32(current_palette().selection_stroke.colour), 4, 0, 1.5f);
  std::optional<DropResult> dropped;
  // Gives a payload only in the frame of the release, so Ctrl is read at that moment. ImGui's own
  // outline is switched off in favour of the one above.
  if (ImGui::AcceptDragDropPayload(CLOUD_DRAG_PAYLOAD, ImGuiDragDropFlags_AcceptNoDrawDefaultRect) != nullptr)
    dropped = DropResult{*dragged, std::string(dest), ImGui::GetIO().KeyCtrl};
  ImGui::EndDragDropTarget();
  return dropped;
}

void picker_tree_node(const PickerState& picker, const PickerRows& rows, const std::string& path,
                      std::string_view name, int depth) {
  const bool open = picker.expanded.contains(path);
  if (rows.row) rows.row(path, name, depth, open);
  if (!open) return;
  const auto cached = picker.cache.find(path);
  // A missing entry and an entry without a listing both count as not known yet; a known but empty
  // listing draws nothing.
  if (cached == picker.cache.end() || !cached->second) {
    if (rows.placeholder) rows.placeholder(depth + 1);
    return;
  }
  for (const std::string& child : *cached->second) picker_tree_node(picker, rows, join_path(path, child), child, depth + 1);
}

Rgba char_count_colour(std::size_t count, std::size_t max) {
  if (count > max) return current_palette().warn;
  const ImVec4 c = ImGui::GetStyle().Colors[ImGuiCol_TextDisabled];
  // Adding 0.5 rounds to the nearest byte: 0.5 becomes 128.
  auto byte = [](float v) { return static_cast<std::uint8_t>(std::clamp(v, 0.0f, 1.0f) * 255.0f + 0.5f); };
  return Rgba{byte(c.x), byte(c.y), byte(c.z), byte(c.w)};
}

void char_count_label(ItemTable& items, std::string_view text, std::size_t max) {
  const std::size_t count = char_count(text);
  const std::string label = fmt::format("{} / {}", count, max);
  const Rgba c = char_count_colour(count, max);
  ImFont* font = fonts().small;
  // The small font is 13 pt; the counter is 11.
  const float size = font != nullptr ? font->FontSize * 11.0f / 13.0f : ImGui::GetFontSize();
  if (font != nullptr) ImGui::PushFont(font);
  ImGui::SetWindowFontScale(font != nullptr ? size / font->FontSize : 1.0f);
  ImGui::TextColored(ImVec4(c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, c.a / 255.0f), "%s", label.c_str());
  // The scale belongs to the window and would otherwise shrink the text drawn after the counter.
  ImGui::SetWindowFontScale(1.0f);
  if (font != nullptr) ImGui::PopFont();
  items.add_text(label);
}

}  // namespace quarn::gui
