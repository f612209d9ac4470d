#pragma once
// What each StorageAction does to the view, and the task it starts. Runs on the UI thread at the end
// of the page's frame; starts tasks, never waits for them.

#include "gui/pages/storage/storage_view.hpp"

namespace quarn::gui {

void run_storage_action(StorageView& view, StorageAction action, const StorageSite& site);

// The upload chooser's answer, taken at the frame's start: a picked item starts its destination
// check; a cancel does nothing.
void take_upload_pick(StorageView& view, const StorageSite& site);

}  // namespace quarn::gui
