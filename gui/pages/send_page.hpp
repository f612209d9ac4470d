#pragma once
// The Send page's own pieces: the chooser between sending by a code and to a handle, the files
// section (the drop zone while the list is empty, else the header, the size line and the list),
// and what the page does with the section's requests after drawing it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/catalog/catalog.hpp"
#include "gui/app/gui_app.hpp"
#include "signal/limits.hpp"

namespace quarn::gui {

// Two selectable labels, "With a code" and "To a @tag"; a click sets `send_to_person`.
void send_target_chooser(ItemTable& items, bool enabled, bool& send_to_person);

struct SendFilesInput {
  std::vector<EntryView> entries;  // the catalog as this frame saw it
  float width = 0;                 // points
  float list_height = 0;           // points: the list's largest height
  bool running = false;
  std::optional<std::string> max_file_size;  // the size line, when there is one
};

// What the section asked for in this frame; the page acts on it after drawing.
struct SendRequests {
  bool add_files = false;
  bool add_folder = false;
  bool clear = false;
  std::optional<std::uint64_t> remove;  // an entry's key
};

SendRequests send_files_section(GuiApp& app, const SendFilesInput& input);

// "Max file size: {limit}": the hub's maximum when it announced one above 0 (none at 0); without
// an announcement 500 MB for a plan that is not a paid one, none without a plan.
std::optional<std::string> max_file_size_text(const std::optional<HubPlan>& limits, std::string_view account_plan);

// In order: the file chooser, the folder chooser (their choices arrive in a later frame), Clear
// (entries, then empty folders, then the change signal; then the page's notices and added files),
// Remove by key (nothing when the key is gone).
void apply_send_requests(GuiApp& app, const SendRequests& requests);

// A closed chooser's paths into the send list (or the Receive page's folder); a cancel or a
// failed chooser changes nothing.
void take_picked_paths(GuiApp& app);

}  // namespace quarn::gui
