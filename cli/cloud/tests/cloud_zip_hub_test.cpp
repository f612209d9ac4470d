// `quarn cloud down --zip` against the hub program's own archive route: a folder with subfolders
// comes back as one archive that unzip and bsdtar (from a pipe) accept with every member's bytes,
// written beside its name first, and a refused folder leaves the older local archive alone.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "cli/cloud/tests/cloud_hub_suite.hpp"
#include "core/json.hpp"

namespace quarn::cli::testing {
namespace {

namespace fs = std::filesystem;
using quarn::testing::read_file_text;
using quarn::testing::run_command;

class CloudZipHubTest : public CloudHubSuite {};

TEST_F(CloudZipHubTest, AFolderWithSubfoldersComesBackAsOneArchiveEveryToolAccepts) {
  start();
  become("zip-owner");
  // Members below and above the hub's chunk size, an empty one, and two levels of subfolders.
  const std::map<std::string, std::string> members = {{"a.jpg", seeded_bytes(3000, 1)},
                                                      {"empty.txt", ""},
                                                      {"trip/b.jpg", seeded_bytes(70000, 2)},
                                                      {"trip/deep/c.bin", seeded_bytes(600000, 3)}};
  for (const auto& [name, bytes] : members) write_local_file(local("src/Photos/" + name), bytes);
  auto up = cloud({"up", local("src/Photos").string()});
  ASSERT_TRUE(up.ok()) << up.error();

  // A partial left by an earlier run that was stopped is replaced, and goes with the rename.
  const fs::path out = local("out");
  write_local_file(out / "Photos.zip.partial", "stale bytes of a stopped run");
  auto zipped = cloud({"down", "Photos", "--zip", "--to", out.string()}, true);
  ASSERT_TRUE(zipped.ok()) << zipped.error();
  const fs::path archive = out / "Photos.zip";
  EXPECT_EQ(zipped.events_but_progress(), fmt::format(R"({{"bytes":{},"event":"saved","local":"{}","path":"Photos","zip":true}})"
                                    "\n",
                                    fs::file_size(archive), archive.string()));
  EXPECT_FALSE(fs::exists(out / "Photos.zip.partial"));

  const auto tested = run_command({"unzip", "-t", archive.string()});
  EXPECT_EQ(tested.exit_code, 0) << tested.output;
  EXPECT_NE(tested.output.find("No errors detected"), std::string::npos) << tested.output;
  const auto listed = run_command({"unzip", "-Z1", archive.string()});
  ASSERT_EQ(listed.exit_code, 0) << listed.output;
  std::set<std::string> names;
  std::istringstream lines(listed.output);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) names.insert(line);
  std::set<std::string> expected;
  for (const auto& [name, bytes] : members) expected.insert(name);
  EXPECT_EQ(names, expected);

  // The archive read from a pipe, as a stream reader that cannot seek to the directory sees it.
  const fs::path unpacked = local("unpacked");
  fs::create_directories(unpacked);
  const auto piped = run_command(
      {"sh", "-c", fmt::format("cat '{}' | bsdtar -xf - -C '{}'", archive.string(), unpacked.string())});
  ASSERT_EQ(piped.exit_code, 0) << piped.output;
  for (const auto& [name, bytes] : members) {
    EXPECT_EQ(file_blake3(unpacked / name), blake3_hex(bytes)) << name;
    EXPECT_EQ(read_file_text((unpacked / name).string()).size(), bytes.size()) << name;
  }

  // Fetched again over an older file of the name: the same bytes replace it.
  const std::string first = read_file_text(archive.string());
  write_local_file(archive, "an older archive");
  auto again = cloud({"down", "Photos/", "--zip", "--to", out.string()});
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_TRUE(again.out.starts_with("Saved " + archive.string() + " (")) << again.out;
  EXPECT_EQ(read_file_text(archive.string()), first);

  // A folder the hub refuses leaves the older local archive as it was, and no partial.
  struct Refused {
    std::string path, message;
  };
  const std::vector<Refused> refusals = {{"Nothing", "404: no such folder (or it is empty)"},
                                         {"Photos/empty.txt", "404: no such folder (or it is empty)"}};
  for (const auto& r : refusals) {
    const std::string leaf = fs::path(r.path).filename().string();
    write_local_file(out / (leaf + ".zip"), "keep me");
    auto refused = cloud({"down", r.path, "--zip", "--to", out.string()});
    EXPECT_EQ(refused.error(), r.message) << r.path;
    EXPECT_EQ(refused.out, "") << r.path;
    EXPECT_EQ(read_file_text((out / (leaf + ".zip")).string()), "keep me") << r.path;
    EXPECT_FALSE(fs::exists(out / (leaf + ".zip.partial"))) << r.path;
  }
  EXPECT_TRUE(hub_->hub->running());
}

}  // namespace
}  // namespace quarn::cli::testing
