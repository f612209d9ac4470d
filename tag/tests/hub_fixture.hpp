#pragma once
// The hub program itself, with PostgreSQL behind its tag service and sign-in required, for the
// client's round trips: one hub per test, and clients signed in as any subject with tokens from a
// key-set server on loopback.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/core.h>

#include "core/runtime.hpp"
#include "signal-server/tests/hub_child.hpp"
#include "tag/client.hpp"
#include "tag/tests/tag_fixture.hpp"
#include "tests/support/http_stub.hpp"
#include "tests/support/jwt_signer.hpp"
#include "tests/support/postgres_suite.hpp"

namespace quarn::tag::test {

using quarn::testing::HttpStub;
using quarn::testing::StubRequest;
using quarn::testing::StubResponse;

inline constexpr const char* HUB_AUDIENCE = "quarn-api";

class TagHubTest : public quarn::testing::PostgresSuite {
 protected:
  void SetUp() override {
    PostgresSuite::SetUp();
    if (IsSkipped()) return;
    create_database("taghub");
    ASSERT_TRUE(jwks_.ok());
    hub_.emplace(std::vector<std::string>{"-addr", "127.0.0.1:0"},
                 std::map<std::string, std::string>{{"QUARN_PG", url()},
                                                    {"QUARN_REQUIRE_AUTH", "on"},
                                                    {"QUARN_OIDC_ISSUER", issuer()},
                                                    {"QUARN_OIDC_AUDIENCE", HUB_AUDIENCE}});
    const std::string err = hub_->wait_for_err("quarn-signal: auth");
    const auto port = hub::testing::banner_port(err);
    ASSERT_TRUE(port) << err;
    signal_url_ = fmt::format("ws://127.0.0.1:{}/ws", *port);
  }

  std::string issuer() const { return jwks_.base_url() + "/realms/q"; }

  // A client of the hub signed in as `sub`.
  TagClient as(const std::string& sub) {
    const auto exp = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch() + std::chrono::hours(1))
                         .count();
    const std::string token =
        key_.token(R"({"alg":"RS256","typ":"JWT","kid":"k1"})",
                   fmt::format(R"({{"iss":"{}","aud":"{}","exp":{},"sub":"{}","preferred_username":"{}@example.com"}})",
                               issuer(), HUB_AUDIENCE, exp, sub, sub));
    TagClient c = tag_client(signal_url_);
    c.token = [token]() { return given_token(token); };
    return c;
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(rt_.executor(), std::move(task), boost::asio::use_future).get();
  }

  quarn::testing::RsaSigner key_;
  std::string key_set_ = R"({"keys":[)" + key_.jwk("k1") + "]}";
  HttpStub jwks_{[this](const StubRequest& r) {
    if (r.path != "/realms/q/protocol/openid-connect/certs") return StubResponse{404, "{}"};
    return StubResponse{200, key_set_};
  }};
  std::optional<hub::testing::HubChild> hub_;
  std::string signal_url_;
  Runtime rt_{2};
};

}  // namespace quarn::tag::test
