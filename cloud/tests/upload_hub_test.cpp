// The multipart upload against the hub program itself, with its database and a folder store: an
// upload cut short after three parts is resumed by the next run, which sends only the missing parts,
// and the stored file equals the local one.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/core.h>

#include "cloud/download.hpp"
#include "cloud/quic_upload.hpp"
#include "cloud/request.hpp"
#include "cloud/store.hpp"
#include "cloud/upload.hpp"
#include "core/runtime.hpp"
#include "signal-server/tests/hub_child.hpp"
#include "tests/support/http_stub.hpp"
#include "tests/support/jwt_signer.hpp"
#include "tests/support/postgres_suite.hpp"
#include "tests/support/process.hpp"
#include "tests/support/scoped_env.hpp"

namespace quarn::cloud {
namespace {

namespace asio = boost::asio;
using testing::HttpStub;
using testing::StubRequest;
using testing::StubResponse;

constexpr const char* AUDIENCE = "quarn-api";
constexpr std::uint64_t SIZE = 100ull << 20;

asio::awaitable<Result<std::string>> given_token(std::string token) { co_return token; }

class CloudUploadHubTest : public quarn::testing::PostgresSuite {
 protected:
  void SetUp() override {
    PostgresSuite::SetUp();
    if (IsSkipped()) return;
    create_database("cloudupload");
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(rt_.executor(), std::move(task), asio::use_future).get();
  }

  Runtime rt_{2};
};

// The hub program with its sign-in checked against a key set served here, and a client of its
// storage API signed in as one premium user.
struct SignedInHub {
  quarn::testing::RsaSigner key;
  std::string key_set = R"({"keys":[)" + key.jwk("k1") + "]}";
  HttpStub jwks{[this](const StubRequest& r) {
    if (r.path != "/realms/q/protocol/openid-connect/certs") return StubResponse{404, "{}"};
    return StubResponse{200, key_set};
  }};
  std::string issuer = jwks.base_url() + "/realms/q";
  quarn::testing::TempDir store{"quarn-cloud-store"};
  std::unique_ptr<hub::testing::HubChild> hub;
  std::optional<std::uint16_t> port;
  std::string err;

  SignedInHub(const std::string& pg, const std::map<std::string, std::string>& extra = {}) {
    std::map<std::string, std::string> env = {{"QUARN_PG", pg},
                                                            {"QUARN_CLOUD_DIR", store.path()},
                                                            {"QUARN_REQUIRE_AUTH", "on"},
                                                            {"QUARN_OIDC_ISSUER", issuer},
                                                            {"QUARN_OIDC_AUDIENCE", AUDIENCE}};
    for (const auto& [k, v] : extra) env[k] = v;
    hub = std::make_unique<hub::testing::HubChild>(std::vector<std::string>{"-addr", "127.0.0.1:0"}, env);
    err = hub->wait_for_err("quarn-signal: auth");
    port = hub::testing::banner_port(err);
  }

  CloudClient client() {
    const auto exp = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch() + std::chrono::hours(1))
                         .count();
    const std::string token = key.token(R"({"alg":"RS256","typ":"JWT","kid":"k1"})",
                                        fmt::format(R"({{"iss":"{}","aud":"{}","exp":{},"sub":"upload-user","plan":"premium"}})",
                                                    issuer, AUDIENCE, exp));
    CloudClient c;
    c.base_url = fmt::format("http://127.0.0.1:{}/storage", *port);
    c.http = build_lane_client(CloudHttpMode::Http1);
    c.token = [token]() { return given_token(token); };
    return c;
  }
};

// `size` bytes of a fixed pseudo-random pattern.
std::string pattern(std::uint64_t size) {
  std::string bytes(size, '\0');
  std::uint64_t x = 0x9e3779b97f4a7c15ull;
  for (std::uint64_t i = 0; i < size; i += 8) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    std::memcpy(bytes.data() + i, &x, std::min<std::uint64_t>(8, size - i));
  }
  return bytes;
}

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
    if (row.size == 300000)
      EXPECT_EQ(seen, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{
                          {131072, 300000}, {262144, 300000}, {300000, 300000}, {300000, 300000}}));
    const std::string back = path + ".back";
    auto fetched = run(download_to_path(nullptr, row.remote, back, c));
    ASSERT_TRUE(fetched) << fetched.error().display();
    EXPECT_TRUE(quarn::testing::read_file_text(back) == bytes) << row.size;
  }

  // The same plane announced with another fingerprint: the handshake fails, nothing is refused.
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
  EXPECT_EQ(*refused, QuicUploadOutcome::Unavailable);
  EXPECT_TRUE(hub.hub->running());
}

}  // namespace
}  // namespace quarn::cloud
