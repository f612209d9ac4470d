// `send --mirror-s3` over the saved integrations: the file goes up under the prefix at s3rver and
// the presigned link fetches the same bytes; a local folder is refused before any upload.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "agent/catalog/catalog_offer.hpp"
#include "cli/commands/web_seeds.hpp"
#include "cli/storage/mirror_integration.hpp"
#include "cli/storage/tests/storage_fixture.hpp"
#include "core/http_stream.hpp"
#include "tests/support/s3rver.hpp"

namespace quarn::cli::testing {
namespace {

namespace fs = std::filesystem;
using quarn::s3::Profile;

class MirrorIntegration : public StorageCommandTest {};

struct Mirrored {
  Result<void> outcome;
  WebSeedTable seeds;
  std::string fetched;  // what the first link's GET gave
};

// The arguments are taken by value, so the coroutine keeps its own copies while it is suspended.
// Each early return leaves fetched empty, which the byte comparison in the test then reports as
// size 0.
boost::asio::awaitable<Mirrored> mirror_and_fetch(std::vector<std::string> files, std::string name) {
  Mirrored m;
  m.outcome = co_await mirror_to_s3(files, name, saved_storage_integrations(), m.seeds);
  if (!m.outcome || m.seeds.empty()) co_return m;
  auto client = http::StreamClient::create();
  if (!client) co_return m;
  http::StreamRequest get;
  // The link alone is used, with no credentials added, as someone who receives it would fetch it.
  get.url = m.seeds.begin()->second;
  auto reply = co_await client->send(std::move(get));
  if (!reply || reply->status != 200) co_return m;
  auto body = co_await reply->read_all();
  if (body) m.fetched = std::move(*body);
  co_return m;
}

TEST_F(MirrorIntegration, UploadsUnderThePrefixAndTheLinkGivesTheSameBytesButRefusesAFolderStore) {
  sign_in_without_key();
  quarn::testing::S3rver s3rver;
  ASSERT_TRUE(s3rver.ok()) << s3rver.error();
  quarn::testing::TempDir dir("quarn-mirror");
  Profile bucket = profile("s3", "s3", "minio", s3rver.bucket());
  bucket.endpoint = s3rver.endpoint();
  bucket.access_key = quarn::testing::S3rver::access_key;
  bucket.path_style = bucket.allow_http = true;
  bucket.prefix = "drops";
  fs::create_directory(dir.path() + "/nas");
  save({{bucket, quarn::testing::S3rver::secret_key}, {profile("nas", "nas", "local-mount", dir.path() + "/nas"), ""}});

  // Three MiB with a pattern, so that misplaced pieces show. The xor changes every 512 bytes: byte
  // 0 is 0, while byte 512 is 0 xor 1 = 1, although i * 131 ends in the same low byte for both.
  std::string bytes(3u << 20, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) ^ (i >> 9));
  const std::string file = dir.path() + "/report.bin";
  // The temporary stream is closed at the end of the statement, so the whole file is on disk
  // before the upload opens it.
  std::ofstream(file, std::ios::binary) << bytes;

  ::testing::internal::CaptureStderr();
  Mirrored s3 = run_async(mirror_and_fetch({file}, "s3"));
  Mirrored nas = run_async(mirror_and_fetch({file}, "nas"));
  ::testing::internal::GetCapturedStderr();

  ASSERT_TRUE(s3.outcome) << s3.outcome.error().message;
  ASSERT_EQ(s3.seeds.size(), 1u);
  // The seed is filed under the bare file name, without the local directory.
  EXPECT_EQ(s3.seeds.begin()->first, "report.bin");
  // Bucket, prefix and file name in path style; the question mark begins the query that carries
  // the signature.
  EXPECT_NE(s3.seeds.begin()->second.find("/bk/drops/report.bin?"), std::string::npos);
  // Compared as a plain condition so that a mismatch prints the size and not three megabytes of
  // binary data.
  EXPECT_TRUE(s3.fetched == bytes) << s3.fetched.size();

  ASSERT_FALSE(nas.outcome);
  EXPECT_EQ(nas.outcome.error().message, "web-seed mirroring needs an S3 backend (presigned URLs)");
  EXPECT_TRUE(nas.seeds.empty());
  EXPECT_TRUE(fs::is_empty(dir.path() + "/nas"));
}

}  // namespace
}  // namespace quarn::cli::testing
