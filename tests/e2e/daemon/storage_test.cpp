// Storage through the page of a signed-in daemon, whose profile the hub's key seals (storage.js):
// an s3rver connection made in the editor with a secret that appears in no answer, DOM, console,
// daemon output, settings file or connections file, only sealed; browsing, a folder, an upload and
// a download over 127.0.0.1 and 127.0.0.2 (both in the per-address table and in s3rver's own log
// of its peers); autotune and the speed test; the object renamed and deleted; uploads and a
// connect cancelled while the store holds its answers; a missing bucket created; Google Drive
// through the fake Google, signed in in the tab the page opens, then disconnected; and a
// connection removed.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "tests/e2e/daemon/daemon_world.hpp"
#include "tests/support/fake_google.hpp"
#include "tests/support/s3rver.hpp"

namespace quarn::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quarn::testing::S3rver;

class StorageScenario : public DaemonSuite {};

// The source addresses of s3rver's requests whose method is `method` and whose target begins with
// `target`, from its peer log.
std::set<std::string> peers_of(const std::string& log, const std::string& method, const std::string& target) {
  std::set<std::string> out;
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string address, m, t;
    if (fields >> address >> m >> t && m == method && t.starts_with(target)) out.insert(address);
  }
  return out;
}

std::string joined(const std::set<std::string>& s) {
  std::string out;
  for (const auto& x : s) out += (out.empty() ? "" : " ") + x;
  return out;
}

