/*
 * Fills a FirewallRecord from the system's firewall and carries out the adding and removing of
 * this program's rule. The system calls run before the record's lock is taken, which then covers
 * the update of the state. One process-wide slot holds the latest probe thread until a newer probe
 * or a wait takes it out and joins it.
 */
#include "webd/firewall/firewall_jobs.hpp"

#include <mutex>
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
  // Ends in a colon and a space because the error's message is appended to it.
  std::string_view failed;
};
constexpr Change ADD{true, "Firewall exception added.", "Could not add firewall exception: "};
constexpr Change REMOVE{false, "Firewall exception removed.", "Could not remove firewall exception: "};

// Runs the script on the caller's thread and clears busy on success and failure alike. A failure
// leaves rule_present at its last known value.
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
  // The lock is still held here, so print must not take it again.
  if (on && !rule) print(FIREWALL_HINT);
}

namespace {

// Never destroyed, so a thread still held at exit does not end the process.
std::mutex& probe_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::thread& probe_thread() {
  static auto* t = new std::thread;
  return *t;
}

}  // namespace

void start_firewall_probe(std::shared_ptr<FirewallRecord> record, std::function<void(std::string_view)> print) {
  std::thread probe([record = std::move(record), print = std::move(print)] { compute_firewall_state(*record, print); });
  std::thread earlier;
  {
    std::lock_guard lock(probe_mutex());
    // The exchange empties the slot before refilling it; assigning over a joinable std::thread
    // would end the process.
    earlier = std::exchange(probe_thread(), std::move(probe));
  }
  // Joined outside the mutex, so a slow probe does not block others at the slot.
  if (earlier.joinable()) earlier.join();
}

void wait_firewall_probe() {
  std::thread probe;
  {
    std::lock_guard lock(probe_mutex());
    // Leaves the slot empty, so a second wait returns at once.
    probe = std::move(probe_thread());
  }
  if (probe.joinable()) probe.join();
}

void add_firewall_exception(FirewallRecord& record) { change_rules(record, ADD); }
void remove_firewall_exception(FirewallRecord& record) { change_rules(record, REMOVE); }

}  // namespace quarn::webd
