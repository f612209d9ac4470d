// The HTTP speed test against an in-process hub over loopback, and the speed-test information record.
#include "signal-server/planes/detail/speedtest_web.hpp"

#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/speedtest_filler.hpp"
#include "signal-server/state/hub_state.hpp"
#include "signal-server/tests/admin_fixture.hpp"
#include "signal-server/tests/auth_fixture.hpp"
#include "signal-server/tests/route_server.hpp"
#include "tests/support/mmdb.hpp"
#include "tests/support/process.hpp"

namespace quarn::hub {
namespace {

using namespace quarn::hub::testing;
using ::testing::HasSubstr;
using quarn::testing::TempDir;
using quarn::testing::write_city_mmdb;

const IpAddr LOOPBACK = *IpAddr::parse("127.0.0.1");

class SpeedtestHub {
 public:
  SpeedtestHub(AuthState auth, std::shared_ptr<const GeoIp> geo = nullptr) {
    auto l = bind_tcp_listener("127.0.0.1:0");
    if (!l) throw std::runtime_error("bind");
    port = l->local_addr()->port;
    state = std::make_shared<HubState>(HubConfig{}, std::move(auth), std::move(geo), DbHandle{},
                                       default_budget_limits());
    server_ = hub::testing::serve_test_routes(rt_, std::move(*l), state, ServedRows{speedtest_routes()});
  }
  ~SpeedtestHub() {
    rt_.stop();
    server_.join();
  }
  std::size_t slots(const IpAddr& a) {
    std::lock_guard lock(state->speedtest_limits->slots_mutex);
    auto it = state->speedtest_limits->slots.find(a);
    return it == state->speedtest_limits->slots.end() ? 0 : it->second;
  }
  // The client may see its answer end just before the handler lets go of the slot: wait for the
  // count (bounded, so a leaked slot fails).
  bool slots_become(const IpAddr& a, std::size_t n) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (slots(a) != n) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  std::uint64_t used(const IpAddr& a) {
    std::lock_guard lock(state->speedtest_limits->usage_mutex);
    auto it = state->speedtest_limits->usage.find(a);
    return it == state->speedtest_limits->usage.end() ? 0 : it->second.used;
  }

  std::uint16_t port = 0;
  std::shared_ptr<HubState> state;

 private:
  Runtime rt_{4};
  std::thread server_;
};

// The payload of a chunked body; nothing when the framing is broken or the last chunk is missing.
std::optional<std::string> dechunk(std::string_view body) {
  std::string out;
  for (;;) {
    const auto eol = body.find("\r\n");
    if (eol == std::string_view::npos) return std::nullopt;
    const std::size_t len = std::stoul(std::string(body.substr(0, eol)), nullptr, 16);
    body.remove_prefix(eol + 2);
    if (len == 0) return out;
    if (body.size() < len + 2) return std::nullopt;
    out.append(body.substr(0, len));
    body.remove_prefix(len + 2);
  }
}

class SpeedtestWeb : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = make_auth_state(AuthConfig{true, ISSUER, jwks_.url(), AUDIENCE}, AuthOptions{JWKS_FETCH_TIMEOUT, &clock_});
    hub_ = std::make_unique<SpeedtestHub>(std::move(*s));
  }
  std::string auth_header() {
    return "Authorization: Bearer " +
           jwks_.k1.token(header("RS256", "k1"), fmt::format(R"({{"iss":"{}","aud":"{}","exp":{},"sub":"u1"}})",
                                                            ISSUER, AUDIENCE, clock_.unix_now() + 600)) +
           "\r\n";
  }
  Answer get(const std::string& target, bool signed_in = true) {
    return parse_answer(http_request(hub_->port, "GET " + target + " HTTP/1.1\r\nHost: hub\r\nConnection: close\r\n" +
                                                     (signed_in ? auth_header() : "") + "\r\n"));
  }
  Answer upload(const std::string& body) {
    return parse_answer(http_request(hub_->port, "POST /storage/speedtest/up HTTP/1.1\r\nHost: hub\r\nConnection: "
                                                 "close\r\nContent-Length: " +
                                                     std::to_string(body.size()) + "\r\n" + auth_header() + "\r\n" +
                                                     body));
  }
  ManualClock clock_;
  JwksServer jwks_;
  std::unique_ptr<SpeedtestHub> hub_;
};

TEST_F(SpeedtestWeb, PingAnswersAtOnce) {
  const auto a = get("/storage/speedtest/ping", false);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"ok":true})");
  EXPECT_THAT(a.head, HasSubstr("cache-control: no-store"));
}

TEST_F(SpeedtestWeb, BadSecsIsRefusedBeforeSignIn) {
  const auto a = get("/storage/speedtest/down?secs=abc", false);
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(get("/storage/speedtest/down?secs=1&secs=2", false).status, 400);
  EXPECT_EQ(get("/storage/speedtest/down", false).status, 401);
}

