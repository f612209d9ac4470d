#pragma once
// Machine-wide places: the folder administrators put shared defaults in, the folders programs get
// installed under, and the running program's own path. On Windows these are %ProgramData%\quarn,
// the Program Files folders and the module path; on Linux the root-owned /etc/quarn and /opt, so no
// ordinary user can plant defaults that another user's programs would read.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quarn::platform {

// Where the machine-wide defaults.json lives.
std::optional<std::filesystem::path> machine_defaults_dir();

// The folders programs are installed under, as texts.
std::vector<std::string> program_files_roots();

// The running program's executable, or none when the system cannot tell.
std::optional<std::filesystem::path> current_program_path();

}  // namespace quarn::platform
