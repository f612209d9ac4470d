#pragma once
// Adding the firewall rule without holding up the window: the cell is marked busy with its message
// dropped, and the rule is added on a detached thread that writes the outcome into the cell.

#include <functional>

#include "gui/app/gui_app.hpp"

namespace quarn::gui {

// Writes "firewall.added" or "firewall.add_failed" with the error into the cell and clears its
// busy flag; the firewall settings view provides it.
using FirewallRuleAdder = std::function<void(Shared<FirewallState>)>;

void spawn_add_firewall_rule(GuiApp& app, FirewallRuleAdder add);

// The add job the firewall views hand to spawn_add_firewall_rule. Nothing reports a firewall on
// this platform, so for now it only ends the busy state; the firewall window's issue fills it.
void add_firewall_rule(Shared<FirewallState> cell);

}  // namespace quarn::gui
