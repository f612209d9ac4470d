#pragma once
// Changing the firewall rule without holding up the window: the cell is marked busy with its
// message dropped, and the job runs on a detached thread that writes its outcome into the cell and
// then asks for a frame.

#include <functional>

#include "gui/app/gui_app.hpp"
#include "gui/firewall/firewall_rule.hpp"

namespace quarn::gui {

// A job's body: it ends by clearing `adding` and writing its result into the cell.
using FirewallRuleJob = std::function<void(Shared<FirewallState>)>;

void spawn_add_firewall_rule(GuiApp& app, FirewallRuleJob add = add_firewall_rule);
void spawn_remove_firewall_rule(GuiApp& app, FirewallRuleJob remove = remove_firewall_rule);

}  // namespace quarn::gui
