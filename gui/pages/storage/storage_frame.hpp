#pragma once
// The storage page's frame: the replies that finished, a repaint every 120 ms while a task runs,
// the page (greyed while a confirmation waits), at most one confirmation window, then the one
// action the frame's widgets chose.

#include <optional>

#include "gui/app/gui_app.hpp"
#include "gui/pages/storage/storage_view.hpp"
#include "gui/widgets/kit_items.hpp"

namespace quarn::gui {

void s3_tab_dialogs(GuiApp& app);

// The confirmation whose window shows this frame, by rank; none when nothing waits.
enum class StorageConfirmation { Remove, Delete, Unsaved, UploadConflict, DownloadConflict };
std::optional<StorageConfirmation> shown_confirmation(const StorageView& view);

// The storage page's title row: "Storages" and the new-integration button, usable while `enabled`.
void storage_title_row(ItemTable& items, StorageAction& action, bool enabled);

}  // namespace quarn::gui
