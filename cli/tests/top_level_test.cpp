/*
 * Feeds complete command lines to the parser and checks the result at the level above the single
 * subcommands. A line expected to end the program goes through parse_exit, which gives the exit
 * status and the text for standard output and standard error; a line expected to yield a command
 * goes through parse_ok, and get_as takes the wanted command type out of it. Help and version
 * requests end with status 0, refusals with status 2. The tests share no state, so they can run in
 * any order.
 */
#include <gtest/gtest.h>

#include <string>

#include "cli/tests/parse_helpers.hpp"

namespace quarn::cli {
namespace {

using testing::Args;
using testing::get_as;
using testing::parse_exit;
using testing::parse_ok;

// With no arguments the full help goes to standard error and standard output stays empty, so a
// script that reads the output never takes the help for a result.
TEST(TopLevel, AloneShowsHelpAsUsageError) {
  auto exit = parse_exit({});
  EXPECT_EQ(exit.status, 2);
  EXPECT_TRUE(exit.out.empty());
  EXPECT_NE(exit.err.find("Fast, secure peer-to-peer file transfer"), std::string::npos);
  EXPECT_NE(exit.err.find("Usage: quarn"), std::string::npos);
}

TEST(TopLevel, HelpListsTheEighteenSubcommandsInOrder) {
  auto exit = parse_exit({"--help"});
  EXPECT_EQ(exit.status, 0);
  const std::string& help = exit.out;
  // Nineteen entries: the eighteen that the test's name counts, then help, which has to be listed
  // last.
  const char* names[] = {"send",  "batch", "code",  "interfaces", "egress-check",  "speed-check",
                         "speedtest", "benchmark", "recv", "s3", "cloud", "tag",
                         "login", "logout", "whoami", "profile-reset", "diagnostics", "config", "help"};
  std::size_t at = help.find("Subcommands:");
  ASSERT_NE(at, std::string::npos);
  for (const char* name : names) {
    // The newline and two spaces in front and the space behind tie the match to the start of a
    // row, so "code" inside a description does not count. Searching from the previous match is
    // what checks the order: a name listed too early is not found any more.
    const std::size_t next = help.find(std::string("\n  ") + name + " ", at);
    ASSERT_NE(next, std::string::npos) << name;
    EXPECT_GT(next, at) << name;
    at = next;
  }
}

// A lone --json is not an empty command line, so the short error appears instead of the full help
// that an empty one gets.
TEST(TopLevel, OptionsWithoutSubcommandReportTheMissingSubcommand) {
  auto exit = parse_exit({"--json"});
  EXPECT_EQ(exit.status, 2);
  EXPECT_NE(exit.err.find("subcommand is required"), std::string::npos) << exit.err;
  EXPECT_EQ(exit.err.find("Fast, secure"), std::string::npos) << "the help replaces only an empty command line";
}

// The refusal names what is wrong: an unknown flag before a missing subcommand, a valued option
// given last before a missing positional.
TEST(TopLevel, RefusalsNameTheFlag) {
  struct Case {
    Args args;
    // Text that the error must contain. For {"--json", "-q"} it is "-q": the valid flag before it
    // is passed over, and the missing subcommand is not what gets reported.
    const char* names;
  };
  const Case cases[] = {
      {{"--no-such-flag"}, "--no-such-flag"},
      {{"--json", "-q"}, "-q"},
      {{"cloud", "portal", "create", "--dest"}, "--dest"},
      {{"cloud", "portal", "edit", "--dest"}, "--dest"},
      {{"send", "--bandwidth"}, "--bandwidth"},
      {{"recv", "--out"}, "--out"},
  };
  for (const auto& c : cases) {
    auto exit = parse_exit(c.args);
    EXPECT_EQ(exit.status, 2) << c.names;
    EXPECT_NE(exit.err.find(c.names), std::string::npos) << exit.err;
  }
}

TEST(TopLevel, VersionOnlyOnTopLevel) {
  for (const char* flag : {"--version", "-V"}) {
    auto exit = parse_exit({flag});
    EXPECT_EQ(exit.status, 0);
    // The whole output is compared, newline included, so this line has to change together with the
    // program's version.
    EXPECT_EQ(exit.out, "quarn 0.28.1\n");
  }
  EXPECT_EQ(parse_exit({"code", "--version"}).status, 2);
}

// Neither case differences nor shortened names are accepted: "--al" does not stand for --all, nor
// "--js" for --json, even where just one option would fit.
TEST(TopLevel, NamesMustBeExactAndWhole) {
  for (const Args& args : {Args{"Send", "a"}, Args{"snd", "a"}, Args{"recv", "--al"}, Args{"recv", "--ALL"},
                           Args{"send", "a", "--mirror", "x"}, Args{"--js", "code"}}) {
    auto exit = parse_exit(args);
    // The message reads args[1], so each list above needs at least two words.
    EXPECT_EQ(exit.status, 2) << args[0] << " " << args[1];
  }
  EXPECT_NE(parse_exit({"Send"}).err.find("unrecognized subcommand 'Send'"), std::string::npos);
}

// A global option may come before the subcommand, after its positionals or below nested
// subcommands, and it lands in the same top-level field each time. The last block checks that
// setting one global leaves the others at false or unset.
TEST(TopLevel, GlobalsAreAcceptedAtAnyDepth) {
  EXPECT_TRUE(parse_ok({"--json", "send", "a.bin"}).json);
  EXPECT_TRUE(parse_ok({"send", "a.bin", "b.bin", "--json"}).json);
  EXPECT_TRUE(parse_ok({"cloud", "portal", "list", "--json"}).json);
  EXPECT_TRUE(parse_ok({"speedtest", "--json"}).json);
  EXPECT_TRUE(parse_ok({"benchmark", "hardware", "--json", "--mb", "64"}).json);
  EXPECT_TRUE(parse_ok({"tag", "contacts", "add", "bob", "--require-verify"}).require_verify);

  auto cli = parse_ok({"--json", "recv", "--all"});
  EXPECT_TRUE(cli.json);
  EXPECT_TRUE(get_as<Recv>(cli.command).all);
  EXPECT_FALSE(cli.no_usage_stats);
  EXPECT_FALSE(cli.no_connection_diagnostics);
  EXPECT_FALSE(cli.assume_yes);
  EXPECT_FALSE(cli.require_verify);
  EXPECT_FALSE(cli.security_profile.has_value());
}

TEST(TopLevel, YesHasAShortFormAndAnAlias) {
  for (const char* flag : {"-y", "--yes", "--assume-sas-verified"}) {
    EXPECT_TRUE(parse_ok({flag, "recv"}).assume_yes) << flag;
    EXPECT_TRUE(parse_ok({"recv", flag}).assume_yes) << flag;
  }
  // The count runs over the whole line and over all spellings: -y before the subcommand and --yes
  // after it are the same flag, given twice.
  EXPECT_EQ(parse_exit({"-y", "recv", "--yes"}).status, 2) << "a global flag given twice";
  EXPECT_EQ(parse_exit({"--json", "--json", "recv"}).status, 2);
}

TEST(TopLevel, SecurityProfileIsOptionalAndExact) {
  EXPECT_FALSE(parse_ok({"recv"}).security_profile.has_value());
  EXPECT_EQ(parse_ok({"--security-profile", "paranoid", "recv"}).security_profile, SecurityProfile::Paranoid);
  EXPECT_EQ(parse_ok({"recv", "--security-profile=simple"}).security_profile, SecurityProfile::Simple);
  // The capital letter alone makes the word wrong, and the error then lists the accepted words in
  // their order.
  auto exit = parse_exit({"--security-profile", "Paranoid", "recv"});
  EXPECT_EQ(exit.status, 2);
  EXPECT_NE(exit.err.find("simple, standard, paranoid"), std::string::npos) << exit.err;
}

// The same options are accepted after their subcommand; placed before it they are refused, because
// there only global options are known.
TEST(TopLevel, SubcommandOptionsBelongToTheSubcommand) {
  EXPECT_EQ(parse_exit({"--cipher", "aes128", "send", "a"}).status, 2);
  EXPECT_EQ(parse_exit({"--code", "x", "recv"}).status, 2);
}

// An attached value is refused whatever it says, so "=false" is no way to switch a flag off.
TEST(TopLevel, FlagsTakeNoValue) {
  EXPECT_EQ(parse_exit({"--json=true", "recv"}).status, 2);
  EXPECT_EQ(parse_exit({"recv", "--all=false"}).status, 2);
}

TEST(TopLevel, HelpSubcommandAndFlag) {
  auto exit = parse_exit({"help", "recv"});
  EXPECT_EQ(exit.status, 0);
  EXPECT_NE(exit.out.find("Receive files from a peer"), std::string::npos);
  EXPECT_NE(parse_exit({"help", "cloud", "portal"}).out.find("quarn cloud portal"), std::string::npos);
  EXPECT_EQ(parse_exit({"help", "nope"}).status, 2);
  auto cloud_help = parse_exit({"cloud", "--help"});
  EXPECT_EQ(cloud_help.status, 0);
  EXPECT_NE(cloud_help.out.find("quarn Cloud"), std::string::npos);
  EXPECT_NE(parse_exit({"-h"}).out.find("Print help"), std::string::npos);
}

// A group needs one of its own subcommands. Given alone it acts like the empty command line: its
// help goes to standard error with status 2, while asking for the same help with --help gives
// status 0.
TEST(TopLevel, GroupsGivenAloneShowTheirHelpAsUsageError) {
  const std::pair<const char*, const char*> groups[] = {
      {"benchmark", "Local hardware benchmark"}, {"diagnostics", "Local transfer diagnostics"},
      {"config", "Read and change the settings profile"}, {"s3", "Cloud object-storage integrations"},
      {"cloud", "quarn Cloud"}, {"tag", "quarntag"}};
  for (auto [group, about] : groups) {
    auto exit = parse_exit({group});
    EXPECT_EQ(exit.status, 2) << group;
    EXPECT_NE(exit.err.find(about), std::string::npos) << group << ": " << exit.err;
    EXPECT_NE(exit.err.find(std::string("quarn ") + group), std::string::npos) << group;
  }
  // Unlike at the top level, where this file checks that --json alone gets a short error, here
  // only the status is checked.
  EXPECT_EQ(parse_exit({"--json", "cloud"}).status, 2);
  EXPECT_NE(parse_exit({"cloud", "portal"}).err.find("quarn cloud portal"), std::string::npos);
}

// A separate "-5" is read as an option and refused by that name, while "--bandwidth=-5" gives
// -5.0. The parser therefore sets no lower bound on the number.
TEST(TopLevel, ANumberAfterAnOptionMustBeAttached) {
  auto exit = parse_exit({"recv", "--bandwidth", "-5"});
  EXPECT_EQ(exit.status, 2);
  EXPECT_NE(exit.err.find("'-5'"), std::string::npos);
  EXPECT_EQ(get_as<Recv>(parse_ok({"recv", "--bandwidth=-5"}).command).path_args.conn.bandwidth, -5.0);
  // After "--" everything is a positional value.
  EXPECT_EQ(get_as<Send>(parse_ok({"send", "--", "-5"}).command).file, (std::vector<std::string>{"-5"}));
}

}  // namespace
}  // namespace quarn::cli