TEST_F(StorageScenario, ConnectionsBrowsingBondedTransfersAutotuneABucketAndDriveThroughThePage) {
  S3rver s3("bk", true);
  ASSERT_TRUE(s3.ok()) << s3.error();
  quarn::testing::FakeGoogle google;
  ASSERT_TRUE(google.ok()) << google.error();
  google.add_file("report ä.txt", "root", "drive bytes");
  DaemonUser& alice = daemon_user("alice", true);
  ASSERT_FALSE(HasFailure());
  const std::string why = alice.start_daemon({"--no-open", "--signal", world_->signal_url()},
                                             {{"QUARN_GOOGLE_API_BASE", google.base_url()},
                                              {"QUARN_GDRIVE_CLIENT_ID", "fake-client.apps"},
                                              {"QUARN_GDRIVE_CLIENT_SECRET", "fake-secret"}});
  ASSERT_EQ(why, "");
  // The sealed profile opens once the daemon holds the hub's key; until then its settings are 423.
  const auto deadline = std::chrono::steady_clock::now() + 240s;
  int status = 0;
  while ((status = alice.client().get("/api/settings").status) == 423 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(100ms);
  ASSERT_EQ(status, 200) << alice.daemon().log();
  // Bonded links, as the settings view's switch sets them.
  ASSERT_EQ(alice.client().post("/api/settings", R"({"multiconnect":true})").status, 200);

  const std::string secret = "e2e-storage-secret-5d1c9a7e02";
  const std::string file = alice.work("up/big.bin"), dest = alice.work("dest");
  write_random_file(file, 24 * 1024 * 1024 + 11, 41);
  fs::create_directories(dest);
  json::Object config = alice.page_config();
  config.set("endpoint", s3.endpoint());
  config.set("accessKey", S3rver::access_key);
  config.set("secret", secret);
  config.set("name", "e2e store");
  config.set("bucket", s3.bucket());
  config.set("file", file);
  config.set("fileName", "big.bin");
  config.set("renamed", "kept.bin");
  config.set("dest", dest);
  config.set("freshName", "fresh");
  config.set("freshBucket", "e2e-fresh");
  config.set("driveName", "my drive");
  config.set("googleBase", google.base_url());
  auto script = run_script("storage.js", std::move(config));

  // Saved: the secret sealed with the account's key, nowhere else on disk or in the keyring.
  ASSERT_TRUE(reached("saved", script)) << ended(script);
  const std::string root = alice.daemon_home().config_dir();
  const fs::path folder = account_folder(root);
  ASSERT_FALSE(folder.empty()) << root;
  EXPECT_TRUE(fs::exists(folder / ".sealed"));
  for (const char* name : {"secrets.json.enc", "s3_profiles.json"})
    EXPECT_TRUE(quarn::testing::read_file_text((folder / name).string()).starts_with("QRP1")) << name;
  // Every file of the daemon's home but the browser's own profile (which keeps what was typed).
  std::string plain_files;
  for (auto it = fs::recursive_directory_iterator(alice.root()); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path() == alice.profile_dir()) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file() && quarn::testing::read_file_text(it->path().string()).find(secret) != std::string::npos)
      plain_files += it->path().string() + " ";
  }
  EXPECT_EQ(plain_files, "");
  const auto secrets = sealed_secrets(*world_, alice.login(), root);
  ASSERT_TRUE(secrets) << secrets.error().message;
  std::string sealed_id;
  for (const auto& [name, value] : *secrets)
    if (value == secret) sealed_id = name;
  ASSERT_TRUE(sealed_id.starts_with("s3:")) << sealed_id;
  const std::string in_keyring =
      alice.keyring().secret_tool({"lookup", "service", "quarn.s3", "entry", sealed_id.substr(3)}).output;
  EXPECT_EQ(in_keyring, "");
  go("saved");

  // Up over both addresses: the object whole in s3rver, its parts from both.
  ASSERT_TRUE(reached("uploaded", script)) << ended(script);
  const std::string stored = file_blake3(s3.data_dir() + "/bk/docs/big.bin._S3rver_object");
  const std::string sent = file_blake3(file);
  EXPECT_EQ(stored, sent);
  const std::string up_peers = joined(peers_of(s3.peer_log(), "PUT", "/bk/docs/big.bin"));
  EXPECT_EQ(up_peers, "127.0.0.1 127.0.0.2") << s3.peer_log();
  go("uploaded");

  // Down over both addresses into the picked folder.
  ASSERT_TRUE(reached("downloaded", script)) << ended(script);
  const std::string got = file_blake3(dest + "/big.bin");
  EXPECT_EQ(got, sent);
  const std::string down_peers = joined(peers_of(s3.peer_log(), "GET", "/bk/docs/big.bin"));
  EXPECT_EQ(down_peers, "127.0.0.1 127.0.0.2") << s3.peer_log();
  go("downloaded");

  // Renamed in the store, then gone from it.
  ASSERT_TRUE(reached("renamed", script)) << ended(script);
  EXPECT_FALSE(fs::exists(s3.data_dir() + "/bk/docs/big.bin._S3rver_object"));
  EXPECT_EQ(file_blake3(s3.data_dir() + "/bk/docs/kept.bin._S3rver_object"), sent);
  go("renamed");
  ASSERT_TRUE(reached("deleted", script)) << ended(script);
  EXPECT_FALSE(fs::exists(s3.data_dir() + "/bk/docs/kept.bin._S3rver_object"));
  // The store answers nothing while the page's uploads and connect wait for it.
  s3.hold();
  go("deleted");
  ASSERT_TRUE(reached("cancelled", script)) << ended(script);
  s3.release();
  go("cancelled");

  ASSERT_TRUE(reached("created", script)) << ended(script);
  EXPECT_TRUE(fs::is_directory(s3.data_dir() + "/e2e-fresh")) << s3.data_dir();
  go("created");

  auto out = script.get();
  ASSERT_EQ(out["error"], "");
  EXPECT_EQ(out["faults"], "");
  EXPECT_NE(out["test"].find("test-ok"), std::string::npos) << out["test"];
  EXPECT_EQ(out["docs"], "big.bin");
  EXPECT_EQ(out["upload"], R"({"sub":"docs","folder":false,"parallelism":8,"interfaces":["127.0.0.1","127.0.0.2"]})");
  EXPECT_EQ(out["upNics"], "127.0.0.1 127.0.0.2");
  EXPECT_EQ(out["download"], R"({"key":"docs/big.bin","name":"big.bin","destDir":")" + dest +
                                 R"(","parallelism":8,"interfaces":["127.0.0.1","127.0.0.2"]})");
  EXPECT_EQ(out["downNics"], "127.0.0.1 127.0.0.2");
  const int tuned = std::stoi(out["tuned"].empty() ? "0" : out["tuned"]);
  EXPECT_GE(tuned, 1);
  EXPECT_LE(tuned, 32);
  EXPECT_NE(out["tunedText"].find(out["tuned"]), std::string::npos) << out["tunedText"];
  EXPECT_TRUE(out["speed"].starts_with("Up ")) << out["speed"];
  EXPECT_EQ(out["renamedRows"], "kept.bin");
  EXPECT_EQ(out["deletedRows"], "");
  EXPECT_EQ(out["otherRunning"], "true");
  const auto space = out["heldIds"].find(' ');
  ASSERT_NE(space, std::string::npos) << out["heldIds"];
  EXPECT_EQ(out["cancels"], R"({"id":")" + out["heldIds"].substr(0, space) + R"("} | {})");
  EXPECT_EQ(out["connecting"], "Connecting to e2e store…");
  EXPECT_EQ(out["afterCancel"], R"({"connectedId":null,"connecting":false,"connectingId":null,"error":null,"missing":false})");
  // Neither cancelled upload left an object, even once the store went on.
  EXPECT_FALSE(fs::exists(s3.data_dir() + "/bk/docs/big.bin._S3rver_object"));
  EXPECT_NE(out["missing"].find("NoSuchBucket"), std::string::npos) << out["missing"];
  EXPECT_EQ(out["created"], "1");
  EXPECT_EQ(out["tabs"], "1");
  EXPECT_EQ(out["tabLanded"], "/callback");
  EXPECT_EQ(google.requests("GET", "/o/oauth2/v2/auth").size(), 1u);
  EXPECT_EQ(out["email"], "Signed in as user@example.com");
  EXPECT_EQ(out["driveRows"], "report ä.txt");
  EXPECT_EQ(out["secretSeen"], "false");
  EXPECT_EQ(out["saveBodies"], "3");
  EXPECT_EQ(out["connections"], "e2e store|my drive");
  const std::string daemon_output = alice.daemon().log();
  EXPECT_EQ(daemon_output.find(secret), std::string::npos);

  json::Object facts;
  facts.set("sealedOnly", plain_files.empty() && in_keyring.empty() && out["secretSeen"] == "false" &&
                              daemon_output.find(secret) == std::string::npos);
  facts.set("uploadPeers", up_peers);
  facts.set("downloadPeers", down_peers);
  facts.set("perNic", out["downNics"]);
  facts.set("blake3", got);
  facts.set("autotune", tuned);
  facts.set("bucketCreated", fs::is_directory(s3.data_dir() + "/e2e-fresh"));
  facts.set("drive", out["driveRows"]);
  report("storage", std::move(facts));
}

}  // namespace
}  // namespace quarn::e2e
