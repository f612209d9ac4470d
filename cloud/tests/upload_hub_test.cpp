// The multipart upload against the hub program itself, with its database and a folder store: an
// upload cut short after three parts is resumed by the next run, which sends only the missing parts,
// and the stored file equals the local one.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/core.h>

#include "cloud/download.hpp"
#include "cloud/quic_upload.hpp"
#include "cloud/request.hpp"
#include "cloud/store.hpp"
#include "cloud/tests/signed_in_hub.hpp"
#include "cloud/upload.hpp"
#include "core/runtime.hpp"
#include "tests/support/http_stub.hpp"
#include "tests/support/process.hpp"
#include "tests/support/scoped_env.hpp"

namespace quarn::cloud {
namespace {

namespace asio = boost::asio;
using testing::HttpStub;
using testing::StubRequest;
using testing::StubResponse;

constexpr std::uint64_t SIZE = 100ull << 20;

using test::pattern;
using test::SignedInHub;

class CloudUploadHubTest : public test::CloudHubTest {};

TEST_F(CloudUploadHubTest, AnUploadCutShortIsResumedWithOnlyTheMissingParts) {
  SignedInHub hub(url());
  ASSERT_TRUE(hub.port) << hub.err;
  quarn::testing::TempDir local("quarn-cloud-local");
  quarn::testing::ScopedEnv config("QUARN_CONFIG_ROOT", local.path() + "/config");
  CloudClient c = hub.client();
  c.parallel = 1;
  c.parallel_fixed = true;

  const std::string path = local.path() + "/big.bin";
  {
    const std::string bytes = pattern(SIZE);
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  auto good = file_upload_source(path).value();

  // The first run's source ends after three parts of whatever size the hub plans.
  auto part_size = std::make_shared<std::atomic<std::uint64_t>>(0);
  UploadSource cut = good;
  cut.reader = std::make_shared<const PositionalRead>(
      [inner = good.reader, part_size](std::uint64_t offset, std::span<char> out) -> Result<std::size_t> {
        if (part_size->load() == 0) part_size->store(load_cloud_client_store().uploads.at("up/big.bin").part_size);
        if (offset >= 3 * part_size->load()) return fail(ErrorKind::Io, "dropped");
        return (*inner)(offset, out);
      });
  auto first = run(upload_multipart(c, cut, "up/big.bin", SIZE, 1'700'000'000));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().display(), "read " + path + ": dropped");
  const auto entry = load_cloud_client_store().uploads.at("up/big.bin");
  ASSERT_GT(entry.part_count, 3u);
  // The hub frees part 3's index when it sees that part's connection end, which may come after the
  // run has returned. A part that declares the wrong size is refused with 409 while the index is
  // held, and with 400 (taking nothing) once it is free.
  auto index_free = [&]() -> asio::awaitable<bool> {
    http::StreamRequest probe;
    probe.method = "PUT";
    probe.url = fmt::format("{}/upload/part?id={}&n=3", c.base_url, entry.upload_id);
    probe.headers.push_back({"x-quarn-size", "1"});
    probe.body = "x";
    auto answer = co_await cloud_request(c, std::move(probe));
    co_return !answer && cloud_error_status(answer.error()) == 400u;
  };
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!run(index_free()) && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));

  std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
  auto progress = std::make_shared<const UploadProgress>([&seen](std::uint64_t d, std::uint64_t t) { seen.emplace_back(d, t); });
  auto second = run(upload_multipart(c, good, "up/big.bin", SIZE, 1'700'000'000, progress));
  ASSERT_TRUE(second) << second.error().display();
  // The baseline is the three parts already held, then one report per part sent and the completion.
  ASSERT_EQ(seen.size(), 1 + (entry.part_count - 3) + 1);
  EXPECT_EQ(seen.front().first, 3 * entry.part_size);
  EXPECT_EQ(seen.back(), std::pair(SIZE, SIZE));
  EXPECT_FALSE(load_cloud_client_store().uploads.contains("up/big.bin"));

  const std::string back = local.path() + "/back.bin";
  auto fetched = run(download_to_path(nullptr, "up/big.bin", back, c));
  ASSERT_TRUE(fetched) << fetched.error().display();
  EXPECT_TRUE(quarn::testing::read_file_text(back) == quarn::testing::read_file_text(path));
  EXPECT_TRUE(hub.hub->running());
}

// The hub's QUIC plane: a file stored over one stream reads back equal, progress goes by 128 KiB
// chunks, and a certificate other than the one announced leaves the plane unavailable.
TEST_F(CloudUploadHubTest, TheQuicPlaneStoresAFileAndRefusesAnotherCertificate) {
  SignedInHub hub(url(), {{"QUARN_CLOUD_QUIC_ADDR", "127.0.0.1:0"}});
  ASSERT_TRUE(hub.port) << hub.err;
  quarn::testing::TempDir local("quarn-cloud-local");
  quarn::testing::ScopedEnv config("QUARN_CONFIG_ROOT", local.path() + "/config");
  CloudClient c = hub.client();

  struct Row {
    std::uint64_t size;
    const char* remote;
  };
  for (const Row row : {Row{300000, "q/small.bin"}, Row{64ull << 20, "q/big.bin"}}) {
    const std::string path = local.path() + "/" + std::to_string(row.size);
    const std::string bytes = pattern(row.size);
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
    auto progress = std::make_shared<const UploadProgress>([&seen](std::uint64_t d, std::uint64_t t) { seen.emplace_back(d, t); });
    auto sent = run(quic_upload(c, file_upload_source(path).value(), row.remote, row.size, progress));
    ASSERT_TRUE(sent) << sent.error().display();
    ASSERT_EQ(*sent, QuicUploadOutcome::Done) << row.size;
    EXPECT_EQ(last_protocol(c), "QUIC (UDP, BBR)");
    if (row.size == 300000) {
      EXPECT_EQ(seen, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{
                          {131072, 300000}, {262144, 300000}, {300000, 300000}, {300000, 300000}}));
    }
    const std::string back = path + ".back";
    auto fetched = run(download_to_path(nullptr, row.remote, back, c));
    ASSERT_TRUE(fetched) << fetched.error().display();
    EXPECT_TRUE(quarn::testing::read_file_text(back) == bytes) << row.size;
  }

  // The same plane announced with another fingerprint: the handshake fails (the lane failed, for
  // HTTPS to take over), nothing is refused.
  CloudClient direct = hub.client();
  const std::string info_url = direct.base_url + "/quic-info";
  http::StreamRequest r;
  r.url = info_url;
  auto info = run(cloud_request(direct, std::move(r)));
  ASSERT_TRUE(info) << info.error().display();
  const std::string addr = *info->as_object()->find("addr")->as_string();
  HttpStub announcer([&addr](const StubRequest&) {
    return StubResponse{200, R"({"enabled":true,"addr":")" + addr + R"(","certSha256":")" + std::string(64, 'a') + R"("})"};
  });
  CloudClient pinned = hub.client();
  pinned.base_url = announcer.base_url() + "/storage";
  const std::string path = local.path() + "/300000";
  auto refused = run(quic_upload(pinned, file_upload_source(path).value(), "q/pin.bin", 300000));
  ASSERT_TRUE(refused) << refused.error().display();
  EXPECT_EQ(*refused, QuicUploadOutcome::Failed);
  EXPECT_TRUE(hub.hub->running());
}

}  // namespace
}  // namespace quarn::cloud
