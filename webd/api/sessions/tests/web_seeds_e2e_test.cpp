// Web seeds of a hosting, against the hub program, s3rver and `quarn recv` peers: with the settings
// naming a saved S3 connection, the picked files are copied there before the room is joined, the
// offer names their presigned copies and the receiver pulls the chunks from them; a folder among the
// paths is a notice. A connection that cannot presign (a local folder) is a notice too,
// and the transfer completes from this machine alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "agent/catalog/catalog_offer.hpp"
#include "core/json.hpp"
#include "core/tests/local_state_fixture.hpp"
#include "tests/e2e/e2e_fixture.hpp"
#include "tests/support/s3rver.hpp"
#include "webd/api/sessions/tests/seed_mirror.hpp"
#include "webd/api/sessions/tests/session_harness.hpp"
#include "webd/state/session_registry.hpp"

namespace quarn::webd {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using quarn::testing::S3rver;

std::string json_text(const std::string& s) { return json::to_string(json::Value(s)); }


std::string folder_connection(const std::string& name, const std::string& folder) {
  json::Object o;
  o.set("name", name);
  o.set("provider", "local-mount");
  o.set("bucket", folder);
  return json::to_string(json::Value(std::move(o)));
}

class WebSeedsE2e : public quarn::test::KeyringStateTest {
 protected:
  void SetUp() override {
    KeyringStateTest::SetUp();
    set_active_account("alice");
    d_ = std::make_unique<SessionDaemon>();
  }
  void TearDown() override {
    d_.reset();
    KeyringStateTest::TearDown();
  }

  struct Hosted {
    std::string id;
    std::vector<std::string> notices;  // of the session's records up to the receiver's end
    int status = -1;
    std::string output;  // the receiver's standard output and error
    WebSeedTable seeds;  // the hosting's offer's, as the receiver left
  };

  // Saves the connection, names it in the settings, hosts `paths` and lets one `quarn recv` (local
  // web seeds allowed) take everything into `out`.
  Hosted host_to_receiver(const std::string& connection, const std::vector<std::string>& paths,
                          const std::string& out) {
    Hosted h;
    auto client = d_->daemon().client();
    auto saved = client.post("/api/s3/save", connection);
    EXPECT_EQ(saved.status, 200) << saved.body;
    auto name = json::parse(connection);
    const std::string setting = *name->as_object()->find("name")->as_string();
    EXPECT_EQ(client.post("/api/settings", R"({"web_seed_s3":)" + json_text(setting) + "}").status, 200);
    d_->pick(paths);

    e2e::Hub hub;
    EXPECT_TRUE(hub.ok()) << hub.proc().err();
    PageView page(d_->state());
    std::string listed;
    for (const std::string& p : paths) listed += (listed.empty() ? "" : ",") + json_text(p);
    const std::string code = e2e::fresh_code();
    auto hosted = client.post("/api/host", R"({"code":")" + code + R"(","paths":[)" + listed + R"(],"signalUrl":")" +
                                               hub.url() + R"("})");
    EXPECT_EQ(hosted.status, 200) << hosted.body;
    h.id = member(hosted.body, "transferId");
    // The room is joined once the copies are made: the receiver comes after the first hosting record.
    auto first = page.wait_state(d_->rt(), h.id, "hosting");
    EXPECT_TRUE(first) << ::testing::PrintToString(page.seen());
    if (!first) return h;
    h.notices = first->notices;

    e2e::Peer peer;
    auto recv = peer.run({"--yes", "recv", "--signal", hub.url(), "--code", code, "--out", out},
                         {{"QUARN_WEBSEED_ALLOW_LOCAL", "1"}});
    h.status = recv.wait(240s);
    h.output = recv.out() + recv.err();
    h.seeds = run_on(d_->rt(), [](AppState s, std::string id) -> asio::awaitable<WebSeedTable> {
      auto entry = co_await session_entry(s, std::move(id));
      co_return entry && entry->catalog ? catalog_web_seeds(*entry->catalog) : WebSeedTable{};
    }(d_->state(), h.id));
    EXPECT_EQ(client.post("/api/disconnect", R"({"transferId":")" + h.id + R"("})").status, 200);
    return h;
  }

  std::unique_ptr<SessionDaemon> d_;
};

