// The peer speed test's facts: locations from the real hub's address lookup over a small city
// database, the query's encoding and the bearer rule against a recording stub, and the record a
// press of the button makes.

#include "gui/transfer/peer_info.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/env.hpp"
#include "core/runtime.hpp"
#include "gui/app/gui_app.hpp"
#include "signal-server/tests/hub_child.hpp"
#include "signal/bearer.hpp"
#include "tests/support/gui/gui_frames.hpp"
#include "tests/support/http_stub.hpp"
#include "tests/support/jwt_signer.hpp"
#include "tests/support/mmdb.hpp"
#include "tests/support/process.hpp"

namespace quarn::gui {
namespace {

using namespace std::chrono_literals;
using quarn::testing::HttpStub;
using quarn::testing::StubRequest;
using quarn::testing::StubResponse;

// The user's token for one test, through the provider the program installs, and none after it.
struct SignedIn {
  explicit SignedIn(std::optional<std::string> token) {
    set_signal_token_provider([token]() -> boost::asio::awaitable<std::optional<std::string>> { co_return token; });
  }
  ~SignedIn() { set_signal_token_provider({}); }
};

template <class T>
T run(Runtime& rt, boost::asio::awaitable<T> task) {
  auto done = boost::asio::co_spawn(rt.executor(), std::move(task), boost::asio::use_future);
  EXPECT_EQ(done.wait_for(60s), std::future_status::ready);
  return done.get();
}

TEST(LocationText, CityAndCountryOrTheCountryAlone) {
  struct Case {
    std::string body;
    std::optional<std::string> text;
  };
  for (const Case& c : {Case{R"({"country":"DE","city":"Berlin","ip":"x"})", "Berlin, DE"},
                        Case{R"({"country":"FR","city":null})", "FR"}, Case{R"({"country":"FR"})", "FR"},
                        Case{R"({"city":"Berlin"})", std::nullopt}, Case{R"({"country":"SE","city":""})", ", SE"},
                        Case{R"({"country":7})", std::nullopt}, Case{R"(["DE"])", std::nullopt},
                        Case{"not json", std::nullopt}}) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(location_text(c.body), c.text);
  }
}

// The hub program with a small city database, answering signed-in users only: it checks their
// tokens against a key set served here.
struct GeoHub {
  quarn::testing::TempDir dir{"quarn-gui-geo"};
  std::string db = dir.path() + "/city.mmdb";
  bool written = quarn::testing::write_city_mmdb(db, {{"203.0.113.0/24", "DE", "Berlin"},
                                                      {"198.51.100.0/24", "FR", ""},
                                                      {"192.0.2.0/24", "", "Nowhere"}});
  quarn::testing::RsaSigner key;
  std::string key_set = R"({"keys":[)" + key.jwk("k1") + "]}";
  HttpStub jwks{[this](const StubRequest& r) {
    if (r.path != "/realms/q/protocol/openid-connect/certs") return StubResponse{404, "{}"};
    return StubResponse{200, key_set};
  }};
  std::string issuer = jwks.base_url() + "/realms/q";
  hub::testing::HubChild hub{{"-addr", "127.0.0.1:0"},
                             {{"QUARN_GEOIP_DB", db},
                              {"QUARN_REQUIRE_AUTH", "on"},
                              {"QUARN_OIDC_ISSUER", issuer},
                              {"QUARN_OIDC_AUDIENCE", "quarn-api"}}};
  std::optional<std::uint16_t> port = hub::testing::banner_port(hub.wait_for_err("quarn-signal listening on "));

  std::string token() const {
    const auto exp = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch() + std::chrono::hours(1))
                         .count();
    return key.token(R"({"alg":"RS256","typ":"JWT","kid":"k1"})",
                     R"({"iss":")" + issuer + R"(","aud":"quarn-api","exp":)" + std::to_string(exp) + R"(,"sub":"u1"})");
  }
};

TEST(LookupLocation, FromTheHubsCityDatabase) {
  GeoHub geo;
  ASSERT_TRUE(geo.written);
  ASSERT_TRUE(geo.port);
  const std::string base = "http://127.0.0.1:" + std::to_string(*geo.port);
  SignedIn signed_in(geo.token());
  Runtime rt(2);
  struct Case {
    std::string ip;
    std::optional<std::string> text;
  };
  for (const Case& c : {Case{"203.0.113.5", "Berlin, DE"}, Case{"198.51.100.7", "FR"}, Case{"192.0.2.1", std::nullopt},
                        Case{"10.9.9.9", std::nullopt}}) {
    SCOPED_TRACE(c.ip);
    EXPECT_EQ(run(rt, lookup_location(base, c.ip)), c.text);
  }
}

// A press during a session at that hub: the base comes from the session's signalling URL, this
// side's address from the transfer, the peer's from what it reported; both are located there.
TEST(StartPeerInfo, TheSessionsHubLocatesBothSides) {
  GeoHub geo;
  ASSERT_TRUE(geo.written);
  ASSERT_TRUE(geo.port);
  testing::GuiFrames frames;
  GuiApp& app = frames.app();
  SignedIn signed_in(geo.token());  // after the application installed its own provider
  app.signal_url = "ws://127.0.0.1:" + std::to_string(*geo.port) + "/ws";
  testing::RepaintRecorder recorder(app.repaint);
  set_own_pub_ip(*app.progress, "203.0.113.5");
  set_peer_pub_ip(*app.progress, "198.51.100.7");

  start_peer_info(app);
  ASSERT_TRUE(app.peer_test_info);
  const PeerTestInfo& info = *app.peer_test_info;
  for (std::uint64_t seen = 0; !info.peer_location.copy() && recorder.wait_for_post_after(seen, 60s);)
    seen = recorder.posts();
  EXPECT_EQ(info.public_ip.copy(), "203.0.113.5");
  EXPECT_EQ(info.location.copy(), "Berlin, DE");
  EXPECT_EQ(info.peer_location.copy(), "FR");
}

