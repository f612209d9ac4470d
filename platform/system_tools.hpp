#pragma once
// Locating the operating system's own tools (the shell, the firewall command, the browser launcher)
// without consulting PATH. On Linux the Windows folder does not exist, so lookups give nothing unless
// "SystemRoot" points at a folder laid out like one (tests do this).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::platform {

// "SystemRoot" when set to an absolute path, otherwise C:\Windows.
std::filesystem::path system_root();

// <root>/System32/<tool>.exe (powershell: WindowsPowerShell/v1.0/powershell.exe) when it is a regular file.
std::optional<std::filesystem::path> system_tool_path(std::string_view tool);

// A command ready for arguments: the tool's absolute path, run in the system root.
struct ProcessCommand {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::filesystem::path working_dir;
};
std::optional<ProcessCommand> system_tool_command(std::string_view tool);

// Hides the console window when this process is its only user; a console is not a window here.
void hide_own_console();

}  // namespace quarn::platform
