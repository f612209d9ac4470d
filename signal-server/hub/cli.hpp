#pragma once
// The hub's command line: single- or double-dash flags, each value in the next argument. An
// argument that is not one of the flags, a flag without its value and a value that does not parse
// or is out of range refuse the whole command line: a mistyped flag or number must not start a hub
// on every interface or with limits nobody asked for.

#include <optional>
#include <string>
#include <vector>

#include "signal-server/base/hub_config.hpp"

namespace quarn::hub {

enum class CliOutcome { Run, Help, Refused };

// Fills `listen_addr` and the flag fields of `config` (which carries its defaults). Help and a
// refusal stop the reading at once; a refusal puts the line that says why into `refusal`.
CliOutcome read_command_line(const std::vector<std::string>& args, HubConfig& config, std::string& listen_addr,
                             std::string* refusal = nullptr);

// The usage text: every flag with its default, each line ending in a line feed.
const char* usage_text();

// Separate scans of the same arguments (the program name excluded).
bool wants_policy_validation(const std::vector<std::string>& args);
// Whether -migrate-again asks to import a file that was imported before.
bool wants_import_again(const std::vector<std::string>& args);
// The argument after the first -migrate-sqlite; nothing when the flag is last or absent.
std::optional<std::string> migrate_sqlite_arg(const std::vector<std::string>& args);

// Program arguments as text, invalid UTF-8 replaced by U+FFFD; argv[0] dropped.
std::vector<std::string> arguments_from(int argc, char** argv);

}  // namespace quarn::hub
