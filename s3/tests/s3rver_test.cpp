// Signed requests through both lanes against a real S3-compatible server, path and virtual-hosted
// style: a streamed PUT from disk, HEAD, GET and ranged GET of awkward keys.

#include <gtest/gtest.h>

#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/integrity.hpp"
#include "core/runtime.hpp"
#include "s3/client.hpp"
#include "tests/support/process.hpp"
#include "tests/support/s3rver.hpp"

namespace quarn::s3 {
namespace {

namespace asio = boost::asio;

struct Answer {
  unsigned status = 0;
  std::optional<std::string> length;
  std::string body;
};

class AgainstS3rver : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!server_.ok()) GTEST_SKIP() << server_.error();
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(rt_.executor(), std::move(task), asio::use_future).get();
  }

  asio::awaitable<Result<Answer>> exchange(const Profile& p, const http::StreamClient& client, ObjectRequest r) {
    std::string secret = testing::S3rver::secret_key;  // named: g++ 12 destroys temporaries in co_await twice
    auto res = co_await send_signed_request(p, client, std::move(secret), std::move(r));
    if (!res) co_return std::unexpected(res.error());
    auto body = co_await res->read_all(std::size_t(64) << 20);
    if (!body) co_return std::unexpected(body.error());
    co_return Answer{res->status, res->header("Content-Length"), std::move(*body)};
  }

  testing::S3rver server_;
  testing::TempDir dir_{"quarn-s3-files"};
  Runtime rt_{2};
};

// The file's bytes in pieces, read as the request goes out.
http::BodySource file_source(const std::string& path) {
  auto in = std::make_shared<std::ifstream>(path, std::ios::binary);
  return [in]() -> asio::awaitable<Result<std::string>> {
    std::string piece(256 * 1024, '\0');
    in->read(piece.data(), static_cast<std::streamsize>(piece.size()));
    if (in->bad()) co_return fail(ErrorKind::Io, "read failed");
    piece.resize(static_cast<std::size_t>(in->gcount()));
    co_return piece;
  };
}

Hash32 blake3_of(std::string_view s) { return blake3_hash({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}); }

TEST_F(AgainstS3rver, AwkwardKeysRoundTripThroughBothLanesInBothStyles) {
  std::string content(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 7919) >> 3);
  const std::string path = dir_.path() + "/upload.bin";
  std::ofstream(path, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));

  http::StreamClientOptions base;
  base.pin = http::PinnedHost{fmt::format("{}.s3.{}", server_.bucket(), testing::S3rver::virtual_host_domain),
                              {{"127.0.0.1", server_.port()}}};
  auto lanes = build_lane_clients({asio::ip::make_address("127.0.0.1"), asio::ip::make_address("127.0.0.2")}, base);
  ASSERT_TRUE(lanes) << lanes.error().message;

  const std::vector<std::string> keys{"dir/a b+c=d.txt", "caf\xC3\xA9/100%/x#y?z", "deep/./name~with-dots..bin"};
  std::size_t n = 0;
  for (const bool path_style : {true, false}) {
    Profile p;
    p.endpoint = path_style ? server_.endpoint() : server_.virtual_host_endpoint();
    p.path_style = path_style;
    p.allow_http = true;
    p.bucket = server_.bucket();
    p.access_key = testing::S3rver::access_key;
    for (const auto& base_key : keys) {
      const auto& lane = (*lanes)[n % lanes->size()];
      const std::string key = fmt::format("{}/{}", path_style ? "path" : "vhost", base_key);
      SCOPED_TRACE(key);
      ++n;

      ObjectRequest put;
      put.method = "PUT";
      put.key = key;
      put.payload_hash = std::string(UNSIGNED_PAYLOAD);
      put.source = file_source(path);
      put.source_length = content.size();
      auto put_answer = run(exchange(p, lane, std::move(put)));
      ASSERT_TRUE(put_answer) << put_answer.error().message;
      ASSERT_EQ(put_answer->status, 200u) << put_answer->body;

      auto head = run(exchange(p, lane, ObjectRequest{"HEAD", key}));
      ASSERT_TRUE(head) << head.error().message;
      EXPECT_EQ(head->status, 200u);
      EXPECT_EQ(head->length, std::to_string(content.size()));
      EXPECT_TRUE(head->body.empty());

      auto get = run(exchange(p, lane, ObjectRequest{"GET", key}));
      ASSERT_TRUE(get) << get.error().message;
      EXPECT_EQ(get->status, 200u);
      EXPECT_EQ(get->body.size(), content.size());
      EXPECT_EQ(blake3_of(get->body), blake3_of(content));

      ObjectRequest ranged{"GET", key};
      ranged.range = ByteRange{1000, 1024 * 1024 + 999};
      auto part = run(exchange(p, lane, std::move(ranged)));
      ASSERT_TRUE(part) << part.error().message;
      EXPECT_EQ(part->status, 206u);
      EXPECT_EQ(blake3_of(part->body), blake3_of(std::string_view(content).substr(1000, 1024 * 1024)));
    }
  }
}

}  // namespace
}  // namespace quarn::s3
