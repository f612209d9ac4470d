#pragma once
// Scanning paths into the Send page's list.

#include <string>
#include <vector>

#include "gui/app/gui_app.hpp"

namespace quarn::gui {

// Scans the paths into send_catalog on a background job and reports problems to the notices.
void scan_send_catalog(GuiApp& app, std::vector<std::string> paths);

}  // namespace quarn::gui
