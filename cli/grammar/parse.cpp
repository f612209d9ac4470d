#include "cli/grammar/parse.hpp"

#include "cli/grammar/commands.hpp"

namespace quarn::cli {

std::variant<Cli, ParseExit> parse_cli(const std::vector<std::string>& args) {
  auto parsed = build_cli_command()->parse(args);
  if (auto* exit = std::get_if<ParseExit>(&parsed)) return std::move(*exit);
  auto cli = cli_from_matches(std::get<Matches>(parsed));
  if (cli) return std::move(*cli);
  // The definition behind a parse is consumed; a fresh one gives the usage line of the message.
  return build_cli_command()->usage_error(cli.error().message);
}

std::variant<Cli, ParseExit> parse_cli(int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return parse_cli(args);
}

std::string cli_help_text(const std::vector<std::string>& path) { return build_cli_command()->help_text(path); }

}  // namespace quarn::cli
