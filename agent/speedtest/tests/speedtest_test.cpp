// The speed-test information record, and whole runs against the hub's own speed-test planes on
// loopback with the record served by a stub. No request leaves the machine: the IP-echo service and
// the resolver are replaced in every run.

#include "agent/speedtest/speedtest.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "agent/speedtest/speedtest_info.hpp"
#include "agent/speedtest/tests/speedtest_fixture.hpp"

namespace quarn {
namespace {

using namespace std::chrono_literals;
using namespace testing::speedtest;
using testing::HttpStub;
using testing::StubRequest;
using testing::StubResponse;

// Exercises the speed-test client at two levels: decoding, checking and endpoint choice on literal
// records without any network, then complete runs through run_speedtest. For a run, a test puts a
// record in place with serve(), the stub encodes it for each request, and run() drives the
// coroutine to its result on the fixture's runtime. Failures are judged by message text, so
// changing the wording of an error breaks tests here. Tests that measure also keep a HubPlanes
// alive, because the record they serve points at it.
const std::string PIN(64, 'a');

// ---------------------------------------------------------------------------------------------------
// The record

TEST(SpeedtestInfo, MinimalRecordIsEnough) {
  // The text is spliced from two raw strings around the pin. Only the enabled flag, the pin and
  // one endpoint are present, so every later check shows a default for an absent field.
  auto info = decode_speedtest_info(R"({"enabled":true,"certSha256":")" + PIN + R"(","quic":"h:1"})");
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_TRUE(check_speedtest_info(*info));
  // A record without a name falls back to the base URL the caller passed in.
  EXPECT_EQ(speedtest_server_name(*info, "http://hub"), "http://hub");
  EXPECT_FALSE(speedtest_client_geo(*info));
  EXPECT_FALSE(info->server_location);
  // The false argument asks for QUIC endpoints. The single one gets the default TLS server name,
  // since the record carries none for it.
  auto eps = speedtest_endpoints(*info, false, std::nullopt);
  ASSERT_TRUE(eps);
  EXPECT_EQ(*eps, (std::vector<SpeedtestEndpoint>{{"h:1", "quarn-cloud"}}));
}

TEST(SpeedtestInfo, ArrayFormInFieldOrder) {
  // Values are matched by position alone, and null keeps the place of an absent field: the fifth
  // entry is the QUIC alternative, so "ta:3" after it lands in the TCP alternative. Reordering the
  // fields would silently shift every value that follows.
  auto info = decode_speedtest_info(
      R"([true,"n","q:1","t:2",null,"ta:3","alt.sni","pin","1.2.3.4","DE","Berlin","Frankfurt"])");
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_EQ(info->name, "n");
  EXPECT_EQ(info->tcp_alt_sni, "alt.sni");
  EXPECT_FALSE(info->quic_alt);
  EXPECT_EQ(info->client_ip, "1.2.3.4");
  EXPECT_EQ(speedtest_client_geo(*info), "Berlin, DE");
  EXPECT_EQ(info->server_location, "Frankfurt");
  auto eps = speedtest_endpoints(*info, true, std::nullopt);
  ASSERT_TRUE(eps);
  // The alternative SNI belongs to the alternative endpoint only; the primary "t:2" keeps the
  // default name. Order matters too, with the primary first.
  EXPECT_EQ(*eps, (std::vector<SpeedtestEndpoint>{{"t:2", "quarn-cloud"}, {"ta:3", "alt.sni"}}));
}

TEST(SpeedtestInfo, RefusedRecords) {
  struct Case {
    std::string body;
    std::string want;  // exact, or a prefix when it ends in "…"
  };
  for (const auto& c : {
           // This record is complete apart from the flag, so the message can only come from the
           // service being switched off, not from a missing pin or endpoint.
           Case{R"({"enabled":false,"quic":"h:1","tcp":"h:2","certSha256":"p"})", "this server has no speedtest service"},
           Case{R"({"enabled":true,"quic":"h:1"})", "speedtest-info: no certificate pin"},
           Case{R"({"enabled":true,"certSha256":null,"quic":"h:1"})", "speedtest-info: no certificate pin"},
           Case{R"({"certSha256":"p","quic":"h:1"})", "speedtest-info: missing field `enabled`…"},
           Case{R"({"enabled":true,"certSha256":"p","quic":5})", "speedtest-info: …"},
           Case{R"({"enabled":"yes","certSha256":"p"})", "speedtest-info: …"},
           Case{R"({"enabled":true,"certSha256":"p","quic":"a:1","quic":"b:1"})", "speedtest-info: …"},
           Case{R"([true,"n"])", "speedtest-info: …"},
           Case{R"({"enabled":true,"certSha256":"p"} x)", "speedtest-info: …"},
           Case{"not json", "speedtest-info: …"},
       }) {
    SCOPED_TRACE(c.body);
    std::string got;
    auto info = decode_speedtest_info(c.body);
    // Decoding and the usability check are folded into one string, so a case states the message
    // and not which of the two steps refused. A record that passes both yields "accepted", which
    // matches no case.
    if (!info) got = info.error().message;
    else if (auto usable = check_speedtest_info(*info); !usable) got = usable.error().message;
    else got = "accepted";
    if (c.want.ends_with("…")) {
      // The ellipsis takes several bytes in UTF-8, so its length is measured instead of assumed to
      // be 1. "speedtest-info: …" leaves the prefix "speedtest-info: ".
      EXPECT_TRUE(got.starts_with(c.want.substr(0, c.want.size() - std::string("…").size()))) << got;
      // The bare prefix would also match the missing-pin message. This makes sure a malformed body
      // is refused for its form and not for lacking a pin.
      EXPECT_NE(got, "speedtest-info: no certificate pin");
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
}

TEST(SpeedtestInfo, ClientLocationFromCityAndCountry) {
  SpeedtestInfo info;
  info.client_city = "Lyon";
  EXPECT_EQ(speedtest_client_geo(info), "Lyon");
  info.client_country = "FR";
  EXPECT_EQ(speedtest_client_geo(info), "Lyon, FR");
  // With the city gone the country stands alone, without a leading comma.
  info.client_city.reset();
  EXPECT_EQ(speedtest_client_geo(info), "FR");
}

// Only the exact text "1" forces the alternative: for `both` it turns q:1, qa:2 into qa:2 alone,
// while "true" and " 1 " leave the list as it was. A record with just an alternative gives the
// same list with or without forcing.
TEST(SpeedtestInfo, EndpointListsAndForcedAlternative) {
  SpeedtestInfo both;
  both.quic = "q:1";
  both.quic_alt = "qa:2";
  both.tcp_alt = "ta:3";
  SpeedtestInfo alt_only;
  alt_only.quic_alt = "qa:2";
  struct Case {
    // Points at the records declared above, which outlive the loop.
    const SpeedtestInfo* info;
    bool https;
    std::optional<std::string_view> force;
    std::vector<std::string> want;
  };
  for (const auto& c : {
           Case{&both, false, std::nullopt, {"q:1", "qa:2"}},
           Case{&both, false, "1", {"qa:2"}},
           Case{&both, false, "true", {"q:1", "qa:2"}},
           Case{&both, false, " 1 ", {"q:1", "qa:2"}},
           Case{&alt_only, false, "1", {"qa:2"}},
           Case{&both, true, "1", {"ta:3"}},
       }) {
    auto eps = speedtest_endpoints(*c.info, c.https, c.force);
    ASSERT_TRUE(eps);
    std::vector<std::string> got;
    for (const auto& e : *eps) {
      got.push_back(e.host_port);
      EXPECT_EQ(e.server_name, "quarn-cloud");  // tcpAlt without SNI too
    }
    EXPECT_EQ(got, c.want);
  }
  // Endpoints of one transport never stand in for the other: a record with only a QUIC alternative
  // has nothing to offer over HTTPS, and one with only a TCP endpoint nothing over QUIC.
  EXPECT_EQ(speedtest_endpoints(alt_only, true, std::nullopt).error().message, "server does not offer an HTTPS speedtest plane");
  SpeedtestInfo tcp_only;
  tcp_only.tcp = "t:1";
  EXPECT_EQ(speedtest_endpoints(tcp_only, false, std::nullopt).error().message, "server does not offer a QUIC speedtest plane");
}

// ---------------------------------------------------------------------------------------------------
// The driver

class SpeedtestRun : public ::testing::Test {
 protected:
  // The record served at /storage/speedtest-info; the handler reads it under the lock.
  void serve(json::Object record) {
    std::lock_guard lock(mu_);
    record_ = std::move(record);
  }
  SpeedtestSeams seams(std::optional<std::string> echo = std::nullopt) {
    SpeedtestSeams s;
    // Without an explicit echo URL the lookup goes to a closed one and fails, so a test sees an
    // echoed address only if it passes its own stub.
    s.ip_echo_url = echo.value_or(closed_url());
    return s;
  }
  Result<SpeedtestReport> run(SpeedtestRequest req, SpeedtestSeams s,
                                                  std::shared_ptr<SpeedtestProgress> progress = nullptr) {
    // Only an empty server is filled in, which lets a test name an unreachable one and keep it.
    if (req.server.empty()) req.server = stub_.base_url();
    // The run needs a progress object in any case; callers pass their own when they want to watch
    // it or cancel.
    if (!progress) progress = std::make_shared<SpeedtestProgress>();
    return run_on(rt_, run_speedtest(std::move(req), std::move(progress), std::move(s)));
  }
  static SpeedtestRequest request(bool https, std::uint32_t streams = 2) {
    SpeedtestRequest r;
    // One second per measurement keeps whole runs short.
    r.secs = 1;
    r.streams = streams;
    r.https = https;
    return r;
  }

  Runtime rt_{4};
  std::mutex mu_;
  json::Object record_;
  unsigned status_ = 200;
  // Declared last on purpose: the handler uses the lock, the record and the status, so the stub
  // must be built after them and destroyed before them.
  HttpStub stub_{[this](const StubRequest&) {
    std::lock_guard lock(mu_);
    StubResponse res;
    res.status = status_;
    // The body is built from the current record whatever the status is, so a failing status comes
    // with a body as well.
    res.body = info_json(record_);
    return res;
  }};
};

TEST_F(SpeedtestRun, BaseUrlFromTheEnvironment) {
  // A disabled record ends the run right after the fetch, so no planes are needed, and its message
  // proves that the stub was the server reached.
  json::Object off;
  off.set("enabled", false);
  serve(off);
  {
    // A variable holding only blanks counts as unset, so the request's own server, filled in with
    // the stub's URL, is used.
    ScopedEnv url("QUARN_SPEEDTEST_URL", "  \t ");
    auto r = run(request(false), seams());
    EXPECT_EQ(r.error().message, "this server has no speedtest service");
  }
  {
    const std::string slashed = stub_.base_url() + "///";
    ScopedEnv url("QUARN_SPEEDTEST_URL", slashed.c_str());
    SpeedtestRequest req = request(false);
    // The request names a closed server, so reaching the stub shows that the environment takes
    // precedence over it.
    req.server = closed_url();
    auto r = run(req, seams());
    EXPECT_EQ(r.error().message, "this server has no speedtest service");
  }
  const auto reqs = stub_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The slashes at the end of the base URL must be stripped before the path is joined, or the
  // second target would start with several of them.
  for (const auto& q : reqs) EXPECT_EQ(q.target, "/storage/speedtest-info");
}

TEST_F(SpeedtestRun, InfoFailures) {
  status_ = 404;
  EXPECT_EQ(run(request(false), seams()).error().message, "speedtest-info: HTTP 404");
  status_ = 200;
  SpeedtestRequest req = request(false);
  req.server = closed_url();
  // The run in the streamed message is a second one, made only if the expectation fails.
  EXPECT_TRUE(run(req, seams()).error().message.starts_with("speedtest-info: ")) << run(req, seams()).error().message;
  json::Object quic_only;
  quic_only.set("enabled", true);
  quic_only.set("certSha256", PIN);
  quic_only.set("quic", "127.0.0.1:9");
  serve(quic_only);
  // The record is valid but offers QUIC alone, so a request for HTTPS is refused for want of an
  // endpoint.
  EXPECT_EQ(run(request(true), seams()).error().message, "server does not offer an HTTPS speedtest plane");
}

TEST_F(SpeedtestRun, QuicPlaneMeasuresAllThree) {
  HubPlanes hub;
  serve(hub.info_record());
  auto progress = std::make_shared<SpeedtestProgress>();
  // Five streams are requested, yet the report must say one, because QUIC does not multiply
  // connections on a link.
  auto r = run(request(false, 5), seams(), progress);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_TRUE(r->ping_ms);
  EXPECT_GT(*r->ping_ms, 0);
  EXPECT_GT(r->down_bps, 0);
  EXPECT_GT(r->up_bps, 0);
  EXPECT_EQ(r->streams, 1u);  // one connection per link
  EXPECT_FALSE(r->https);
  EXPECT_FALSE(r->multiconnect);
  EXPECT_TRUE(r->links.empty());
  EXPECT_EQ(r->secs, 1u);
  EXPECT_EQ(r->server_name, "loopback hub");
  EXPECT_EQ(r->my_ip, "192.0.2.10");
  EXPECT_GT(r->when_ms, 0u);
  // The run shares this object, so its fields are read under its mutex. The phase still shows the
  // upload, the last one measured.
  std::lock_guard lock(progress->mutex);
  EXPECT_EQ(progress->server_name, "loopback hub");
  EXPECT_EQ(progress->phase, SPEEDTEST_UP);
}

TEST_F(SpeedtestRun, TlsPlaneMeasuresAllThreeWithClampedRequest) {
  HubPlanes hub;
  serve(hub.info_record());
  // Zero streams and zero seconds are both raised to 1, and further down 40 streams are cut to 16.
  // The request goes in by value, so the same object can be changed and used again.
  SpeedtestRequest req = request(true, 0);
  req.secs = 0;
  auto r = run(req, seams());
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_TRUE(r->ping_ms);
  EXPECT_GT(r->down_bps, 0);
  EXPECT_GT(r->up_bps, 0);
  EXPECT_EQ(r->secs, 1u);
  EXPECT_EQ(r->streams, 1u);
  EXPECT_TRUE(r->https);
  req.streams = 40;
  req.secs = 1;
  r = run(req, seams());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->streams, 16u);
  EXPECT_GT(r->down_bps, 0);
}

TEST_F(SpeedtestRun, ClosedPrimaryFallsBackToTheAlternative) {
  HubPlanes hub;
  auto rec = hub.info_record();
  // Nothing listens on this port, so the first connection fails and the run can succeed only by
  // moving on to the alternative, where the hub really is.
  rec.set("tcp", fmt::format("127.0.0.1:{}", testing::free_tcp_port()));
  rec.set("tcpAlt", hub.tcp());
  serve(rec);
  auto r = run(request(true), seams());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_GT(r->down_bps, 0);
}

TEST_F(SpeedtestRun, UnresolvableEndpointsAndAWrongPin) {
  HubPlanes hub;
  auto rec = hub.info_record();
  rec.set("tcp", "first.invalid:443");
  rec.set("tcpAlt", "second.invalid:8443");
  serve(rec);
  auto s = seams();
  s.resolve = [](const std::string& host, std::uint16_t) -> Result<std::vector<SocketAddress>> {
    // An empty address list and an outright error are two ways to fail. The first must make the
    // run go on to the second endpoint, whose error is the one reported.
    if (host == "first.invalid") return std::vector<SocketAddress>{};
    return fail(ErrorKind::NotFound, "Name or service not known");
  };
  EXPECT_EQ(run(request(true), s).error().message,
            "resolve second.invalid:8443: Name or service not known — this network may be blocking the speedtest ports");

  // Starting again from the hub's own record makes the endpoints reachable, so the failure now
  // comes from TLS. The hint about blocked ports is appended to this error too.
  rec = hub.info_record();
  rec.set("certSha256", std::string(64, '0'));
  serve(rec);
  auto wrong = run(request(true), seams());
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().message.starts_with("tls: ")) << wrong.error().message;
  EXPECT_TRUE(wrong.error().message.ends_with(" — this network may be blocking the speedtest ports")) << wrong.error().message;
}

TEST_F(SpeedtestRun, CancelDuringTheDownload) {
  HubPlanes hub;
  serve(hub.info_record());
  auto progress = std::make_shared<SpeedtestProgress>();
  // Lets the thread stop if the run ends before a download is ever seen; otherwise the join below
  // would wait forever.
  std::atomic<bool> over{false};
  std::thread canceller([&] {
    while (!over.load()) {
      {
        // The lock is dropped before the sleep so that the run can move the phase forward.
        std::lock_guard lock(progress->mutex);
        if (progress->phase == SPEEDTEST_DOWN) break;
      }
      std::this_thread::sleep_for(1ms);
    }
    progress->cancel.store(true);
  });
  SpeedtestRequest req = request(true);
  // A longer measurement leaves time for the cancellation to land while the download is still
  // going.
  req.secs = 3;
  auto r = run(req, seams(), progress);
  over.store(true);
  canceller.join();
  EXPECT_EQ(r.error().message, "cancelled");
  EXPECT_EQ(r.error().kind, ErrorKind::Cancelled);
}

TEST_F(SpeedtestRun, PublicAddressFromTheRecordOrTheEcho) {
  HubPlanes hub;
  HttpStub echo([](const StubRequest&) {
    StubResponse res;
    res.body = " 198.51.100.9\n";
    res.content_type = "text/plain";
    return res;
  });
  auto rec = hub.info_record();
  serve(rec);
  auto r = run(request(false), seams());  // echo unreachable
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->my_ip, "192.0.2.10");
  r = run(request(false), seams(echo.base_url()));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->my_ip, "192.0.2.10");
  // The record's address wins, but the echo is still queried. The count is 1 because the run
  // before this one used a closed echo URL.
  EXPECT_EQ(echo.count("/"), 1u);  // asked anyway

  // Without an address in the record the echo's answer is used. When that is unreachable too, the
  // field stays empty and the run still succeeds.
  rec.erase("clientIp");
  serve(rec);
  r = run(request(false), seams(echo.base_url()));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->my_ip, "198.51.100.9");
  r = run(request(false), seams());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(r->my_ip);
}

TEST_F(SpeedtestRun, MulticonnectWithoutUsableAddressesRunsOnOneLink) {
  HubPlanes hub;
  serve(hub.info_record());
  SpeedtestRequest req = request(false);
  req.multiconnect = true;
  req.interfaces = {"192.0.2.77"};  // held by no adapter here
  auto r = run(req, seams());
  ASSERT_TRUE(r) << r.error().message;
  // The report describes what was done and not what was asked for: with no usable address the run
  // falls back to a single link and lists none.
  EXPECT_FALSE(r->multiconnect);
  EXPECT_TRUE(r->links.empty());
  EXPECT_EQ(r->streams, 1u);
}

}  // namespace
}  // namespace quarn
