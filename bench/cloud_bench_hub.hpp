// The hub in this process with hosted storage on: its real route table over HTTP on loopback,
// PostgreSQL, an s3rver bucket behind it and a JWKS stub that vouches for one "premium" account
// whose bearer header `auth` carries. `store()` opens the same bucket for the bare comparisons.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include "core/runtime.hpp"
#include "s3/s3_store.hpp"
#include "signal-server/base/console.hpp"
#include "signal-server/http/http_server.hpp"
#include "signal-server/hub/lib.hpp"
#include "signal-server/http/listener.hpp"
#include "tests/support/http_stub.hpp"
#include "tests/support/jwt_signer.hpp"
#include "tests/support/postgres.hpp"
#include "tests/support/s3rver.hpp"

namespace quarn::bench {

class CloudBenchHub {
 public:
  static constexpr const char* ISSUER = "https://id.test/realms/quarn";

  CloudBenchHub() = default;
  CloudBenchHub(const CloudBenchHub&) = delete;
  CloudBenchHub& operator=(const CloudBenchHub&) = delete;
  ~CloudBenchHub() {
    rt.stop();
    if (server_.joinable()) server_.join();
  }

  // Starts the hub; false (with the state skipped) when a server did not come up.
  bool start(benchmark::State& state) {
    if (!pg_.ok() || !s3_.ok() || !idp_.ok()) {
      state.SkipWithError(("a server did not start: " + pg_.error() + s3_.error()).c_str());
      return false;
    }
    const std::map<std::string, std::string> env = {
        {"QUARN_REQUIRE_AUTH", "1"},
        {"QUARN_OIDC_ISSUER", ISSUER},
        {"QUARN_OIDC_JWKS", idp_.base_url() + "/certs"},
        {"QUARN_OIDC_AUDIENCE", "quarn-api"},
        {"QUARN_CLOUD_S3_ENDPOINT", s3_.endpoint()},
        {"QUARN_CLOUD_S3_KEY", testing::S3rver::access_key},
        {"QUARN_CLOUD_S3_SECRET", testing::S3rver::secret_key},
        {"QUARN_CLOUD_S3_BUCKET", s3_.bucket()},
        {"QUARN_CLOUD_LIMITS", R"({"premium":{"storageBytes":0,"ingressBytes":0,"egressBytes":0}})"},
    };
    const hub::EnvLookup lookup = [env](const std::string& name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    hub::HubConfig config;
    config.pg_url = pg_.url();
    auto router = hub::run(std::move(config), rt, lookup, hub::Console{[](std::string_view) {}, [](std::string_view) {}});
    auto listener = hub::bind_tcp_listener("127.0.0.1:0");
    if (!router || !listener) {
      state.SkipWithError("the hub did not start");
      return false;
    }
    port = listener->local_addr()->port;
    server_ = std::thread([this, l = std::move(*listener), router]() mutable { (void)hub::serve_http(rt, std::move(l), router); });
    const std::string token = key_.token(R"({"alg":"RS256","typ":"JWT","kid":"k1"})",
                                         fmt::format(R"({{"iss":"{}","aud":"quarn-api","exp":4000000000,"sub":"bench",)"
                                                     R"("plan":"premium"}})",
                                                     ISSUER));
    auth = "Authorization: Bearer " + token;
    return true;
  }

  // A store on the hub's bucket, for the same calls made without the hub.
  std::unique_ptr<s3::ObjectStore> store(benchmark::State& state) {
    auto client = http::StreamClient::create();
    if (!client) {
      state.SkipWithError("no HTTP client");
      return nullptr;
    }
    s3::Profile profile;
    profile.endpoint = s3_.endpoint();
    profile.allow_http = true;
    profile.path_style = true;
    profile.bucket = s3_.bucket();
    profile.access_key = testing::S3rver::access_key;
    return s3::open_s3_store(profile, std::move(*client), testing::S3rver::secret_key);
  }

  const testing::S3rver& s3() const { return s3_; }

 private:
  testing::PostgresCluster pg_;
  testing::S3rver s3_{"bench"};
  testing::RsaSigner key_{2048};
  std::string jwks_ = R"({"keys":[)" + key_.jwk("k1") + "]}";
  testing::HttpStub idp_{[this](const testing::StubRequest&) { return testing::StubResponse{200, jwks_}; }};

 public:
  // After the servers, so that it stops before they go.
  Runtime rt{4};
  std::uint16_t port = 0;
  std::string auth;

 private:
  std::thread server_;
};

}  // namespace quarn::bench