TEST(SpeedtestWebOpen, HubWithoutSignInAnswers503) {
  auto open = make_auth_state(AuthConfig{false, "", "", ""}, AuthOptions{});
  ASSERT_TRUE(open);
  SpeedtestHub hub(std::move(*open));
  const std::string text = R"x({"error":"cloud storage requires the hub to run with auth (QUARN_REQUIRE_AUTH)"})x";
  auto down = parse_answer(http_get(hub.port, "/storage/speedtest/down"));
  EXPECT_EQ(down.status, 503);
  EXPECT_EQ(down.body, text);
  auto up = parse_answer(http_request(
      hub.port, "POST /storage/speedtest/up HTTP/1.1\r\nHost: h\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"));
  EXPECT_EQ(up.status, 503);
  EXPECT_EQ(parse_answer(http_get(hub.port, "/storage/speedtest/ping")).status, 200);
}

TEST(SpeedtestBusyReply, Is429NoStoreWithTheMessageEscaped) {
  const auto r = speedtest_busy_reply("say \"no\"");
  EXPECT_EQ(r.result_int(), 429u);
  EXPECT_EQ(r[http::field::cache_control], "no-store");
  EXPECT_EQ(r[http::field::content_type], "application/json");
  EXPECT_EQ(r.body(), R"({"error":"say \"no\""})");
}

TEST_F(SpeedtestWeb, DownloadStopsAtTheBudget) {
  auto& limits = *hub_->state->speedtest_limits;
  limits.budget_override = 1024 * 1024 + 100 * 1024;
  // Four chunks fit; the fifth would pass the budget and is not sent.
  const auto a = get("/storage/speedtest/down?secs=20");
  EXPECT_EQ(a.status, 200);
  EXPECT_THAT(a.head, HasSubstr("content-type: application/octet-stream"));
  EXPECT_THAT(a.head, HasSubstr("x-accel-buffering: no"));
  EXPECT_THAT(a.head, HasSubstr("cache-control: no-store"));
  const auto body = dechunk(a.body);
  ASSERT_TRUE(body);
  ASSERT_EQ(body->size(), 1024u * 1024u);
  const auto filler = speedtest_filler();
  EXPECT_TRUE(std::equal(body->begin(), body->end(), reinterpret_cast<const char*>(filler.data())));
  // The budget is spent for the rest of the day.
  const auto refused = get("/storage/speedtest/down?secs=1");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, R"({"error":"speedtest daily budget spent"})");
  EXPECT_EQ(upload("x").status, 429);
  EXPECT_TRUE(hub_->slots_become(LOOPBACK, 0));
}

TEST_F(SpeedtestWeb, UsageAtTheBudgetGivesAnEmptyDownload) {
  auto& limits = *hub_->state->speedtest_limits;
  limits.budget_override = 5000;
  charge_speedtest_budget(limits, LOOPBACK, 5000);
  const auto a = get("/storage/speedtest/down");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(dechunk(a.body), std::optional<std::string>(""));
}

TEST_F(SpeedtestWeb, TheFortyFirstStreamIsRefused) {
  std::vector<SpeedtestSlot> held;
  for (int i = 0; i < 40; ++i) held.push_back(*acquire_speedtest_slot(hub_->state->speedtest_limits, LOOPBACK));
  for (const char* path : {"/storage/speedtest/down"}) {
    const auto a = get(path);
    EXPECT_EQ(a.status, 429);
    EXPECT_EQ(a.body, R"({"error":"too many speedtest streams from this address"})");
    EXPECT_THAT(a.head, HasSubstr("cache-control: no-store"));
  }
  EXPECT_EQ(upload("abc").status, 429);
  EXPECT_EQ(get("/storage/speedtest/ping").status, 200);
  held.pop_back();
  hub_->state->speedtest_limits->timings.second = std::chrono::milliseconds(1);
  EXPECT_EQ(get("/storage/speedtest/down?secs=1").status, 200);
  EXPECT_TRUE(hub_->slots_become(LOOPBACK, 39));
}

TEST_F(SpeedtestWeb, UploadCountsAndCharges) {
  const auto three = upload(std::string(3 * 1024 * 1024, 'u'));
  EXPECT_EQ(three.status, 200);
  EXPECT_THAT(three.body, HasSubstr(R"({"bytes":3145728,"ms":)"));
  EXPECT_THAT(three.head, HasSubstr("cache-control: no-store"));
  EXPECT_EQ(hub_->used(LOOPBACK), 3145728u);
  const auto small = upload(std::string(1048575, 'u'));
  EXPECT_THAT(small.body, HasSubstr(R"({"bytes":1048575,"ms":)"));
  EXPECT_EQ(hub_->used(LOOPBACK), 3145728u + 1048575u);
  EXPECT_TRUE(hub_->slots_become(LOOPBACK, 0));
}

