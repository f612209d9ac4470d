// Every program refuses what it cannot use: each flag its --help lists, given without its value or
// with a value of the wrong kind, ends the program at once with exit status 2 and a line that names
// the flag, before it serves, listens or opens a window; an unknown flag does the same, and --help
// answers with the usage.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <fmt/ranges.h>

#include "tests/support/build_paths.hpp"
#include "tests/support/ports.hpp"
#include "tests/support/process.hpp"

namespace quarn::e2e {
namespace {

using quarn::testing::program_path;
using quarn::testing::run_command;

// A program that read its command line wrongly would run on: it is stopped after this and fails.
constexpr auto ENDS_AT_ONCE = std::chrono::seconds(30);

struct ValuedFlag {
  std::vector<std::string> command;  // the subcommand path in front of the flag (quarn only)
  std::string flag;
  std::string placeholder;
  std::string text;                // the help's words on the flag, continuation lines joined
  std::optional<std::string> bad;  // a value of the wrong kind, where the help names the kind
};

class CommandLines : public ::testing::Test {
 protected:
  // Run with a home of their own and no display: a refusal must need neither.
  quarn::testing::CommandResult run(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> argv{program_path(program)};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_command(argv,
                       {{"HOME", home_.path()},
                        {"XDG_CONFIG_HOME", home_.path() + "/config"},
                        {"XDG_DATA_HOME", home_.path() + "/data"},
                        {"XDG_RUNTIME_DIR", home_.path()},
                        {"DISPLAY", ""},
                        {"WAYLAND_DISPLAY", ""}},
                       ENDS_AT_ONCE);
  }

  // The refusal's shape every program shares: status 2 and a line that names the flag.
  void expect_refused(const std::string& program, const std::vector<std::string>& args, const std::string& flag) {
    const auto r = run(program, args);
    EXPECT_EQ(r.exit_code, 2) << program << " " << fmt::format("{}", fmt::join(args, " ")) << "\n" << r.output;
    EXPECT_NE(r.output.find(flag), std::string::npos)
        << program << " " << fmt::format("{}", fmt::join(args, " ")) << "\n" << r.output;
  }

  // The help of quarn and of every subcommand under it, by the subcommand path.
  std::vector<std::pair<std::vector<std::string>, std::string>> quarn_helps();

  quarn::testing::TempDir home_{"quarn-command-lines"};
};

// A value of the kind the help names that the flag must refuse: a choice it does not list, a word
// for a number, and on the hub a word for an address and an empty path or origin. None where any text would do.
std::optional<std::string> bad_value(const ValuedFlag& f, bool hub) {
  static const std::regex numeric(R"(^(N|P|SECS|MBPS|MB|STREAMS|COUNT|PORT|MS|BYTES|DAYS)$)");
  static const std::regex numeric_default(R"(\[default: [0-9.]+\])");
  if (f.text.find("[possible values:") != std::string::npos) return "no-such-choice";
  if (std::regex_match(f.placeholder, numeric) || std::regex_search(f.text, numeric_default)) return "x";
  if (hub && f.placeholder == "ADDR") return "x";
  if (hub && (f.placeholder == "PATH" || f.placeholder == "ORIGIN")) return "";
  return std::nullopt;
}

// "  --flag PLACEHOLDER   text": the flags of a help listing that take a value.
std::vector<ValuedFlag> valued_flags(const std::string& help, const std::vector<std::string>& command,
                                     bool hub = false) {
  std::vector<ValuedFlag> out;
  static const std::regex flag_line(R"(^  +(?:-[\w-]+, ?)*(-{1,2}[a-z][\w-]*) ([A-Z][A-Z_]*)\b(.*)$)");
  static const std::regex other_flag(R"(^  +-)");
  std::istringstream in(help);
  bool in_flag = false;
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_match(line, m, flag_line)) {
      out.push_back({command, m[1], m[2], m[3], std::nullopt});
      in_flag = true;
    } else if (in_flag && line.starts_with("          ") && !std::regex_search(line, other_flag)) {
      out.back().text += " " + line;
    } else {
      in_flag = false;
    }
  }
  for (auto& f : out) f.bad = bad_value(f, hub);
  return out;
}

// The subcommands a quarn help lists, "help" left out.
std::vector<std::string> subcommands(const std::string& help) {
  std::vector<std::string> out;
  const auto at = help.find("\nSubcommands:\n");
  if (at == std::string::npos) return out;
  std::istringstream in(help.substr(at + 14));
  static const std::regex line(R"(^  ([a-z][\w-]*)\s.*$|^  ([a-z][\w-]*)$)");
  for (std::string text; std::getline(in, text) && !text.empty();) {
    std::smatch m;
    if (!std::regex_match(text, m, line)) continue;
    const std::string name = m[1].matched ? m[1].str() : m[2].str();
    if (name != "help") out.push_back(name);
  }
  return out;
}

