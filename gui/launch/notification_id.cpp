/*
 * Pairs the notification id's value names with their data and writes each pair with its own reg
 * run, reaching the tool through two callbacks that a caller can replace.
 */
#include "gui/launch/notification_id.hpp"

#include "platform/firewall_os.hpp"

namespace quarn::gui {

std::vector<std::pair<std::string, std::string>> notification_values(
    const std::optional<std::filesystem::path>& program_path) {
  std::vector<std::pair<std::string, std::string>> values{{"DisplayName", "Quarn"}};
  if (program_path) values.emplace_back("IconUri", program_path->string());
  return values;
}

ToolSeams system_tool_seams() {
  return ToolSeams{
      [] { return platform::system_tool_command("reg"); },
      [](const platform::ProcessCommand& cmd) {
        platform::SystemFirewallOs os;
        (void)os.run_wait(cmd);  // exit status and output are discarded, whatever they are
      },
  };
}

void register_notification_id(const ToolSeams& seams, const std::optional<std::filesystem::path>& program_path) {
  const std::string key = std::string("HKCU\\Software\\Classes\\AppUserModelId\\") + NOTIFICATION_APP_ID;
  for (const auto& [name, value] : notification_values(program_path)) {
    auto cmd = seams.find_reg();
    if (!cmd) return;
    // With /f reg overwrites an existing value without asking, so repeating the step never waits
    // for an answer.
    cmd->args = {"add", key, "/v", name, "/t", "REG_SZ", "/d", value, "/f"};
    seams.run(*cmd);
  }
}

}  // namespace quarn::gui
