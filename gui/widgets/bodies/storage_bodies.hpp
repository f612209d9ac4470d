#pragma once
// The storage page's question bodies: the "Remove integration?" buttons, the delete question for an
// object or a folder prefix, and the upload's name-clash text. Each only draws and answers what was
// clicked; the page acts.

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "gui/widgets/kit_items.hpp"
#include "gui/widgets/palette.hpp"

namespace quarn::gui {

// The fill of the buttons that remove or delete for good, under white text.
inline constexpr Rgba STORAGE_REMOVE_FILL{180, 48, 58, 255};

enum class StorageAnswer : std::uint8_t { Confirm, Cancel };

enum class StorageToolbarClick : std::uint8_t { Refresh, Up };

// The left of the storage browser's toolbar: the refresh button ("Refresh (F5)" on hover) and, only
// below the root, "⬆ Up"; both greyed while `busy`. The one clicked, if any.
std::optional<StorageToolbarClick> storage_toolbar_buttons(ItemTable& items, bool busy, bool at_root);
// The toolbar's width: both buttons below the root, the refresh button alone at it.
float storage_toolbar_width(bool at_root);

// "Remove integration" (white on the removal fill) and Cancel; the one clicked, if any.
std::optional<StorageAnswer> remove_integration_buttons(ItemTable& items);

// Delete (white on the removal fill) and Cancel; the one clicked, if any.
std::optional<StorageAnswer> delete_object_buttons(ItemTable& items);

// The delete question, 420 pt wide: the item's name, its whole key in monospace, 8 pt, the warning
// for a folder prefix or for one object, 12 pt, then `delete_object_buttons`.
std::optional<StorageAnswer> delete_object_body(ItemTable& items, std::string_view name, std::string_view key,
                                                bool folder);

// The upload's name clash, 420 pt wide: the remote item's name in strong text, what the answers do,
// for a folder the merge hint, 12 pt, then the page's `buttons`.
void upload_conflict_body(ItemTable& items, std::string_view name, bool folder, const std::function<void()>& buttons);

}  // namespace quarn::gui