std::vector<std::pair<std::vector<std::string>, std::string>> CommandLines::quarn_helps() {
  std::vector<std::pair<std::vector<std::string>, std::string>> out;
  std::vector<std::vector<std::string>> commands{{}};
  for (std::size_t i = 0; i < commands.size(); ++i) {
    std::vector<std::string> args = commands[i];
    args.push_back("--help");
    const auto help = run("quarn", args);
    EXPECT_EQ(help.exit_code, 0) << help.output;
    for (const auto& sub : subcommands(help.output)) {
      auto next = commands[i];
      next.push_back(sub);
      commands.push_back(std::move(next));
    }
    out.emplace_back(commands[i], help.output);
  }
  return out;
}

TEST_F(CommandLines, QuarnRefusesEveryValuedFlagWithoutOrWithABadValue) {
  std::vector<ValuedFlag> flags;
  const auto helps = quarn_helps();
  for (const auto& [command, help] : helps)
    for (auto& f : valued_flags(help, command)) flags.push_back(std::move(f));
  ASSERT_GT(helps.size(), 20u);
  ASSERT_GT(flags.size(), 50u);
  for (const auto& f : flags) {
    std::vector<std::string> args = f.command;
    args.push_back(f.flag);
    expect_refused("quarn", args, f.flag);
    if (!f.bad) continue;
    args.push_back(*f.bad);
    expect_refused("quarn", args, f.flag);
  }
  expect_refused("quarn", {"--no-such-flag"}, "--no-such-flag");
}

TEST_F(CommandLines, HubRefusesEveryValuedFlagWithoutOrWithABadValueBeforeItListens) {
  const auto help = run("quarn_signal", {"--help"});
  ASSERT_EQ(help.exit_code, 0) << help.output;
  const auto flags = valued_flags(help.output, {}, true);
  ASSERT_GE(flags.size(), 11u) << help.output;
  // Each case gives a free port first: a hub that read its command line wrongly would serve there.
  const std::string addr = fmt::format("127.0.0.1:{}", quarn::testing::free_tcp_port());
  for (const auto& f : flags) {
    SCOPED_TRACE(f.flag);
    expect_refused("quarn_signal", {"-addr", addr, f.flag}, f.flag);
    ASSERT_TRUE(f.bad) << "every hub flag's value has a kind";
    expect_refused("quarn_signal", {"-addr", addr, f.flag, *f.bad}, f.flag);
  }
  for (const char* unknown : {"-nope", "--addr=:1", "stray"}) expect_refused("quarn_signal", {unknown}, unknown);
}

TEST_F(CommandLines, DaemonRefusesEveryValuedFlagWithoutOrWithABadValueBeforeItListens) {
  const auto help = run("quarnd", {"--help"});
  ASSERT_EQ(help.exit_code, 0) << help.output;
  // The usage is one line: "[--flag value]" for each valued flag.
  std::vector<std::string> flags;
  static const std::regex valued(R"(\[(--[a-z][\w-]*) [^\[\]]+\])");
  for (std::sregex_iterator it(help.output.begin(), help.output.end(), valued), end; it != end; ++it)
    flags.push_back((*it)[1]);
  EXPECT_EQ(flags, (std::vector<std::string>{"--addr", "--signal", "--signal-addr"})) << help.output;
  const std::string addr = fmt::format("127.0.0.1:{}", quarn::testing::free_tcp_port());
  for (const auto& flag : flags) {
    SCOPED_TRACE(flag);
    expect_refused("quarnd", {"--no-open", "--addr", addr, flag}, flag);
    expect_refused("quarnd", {"--no-open", "--addr", addr, flag, "x"}, flag);
  }
  for (const char* unknown : {"--nope", "-v", "--console=1", "serve"})
    expect_refused("quarnd", {"--no-open", "--addr", addr, unknown}, unknown);
}

TEST_F(CommandLines, WindowAnswersHelpAndRefusesUnknownFlagsWithoutADisplay) {
  const auto help = run("quarn_gui", {"--help"});
  EXPECT_EQ(help.exit_code, 0) << help.output;
  for (const char* form : {"FILE...", "quarn://receive/CODE", "--help"})
    EXPECT_NE(help.output.find(form), std::string::npos) << help.output;
  EXPECT_EQ(run("quarn_gui", {"-h"}).output, help.output);
  // The window has no valued flag: every flag its help lists but help itself is unknown to it.
  EXPECT_TRUE(valued_flags(help.output, {}).empty()) << help.output;
  for (const char* unknown : {"--nope", "-x", "--help=1", "--addr"}) expect_refused("quarn_gui", {unknown}, unknown);
}

