// The s3 family as the user meets it: the real program, a fresh configuration folder, its exit
// status and what it writes, with and without --json.

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/support/build_paths.hpp"
#include "tests/support/keyring.hpp"
#include "tests/support/process.hpp"

namespace quarn::cli {
namespace {

TEST(StorageProgram, HumanLinesOnlyWithJsonAddingTheErrorEvent) {
  quarn::testing::KeyringSession keyring;
  ASSERT_TRUE(keyring.ok()) << keyring.error();
  quarn::testing::TempDir root("quarn-s3prog");
  const std::map<std::string, std::string> env = {
      {"QUARN_CONFIG_ROOT", root.path()},
      {"HOME", root.path()},
      {"DBUS_SESSION_BUS_ADDRESS", keyring.bus_address()},
      {"QUARN_S3_SECRET", ""},
      {"QUARN_GDRIVE_CLIENT_ID", ""}};
  auto quarn = [&](std::vector<std::string> args) {
    args.insert(args.begin(), quarn::testing::program_path("quarn"));
    return quarn::testing::run_command(args, env);
  };

  // The first id of a run ends in "-0"; the name is printed as typed.
  auto added = quarn({"s3", "add", "--name", " my nas ", "--provider", "local-mount", "--bucket", root.path() + "/nas"});
  EXPECT_EQ(added.exit_code, 0) << added.output;
  EXPECT_TRUE(std::regex_match(added.output, std::regex("Saved integration ' my nas ' \\(s3-[0-9]+-0\\)\\.\n")))
      << added.output;

  const std::string listing = quarn({"s3", "ls"}).output;
  EXPECT_TRUE(listing.starts_with("NAME ")) << listing;
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string output;
  };
  const std::vector<Case> cases = {
      {{"--json", "s3", "ls"}, 0, listing},
      {{"--json", "s3", "test", "my nas"}, 0, "OK — 'my nas' is reachable.\n"},
      {{"s3", "rm", "nobody"}, 1, "quarn: error: no integration named 'nobody' (see `quarn s3 ls`)\n"},
      {{"--json", "s3", "rm", "nobody"}, 1,
       "quarn: error: no integration named 'nobody' (see `quarn s3 ls`)\n"
       "{\"event\":\"error\",\"kind\":\"NotFound\",\"message\":\"no integration named 'nobody' (see `quarn s3 "
       "ls`)\",\"transient\":false}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    auto r = quarn(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.output;
    EXPECT_EQ(r.output, c.output);
  }
}

}  // namespace
}  // namespace quarn::cli
