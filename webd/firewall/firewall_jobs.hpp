#pragma once
// What the page shows of Windows Firewall: the start-up probe that fills the shared record once on
// a thread of its own, and the add and remove jobs that change the program's rules through an
// elevated PowerShell run. Every one of them blocks; the record's lock is held only to copy or set
// fields.

#include <functional>
#include <memory>
#include <string_view>

#include "webd/state/app_state.hpp"

namespace quarn::webd {

inline constexpr std::string_view FIREWALL_HINT =
    "firewall: on, and no allow-rule for quarnd (the page offers to add one)";

// Whether the firewall is on and the program's rules exist, stored once with `checked`; the hint
// goes to `print` when the firewall is on and no rule exists. Blocks.
void compute_firewall_state(FirewallRecord& record, const std::function<void(std::string_view)>& print);

// The probe on a new thread that the daemon does not wait for while it serves.
void start_firewall_probe(std::shared_ptr<FirewallRecord> record, std::function<void(std::string_view)> print);
// Waits for the probe's thread, if one was started: a process that ends normally (its help text,
// say) does so only after it, since the probe uses objects the exit destroys.
void wait_firewall_probe();

// One job: the program's rules added (or removed), then `busy` cleared with the outcome in
// `message` and, on success, `rule_present` set. Blocks; the caller set `busy`.
void add_firewall_exception(FirewallRecord& record);
void remove_firewall_exception(FirewallRecord& record);

}  // namespace quarn::webd
