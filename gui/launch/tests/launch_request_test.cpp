/*
 * Checks how arguments become a launch request and which reg commands the notification step runs.
 * The tables feed argument lists to the parser with a fake existence check, so they touch no
 * files; one test uses a real temporary directory to cover the default check. The registration
 * test swaps both seams for lambdas that count lookups and record the commands, so it runs no
 * tool.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "gui/launch/launch_request.hpp"
#include "gui/launch/notification_id.hpp"
#include "tests/support/process.hpp"

namespace quarn::gui {
namespace {

// Exactly the shortest length accepted, so dropping one letter with substr(1) gives a code that is
// too short.
const std::string CODE26 = "abcdefghijklmnopqrstuvwxyz";

struct ArgsCase {
  const char* name;
  std::vector<std::string> args;
  // Empty when the arguments ask for nothing, which a bad link and a list of missing paths both
  // do.
  std::optional<LaunchRequest> want;
};

// Paths named "have*" exist, every other one does not.
bool fake_exists(const std::string& p) { return p.rfind("have", 0) == 0; }

// The accepted and refused lengths sit right at the bounds: 254 + 2 = 256 bytes pass and 257 fail.
// In the row with extra pieces the query goes first, then receive, the code and extra remain, and
// the third is ignored.
TEST(LaunchArgs, TableOfCommandLines) {
  const std::vector<ArgsCase> cases = {
      {"receive link", {"quarn://receive/" + CODE26}, ReceiveLaunch{CODE26}},
      {"short verb, prefix in upper case", {"QUARN://R/" + CODE26}, ReceiveLaunch{CODE26}},
      {"code straight after the prefix", {"quarn://" + CODE26}, ReceiveLaunch{CODE26}},
      {"extra pieces, query and fragment", {"quarn://receive/" + CODE26 + "/extra?x=1#y"}, ReceiveLaunch{CODE26}},
      {"Receive capitalised", {"quarn://Receive/" + CODE26}, ReceiveLaunch{CODE26}},
      {"256-byte code with - and _", {"quarn://r/" + std::string(254, 'A') + "-_"},
       ReceiveLaunch{std::string(254, 'A') + "-_"}},
      {"25-character code", {"quarn://receive/" + CODE26.substr(1)}, std::nullopt},
      {"257-byte code", {"quarn://r/" + std::string(257, 'a')}, std::nullopt},
      {"code with a dot", {"quarn://receive/" + CODE26 + "."}, std::nullopt},
      {"code with a plus", {"quarn://receive/abc+" + CODE26}, std::nullopt},
      {"verb in upper case", {"quarn://RECEIVE/" + CODE26}, std::nullopt},
      {"unknown verb", {"quarn://x/" + CODE26}, std::nullopt},
      {"verb without a code", {"quarn://receive"}, std::nullopt},
      {"only slashes", {"quarn:////"}, std::nullopt},
      {"file then link: the link wins", {"have-a", "quarn://r/" + CODE26}, ReceiveLaunch{CODE26}},
      {"file then bad link: nothing", {"have-a", "quarn://r/short"}, std::nullopt},
      {"link then file: the file is never looked at", {"quarn://r/" + CODE26, "have-a"}, ReceiveLaunch{CODE26}},
      {"two files and a missing path", {"have-b", "missing", "have-a"}, SendLaunch{{"have-b", "have-a"}}},
      {"an option alone", {"--verbose"}, std::nullopt},
      {"options and empties skipped", {"", "-x", "have-a"}, SendLaunch{{"have-a"}}},
      {"the bare prefix is a path, and missing", {"quarn://"}, std::nullopt},
      {"nothing", {}, std::nullopt},
      {"invalid UTF-8 ignored, not a stop", {"have-\xff", "have-a"}, SendLaunch{{"have-a"}}},
      {"invalid UTF-8 in a link ignored", {"quarn://r/\xc3" + CODE26, "have-a"}, SendLaunch{{"have-a"}}},
  };
  for (const auto& c : cases) {
    const auto got = parse_launch_args(c.args, fake_exists);
    EXPECT_EQ(got.has_value(), c.want.has_value()) << c.name;
    // Whether both are present was checked above; this only keeps an empty optional from being
    // read below.
    if (!got || !c.want) continue;
    // The kinds must match before std::get, which throws when the variant holds the other one.
    ASSERT_EQ(got->index(), c.want->index()) << c.name;
    if (auto* r = std::get_if<ReceiveLaunch>(&*got)) {
      EXPECT_EQ(r->code, std::get<ReceiveLaunch>(*c.want).code) << c.name;
    }
    if (auto* s = std::get_if<SendLaunch>(&*got)) {
      EXPECT_EQ(s->paths, std::get<SendLaunch>(*c.want).paths) << c.name;
    }
  }
}

// Options come before any window: help, or a refusal of what the window does not know.
TEST(LaunchArgs, OptionsOfTheCommandLine) {
  struct Case {
    std::vector<std::string> args;
    bool help;
    std::string refusal;
  };
  // The order of options matters: help before an unknown option gives help, the reverse gives the
  // refusal. The byte FF is not valid UTF-8 and shows up in the message as U+FFFD.
  const Case cases[] = {
      {{"--help"}, true, ""},
      {{"have-a", "-h"}, true, ""},
      {{"--help", "--verbose"}, true, ""},
      {{"--verbose"}, false, "quarn_gui: unknown option --verbose"},
      {{"have-a", "-x"}, false, "quarn_gui: unknown option -x"},
      {{"-"}, false, "quarn_gui: unknown option -"},
      {{"--x\xff"}, false, "quarn_gui: unknown option --x\uFFFD"},
      {{"--verbose", "--help"}, false, "quarn_gui: unknown option --verbose"},
  };
  for (const auto& c : cases) {
    const LaunchCommandLine got = read_launch_command_line(c.args, fake_exists);
    // The last argument labels a failure, so each row needs at least one.
    EXPECT_EQ(got.help, c.help) << c.args.back();
    EXPECT_EQ(got.refusal, c.refusal) << c.args.back();
    // No request is made even where have-a exists, since an option ends the reading before paths
    // are looked at.
    EXPECT_FALSE(got.request) << c.args.back();
  }
  // A span cannot be made from a bare braced list here, so the vector is spelled out; it lives
  // until the call returns.
  const LaunchCommandLine files = read_launch_command_line(std::vector<std::string>{"have-a", "missing"}, fake_exists);
  EXPECT_FALSE(files.help);
  EXPECT_EQ(files.refusal, "");
  ASSERT_TRUE(files.request);
  EXPECT_EQ(std::get<SendLaunch>(*files.request).paths, std::vector<std::string>{"have-a"});
  for (const char* form : {"[FILE...]", "quarn://receive/CODE", "--help"})
    EXPECT_NE(GUI_USAGE.find(form), std::string_view::npos) << form;
}

TEST(LaunchArgs, IsAppLink) {
  // The bare prefix fails because something must follow it. C3 is 11000011 in binary and starts a
  // character, so it passes, while 80 is 10000000 and only continues one.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"quarn://", false},
      {"quarn:/", false},
      {"QUARN://" + CODE26, true},
      {"QuArN://x", true},
      {"quarn://\x80rest", false},  // the ninth byte continues a character
      {"quarn://\xc3\xa9", true},
      {"quarn:x/abc", false},
      {"https://quarn.app", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(is_app_link(text), want) << text;
}

TEST(LaunchArgs, RealPathsKeepTheirTextAndOrder) {
  // Inside this namespace testing means quarn::testing, not GoogleTest's own namespace.
  testing::TempDir dir;
  const std::string file = dir.path() + "/a.txt";
  std::ofstream(file) << "x";
  const std::string folder = dir.path() + "/sub";
  std::filesystem::create_directory(folder);
  const std::string dangling = dir.path() + "/link";
  // A symbolic link can be created without its target. The default check follows it, finds nothing
  // and leaves it out.
  std::filesystem::create_symlink(dir.path() + "/nowhere", dangling);
  // The folder comes before the file although a.txt sorts before sub, so a sorted result would
  // fail.
  const std::vector<std::string> args = {folder, dir.path() + "/missing", dangling, file};
  const auto got = parse_launch_args(args);
  ASSERT_TRUE(got && std::holds_alternative<SendLaunch>(*got));
  EXPECT_EQ(std::get<SendLaunch>(*got).paths, (std::vector<std::string>{folder, file}));
}

TEST(NotificationId, RunsRegOncePerValueWhileTheToolIsThere) {
  struct Case {
    const char* name;
    int tool_calls_present;  // how many lookups find the tool before it goes
    std::optional<std::filesystem::path> program;
    // Each entry is a name and its data joined by an equals sign, in the order the runs happen.
    std::vector<std::string> want_values;
  };
  const std::vector<Case> cases = {
      {"both values", 99, "/opt/quarn/quarn_gui", {"DisplayName=Quarn", "IconUri=/opt/quarn/quarn_gui"}},
      {"no program path: the name only", 99, std::nullopt, {"DisplayName=Quarn"}},
      {"tool gone after the first", 1, "/p", {"DisplayName=Quarn"}},
      {"no tool: nothing runs", 0, "/p", {}},
  };
  for (const auto& c : cases) {
    int lookups = 0;
    std::vector<std::string> seen;
    ToolSeams seams{
        [&]() -> std::optional<platform::ProcessCommand> {
          // The count is compared before it goes up: with 1, the first lookup sees 0 and finds the
          // tool, the second sees 1 and does not. The second value is then never written.
          if (lookups++ >= c.tool_calls_present) return std::nullopt;
          return platform::ProcessCommand{"C:\\Windows\\System32\\reg.exe", {}, "C:\\Windows"};
        },
        [&](const platform::ProcessCommand& cmd) {
          // Guards the indexes up to 8 below. On failure it leaves only this lambda, and the test
          // goes on to compare what was seen.
          ASSERT_EQ(cmd.args.size(), 9u) << c.name;
          EXPECT_EQ(cmd.args[0], "add");
          EXPECT_EQ(cmd.args[1], "HKCU\\Software\\Classes\\AppUserModelId\\quarn-gui");
          EXPECT_EQ(cmd.args[2], "/v");
          EXPECT_EQ(cmd.args[4], "/t");
          EXPECT_EQ(cmd.args[5], "REG_SZ");
          EXPECT_EQ(cmd.args[6], "/d");
          EXPECT_EQ(cmd.args[8], "/f");
          // Argument 3 is the value's name and 7 its data, the only two that differ between runs.
          seen.push_back(cmd.args[3] + "=" + cmd.args[7]);
        },
    };
    register_notification_id(seams, c.program);
    EXPECT_EQ(seen, c.want_values) << c.name;
  }
}

// Holds only where the system has no reg tool, as on Linux. Just the lookup is called, so nothing
// is run.
TEST(NotificationId, SystemSeamsFindNoRegHere) { EXPECT_FALSE(system_tool_seams().find_reg()); }

}  // namespace
}  // namespace quarn::gui
