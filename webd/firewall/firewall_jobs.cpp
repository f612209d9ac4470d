#include "webd/firewall/firewall_jobs.hpp"

#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "core/firewall.hpp"

namespace quarn::webd {

namespace {

// The add or the remove; the texts are the page's.
struct Change {
  bool add;
  std::string_view done;
  std::string_view failed;
};
constexpr Change ADD{true, "Firewall exception added.", "Could not add firewall exception: "};
constexpr Change REMOVE{false, "Firewall exception removed.", "Could not remove firewall exception: "};

void change_rules(FirewallRecord& record, const Change& change) {
  Result<void> outcome;
  if (const auto exe = program_path_text()) {
    const std::string script = change.add ? firewall_add_script(*exe) : firewall_remove_script(*exe);
    outcome = apply_firewall_script(script, change.add);
  } else {
    outcome = fail(ErrorKind::NotFound, "cannot resolve this program's path");
  }
  std::lock_guard lock(record.lock);
  FirewallState& s = record.state;
  s.busy = false;
  if (outcome) {
    s.rule_present = change.add;
    s.message = std::string(change.done);
  } else {
    s.message = std::string(change.failed) + outcome.error().message;
  }
}

}  // namespace

void compute_firewall_state(FirewallRecord& record, const std::function<void(std::string_view)>& print) {
  const bool on = firewall_is_on();
  const bool rule = firewall_rule_exists();
  std::lock_guard lock(record.lock);
  record.state.checked = true;
  record.state.enabled = on;
  record.state.rule_present = rule;
  if (on && !rule) print(FIREWALL_HINT);
}

void start_firewall_probe(std::shared_ptr<FirewallRecord> record, std::function<void(std::string_view)> print) {
  std::thread([record = std::move(record), print = std::move(print)] { compute_firewall_state(*record, print); })
      .detach();
}

void add_firewall_exception(FirewallRecord& record) { change_rules(record, ADD); }
void remove_firewall_exception(FirewallRecord& record) { change_rules(record, REMOVE); }

}  // namespace quarn::webd
