#pragma once
// Registers the notification application id under the user's classes, so the desktop shows the
// program's notifications under its name and icon. This runs the system's reg tool, which Linux
// does not have: the step is built and skipped there, as when the tool is missing.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/system_tools.hpp"

namespace quarn::gui {

// The desktop entry the notifications name; the registration uses the same id.
inline constexpr const char* NOTIFICATION_APP_ID = "quarn-gui";

// The values written, in order: DisplayName, then IconUri when the program's path is known.
std::vector<std::pair<std::string, std::string>> notification_values(
    const std::optional<std::filesystem::path>& program_path);

// The seams: where the tool is (system_tool_command("reg")), and a run to completion whose
// outcome nobody looks at.
struct ToolSeams {
  std::function<std::optional<platform::ProcessCommand>()> find_reg;
  std::function<void(const platform::ProcessCommand&)> run;
};
ToolSeams system_tool_seams();

// One `reg add` per value; the tool is looked up before each, and a missing tool ends the step.
void register_notification_id(const ToolSeams& seams, const std::optional<std::filesystem::path>& program_path);

}  // namespace quarn::gui
