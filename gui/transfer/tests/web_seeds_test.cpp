// A host's web seeds against real servers: the saved connections of a storage world (s3rver, the
// fake Google Drive and the rest, each with its secret in a private keyring), found by name or id
// and mirrored file by file; and the desktop's host started as the Send button starts it, through
// the real hub program, for the real command-line receiver, which pulls each file's chunks from
// its own seed.

#include "gui/transfer/session_roles.hpp"

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "agent/catalog/hash_pool.hpp"
#include "agent/jobs/transfer_job.hpp"
#include "core/env.hpp"
#include "gui/transfer/transfer_start.hpp"
#include "s3/profile_store.hpp"
#include "signal-server/tests/hub_child.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/gui/gui_frames.hpp"
#include "tests/support/gui/storage_world.hpp"
#include "tests/support/process.hpp"

namespace quarn::gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quarn::testing::StorageWorld;
using quarn::testing::TempDir;

using Files = std::vector<std::pair<std::string, std::string>>;

std::string bytes_of(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class WebSeeds : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(world_.ok()) << world_.error();
    frames_ = std::make_unique<testing::GuiFrames>();
    world_.sign_in();
    recorder_ = std::make_unique<testing::RepaintRecorder>(app().repaint);
    for (const auto& [rel, content] : sources_) {
      fs::create_directories(fs::path(src(rel)).parent_path());
      std::ofstream(src(rel), std::ios::binary) << content;
    }
  }
  void TearDown() override {
    if (frames_) {
      if (auto job = std::dynamic_pointer_cast<TransferJob>(app().transfer_task)) {
        job->cancel();
        auto ended = boost::asio::co_spawn(app().runtime->executor(), job->finished(), boost::asio::use_future);
        EXPECT_EQ(ended.wait_for(60s), std::future_status::ready);
      }
      app().transfer.with([](SessionStatus& s) { s.connection.reset(); });
    }
    recorder_.reset();
    frames_.reset();
  }

  GuiApp& app() { return frames_->app(); }
  std::string src(const std::string& rel) const { return dir_.path() + "/src/" + rel; }

  // A saved connection to the world's bucket under another name and id, with a key prefix.
  void save_s3(const std::string& id, const std::string& name, const std::string& prefix) {
    s3::Profile p = world_.saved(StorageWorld::S3_ID);
    p.id = id;
    p.name = name;
    p.prefix = prefix;
    auto added = s3::add_s3_profile(p, world_.secret(StorageWorld::S3_ID));
    ASSERT_TRUE(added) << added.error().message;
  }

  Result<WebSeedTable> mirror(std::string integration, Files files) {
    return boost::asio::co_spawn(app().runtime->executor(), mirror_web_seeds(std::move(integration), std::move(files)),
                                 boost::asio::use_future)
        .get();
  }

  // What a GET of the link gives.
  static std::string fetched(const std::string& url) {
    return quarn::testing::run_command({"curl", "-s", "--fail", url}, {}, 60s).output;
  }

  bool wait_for(const std::function<bool(const SessionStatus&)>& pred, std::chrono::milliseconds bound = 180s) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
      const std::uint64_t seen = recorder_->posts();
      if (pred(app().transfer.copy())) return true;
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= 0ms) return false;
      recorder_->wait_for_post_after(
          seen, std::min<std::chrono::milliseconds>(std::chrono::duration_cast<std::chrono::milliseconds>(left), 1s));
    }
  }

  // The Send page's list holding the two folders, hashed, and the host started as the Send button
  // starts it with the web-seed setting given.
  void host(const std::string& url, const std::string& setting) {
    for (const char* folder : {"a", "b"}) {
      auto added = build_send_catalog(*app().send_catalog, src(folder));
      ASSERT_TRUE(added) << added.error().message;
      ASSERT_TRUE(run_hash_pool(app().send_catalog, added->jobs));
    }
    app().signal_url = url;
    app().settings.web_seed_s3 = setting;
    start_transfer_session(app(), PAGE_SEND);
    ASSERT_NE(app().transfer_task, nullptr);
  }

  // `quarn recv` of the hosted code into `out`, its local web seeds allowed.
  quarn::testing::CommandResult receive(const std::string& url, const std::string& out) {
    fs::create_directories(out);
    const std::map<std::string, std::string> env = {{"HOME", peer_.path()},
                                                    {"QUARN_CONFIG_ROOT", peer_.path() + "/config"},
                                                    {"QUARN_STUN_URL", "stun:127.0.0.1:9"},
                                                    {"QUARN_WEBSEED_ALLOW_LOCAL", "1"}};
    return quarn::testing::run_command({quarn::testing::program_path("quarn"), "recv", "--signal", url, "--code",
                                        app().room_code, "--out", out},
                                       env, 240s);
  }

  StorageWorld world_;
  EnvOverride env_{{"QUARN_IP_ECHO_URL", "http://127.0.0.1:9/"}, {"QUARN_STUN_URL", "stun:127.0.0.1:9"}};
  TempDir dir_{"quarn-gui-seeds"};
  TempDir peer_{"quarn-gui-seeds-peer"};
  // Two files of one name in two folders, of two chunks each (a receiver pulls a seed only for
  // files of two chunks or more), and a small one beside one of them.
  const std::map<std::string, std::string> sources_ = {{"a/notes.txt", bytes_of((4u << 20) + 1000, 1)},
                                                       {"b/notes.txt", bytes_of((4u << 20) + 2000, 2)},
                                                       {"b/other.bin", bytes_of(9'000, 3)}};
  std::unique_ptr<testing::GuiFrames> frames_;
  std::unique_ptr<testing::RepaintRecorder> recorder_;
};

TEST_F(WebSeeds, TheIntegrationIsFoundByNameInAnyCaseOrById) {
  // Saved after the world's own: its name is the world's id in other letters.
  save_s3("seeds-prefixed", "WORLD-S3", "seeds/run/");
  const Files files = {{"a/notes.txt", src("a/notes.txt")}, {"b/notes.txt", src("b/notes.txt")}};
  struct Case {
    const char* what;
    std::string wanted;
    std::string object_path;  // of a/notes.txt under the bucket
  };
  const std::vector<Case> cases = {
      {"the name in other letters", "S3RVER", "/bk/a/notes.txt?"},
      {"the id", StorageWorld::S3_ID, "/bk/a/notes.txt?"},
      {"the id of the first comes before the same text as a later one's name", "world-s3", "/bk/a/notes.txt?"},
      {"a prefix goes before the path", "world-S3", "/bk/seeds/run/a/notes.txt?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Result<WebSeedTable> seeds = mirror(c.wanted, files);
    ASSERT_TRUE(seeds) << seeds.error().message;
    ASSERT_EQ(seeds->size(), 2u);
    const std::string& a = seeds->at("a/notes.txt");
    EXPECT_NE(a.find(c.object_path), std::string::npos) << a;
    EXPECT_NE(a.find("X-Amz-Expires=86400"), std::string::npos) << a;
    // Two objects, each with its own file's bytes.
    EXPECT_TRUE(fetched(a) == sources_.at("a/notes.txt"));
    EXPECT_TRUE(fetched(seeds->at("b/notes.txt")) == sources_.at("b/notes.txt"));
  }
}

TEST_F(WebSeeds, OneNameTwiceLeavesTheLaterFileUnderOneLink) {
  const Result<WebSeedTable> seeds =
      mirror("s3rver", {{"notes.txt", src("a/notes.txt")}, {"notes.txt", src("b/notes.txt")}});
  ASSERT_TRUE(seeds) << seeds.error().message;
  ASSERT_EQ(seeds->size(), 1u);
  const std::string& url = seeds->at("notes.txt");
  EXPECT_NE(url.find("/bk/notes.txt?"), std::string::npos) << url;  // no prefix: the bare path
  EXPECT_TRUE(fetched(url) == sources_.at("b/notes.txt"));
}

TEST_F(WebSeeds, RefusalsComeBeforeAnyUpload) {
  const Files files = {{"a/notes.txt", src("a/notes.txt")}};
  struct Case {
    std::string wanted;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"x", "no S3 integration named 'x'"},
      {"s3rver ", "no S3 integration named 's3rver '"},
      {"Drive", "web-seed mirroring needs an S3 backend (presigned URLs)"},
      {StorageWorld::LOCAL_ID, "web-seed mirroring needs an S3 backend (presigned URLs)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wanted);
    const Result<WebSeedTable> seeds = mirror(c.wanted, files);
    ASSERT_FALSE(seeds);
    EXPECT_EQ(seeds.error().message, c.text);
  }
  // Nothing reached Drive's upload routes, and the local folder holds nothing.
  for (const quarn::testing::FakeRequest& r : world_.google().requests())
    EXPECT_EQ(r.path.find("/upload/"), std::string::npos) << r.method << " " << r.target;
  EXPECT_TRUE(world_.google().children("root").empty());
  EXPECT_TRUE(fs::is_empty(world_.local_folder()));
  EXPECT_TRUE(fetched(world_.s3().endpoint() + "/bk/a/notes.txt").empty());
}

// The Send button's host mirrors what its list offers before any receiver comes; the receiver is
// offered each file's own copy and pulls it from there.
TEST_F(WebSeeds, AReceiverPullsEachFileFromItsOwnSeed) {
  hub::testing::HubChild hub({"-addr", "127.0.0.1:0"});
  const auto port = hub::testing::banner_port(hub.wait_for_err("quarn-signal listening on ")).value_or(0);
  ASSERT_NE(port, 0);
  const std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/ws";
  host(url, "  S3RVER ");

  const std::string out = dir_.path() + "/out";
  const quarn::testing::CommandResult r = receive(url, out);
  ASSERT_EQ(r.exit_code, 0) << r.output;
  for (const auto& [rel, content] : sources_) {
    EXPECT_TRUE(quarn::testing::read_file_text(out + "/" + rel) == content) << rel;
    EXPECT_TRUE(fetched(world_.s3().endpoint() + "/bk/" + rel) == content) << rel;
  }
  EXPECT_EQ(count_of(r.output, "[receiver] web-seed: pulled 2/2 chunk(s) of notes.txt"), 2u) << r.output;
  EXPECT_EQ(count_of(r.output, "ejecting seed"), 0u) << r.output;
  EXPECT_EQ(app().transfer.copy().status_text.find("web-seed mirror failed"), std::string::npos);
}

TEST_F(WebSeeds, AFailedMirrorIsShownAndTheHostServesAlone) {
  hub::testing::HubChild hub({"-addr", "127.0.0.1:0"});
  const auto port = hub::testing::banner_port(hub.wait_for_err("quarn-signal listening on ")).value_or(0);
  ASSERT_NE(port, 0);
  const std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/ws";
  host(url, "x");
  ASSERT_TRUE(wait_for([](const SessionStatus& s) { return !s.status_text.empty(); }));
  const SessionStatus s = app().transfer.copy();
  EXPECT_EQ(s.status_text, "web-seed mirror failed: no S3 integration named 'x'");
  EXPECT_EQ(s.state, SESSION_CONNECTING);

  const std::string out = dir_.path() + "/out";
  const quarn::testing::CommandResult r = receive(url, out);
  ASSERT_EQ(r.exit_code, 0) << r.output;
  for (const auto& [rel, content] : sources_) EXPECT_TRUE(quarn::testing::read_file_text(out + "/" + rel) == content) << rel;
  EXPECT_EQ(r.output.find("web-seed"), std::string::npos) << r.output;
}

}  // namespace
}  // namespace quarn::gui
