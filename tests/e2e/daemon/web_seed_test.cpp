// Web seeds from the daemon's page: alice saves an s3rver connection in the Storage view and
// chooses it there for web seeds; of the file and the folder her page then hosts, the file is
// mirrored into the bucket before her daemon joins the code (the folder is offered without a seed,
// and the page says so), the catalog names the presigned copy, and bob's `quarn recv` pulls byte
// ranges of it from s3rver (its own log) while the folder's file comes from alice, the bytes whole.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "tests/e2e/daemon/daemon_world.hpp"
#include "tests/support/s3rver.hpp"

namespace quarn::e2e {
namespace {

using namespace std::chrono_literals;
using quarn::testing::S3rver;

class WebSeedScenario : public DaemonSuite {};

// The Range headers of s3rver's GETs whose target begins with `target`, from its peer log.
std::vector<std::string> ranged_gets(const std::string& log, const std::string& target) {
  std::vector<std::string> out;
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string address, method, t, range;
    if (fields >> address >> method >> t >> range && method == "GET" && t.starts_with(target)) out.push_back(range);
  }
  return out;
}

TEST_F(WebSeedScenario, AHostedFileIsMirroredAndTheReceiverPullsRangesFromS3rver) {
  S3rver s3("bk", true);
  ASSERT_TRUE(s3.ok()) << s3.error();
  DaemonUser& alice = daemon_user("alice", true);
  CloudUser& bob = world_->signed_in("bob");
  ASSERT_FALSE(HasFailure());
  ASSERT_NO_FATAL_FAILURE(start(alice));
  // The sealed profile opens once the daemon holds the hub's key; until then its settings are 423.
  const auto deadline = std::chrono::steady_clock::now() + 240s;
  int status = 0;
  while ((status = alice.client().get("/api/settings").status) == 423 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(100ms);
  ASSERT_EQ(status, 200) << alice.daemon().log();

  const std::string file = alice.work("out/seed.bin");
  write_random_file(file, 16 * 1024 * 1024 + 3, 111);
  const std::string folder = alice.work("out/docs");
  write_random_file(folder + "/note.bin", 3 * 1024 * 1024 + 1, 112);
  const std::string sent = file_blake3(file);
  json::Object config = alice.page_config();
  const std::string code = fresh_code();
  config.set("flow", "webseed");
  config.set("code", code);
  config.set("file", file);
  config.set("folder", folder);
  config.set("files", 2);
  config.set("endpoint", s3.endpoint());
  config.set("accessKey", S3rver::access_key);
  config.set("secret", "e2e-web-seed-secret-77a1");
  config.set("name", "seed store");
  config.set("bucket", s3.bucket());
  auto script = run_script("transfers.js", std::move(config));

  ASSERT_TRUE(reached("hosting", script)) << ended(script);
  // Mirrored before the host joined.
  const std::string stored = file_blake3(s3.data_dir() + "/bk/seed.bin._S3rver_object");
  EXPECT_EQ(stored, sent);
  const std::string received = bob.home() + "/received";
  Ran recv = bob.run({"--yes", "recv", "--signal", world_->signal_url(), "--code", code, "--out", received},
                     {{"QUARN_WEBSEED_ALLOW_LOCAL", "1"}}, std::nullopt, 240s);
  EXPECT_EQ(recv.status, 0) << recv.err;
  const std::string got = file_blake3(received + "/seed.bin");
  EXPECT_EQ(got, sent);
  const std::string differs = compare_trees(alice.work("out"), received);
  EXPECT_EQ(differs, "");
  // The folder's file came from alice alone.
  EXPECT_FALSE(std::filesystem::exists(s3.data_dir() + "/bk/note.bin._S3rver_object"));
  EXPECT_EQ(s3.peer_log().find("note.bin"), std::string::npos) << s3.peer_log();
  const std::vector<std::string> ranges = ranged_gets(s3.peer_log(), "/bk/seed.bin?");
  EXPECT_FALSE(ranges.empty()) << s3.peer_log();
  for (const std::string& r : ranges) EXPECT_TRUE(r.starts_with("bytes=")) << r;
  std::smatch pulled;
  const std::string said = recv.out + recv.err;
  const bool reported = std::regex_search(said, pulled, std::regex(R"(web-seed: pulled (\d+)/(\d+) chunk\(s\) of seed\.bin)"));
  EXPECT_TRUE(reported) << said;
  if (reported) {
    EXPECT_GE(std::stoul(pulled[1].str()), 1u);
  }
  go("hosting");

  auto out = script.get();
  ASSERT_EQ(out["error"], "");
  EXPECT_NE(out["seedBody"].find(R"("web_seed_s3":")"), std::string::npos) << out["seedBody"];
  EXPECT_EQ(out["offered"], "docs/note.bin seed.bin");
  EXPECT_EQ(out["cardNotices"], "web seeds: 'docs' is offered without a web seed (only files are mirrored)");
  EXPECT_EQ(out["notices"], "");
  EXPECT_EQ(out["faults"], "");

  json::Object facts;
  facts.set("mirrored", stored == sent);
  facts.set("rangedGets", static_cast<std::int64_t>(ranges.size()));
  facts.set("seedChunks", reported ? pulled[1].str() + "/" + pulled[2].str() : std::string());
  facts.set("blake3", got);
  facts.set("treesEqual", differs.empty());
  report("web-seed-s3", std::move(facts));
}

}  // namespace
}  // namespace quarn::e2e
