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

// The option rows' identifiers: speed units 1 "mbs", else "mbps"; storage units 1 "gb", 2 "mib",
// else "mb".
std::string_view speed_units_id(std::uint8_t value);
std::string_view storage_units_id(std::uint8_t value);

// Two rows of the section's two-column units table: the speed units and the storage units, each
// with its choices.
void units_rows(ItemTable& items);

}  // namespace quarn::gui
