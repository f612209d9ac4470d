#pragma once
// Rows and banners several pages draw over the application record.

#include <string_view>

#include "gui/app/gui_app.hpp"

namespace quarn::gui {

// The multi-connection switch; turned on while the transport is "auto" it becomes "quic". While on,
// the usable interfaces to bond, each with a check box bound to the chosen list.
void multiconnect_setting_row(GuiApp& app);

// The hub's required-update notice as a red banner with the download link; nothing without one.
void update_download_url(GuiApp& app);

// Whether a link from the hub may open in the browser: https, or http to this machine only.
bool browser_link_allowed(std::string_view url);

}  // namespace quarn::gui
