#pragma once
// The firewall's window and its pieces: whether the firewall is on, whether this program's
// exception exists, and the buttons that add or remove it. The start page's card is declared with
// the page bodies.

#include <optional>
#include <string>

#include "gui/app/gui_app.hpp"
#include "gui/widgets/palette.hpp"

namespace quarn::gui {

// What the window shows, copied from the shared status once per frame.
struct FirewallSnapshot {
  std::optional<std::string> message;
  bool enabled = false;
  bool rule_present = false;
  bool adding = false;
};

// An 11-point square with a filled dot of radius 4.5 at its centre.
void firewall_status_dot(Rgba colour);
// Green dot and "Windows Firewall is ON", or grey and "... OFF".
void firewall_state_line(ItemTable& items, bool on);
// Green dot and the exception added, or amber and not added.
void firewall_rule_row(ItemTable& items, bool present);
// A spinner and the text asking to approve the elevation prompt.
void firewall_adding_row(GuiApp& app);

// The window's content; its buttons start the add or remove job or close the window.
void firewall_dialog_body(GuiApp& app, const FirewallSnapshot& snap);
// The window while its flag is set; Escape, its close control or Close clear the flag.
void draw_firewall_window(GuiApp& app);

}  // namespace quarn::gui
