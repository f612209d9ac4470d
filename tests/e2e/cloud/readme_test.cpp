// The README's first commands against a hosted hub, run as written: the client block of its
// hosted-storage section, with the example hub, provider and bucket addresses replaced by the
// world's. What they did is read back from the store, the database and the bucket. Each command
// of a signed-in user starts by fetching the profile key, which the hub allows ten times a minute
// per account: the block stays below that.

#include <gtest/gtest.h>

#include <sstream>

#include "tests/e2e/cloud/world.hpp"
#include "tests/support/build_paths.hpp"

namespace quarn::e2e {
namespace {

constexpr std::string_view SECTION = "## Hosted storage and @handles on your hub";

// The lines of the section's shell block that signs in, continuations joined, comments dropped.
std::vector<std::string> client_block() {
  const std::string readme = quarn::testing::read_file_text(quarn::testing::source_path().string() + "/README.md");
  const auto section = readme.find(SECTION);
  if (section == std::string::npos) return {};
  const auto end = readme.find("\n## ", section + SECTION.size());
  std::istringstream in(readme.substr(section, end - section));
  std::vector<std::string> block, lines;
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    if (line == "```sh") {
      inside = true;
      lines.clear();
    } else if (line == "```" && inside) {
      inside = false;
      for (const auto& l : lines)
        if (l.starts_with("quarn login --device")) block = lines;
    } else if (inside) {
      if (const auto hash = line.find(" #"); hash != std::string::npos) line.erase(hash);
      while (!line.empty() && line.back() == ' ') line.pop_back();
      const bool joined = !lines.empty() && lines.back().ends_with('\\');
      if (joined) {
        lines.back().pop_back();
        lines.back() += line;
      } else if (!line.empty()) {
        lines.push_back(line);
      }
    }
  }
  return block;
}

std::vector<std::string> words_of(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

TEST(Readme, TheFirstCloudTagAndS3CommandsRunAsWritten) {
  if (auto why = CloudWorld::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
  const auto block = client_block();
  ASSERT_FALSE(block.empty()) << "README.md has no client block under " << SECTION;
  CloudWorld world;
  ASSERT_EQ(world.error(), "");
  // The login name carries the plan (the provider's claim); the README's commands do the rest.
  CloudUser& alice = world.user("alice+premium");
  for (const char* name : {"QUARN_SIGNAL_TRUSTED_HOSTS", "QUARN_OIDC_ISSUER", "QUARN_OIDC_CLIENT_ID"})
    alice.env().erase(name);
  alice.env()["QUARN_TAG_URL"] = "";  // the tag base comes from --signal, as a user's would
  const std::string report = alice.home() + "/report.pdf";
  write_random_file(report, 4096, 41);

  // Longest first, so the hub's name is not replaced inside the provider's address.
  const std::vector<std::pair<std::string, std::string>> replace = {
      {"http://nas.example:9000", world.s3()->endpoint()},
      {"https://id.example", world.idp()->issuer()},
      {"quarn-native", world.idp()->client_id()},
      {"hub.example", world.host()},
  };
  auto substituted = [&](std::string word) {
    if (word == "KEY") return std::string(quarn::testing::S3rver::access_key);
    if (word == "SECRET") return std::string(quarn::testing::S3rver::secret_key);
    if (word == "report.pdf") return report;
    for (const auto& [from, to] : replace)
      if (const auto at = word.find(from); at != std::string::npos) word.replace(at, from.size(), to);
    return word;
  };

  std::map<std::string, std::string> outputs;
  for (const std::string& line : block) {
    SCOPED_TRACE(line);
    auto words = words_of(line);
    ASSERT_FALSE(words.empty());
    if (words[0] == "export") {
      for (std::size_t i = 1; i < words.size(); ++i) {
        const auto eq = words[i].find('=');
        ASSERT_NE(eq, std::string::npos) << words[i];
        alice.env()[words[i].substr(0, eq)] = substituted(words[i].substr(eq + 1));
      }
      continue;
    }
    ASSERT_EQ(words[0], "quarn");
    if (line.starts_with("quarn login --device")) {  // the device flow needs a person: the world signs in
      ASSERT_EQ(world.sign_in(alice), "");
      continue;
    }
    std::vector<std::string> args;
    for (std::size_t i = 1; i < words.size(); ++i) args.push_back(substituted(words[i]));
    const Ran r = alice.run(args);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    outputs[line] = r.out;
  }

  // What the commands left behind: the file in the hub's store and in the integration's bucket,
  // the claimed handle in the directory.
  const auto stored = world.s3_keys("users/");
  ASSERT_EQ(stored.size(), 1u) << ::testing::PrintToString(stored);
  EXPECT_TRUE(stored[0].ends_with("/report.pdf")) << stored[0];
  // s3rver keeps an object's bytes in "<key>._S3rver_object".
  const std::string bucket_object = world.s3()->data_dir() + "/backups/report.pdf._S3rver_object";
  EXPECT_EQ(file_blake3(bucket_object), file_blake3(report));
  EXPECT_EQ(world.sql("select tag from tag_users"), "alice");
  // The listings name the file and `tag me` the handle.
  bool listed = false, named = false;
  for (const auto& [line, out] : outputs) {
    SCOPED_TRACE(line);
    if (line.ends_with(" ls") || line.ends_with(" list nas")) {
      listed = true;
      EXPECT_NE(out.find("report.pdf"), std::string::npos) << out;
    }
    if (line.ends_with(" me")) {
      named = true;
      EXPECT_TRUE(out.starts_with("@alice\n")) << out;
    }
  }
  EXPECT_TRUE(listed && named) << "the README's block lost its listing or its `tag me`";
  EXPECT_NE(world.access_log().find("POST /tag/claim "), std::string::npos) << world.access_log();
}

}  // namespace
}  // namespace quarn::e2e
