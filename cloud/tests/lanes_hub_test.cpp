// The three lanes through a TLS front (nghttpx) before the hub program itself, with its database
// and a folder store: the storage status answers each lane's eight concurrent requests for the
// signed-in caller, over eight connections on HTTP/1.1 and one on HTTP/2.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/core.h>

#include "cloud/request.hpp"
#include "cloud/tests/cloud_fixture.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "signal-server/tests/hub_child.hpp"
#include "tests/support/http_stub.hpp"
#include "tests/support/jwt_signer.hpp"
#include "tests/support/nghttpx.hpp"
#include "tests/support/postgres_suite.hpp"

namespace quarn::cloud {
namespace {

namespace asio = boost::asio;
using testing::HttpStub;
using testing::StubRequest;
using testing::StubResponse;

// Starts a hub with sign-in required and sends eight status requests at once over each lane,
// through one front shared by the lanes. A stub serves the signer's public key; the hub is pointed
// at that stub as issuer and the token names the same issuer, audience and key id, so all of these
// have to agree. The start order is fixed by ports: the stub's goes into the hub's settings, and
// the hub's goes into the front. Each lane then gets a client of its own, whose connection count
// and protocol label are compared with its row.
constexpr const char* AUDIENCE = "quarn-api";

// Takes the token by value, so the coroutine frame owns the text it returns.
asio::awaitable<Result<std::string>> given_token(std::string token) { co_return token; }

class CloudLanesHubTest : public quarn::testing::PostgresSuite {
 protected:
  void SetUp() override {
    PostgresSuite::SetUp();
    // A skip in the base SetUp only leaves that function, so it has to be asked for here before a
    // database is created.
    if (IsSkipped()) return;
    create_database("cloudlanes");
  }

  Runtime rt_{2};
};

TEST_F(CloudLanesHubTest, EveryLaneReachesTheHubsStorageStatus) {
  quarn::testing::RsaSigner key;
  const std::string key_set = R"({"keys":[)" + key.jwk("k1") + "]}";
  HttpStub jwks([&key_set](const StubRequest& r) {
    // Keys are served at this one path below the issuer; other paths get a 404.
    if (r.path != "/realms/q/protocol/openid-connect/certs") return StubResponse{404, "{}"};
    return StubResponse{200, key_set};
  });
  ASSERT_TRUE(jwks.ok());
  const std::string issuer = jwks.base_url() + "/realms/q";
  quarn::testing::TempDir store("quarn-cloud-store");
  // Port 0 lets the system choose a free port, which is then read from the hub's banner.
  hub::testing::HubChild hub({"-addr", "127.0.0.1:0"}, {{"QUARN_PG", url()},
                                                         {"QUARN_CLOUD_DIR", store.path()},
                                                         {"QUARN_REQUIRE_AUTH", "on"},
                                                         {"QUARN_OIDC_ISSUER", issuer},
                                                         {"QUARN_OIDC_AUDIENCE", AUDIENCE}});
  const std::string err = hub.wait_for_err("quarn-signal: auth");
  const auto hub_port = hub::testing::banner_port(err);
  ASSERT_TRUE(hub_port) << err;
  quarn::testing::Nghttpx front(*hub_port);
  if (!front.ok()) GTEST_SKIP() << front.error();

  // The expiry is counted in whole seconds since the epoch, as JWT defines it, and lies an hour
  // ahead, well past the test's end.
  const auto exp = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch() + std::chrono::hours(1))
                       .count();
  // The kid has to match the one in the key set, or the hub could not pick the key. The doubled
  // braces are literal ones for fmt.
  const std::string token = key.token(R"({"alg":"RS256","typ":"JWT","kid":"k1"})",
                                      fmt::format(R"({{"iss":"{}","aud":"{}","exp":{},"sub":"lane-user","plan":"premium"}})",
                                                  issuer, AUDIENCE, exp));
  for (const auto& row : test::LANE_ROWS) {
    // A new client for each lane, so the count of opened connections starts at zero.
    CloudClient c;
    c.base_url = front.base_url() + "/storage";
    c.http_mode = row.mode;
    c.lane_options.extra_root_pems = {front.ca_pem()};
    c.http = build_lane_client(row.mode, c.lane_options);
    c.token = [token]() { return given_token(token); };
    std::vector<std::future<CloudResult<json::Value>>> calls;
    // All eight are started before the first result is awaited. One after another they could share
    // a single HTTP/1.1 connection, and the count would prove nothing.
    for (int i = 0; i < 8; ++i) {
      http::StreamRequest r;
      r.url = c.base_url + "/status";
      calls.push_back(asio::co_spawn(rt_.executor(), cloud_request(c, std::move(r)), asio::use_future));
    }
    for (auto& call : calls) {
      auto status = call.get();
      ASSERT_TRUE(status) << row.label << ": " << status.error().display();
      // The plan comes from the token, so the hub read the Authorization the front passed on.
      const json::Value* plan = status->is_object() ? status->as_object()->find("plan") : nullptr;
      // The pointer is null when the answer is no object or has no plan, so it is tested before it
      // is read.
      ASSERT_TRUE(plan && plan->as_string()) << row.label;
      EXPECT_EQ(*plan->as_string(), "premium") << row.label;
    }
    EXPECT_EQ(c.http->connections_opened(), row.connections) << row.label;
    EXPECT_EQ(last_protocol(c), row.label);
  }
  // The hub must have come through every lane's requests without exiting.
  EXPECT_TRUE(hub.running());
}

}  // namespace
}  // namespace quarn::cloud