// The README names only flags a program has, and the hub's defaults as its help gives them: each flag
// in a quoted command line or at the start of a quoted text is looked up in the help of the program
// it belongs to (quarn's own and its subcommands' for the rest).
TEST_F(CommandLines, TheReadmesFlagsAndDefaultsAreThePrograms) {
  const std::string readme = quarn::testing::read_file_text(quarn::testing::source_path("README.md").string());
  ASSERT_FALSE(readme.empty());
  std::string quarn_help;
  for (const auto& [command, help] : quarn_helps()) quarn_help += help;
  const std::string hub_help = run("quarn_signal", {"--help"}).output;
  const std::string daemon_help = run("quarnd", {"--help"}).output;
  const std::string window_help = run("quarn_gui", {"--help"}).output;
  const auto listed = [](const std::string& help, const std::string& flag) {
    static const std::regex boundary(R"([^\w-])");
    for (auto at = help.find(flag); at != std::string::npos; at = help.find(flag, at + 1)) {
      const bool starts = at == 0 || std::regex_match(help.substr(at - 1, 1), boundary);
      const auto end = at + flag.size();
      const bool ends = end == help.size() || std::regex_match(help.substr(end, 1), boundary);
      if (starts && ends) return true;
    }
    return false;
  };
  // Quoted texts outside the fenced examples, a quote that wraps a line read as one.
  static const std::regex fenced(R"(```[\s\S]*?```)");
  const std::string prose = std::regex_replace(readme, fenced, "");
  static const std::regex quoted(R"(`([^`]+)`)");
  static const std::regex flag_word(R"((^|\s)(--?[a-z][a-z0-9-]*))");
  std::size_t checked = 0;
  for (std::sregex_iterator it(prose.begin(), prose.end(), quoted), end; it != end; ++it) {
    std::string text = (*it)[1];
    std::replace(text.begin(), text.end(), '\n', ' ');
    std::string program;
    if (text.starts_with("quarn_signal ") || (text.starts_with("-") && !text.starts_with("--"))) program = "hub";
    else if (text.starts_with("quarnd ")) program = "daemon";
    else if (text.starts_with("quarn_gui ")) program = "window";
    else if (text.starts_with("quarn ") || text.starts_with("--")) program = "quarn";
    else continue;
    const std::string& help = program == "hub"      ? hub_help
                              : program == "daemon" ? daemon_help
                              : program == "window" ? window_help
                                                    : quarn_help;
    for (std::sregex_iterator f(text.begin(), text.end(), flag_word), fend; f != fend; ++f) {
      const std::string flag = (*f)[2];
      // A daemon flag written where the text names the daemon in words ("--embed-signal [...]").
      const bool found = listed(help, flag) || (program == "quarn" && listed(daemon_help, flag));
      EXPECT_TRUE(found) << "README `" << text << "`: " << flag << " is not in the " << program << "'s help";
      ++checked;
    }
  }
  EXPECT_GT(checked, 40u);

  // The hub's flag list: "- `-flag X`: ..., default D" as the help's line for the flag says it.
  static const std::regex hub_item(R"(\n- `(-[a-z-]+)[^`]*`[^\n]*(?:\n  [^\n]*)*)");
  static const std::regex stated_default(R"(default `?([^`\s,;)]+)`?)");
  std::size_t defaults = 0;
  for (std::sregex_iterator it(readme.begin(), readme.end(), hub_item), end; it != end; ++it) {
    const std::string item = (*it)[0], flag = (*it)[1];
    std::smatch d;
    if (!std::regex_search(item, d, stated_default)) continue;
    std::istringstream in(hub_help);
    bool agrees = false;
    for (std::string line; std::getline(in, line);)
      if (line.find("  " + flag + " ") == 0 && line.find("default " + d[1].str()) != std::string::npos) agrees = true;
    EXPECT_TRUE(agrees) << flag << ": the README says default " << d[1] << "\n" << hub_help;
    ++defaults;
  }
  EXPECT_GE(defaults, 4u);
  // The daemon's addresses as its usage gives them.
  for (const char* stated : {"--addr 127.0.0.1:7777", "--signal-addr 127.0.0.1:8080"})
    EXPECT_NE(daemon_help.find(stated), std::string::npos) << stated;
  EXPECT_NE(readme.find("http://127.0.0.1:7777/"), std::string::npos);
  EXPECT_NE(readme.find("own on 127.0.0.1:8080"), std::string::npos);
}

}  // namespace
}  // namespace quarn::e2e
