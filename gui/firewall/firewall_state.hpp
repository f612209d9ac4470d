#pragma once
// The firewall's one status: filled once by the start-up check, changed by the add and remove jobs,
// read every frame by the views that show it.

#include <chrono>
#include <optional>
#include <string>

namespace quarn::gui {

struct FirewallState {
  bool checked = false;       // the start-up check has finished
  bool firewall_on = false;   // at least one firewall profile is enabled
  bool rule_present = false;  // the program's allow rule exists, as last checked, added or removed
  bool adding = false;        // an add or remove job runs
  std::optional<std::string> message;  // the last add or remove's result, translated
  // When the last add ended; its message then leaves by itself after 5 s.
  std::optional<std::chrono::steady_clock::time_point> add_result_at;
  bool prompt_dismissed = false;  // the user dismissed the strip's prompt; kept for the run
};

}  // namespace quarn::gui