TEST_F(SpeedtestWeb, UploadPastTheLimitIsAnsweredWithTheBytesSoFar) {
  hub_->state->speedtest_limits->timings.http_up_limit = std::chrono::milliseconds(300);
  // The request declares more than it sends and then waits for the answer.
  const int fd = connect_loopback(hub_->port, false);
  ASSERT_GE(fd, 0);
  const std::string req = "POST /storage/speedtest/up HTTP/1.1\r\nHost: hub\r\nContent-Length: 100000\r\n" +
                          auth_header() + "\r\n" + std::string(1000, 'u');
  ASSERT_EQ(write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  std::string raw;
  char buf[4096];
  ssize_t got;
  while ((got = read(fd, buf, sizeof buf)) > 0) raw.append(buf, static_cast<std::size_t>(got));
  close(fd);
  const auto a = parse_answer(raw);
  EXPECT_EQ(a.status, 200);
  EXPECT_THAT(a.body, HasSubstr(R"({"bytes":1000,"ms":)"));
}

TEST_F(SpeedtestWeb, ADroppedDownloadFreesItsSlot) {
  const int fd = connect_loopback(hub_->port, false);
  ASSERT_GE(fd, 0);
  const std::string req = "GET /storage/speedtest/down?secs=20 HTTP/1.1\r\nHost: hub\r\n" + auth_header() + "\r\n";
  ASSERT_EQ(write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  char buf[4096];
  ASSERT_GT(read(fd, buf, sizeof buf), 0);
  EXPECT_EQ(hub_->slots(LOOPBACK), 1u);
  close(fd);
  // The next failed write ends the body and gives the slot back.
  EXPECT_TRUE(hub_->slots_become(LOOPBACK, 0));
}

// ---- the information record ----

EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

std::shared_ptr<HubState> info_state(std::shared_ptr<const GeoIp> geo = nullptr) {
  auto open = make_auth_state(AuthConfig{false, "", "", ""}, AuthOptions{});
  return std::make_shared<HubState>(HubConfig{}, std::move(*open), std::move(geo), DbHandle{},
                                    default_budget_limits());
}

std::string info(const HubState& s, std::string_view client, const EnvLookup& env) {
  return json::to_string(speedtest_info_record(s, *IpAddr::parse(client), env));
}

TEST(SpeedtestInfo, NeitherPlaneIsDisabled) {
  auto s = info_state();
  EXPECT_EQ(info(*s, "192.0.2.1", env_of({{"QUARN_SPEEDTEST_NAME", "x"}})), R"({"enabled":false})");
}

TEST(SpeedtestInfo, OnlyQuic) {
  auto s = info_state();
  s->cloud_quic_info.set(DataPlaneInfo{"q.example:4433", "qq"});
  EXPECT_EQ(info(*s, "::ffff:192.0.2.1",
                 env_of({{"QUARN_SPEEDTEST_TCP_ALT", "alt:1"}, {"QUARN_SPEEDTEST_TCP_ALT_SNI", " sni.example "},
                         {"QUARN_SPEEDTEST_NAME", "   "}})),
            R"({"alpnTcp":"quarn-st/1","certSha256":"qq","clientCity":null,"clientCountry":null,)"
            R"("clientIp":"192.0.2.1","enabled":true,"maxSecs":20,"maxStreams":16,"name":"quarn server",)"
            R"("quic":"q.example:4433","quicAlt":null,"serverLocation":null,"tcp":null,"tcpAlt":null,)"
            R"("tcpAltSni":"sni.example"})");
}

TEST(SpeedtestInfo, BothPlanesWithLocation) {
  TempDir dir;
  const std::string db = dir.path() + "/city.mmdb";
  ASSERT_TRUE(write_city_mmdb(db, {{"203.0.113.0/24", "NL", "Amsterdam"}}));
  auto geo = GeoIp::open(db);
  ASSERT_TRUE(geo);
  auto s = info_state(*geo);
  s->cloud_quic_info.set(DataPlaneInfo{"q:1", "qq"});
  s->speedtest_tcp_info.set(DataPlaneInfo{"t:2", "tt"});
  EXPECT_EQ(info(*s, "203.0.113.9",
                 env_of({{"QUARN_SPEEDTEST_NAME", " Hub One "}, {"QUARN_SPEEDTEST_LOCATION", "Rotterdam"},
                         {"QUARN_SPEEDTEST_TCP_ALT", "alt:443"}, {"QUARN_SPEEDTEST_QUIC_ALT", "qalt:443"}})),
            R"({"alpnTcp":"quarn-st/1","certSha256":"tt","clientCity":"Amsterdam","clientCountry":"NL",)"
            R"("clientIp":"203.0.113.9","enabled":true,"maxSecs":20,"maxStreams":16,"name":"Hub One",)"
            R"("quic":"q:1","quicAlt":"qalt:443","serverLocation":"Rotterdam","tcp":"t:2","tcpAlt":"alt:443",)"
            R"("tcpAltSni":null})");
  EXPECT_THAT(info(*s, "2001:db8::1", env_of({})), HasSubstr(R"("clientIp":"2001:db8::1")"));
}

}  // namespace
}  // namespace quarn::hub
