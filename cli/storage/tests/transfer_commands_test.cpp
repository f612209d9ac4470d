// Downloads through the dispatcher: where one object lands, a prefix written below the destination
// folder, a cut transfer leaving the old file, and bonded reads over two loopback addresses with
// the per-interface summary.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fmt/core.h>

#include "cli/storage/integrations.hpp"
#include "cli/storage/tests/storage_fixture.hpp"
#include "tests/support/fake_google.hpp"
#include "tests/support/recording_server.hpp"
#include "tests/support/s3rver.hpp"

namespace quarn::cli::testing {
namespace {

namespace fs = std::filesystem;
using quarn::s3::Profile;

std::string file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Bytes that differ from offset to offset, so a misplaced range shows.
std::string patterned(std::size_t n) {
  std::string out(n, '\0');
  std::uint32_t s = 12345;
  for (char& c : out) {
    s = s * 1664525u + 1013904223u;
    c = static_cast<char>(s >> 24);
  }
  return out;
}

class TransferVerbs : public StorageCommandTest {
 protected:
  void SetUp() override {
    StorageCommandTest::SetUp();
    sign_in_without_key();
    ASSERT_TRUE(s3rver_.ok()) << s3rver_.error();
    ASSERT_TRUE(google_.ok()) << google_.error();
    save({{bucket("s3", ""), quarn::testing::S3rver::secret_key},
          {bucket("team", "team"), quarn::testing::S3rver::secret_key},
          {profile("drive", "drive", "google-drive", "Google Drive"), google_.add_grant("owner@example.com")}});
  }

  Profile bucket(std::string id, std::string prefix) {
    Profile p = profile(id, id, "minio", s3rver_.bucket());
    p.endpoint = s3rver_.endpoint();
    p.access_key = quarn::testing::S3rver::access_key;
    p.path_style = p.allow_http = true;
    p.prefix = std::move(prefix);
    return p;
  }

  void put(const std::string& name, const std::vector<std::pair<std::string, std::string>>& objects) {
    auto r = run_async([](std::string name, auto objects) -> boost::asio::awaitable<Result<void>> {
      auto opened = co_await open_integration(name);
      if (!opened) co_return std::unexpected(opened.error());
      auto store = std::get<std::shared_ptr<quarn::s3::ObjectStore>>(opened->storage.backend);
      for (const auto& [key, body] : objects)
        if (auto done = co_await store->put(key, body); !done) co_return std::unexpected(done.error().context(key));
      co_return Result<void>{};
    }(name, objects));
    ASSERT_TRUE(r) << r.error().message;
  }

  quarn::testing::S3rver s3rver_;
  quarn::testing::FakeGoogle google_;
  quarn::testing::TempDir local_{"quarn-down"};
  ScopedEnv google_base_{"QUARN_GOOGLE_API_BASE", google_.base_url().c_str()};
  ScopedEnv drive_id_{"QUARN_GDRIVE_CLIENT_ID", "fake-client.apps"};
  ScopedEnv drive_secret_{"QUARN_GDRIVE_CLIENT_SECRET", "fake-secret"};
};

TEST_F(TransferVerbs, DownPutsOneObjectWhereOutSaysAndTakesTheKeyWithoutThePrefix) {
  put("s3", {{"a/b.txt", "bee"}, {"team/a/b.txt", "prefixed"}});
  const std::string dir = local_.path();
  fs::create_directory(dir + "/there");
  struct Case {
    std::string out;
    std::string path;
  };
  const std::vector<Case> cases = {
      {dir + "/there", dir + "/there/b.txt"},
      {dir + "/new.txt", dir + "/new.txt"},
      {dir + "/newdir/", dir + "/newdir/b.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    if (c.out.ends_with('/')) fs::create_directory(c.out);
    auto r = s3({"down", "team", "a/b.txt", c.out});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.out, "Saved a/b.txt -> " + c.path + "\n");
    EXPECT_EQ(file_text(c.path), "bee");
    EXPECT_EQ(r.err, "");  // no terminal: no progress line, and no summary without --interface
  }
  EXPECT_FALSE(fs::exists(dir + "/there/b.txt.partial"));
}

TEST_F(TransferVerbs, DownOfAPrefixWritesBelowTheFolderAndNeverOutsideIt) {
  put("team", {{"team/docs/a/b.txt", "ab"}, {"team/docs/c.txt", "c"}, {"team/docs/.keep", ""}, {"team/docsx", "x"}});
  const std::string dl = local_.path() + "/dl";
  auto r = s3({"down", "team", "docs/", dl, "--parallel", "0"});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.out, "Saved 2 object(s) from docs/ -> " + dl + "\n");
  EXPECT_EQ(file_text(dl + "/a/b.txt"), "ab");
  EXPECT_EQ(file_text(dl + "/c.txt"), "c");
  EXPECT_FALSE(fs::exists(dl + "/.keep"));

