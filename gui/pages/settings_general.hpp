#pragma once
// The settings page's General section: theme, interface language, units, and the start-up
// switches with the two desktop integrations (start at login, the file manager's send entry).

#include <cstdint>
#include <string_view>

#include "gui/app/gui_app.hpp"

namespace quarn::gui {

// The tri-state caches of the two integrations.
inline constexpr std::uint8_t SHELL_OFF = 0, SHELL_ON = 1, SHELL_UNKNOWN = 2;

void draw_general_section(GuiApp& app);

// The three storage-unit radios ("mb", "gb", "mib"); a newly chosen unit becomes the process-wide
// one that every size shown reads.
void storage_unit_choices(ItemTable& items, std::string_view current);

}  // namespace quarn::gui
