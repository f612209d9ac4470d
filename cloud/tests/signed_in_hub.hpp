#pragma once
// The hub program with its database and a folder store, its sign-in checked against a key set
// served here, and clients of its storage API signed in as one premium user.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/core.h>

#include "cloud/client.hpp"
#include "core/runtime.hpp"
#include "signal-server/tests/hub_child.hpp"
#include "tests/support/http_stub.hpp"
#include "tests/support/jwt_signer.hpp"
#include "tests/support/postgres_suite.hpp"
#include "tests/support/process.hpp"

namespace quarn::cloud::test {

inline constexpr const char* HUB_AUDIENCE = "quarn-api";

inline boost::asio::awaitable<Result<std::string>> given_token(std::string token) { co_return token; }

// A fresh database per test and a runtime to run cloud operations on.
class CloudHubTest : public quarn::testing::PostgresSuite {
 protected:
  void SetUp() override {
    PostgresSuite::SetUp();
    if (IsSkipped()) return;
    create_database("cloudhub");
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(rt_.executor(), std::move(task), boost::asio::use_future).get();
  }

  Runtime rt_{2};
};

struct SignedInHub {
  quarn::testing::RsaSigner key;
  std::string key_set = R"({"keys":[)" + key.jwk("k1") + "]}";
  quarn::testing::HttpStub jwks{[this](const quarn::testing::StubRequest& r) {
    if (r.path != "/realms/q/protocol/openid-connect/certs") return quarn::testing::StubResponse{404, "{}"};
    return quarn::testing::StubResponse{200, key_set};
  }};
  std::string issuer = jwks.base_url() + "/realms/q";
  quarn::testing::TempDir store{"quarn-cloud-store"};
  std::unique_ptr<hub::testing::HubChild> hub;
  std::optional<std::uint16_t> port;
  std::string err;

  explicit SignedInHub(const std::string& pg, const std::map<std::string, std::string>& extra = {}) {
    env_ = {{"QUARN_PG", pg},
            {"QUARN_CLOUD_DIR", store.path()},
            {"QUARN_REQUIRE_AUTH", "on"},
            {"QUARN_OIDC_ISSUER", issuer},
            {"QUARN_OIDC_AUDIENCE", HUB_AUDIENCE}};
    for (const auto& [k, v] : extra) env_[k] = v;
    start("127.0.0.1:0");
  }

  // The program killed, as a crash would end it.
  void kill() { hub.reset(); }
  // A new run on the port, database and store of the first.
  void start_again() { start(fmt::format("127.0.0.1:{}", port.value_or(0))); }

  // An access token the hub accepts for `sub` on `plan`, valid for an hour.
  std::string token(const std::string& sub, const std::string& plan = "premium") {
    const auto exp = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch() + std::chrono::hours(1))
                         .count();
    return key.token(R"({"alg":"RS256","typ":"JWT","kid":"k1"})",
                     fmt::format(R"({{"iss":"{}","aud":"{}","exp":{},"sub":"{}","plan":"{}"}})", issuer,
                                 HUB_AUDIENCE, exp, sub, plan));
  }

  // A client of the storage API signed in as `sub` on `plan`.
  CloudClient client(const std::string& sub = "upload-user", const std::string& plan = "premium") {
    const std::string token = this->token(sub, plan);
    CloudClient c;
    c.base_url = fmt::format("http://127.0.0.1:{}/storage", *port);
    c.http = build_lane_client(CloudHttpMode::Http1);
    c.token = [token]() { return given_token(token); };
    return c;
  }

 private:
  void start(const std::string& addr) {
    hub = std::make_unique<hub::testing::HubChild>(std::vector<std::string>{"-addr", addr}, env_);
    err = hub->wait_for_err("quarn-signal: auth");
    port = hub::testing::banner_port(err);
  }
  std::map<std::string, std::string> env_;
};

// `size` bytes of a fixed pseudo-random pattern.
inline std::string pattern(std::uint64_t size) {
  std::string bytes(size, '\0');
  std::uint64_t x = 0x9e3779b97f4a7c15ull;
  for (std::uint64_t i = 0; i < size; i += 8) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    std::memcpy(bytes.data() + i, &x, std::min<std::uint64_t>(8, size - i));
  }
  return bytes;
}

}  // namespace quarn::cloud::test
