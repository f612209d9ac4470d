#pragma once
// Rows and banners several pages draw over the application record.

#include <string>
#include <string_view>

#include "gui/app/gui_app.hpp"
#include "gui/widgets/palette.hpp"
#include "signal/payload_records.hpp"

namespace quarn::gui {

// The multi-connection switch; turned on while the transport is "auto" it becomes "quic". While on,
// the usable interfaces to bond, each with a check box bound to the chosen list.
void multiconnect_setting_row(GuiApp& app);

// The hub's required-update notice as a red banner with the download button (the refusal's
// address, else the download page) and 4 points below it; nothing without a refusal.
void update_download_url(GuiApp& app);
// The banner's content: the no-entry sign, "Update required" and the button at the row's end, then
// the refusal's own message (or the generic text).
void update_required_title_row(ItemTable& items, Rgba accent, const std::string& download_url);
void update_required_body(ItemTable& items, Rgba accent, const std::string& download_url, const SignalError& refusal);

// Whether a link from the hub may open in the browser: https, or http to this machine only.
bool browser_link_allowed(std::string_view url);

}  // namespace quarn::gui