TEST_F(WebSeedsE2e, AnS3ConnectionMirrorsTheFilesAndTheReceiverPullsFromTheCopy) {
  S3rver s3;
  ASSERT_TRUE(s3.ok()) << s3.error();
  const std::string file = d_->work() + "/src/big.bin", folder = d_->work() + "/src/album";
  e2e::write_random_file(file, 5'000'000, 1);
  e2e::write_random_file(folder + "/inner.bin", 200'000, 2);
  const std::string out = d_->work() + "/out";

  Hosted h = host_to_receiver(testing::seed_mirror_form("mirror", s3), {file, folder}, out);
  ASSERT_EQ(h.status, 0) << h.output;
  EXPECT_EQ(e2e::compare_trees(d_->work() + "/src", out), "");
  // The offer carried each chunk's chaining value, so the receiver took both chunks from the copy
  // (checked against those values) and none from this machine.
  EXPECT_NE(h.output.find("[receiver] web-seed: pulled 2/2 chunk(s) of big.bin"), std::string::npos) << h.output;
  // The catalog names the copy: a presigned GET of the object under the connection's prefix.
  FileManifest named;
  named.name = "big.bin";
  const std::vector<std::string> seeds = web_seed_urls(h.seeds, std::span<const FileManifest>(&named, 1));
  ASSERT_EQ(seeds.size(), 1u);
  EXPECT_TRUE(seeds[0].starts_with(s3.endpoint() + "/" + s3.bucket() + "/seeds/big.bin?")) << seeds[0];
  EXPECT_NE(seeds[0].find("X-Amz-Signature="), std::string::npos) << seeds[0];
  // The copy sits under the connection's prefix; the folder was not mirrored, and the page was told.
  std::vector<std::string> stored;
  for (const auto& e : fs::recursive_directory_iterator(s3.data_dir() + "/" + s3.bucket()))
    if (e.is_regular_file()) stored.push_back(fs::relative(e.path(), s3.data_dir() + "/" + s3.bucket()).string());
  EXPECT_TRUE(std::ranges::any_of(stored, [](const std::string& p) { return p.starts_with("seeds/big.bin"); }))
      << ::testing::PrintToString(stored);
  EXPECT_FALSE(std::ranges::any_of(stored, [](const std::string& p) { return p.find("inner") != std::string::npos; }))
      << ::testing::PrintToString(stored);
  EXPECT_EQ(h.notices,
            std::vector<std::string>{"web seeds: 'album' is offered without a web seed (only files are mirrored)"});
  // No presigned link reaches the page.
  for (const std::string& n : h.notices) EXPECT_EQ(n.find("X-Amz-Signature"), std::string::npos) << n;
}

TEST_F(WebSeedsE2e, AConnectionThatCannotPresignIsANoticeAndTheTransferCompletes) {
  const std::string store = d_->work() + "/store";
  fs::create_directories(store);
  const std::string file = d_->work() + "/src/big.bin";
  e2e::write_random_file(file, 2'000'000, 3);
  const std::string out = d_->work() + "/out";

  Hosted h = host_to_receiver(folder_connection("nas", store), {file}, out);
  ASSERT_EQ(h.status, 0) << h.output;
  EXPECT_EQ(e2e::compare_trees(d_->work() + "/src", out), "");
  EXPECT_EQ(h.notices,
            std::vector<std::string>{"web-seed mirror failed: web-seed mirroring needs an S3 backend (presigned URLs)"});
  EXPECT_EQ(h.output.find("web-seed: pulled"), std::string::npos) << h.output;
  EXPECT_TRUE(fs::is_empty(store));
}

}  // namespace
}  // namespace quarn::webd
