#pragma once
// Small drawings that the sidebar, the account areas, the notice frame and the transfer pages share,
// one drawing per element. None starts work: each answers what was clicked, or sets the flag it is
// given, and the page calling it acts.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "gui/widgets/kit_items.hpp"
#include "gui/widgets/palette.hpp"
#include "platform/file_picker.hpp"

namespace quarn::gui {

class RepaintHandle;

struct NavItemResponse {
  KitRect rect;  // screen pixels
  bool clicked = false;
  bool hovered = false;
};

// One sidebar entry: a full-width row 34 pt tall recorded under `key`. Selected, it is filled and
// carries a 3 × 16 pt accent bar at its left edge; hovered, the faint fill. Collapsed, only the
// glyph at 17 pt in the middle, the label becoming the row's tooltip; expanded, the glyph at 15 pt
// 12 pt from the left and the label at 14.5 pt 38 pt from the left.
NavItemResponse sidebar_nav_item(ItemTable& items, std::string_view key, bool selected, bool collapsed,
                                 std::string_view glyph, std::string_view label);

// A round picture `size_pt` across: the texture when there is one, else a disc in `fill` with the
// initials centred on it in white at 0.42 of the size.
void circle_image(float size_pt, std::optional<std::uintptr_t> texture, Rgba fill, std::string_view initials);

// The notice frame's first row: "⚠" in `accent`, the header and, at the row's right end, Dismiss.
// True when Dismiss was clicked or activated from the keyboard.
bool notices_header_row(ItemTable& items, Rgba accent);

// The send page's target choice, drawn by `body`, greyed and unchangeable while `locked`.
void send_target_group(bool locked, const std::function<void()>& body);

// "Open activity" in the running-transfer strip: a click sets `activity` and clears the flags of
// the two pages the strip can be shown on.
bool running_strip_activity_button(ItemTable& items, bool& activity, bool& other_a, bool& other_b);

// One offered file's two flags, as the header above the host's file list reads them.
struct HostFileFlags {
  bool saved = false;
  bool requested = false;
};
// Whether any listed file is neither saved nor already asked for.
bool any_file_to_download(std::span<const HostFileFlags> files);
// The label over the host's file list and "Download all", enabled while `any_file_to_download`.
// A click sets `download_all`.
void host_files_header(ItemTable& items, std::span<const HostFileFlags> files, bool& download_all);

// A folder row: a text field holding the folder over the rest of the width, then "…" (36 × 30 pt,
// tooltip "Choose…"), which opens `picker` for a folder. A folder picked since the last frame
// replaces the text; a cancel or a failure keeps it. The items are "<id>.path" and "<id>.choose".
void folder_choice_row(ItemTable& items, std::string_view id, std::string& folder, platform::FilePicker& picker,
                       const RepaintHandle& repaint);

// A scroll area at least `min_width_pt` wide (0: the available width) that grows with what `body`
// draws up to `max_height_pt` and scrolls beyond. Its height follows the content of the frame
// before, so a list that grew or shrank settles one frame later.
void bounded_scroll_area(std::string_view id, float min_width_pt, float max_height_pt, const std::function<void()>& body);

enum class TransferRole : std::uint8_t { None, Hosting, Receiving };
// The role the stop button speaks for: the current one, else the stored one.
TransferRole stop_role(TransferRole current, TransferRole stored);
struct StopLabel {
  const char* key;
  const char* english;
};
// "Stop hosting" for the hosting role, "Disconnect" for any other.
StopLabel transfer_stop_label(TransferRole current, TransferRole stored);
// The stop button of a running transfer; a click sets `stop_requested`.
void transfer_stop_button(ItemTable& items, TransferRole current, TransferRole stored, bool& stop_requested);

}  // namespace quarn::gui
