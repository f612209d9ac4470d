#include "platform/system_tools.hpp"

#include <cstdlib>
#include <system_error>

namespace quarn::platform {

std::filesystem::path system_root() {
  if (const char* v = std::getenv("SystemRoot"); v && *v) {
    std::filesystem::path p(v);
    if (p.is_absolute()) return p;
  }
  return std::filesystem::path("C:\\Windows");
}

std::optional<std::filesystem::path> system_tool_path(std::string_view tool) {
  auto path = system_root() / "System32";
  if (tool == "powershell")
    path = path / "WindowsPowerShell" / "v1.0" / "powershell.exe";
  else
    path /= std::string(tool) + ".exe";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  return path;
}

std::optional<ProcessCommand> system_tool_command(std::string_view tool) {
  auto path = system_tool_path(tool);
  if (!path) return std::nullopt;
  return ProcessCommand{*path, {}, system_root()};
}

void hide_own_console() {}

}  // namespace quarn::platform
