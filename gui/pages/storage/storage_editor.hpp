#pragma once
// The connection editor: its frame (title, hint, notes, check, buttons, messages, keys) around the
// two-column field grid, and the saved connections' list rows. The pieces choose actions only;
// the frame carries them out after drawing.

#include <cstddef>
#include <optional>
#include <string>

#include "gui/pages/storage/storage_form.hpp"
#include "gui/pages/storage/storage_view.hpp"
#include "gui/widgets/kit_items.hpp"
#include "gui/widgets/palette.hpp"

namespace quarn::gui {

// Draws nothing without a form. `enabled` off (a confirmation in front): the keys do nothing.
void draw_connection_editor(StorageView& view, ItemTable& items, StorageAction& action, bool enabled);

// The field rows the provider's shape asks for; greyed and deaf to input unless `editable`.
void connection_form_grid(ConnectionForm& form, const EditorShape& shape, ItemTable& items, StorageAction& action,
                          bool editable);

// Save (while the check passes and no test runs), Cancel, Test connection, the test's spinner or
// outcome.
void editor_button_row(ItemTable& items, const std::optional<std::string>& problem, bool testing,
                       std::uint8_t test_state, StorageAction& action);

// "Unencrypted HTTP can expose credentials…" in the warning colour.
void http_warning_text(ItemTable& items);

// The saved connections, one row each; no row takes a click while the editor is open.
void draw_connection_list(const StorageView& view, ItemTable& items, StorageAction& action);

struct ConnectionRowState {
  bool connected = false;
  bool connecting = false;
  bool selected = false;
  bool editor_open = false;
};
void draw_connection_row(const s3::Profile& profile, std::size_t index, const ConnectionRowState& state,
                         ItemTable& items, StorageAction& action);

// The provider's brand colour from its "#rrggbb", or grey (107, 114, 128) without a preset or a
// readable colour.
Rgba provider_brand_colour(std::string_view provider_id);

}  // namespace quarn::gui
