#include "gui/firewall/firewall_rule.hpp"

#include <string>
#include <utility>

#include "core/clock.hpp"
#include "core/firewall.hpp"
#include "gui/i18n/i18n.hpp"

namespace quarn::gui {

namespace {

// Runs the add or remove script for this program; the error is what the user reads.
Result<void> change_rule(bool add) {
  const auto exe = program_path_text();
  if (!exe) return fail(ErrorKind::NotFound, "cannot resolve this program's path");
  const std::string script = add ? firewall_add_script(*exe) : firewall_remove_script(*exe);
  return apply_firewall_script(script, add);
}

std::string failure_text(const Error& e) {
  return translate_args("firewall.add_failed", "Could not add firewall exception: {error}", {{"error", e.message}});
}

}  // namespace

void read_firewall_state(Shared<FirewallState> cell) {
  const bool on = firewall_is_on();
  const bool present = firewall_rule_exists();
  cell.with([&](FirewallState& s) {
    s.checked = true;
    s.firewall_on = on;
    s.rule_present = present;
  });
}

void add_firewall_rule(Shared<FirewallState> cell) {
  const Result<void> r = change_rule(true);
  std::string message = r ? translate_or("firewall.added", "Firewall exception added.") : failure_text(r.error());
  const auto now = app_clock().mono_now();
  cell.with([&](FirewallState& s) {
    s.adding = false;
    if (r) s.rule_present = true;
    s.message = std::move(message);
    s.add_result_at = now;
  });
}

void remove_firewall_rule(Shared<FirewallState> cell) {
  const Result<void> r = change_rule(false);
  std::string message = r ? translate_or("firewall.removed", "Firewall exception removed.") : failure_text(r.error());
  cell.with([&](FirewallState& s) {
    s.adding = false;
    if (r) s.rule_present = false;
    s.message = std::move(message);
  });
}

}  // namespace quarn::gui
