#pragma once
// The hub program itself, with PostgreSQL behind its tag service and sign-in required, for the
// client's round trips: one hub per test, and clients signed in as any subject with tokens from a
// key-set server on loopback. Once a test asks for it (`serve_sign_in_`), the same server is also a
// provider a program can sign in at by itself (`quarn login --device`): the device grant is
// approved at once for the subject named as the client's id, and a refresh token it gave names
// its subject.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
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

  // An access token for `sub`, valid for an hour.
  std::string token_for(const std::string& sub) const {
    const auto exp = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch() + std::chrono::hours(1))
                         .count();
    return key_.token(R"({"alg":"RS256","typ":"JWT","kid":"k1"})",
                      fmt::format(R"({{"iss":"{}","aud":"{}","exp":{},"sub":"{}","preferred_username":"{}@example.com"}})",
                                  issuer(), HUB_AUDIENCE, exp, sub, sub));
  }

  // A client of the hub signed in as `sub`.
  TagClient as(const std::string& sub) {
    const std::string token = token_for(sub);
    TagClient c = tag_client(signal_url_);
    c.token = [token]() { return given_token(token); };
    return c;
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(rt_.executor(), std::move(task), boost::asio::use_future).get();
  }

  // One field of a form body (the values this provider is sent need no decoding).
  static std::string form_field(const std::string& body, const std::string& name) {
    std::size_t at = 0;
    while (at <= body.size()) {
      const std::size_t end = std::min(body.find('&', at), body.size());
      const std::string pair = body.substr(at, end - at);
      if (pair.starts_with(name + "=")) return pair.substr(name.size() + 1);
      at = end + 1;
    }
    return {};
  }

  StubResponse provider_reply(const StubRequest& r) const {
    const std::string realm = "/realms/q";
    if (r.path == realm + "/protocol/openid-connect/certs") return StubResponse{200, key_set_};
    if (!serve_sign_in_) return StubResponse{404, "{}"};
    if (r.path == realm + "/.well-known/openid-configuration")
      return StubResponse{200, fmt::format(R"({{"issuer":"{0}","authorization_endpoint":"{0}/auth",)"
                                           R"("token_endpoint":"{0}/token",)"
                                           R"("device_authorization_endpoint":"{0}/device",)"
                                           R"("jwks_uri":"{0}/protocol/openid-connect/certs"}})",
                                           issuer())};
    if (r.path == realm + "/device" && r.method == "POST")
      return StubResponse{200, fmt::format(R"({{"device_code":"{}","user_code":"QUARN-TEST",)"
                                           R"("verification_uri":"{}/verify","interval":1,"expires_in":60}})",
                                           form_field(r.body, "client_id"), issuer())};
    if (r.path == realm + "/token" && r.method == "POST") {
      const std::string grant = form_field(r.body, "grant_type");
      const std::string sub =
          grant == "refresh_token" ? form_field(r.body, "refresh_token") : form_field(r.body, "device_code");
      if (sub.empty()) return StubResponse{400, R"({"error":"invalid_grant"})"};
      return StubResponse{200, fmt::format(R"({{"access_token":"{}","token_type":"Bearer","expires_in":3600,)"
                                           R"("refresh_token":"{}"}})",
                                           token_for(sub), sub)};
    }
    return StubResponse{404, "{}"};
  }

  // Whether the key-set server also answers discovery and the device and refresh grants.
  std::atomic<bool> serve_sign_in_{false};
  quarn::testing::RsaSigner key_;
  std::string key_set_ = R"({"keys":[)" + key_.jwk("k1") + "]}";
  HttpStub jwks_{[this](const StubRequest& r) { return provider_reply(r); }};
  std::optional<hub::testing::HubChild> hub_;
  std::string signal_url_;
  Runtime rt_{2};
};

}  // namespace quarn::tag::test
