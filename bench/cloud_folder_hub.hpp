// The hub program as a child, with hosted storage in a folder (s3rver cannot continue a truncated
// one-level listing, which a folder of more than 1,000 entries needs), PostgreSQL behind it and a
// stub identity provider for one "premium" account: its key set, and the discovery, device grant
// and token grant a program's `login --device` asks for. As its own process, the hub's memory is
// not counted in the bench's.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/core.h>

#include "core/runtime.hpp"
#include "s3/local_store.hpp"
#include "signal-server/cloud/cloud_paths.hpp"
#include "signal-server/tests/hub_child.hpp"
#include "tests/support/http_stub.hpp"
#include "tests/support/jwt_signer.hpp"
#include "tests/support/postgres.hpp"
#include "tests/support/process.hpp"

namespace quarn::bench {

struct FolderHub {
  testing::PostgresCluster pg;
  testing::TempDir dir{"quarn-bench-store"};
  testing::RsaSigner key{2048};
  std::string jwks = R"({"keys":[)" + key.jwk("k1") + "]}";
  std::string issuer;
  std::string token;
  testing::HttpStub idp{[this](const testing::StubRequest& r) {
    if (r.path.ends_with("/.well-known/openid-configuration"))
      return testing::StubResponse{200, fmt::format(R"({{"issuer":"{0}","authorization_endpoint":"{0}/auth",)"
                                                    R"("token_endpoint":"{0}/token","device_authorization_endpoint":"{0}/device"}})",
                                                    issuer)};
    if (r.path.ends_with("/device"))
      return testing::StubResponse{
          200, fmt::format(R"({{"device_code":"dc","user_code":"ABCD","verification_uri":"{}/a","interval":1}})", issuer)};
    if (r.path.ends_with("/token"))
      return testing::StubResponse{
          200, fmt::format(R"({{"access_token":"{}","token_type":"Bearer","expires_in":86400,"refresh_token":"rt"}})", token)};
    return testing::StubResponse{200, jwks};
  }};
  std::unique_ptr<hub::testing::HubChild> child;
  std::uint16_t port = 0;

  bool start(benchmark::State& state) {
    if (!pg.ok() || !idp.ok()) {
      state.SkipWithError(("a server did not start: " + pg.error()).c_str());
      return false;
    }
    issuer = idp.base_url() + "/realms/q";
    token = key.token(R"({"alg":"RS256","typ":"JWT","kid":"k1"})",
                      fmt::format(R"({{"iss":"{}","aud":"quarn-api","exp":4000000000,"sub":"bench","plan":"premium"}})",
                                  issuer));
    child = std::make_unique<hub::testing::HubChild>(
        std::vector<std::string>{"-addr", "127.0.0.1:0"},
        std::map<std::string, std::string>{
            {"QUARN_PG", pg.url()},
            {"QUARN_CLOUD_DIR", dir.path()},
            {"QUARN_CLOUD_LIMITS", R"({"premium":{"storageBytes":0,"ingressBytes":0,"egressBytes":0}})"},
            {"QUARN_REQUIRE_AUTH", "on"},
            {"QUARN_OIDC_ISSUER", issuer},
            {"QUARN_OIDC_JWKS", idp.base_url() + "/certs"},
            {"QUARN_OIDC_AUDIENCE", "quarn-api"}});
    const auto bound = hub::testing::banner_port(child->wait_for_err("quarn-signal: auth"));
    if (!bound) {
      state.SkipWithError("the hub did not start");
      return false;
    }
    port = *bound;
    return true;
  }

  std::string signal_url() const { return fmt::format("ws://127.0.0.1:{}/ws", port); }

  // `count` small files named 00000.txt … in the account's cloud folder `folder`, written into the
  // store straight (the hub lists what the store holds).
  bool fill(const std::string& folder, std::size_t count) {
    auto store = s3::open_local_store(dir.path());
    if (!store) return false;
    const std::string prefix = hub::cloud_object_key("bench", "") + "/" + folder + "/";
    Runtime rt(2);
    return boost::asio::co_spawn(rt.executor(), put_files(**store, prefix, count), boost::asio::use_future).get();
  }

 private:
  static boost::asio::awaitable<bool> put_files(s3::ObjectStore& store, std::string prefix, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      auto putting = store.put(fmt::format("{}{:05}.txt", prefix, i), std::string(16, 'x'));
      if (!co_await std::move(putting)) co_return false;
    }
    co_return true;
  }
};

}  // namespace quarn::bench
