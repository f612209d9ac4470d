#pragma once
// Small pieces of the storage page that only draw and edit what they are given: the integration
// list's header, the placeholder without a selection, a closed connection's summary, a folder field
// with the desktop's folder chooser, and the transfer tuning section.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gui/app/repaint.hpp"
#include "gui/pages/storage/storage_view.hpp"
#include "gui/widgets/kit_items.hpp"
#include "platform/file_picker.hpp"

namespace quarn::gui {

// The last item's hover text, also while it is greyed; recorded as a drawn text while shown.
void storage_hover(ItemTable& items, const std::string& text);
// The last item as a recorded item (greyed when drawn disabled).
void storage_record_last(ItemTable& items, std::string id, std::string key, std::string label);

// "Integrations" and, at the row's right end, "⟨", which sets `collapsed`.
void draw_integrations_header(ItemTable& items, bool& collapsed);
// "Select an integration" and its hint, each centred in the pane, some way down it.
void draw_no_integration_selected(ItemTable& items);

// What the summary shows of the selected saved connection (all empty without one).
struct ConnectionSummary {
  std::string provider_id, endpoint, region, bucket, prefix;
};
// The rows kept, in order: endpoint, the bucket under the provider's name for it ("Container",
// "Folder path", "Drive", else "Bucket"), region, prefix; each only when not blank, trimmed.
std::vector<std::pair<std::string, std::string>> connection_summary_rows(const ConnectionSummary& summary);
// "Not connected", then the rows in a two-column grid, or the selection hint when none is kept.
void connection_summary(ItemTable& items, const ConnectionSummary& summary);

// A one-line field bound to `path` and, at its right, "…" (36 × 30 pt) opening the folder chooser
// off the frame; the chosen folder replaces the text when the chooser closes, a cancel keeps it.
// `id` names the field ("{id}.path") and the button ("{id}.choose").
void folder_path_chooser(ItemTable& items, std::string_view id, std::string& path, platform::FilePicker& picker,
                         const RepaintHandle& repaint);

// "⛓ Multiconnect" bound to the view's switch and, while on, how many chosen addresses there are.
void draw_multiconnect_switch(StorageView& view, ItemTable& items);
// The parallelism and speed-test row, the multiconnect switch and, while it is on, the interface
// list indented under "s3-mc-ifaces".
void draw_tuning_section(StorageView& view, ItemTable& items, StorageAction& action);

}  // namespace quarn::gui