TEST(LookupLocation, TheAddressIsOneQueryValueAndTheBearerNeedsASignIn) {
  HttpStub geo([](const StubRequest&) { return StubResponse{200, R"({"country":"DE"})"}; });
  Runtime rt(2);
  {
    SignedIn signed_in("token-1");
    EXPECT_EQ(run(rt, lookup_location(geo.base_url(), std::string("1.2.3.4&x=1"))), "DE");
    ASSERT_EQ(geo.requests().size(), 1u);
    const StubRequest r = geo.requests()[0];
    EXPECT_EQ(r.path, "/geo");
    EXPECT_EQ(quarn::testing::form_value(r.query, "ip"), "1.2.3.4&x=1");
    EXPECT_EQ(quarn::testing::form_value(r.query, "x"), "");
    EXPECT_EQ(r.headers.at("authorization"), "Bearer token-1");
    // No hub base (an untrusted hub gives none) or no address: nothing is asked.
    EXPECT_EQ(run(rt, lookup_location(std::nullopt, std::string("1.2.3.4"))), std::nullopt);
    EXPECT_EQ(run(rt, lookup_location(geo.base_url(), std::nullopt)), std::nullopt);
  }
  SignedIn signed_out(std::nullopt);
  EXPECT_EQ(run(rt, lookup_location(geo.base_url(), std::string("1.2.3.4"))), std::nullopt);
  EXPECT_EQ(geo.requests().size(), 1u);
}

TEST(LookupPublicIp, AKnownAddressAsksNoEchoAndAFailedEchoStillLocatesThePeer) {
  HttpStub echo([](const StubRequest&) { return StubResponse{200, "hello", "text/plain"}; });
  HttpStub geo([](const StubRequest& r) {
    return StubResponse{200, quarn::testing::form_value(r.query, "ip") == "198.51.100.4" ? R"({"country":"FR"})"
                                                                                          : R"({"country":"DE"})"};
  });
  SignedIn signed_in("token-1");
  Runtime rt(2);

  Shared<std::optional<std::string>> ip(std::optional<std::string>("198.51.100.4")), where, peer_where;
  run(rt, lookup_public_ip(ip, where, peer_where, geo.base_url(), std::string("203.0.113.9"), RepaintHandle{}, echo.base_url()));
  EXPECT_EQ(echo.requests().size(), 0u);
  EXPECT_EQ(where.copy(), "FR");
  EXPECT_EQ(peer_where.copy(), "DE");

  // An echo that names no address: no own address and no own location, the peer's still.
  Shared<std::optional<std::string>> ip2, where2, peer_where2;
  run(rt, lookup_public_ip(ip2, where2, peer_where2, geo.base_url(), std::string("203.0.113.9"), RepaintHandle{}, echo.base_url()));
  EXPECT_EQ(echo.requests().size(), 1u);
  EXPECT_EQ(ip2.copy(), std::nullopt);
  EXPECT_EQ(where2.copy(), std::nullopt);
  EXPECT_EQ(peer_where2.copy(), "DE");
  EXPECT_EQ(geo.requests().size(), 3u);
}

TEST(StartPeerInfo, EachPressMakesAFreshRecord) {
  HttpStub echo([](const StubRequest&) { return StubResponse{200, " 203.0.113.5\n", "text/plain"}; });
  EnvOverride env{{"QUARN_IP_ECHO_URL", echo.base_url() + "/"}};
  testing::GuiFrames frames;
  GuiApp& app = frames.app();
  // A hub on this machine that nothing answers on: no lookup of this test leaves it.
  app.signal_url = "ws://127.0.0.1:9/ws";
  testing::RepaintRecorder recorder(app.repaint);
  set_peer_pub_ip(*app.progress, "198.51.100.20");
  app.progress->transferred_bytes.store(1000);

  start_peer_info(app);
  ASSERT_TRUE(app.peer_test_info);
  const Shared<std::optional<std::string>> first_ip = app.peer_test_info->public_ip;
  EXPECT_EQ(app.peer_test_info->bytes_at_start, 1000u);
  EXPECT_EQ(app.peer_test_info->peer_address, "198.51.100.20");
  EXPECT_FALSE(app.peer_test_info->finished);

  app.progress->transferred_bytes.store(5000);
  set_own_pub_ip(*app.progress, "192.0.2.33");  // known from the transfer now: no echo for this one
  start_peer_info(app);
  EXPECT_EQ(app.peer_test_info->bytes_at_start, 5000u);
  EXPECT_FALSE(app.peer_test_info->public_ip.same_cell(first_ip));
  EXPECT_EQ(app.peer_test_info->public_ip.copy(), "192.0.2.33");
  // The first press's task still fills its own slot.
  for (std::uint64_t seen = 0; !first_ip.copy() && recorder.wait_for_post_after(seen, 60s);) seen = recorder.posts();
  EXPECT_EQ(first_ip.copy(), "203.0.113.5");
  EXPECT_EQ(echo.requests().size(), 1u);
}

}  // namespace
}  // namespace quarn::gui
