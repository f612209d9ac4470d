#pragma once
// Reading the process command line of `quarn` into its record, without the argument parser's
// headers: the entry calls this and either runs the command or prints and exits.

#include <string>
#include <variant>
#include <vector>

#include "cli/grammar/command_line.hpp"

namespace quarn::cli {

// What a parse that ends the program prints, and its exit status: help and version 0 on standard
// output, usage errors 2 on standard error.
struct ParseExit {
  int status = 0;
  std::string out;
  std::string err;
  // A refused command line's reason alone, for the --json error event; empty for help and version.
  std::string message = {};
};

// Parses the words after the program name. A conversion failure is reported as a usage error of a
// freshly built definition, like the parser's own.
std::variant<Cli, ParseExit> parse_cli(const std::vector<std::string>& args);
std::variant<Cli, ParseExit> parse_cli(int argc, const char* const* argv);

// The help text of `quarn` or of a command below it ({"cloud", "portal"}); empty for an unknown path.
std::string cli_help_text(const std::vector<std::string>& path = {});

}  // namespace quarn::cli
