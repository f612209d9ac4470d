#pragma once
// The cloud view's path rules and small widgets. Cloud paths are "/"-separated, relative to the
// account's storage root, without a leading "/"; the root is "".

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gui/state/cloud_tab.hpp"
#include "gui/widgets/kit_items.hpp"
#include "gui/widgets/palette.hpp"

namespace quarn::gui {

// The folder without its trailing slashes, "/" and `name` (unchanged); just `name` at the root or
// for a folder of slashes only.
std::string join_path(std::string_view folder, std::string_view name);
// "{n} items", the same text for every count.
std::string items_label(std::uint32_t n);
// The part before the last "/" once trailing slashes are gone; "" when there is none.
std::string cloud_parent_path(std::string_view path);
// Whether `dest` may take these items: never for no items, a folder into itself or below it, or a
// move of items that all sit in `dest` already.
bool valid_move_target(const std::vector<ItemRef>& items, std::string_view dest, bool is_move);
// Whole days, hours, minutes or seconds, truncated: "59s", "1m", "1h", "2d"; negative counts as 0.
std::string compact_duration(std::int64_t seconds);
// The number of code points (a malformed byte counts as one).
std::size_t char_count(std::string_view text);

// --- Drawing, inside a frame ---

// The drag payload's type of dragged cloud rows; the payload is the key of the view's `drag`.
inline constexpr const char* CLOUD_DRAG_PAYLOAD = "quarn-cloud-items";
// The dragged rows of the drag in progress whose payload names this view's `drag` key; none for
// another payload or an old drag.
const std::vector<ItemRef>* dragged_items(const CloudTab& tab);

struct DropResult {
  std::vector<ItemRef> items;
  std::string dest;
  bool copy = false;  // Ctrl was held at release
};
// For the last item drawn, a folder row at cloud path `dest`: outlines the row while a drag of
// cloud rows that may move there hovers it, and gives the drop when it is released there.
std::optional<DropResult> folder_drop_target(const CloudTab& tab, std::string_view dest);

// One folder node of the picker's tree, then, when it is open, its cached sub-folders in order
// (one "listing…" placeholder while they are not known). `row` draws one node's row and takes
// its clicks (the picker's own look); `placeholder` draws the placeholder at a depth.
struct PickerRows {
  std::function<void(const std::string& path, std::string_view name, int depth, bool open)> row;
  std::function<void(int depth)> placeholder;
};
void picker_tree_node(const PickerState& picker, const PickerRows& rows, const std::string& path,
                      std::string_view name, int depth);

// "{count} / {max}" in 11-point text, in the warning colour above the maximum, else weak.
void char_count_label(ItemTable& items, std::string_view text, std::size_t max);
// The colour char_count_label uses for `count` against `max`.
Rgba char_count_colour(std::size_t count, std::size_t max);

}  // namespace quarn::gui