  auto none = s3({"down", "team", "nothing//", dl});
  ASSERT_FALSE(none.ok);
  EXPECT_EQ(none.error, "no objects under 'nothing'");

  // Drive names may be anything, ".." included: that component is left out with a note.
  const std::string docs = google_.add_folder("docs");
  const std::string up = google_.add_folder("..", docs);
  google_.add_file("evil.txt", up, "e");
  google_.add_file("fine.txt", docs, "f");
  const std::string drive_dl = local_.path() + "/inner/dl";
  auto drive = s3({"down", "drive", "docs/", drive_dl});
  ASSERT_TRUE(drive.ok) << drive.error;
  EXPECT_EQ(drive.out, "Saved 2 object(s) from docs/ -> " + drive_dl + "\n");
  EXPECT_EQ(drive.err, "note: left out the path component '..' of docs/../evil.txt\n");
  EXPECT_EQ(file_text(drive_dl + "/evil.txt"), "e");
  EXPECT_EQ(file_text(drive_dl + "/fine.txt"), "f");
  EXPECT_FALSE(fs::exists(local_.path() + "/inner/evil.txt"));
}

TEST_F(TransferVerbs, ACutDownloadLeavesTheOldFileAsItWas) {
  constexpr std::uint64_t SIZE = 200000;
  quarn::testing::RecordingServer cutting([&](const quarn::testing::RecordedRequest& r) {
    quarn::testing::RecordedReply reply;
    if (r.method == "HEAD") {
      reply.headers = {{"Content-Length", std::to_string(SIZE)}, {"ETag", "\"e\""},
                       {"Last-Modified", "Fri, 02 Jan 2026 03:04:05 GMT"}};
    } else {
      reply.generated_bytes = SIZE;
      reply.cut_after = SIZE / 2;
    }
    return reply;
  });
  ASSERT_TRUE(cutting.ok()) << cutting.error();
  Profile p = profile("cut", "cut", "minio", "bk");
  p.endpoint = fmt::format("http://127.0.0.1:{}", cutting.port());
  p.access_key = "AK";
  p.path_style = p.allow_http = true;
  save({{p, "SK"}});
  const std::string target = local_.path() + "/kept.bin";
  std::ofstream(target) << "old content";
  auto r = s3({"down", "cut", "big.bin", target});
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(file_text(target), "old content");
  EXPECT_FALSE(fs::exists(target + ".partial"));
  EXPECT_FALSE(cutting.requests().empty());
}

TEST_F(TransferVerbs, BondedDownloadSpreadsRangesOverBothAddressesAndSummarisesThem) {
  const std::string body = patterned(64u << 20);
  put("s3", {{"big.bin", body}});
  const std::string target = local_.path() + "/big.bin";
  auto r = s3({"down", "s3", "big.bin", target, "--interface", "127.0.0.1", "--interface", "127.0.0.2"});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.out, "Saved big.bin -> " + target + "\n");
  EXPECT_TRUE(file_text(target) == body);
  // Each row: the address in 16, its byte count in 10 (never nothing), the rate in parentheses.
  const std::string head = "Per-interface:\n";
  ASSERT_TRUE(r.err.starts_with(head)) << r.err;
  std::vector<std::string> rows;
  for (std::size_t at = head.size(), nl; (nl = r.err.find('\n', at)) != std::string::npos; at = nl + 1)
    rows.push_back(r.err.substr(at, nl - at));
  ASSERT_EQ(rows.size(), 2u) << r.err;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i]);
    EXPECT_TRUE(rows[i].starts_with(fmt::format("  127.0.0.{}        ", i + 1)));
    ASSERT_GT(rows[i].size(), 32u);
    const std::string bytes = rows[i].substr(19, 10);
    EXPECT_TRUE(bytes.ends_with(" MB") || bytes.ends_with(" KB")) << bytes;
    EXPECT_EQ(rows[i].substr(29, 3), "  (");
    EXPECT_TRUE(rows[i].ends_with("B/s)"));
  }

  // An address this host lacks fails before anything is asked of the store.
  quarn::testing::RecordingServer nobody([](const quarn::testing::RecordedRequest&) {
    return quarn::testing::RecordedReply{};
  });
  ASSERT_TRUE(nobody.ok()) << nobody.error();
  Profile p = profile("quiet", "quiet", "minio", "bk");
  p.endpoint = fmt::format("http://127.0.0.1:{}", nobody.port());
  p.access_key = "AK";
  p.path_style = p.allow_http = true;
  save({{p, "SK"}});
  auto refused = s3({"down", "quiet", "big.bin", target, "--interface", "192.0.2.1"});
  ASSERT_FALSE(refused.ok);
  EXPECT_TRUE(refused.error.starts_with("build client bound to 192.0.2.1: ")) << refused.error;
  EXPECT_TRUE(nobody.requests().empty());
  EXPECT_EQ(nobody.connections(), 0u);
}

}  // namespace
}  // namespace quarn::cli::testing
