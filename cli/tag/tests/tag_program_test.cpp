// The tag family as the user meets it: the real program, its exit status and what it writes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/build_paths.hpp"
#include "tests/support/http_stub.hpp"
#include "tests/support/process.hpp"

namespace quarn::cli {
namespace {

using quarn::testing::HttpStub;
using quarn::testing::StubRequest;
using quarn::testing::StubResponse;

// Each table row runs the built program in a child process and compares its exit status and
// complete output with the expected text. The rows share one environment that points
// configuration, home directory and tag service at a temporary directory and a local HTTP stub.
// The stub must have received no request at the end, so these commands have to be answered
// locally.
TEST(TagProgram, ExitStatusAndOutput) {
  HttpStub stub([](const StubRequest&) { return StubResponse{200, "{}"}; });
  ASSERT_TRUE(stub.ok());
  quarn::testing::TempDir root("quarn-tagprog");
  // Nothing creates the socket named in the bus address, so the program finds no session bus
  // there.
  const std::map<std::string, std::string> env = {
      {"QUARN_CONFIG_ROOT", root.path()}, {"HOME", root.path()}, {"QUARN_TAG_URL", stub.base_url() + "/tag"},
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + root.path() + "/no-bus"}, {"COLUMNS", "80"}};
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string output;
  };
  // "a b" has a permitted length of 3, so only the space can refuse it. An empty pin list prints a
  // placeholder as text but nothing with --json.
  const std::vector<Case> cases = {
      {{"tag", "check", "a b"}, 1,
       "quarn: error: 'a b' is not a valid @tag (invalid character) — 3-32 characters, a-z 0-9 _, starting with a "
       "letter\n"},
      {{"tag", "pins"}, 0, "(no pinned identity keys yet)\n"},
      {{"--json", "tag", "pins"}, 0, ""},
      {{"tag", "msg", "bob", " "}, 1, "quarn: error: nothing to send — the message is empty\n"},
      {{"tag", "me"}, 1, "quarn: error: not signed in — run `quarn login` first\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {quarn::testing::program_path("quarn")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = quarn::testing::run_command(argv, env);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.args.back() << ": " << r.output;
    EXPECT_EQ(r.output, c.output) << c.args.back();
  }
  EXPECT_TRUE(stub.requests().empty());
}

}  // namespace
}  // namespace quarn::cli
