// Every program refuses what it cannot use: each flag its --help lists, given without its value or
// with a value of the wrong kind, ends the program at once with exit status 2 and a line that names
// the flag, before it serves, listens or opens a window; an unknown flag does the same, and --help
// answers with the usage.

#include <gtest/gtest.h>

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

TEST_F(CommandLines, QuarnRefusesEveryValuedFlagWithoutOrWithABadValue) {
  std::vector<ValuedFlag> flags;
  std::vector<std::vector<std::string>> commands{{}};
  for (std::size_t i = 0; i < commands.size(); ++i) {
    std::vector<std::string> args = commands[i];
    args.push_back("--help");
    const auto help = run("quarn", args);
    ASSERT_EQ(help.exit_code, 0) << help.output;
    for (auto& f : valued_flags(help.output, commands[i])) flags.push_back(std::move(f));
    for (const auto& sub : subcommands(help.output)) {
      auto next = commands[i];
      next.push_back(sub);
      commands.push_back(std::move(next));
    }
  }
  ASSERT_GT(commands.size(), 20u);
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

}  // namespace
}  // namespace quarn::e2e
