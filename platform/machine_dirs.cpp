/*
 * Names the fixed Linux folders for shared defaults and installed programs, and reads the
 * executable's path from /proc.
 */
#include "platform/machine_dirs.hpp"

#include <system_error>

namespace quarn::platform {

std::optional<std::filesystem::path> machine_defaults_dir() { return std::filesystem::path("/etc/quarn"); }

std::vector<std::string> program_files_roots() { return {"/opt"}; }

std::optional<std::filesystem::path> current_program_path() {
  std::error_code ec;
  // With the error_code overload an unreadable link gives none instead of throwing.
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return std::nullopt;
  return p;
}

}  // namespace quarn::platform
