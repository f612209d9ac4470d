#pragma once
// The firewall status and the program's allow rules. Each of these blocks (registry, netsh, the
// elevated PowerShell run and the wait for the rule list to follow) and runs on a thread of its
// own; the cell is locked only to store what it found.

#include "gui/firewall/firewall_state.hpp"
#include "gui/state/shared.hpp"

namespace quarn::gui {

// The start-up check: whether any profile has the firewall on and whether this program's rule
// exists, then `checked`.
void read_firewall_state(Shared<FirewallState> cell);

// Replaces this program's rules by the four allow rules, then ends the job: `adding` cleared, the
// result in `message` ("firewall.added", or "firewall.add_failed" with the error) and the time in
// `add_result_at`. A failure keeps `rule_present` as it was.
void add_firewall_rule(Shared<FirewallState> cell);

// Deletes this program's rules (other programs' rules of the same name stay), then ends the job:
// `adding` cleared and "firewall.removed" or "firewall.add_failed" with the error in `message`.
void remove_firewall_rule(Shared<FirewallState> cell);

}  // namespace quarn::gui
