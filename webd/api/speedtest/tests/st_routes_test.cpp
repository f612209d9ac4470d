// The server speed test's routes: what a start body asks of the client, the refusals of the body
// and of the CSRF check, and runs on the in-process daemon against the real hub program's
// speed-test service (both planes): one at a time, a cancel right after the start, a server that
// offers no service, and the history of the newest runs.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "agent/speedtest/speedtest_info.hpp"
#include "core/json.hpp"
#include "signal-server/tests/hub_child.hpp"
#include "tests/support/daemon/in_process.hpp"
#include "tests/support/http_stub.hpp"
#include "tests/support/ports.hpp"
#include "webd/api/speedtest/st_routes.hpp"

namespace quarn::webd {
namespace {

using quarn::testing::DaemonReply;
using quarn::testing::InProcessDaemon;

// The limit for one wait. Runs here ask for one second, so only a hang or a very slow machine
// comes near it.
constexpr auto LONG_WAIT = std::chrono::minutes(3);

// A loopback URL on a port reported as free, for the cases where a connection has to fail.
std::string closed_url() { return fmt::format("http://127.0.0.1:{}", quarn::testing::free_tcp_port()); }

// Reads each body with the record reader and compares every field of the resulting request. The
// numbers lie just outside the bounds: 0 and 17 streams must come out as 1 and 16, 0 and 21
// seconds as 1 and 20. The two bodies that are arrays fill the fields in declaration order, and
// fields past the end of the array keep their defaults.
TEST(StStartReq, WhatAStartAsksOfTheClient) {
  struct Case {
    std::string body;
    std::string server;  // "" for the default
    bool https;
    std::uint32_t streams;
    std::uint64_t secs;
    bool multiconnect;
    std::vector<std::string> interfaces;
  };
  const Case cases[] = {
      {"{}", "", false, 8, 10, false, {}},
      {R"({"streams":0,"secs":0})", "", false, 1, 1, false, {}},
      {R"({"streams":17,"secs":21})", "", false, 16, 20, false, {}},
      {R"({"streams":null,"secs":null,"server":null,"transport":null})", "", false, 8, 10, false, {}},
      {R"({"streams":5,"secs":7})", "", false, 5, 7, false, {}},
      {R"({"transport":"https"})", "", true, 8, 10, false, {}},
      {R"({"transport":"HTTPS"})", "", true, 8, 10, false, {}},
      {R"({"transport":"Https"})", "", false, 8, 10, false, {}},
      {R"({"transport":"quic"})", "", false, 8, 10, false, {}},
      {R"({"server":" \t "})", "", false, 8, 10, false, {}},
      {R"({"server":" http://st.example "})", " http://st.example ", false, 8, 10, false, {}},
      {R"({"multiconnect":true,"interfaces":["192.0.2.7","eth0","fe80::1%eth0","::1"]})", "", false, 8, 10, true,
       {"192.0.2.7", "::1"}},
      {R"({"multiconnect":false,"interfaces":["192.0.2.7","::1"]})", "", false, 8, 10, false, {}},
      {R"({"multiconnect":true})", "", false, 8, 10, true, {}},
      // The whole entry must be the address: nothing may hide behind a NUL.
      {R"({"multiconnect":true,"interfaces":["10.0.0.1\u0000x","10.0.0.2"]})", "", false, 8, 10, true, {"10.0.0.2"}},
      {R"(["http://a","https",3,4,true,["10.0.0.1"]])", "http://a", true, 3, 4, true, {"10.0.0.1"}},
      {R"(["http://a"])", "http://a", false, 8, 10, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto req = records::read_record<StStartReq>(c.body);
    // The record is dereferenced below, so a body that does not read has to end the test here.
    ASSERT_TRUE(req) << req.error().text();
    const SpeedtestRequest got = speedtest_request_of(*req);
    EXPECT_EQ(got.server, c.server.empty() ? default_speedtest_server() : c.server);
    EXPECT_EQ(got.https, c.https);
    EXPECT_EQ(got.streams, c.streams);
    EXPECT_EQ(got.secs, c.secs);
    EXPECT_EQ(got.multiconnect, c.multiconnect);
    EXPECT_EQ(got.interfaces, c.interfaces);
  }
  // The loop compares the default with the very function the code calls, so it would not notice a
  // changed value; this line pins the value itself.
  EXPECT_EQ(default_speedtest_server(), "https://hub.quarn.app");
}

// Gives each test its own in-process daemon, so the history, the outcome and the cancel flag of
// one test do not reach the next.
class StRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    daemon_.emplace();
    // A fatal failure here leaves SetUp at once, and Google Test then skips the test's body, so no
    // test runs against a daemon that is not serving.
    ASSERT_TRUE(daemon_->serving());
    // Nothing leaves the machine: the public address is asked of a loopback port where nothing listens.
    daemon_->state().speedtest->seams.ip_echo_url = closed_url();
  }

  // Uses the client's default CSRF token; the refusal test takes its own client and removes the
  // token.
  DaemonReply start(const std::string& body) const { return daemon_->client().post("/api/st/start", body); }
  // A fatal assertion needs a function that returns void, so a bad reply is recorded as a plain
  // failure and an empty object stands in for it.
  json::Object status() const {
    auto parsed = json::parse(daemon_->client().get("/api/st/status").body);
    EXPECT_TRUE(parsed && parsed->as_object());
    return parsed && parsed->as_object() ? *parsed->as_object() : json::Object();
  }
  // The status once the run has ended (its stage neither connecting, ping, down nor up).
  json::Object ended_status() {
    const auto deadline = std::chrono::steady_clock::now() + LONG_WAIT;
    while (std::chrono::steady_clock::now() < deadline) {
      json::Object s = status();
      const std::string stage = s.find("stage") ? *s.find("stage")->as_string() : "";
      if (stage == "idle" || stage == "done" || stage == "failed") {
        // The stage turns final slightly before the run's `ended` flag is set, and until then
        // another start is refused with 409. Waiting for both lets a test start its next run right
        // after this returns.
        if (!running()) return s;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // This failure is not fatal: the caller goes on with an empty object, whose members then print
    // as "<absent>".
    ADD_FAILURE() << "the speed test did not end";
    return {};
  }
  // The same check as the route's own, taken under the handle lock because a start replaces the
  // pointer.
  bool running() {
    auto& st = *daemon_->state().speedtest;
    std::lock_guard l(st.handle);
    return st.ended && !st.ended->load();
  }
  // Compares members as serialized JSON: a string keeps its quotes, and a null member ("null")
  // stays distinct from a missing one ("<absent>").
  static std::string member(const json::Object& o, std::string_view key) {
    const json::Value* v = o.find(key);
    return v ? json::to_string(*v) : "<absent>";
  }

  std::optional<InProcessDaemon> daemon_;
};

// The client has no token here, so an answer of 400 or 422 proves that the body was judged first;
// only the well-formed "{}" gets as far as 403. The stream count 4294967296 is 2^32, one more than
// 32 bits hold. A null is refused for multiconnect and interfaces, although the optional members
// accept it.
TEST_F(StRoutes, RefusalsComeFromTheBodyFirstThenTheCsrfCheck) {
  auto client = daemon_->client();
  client.csrf.reset();
  struct Case {
    std::string body;
    int status;
    std::string text;  // the start of the answer
  };
  const Case cases[] = {
      {"{", 400, "Failed to parse the request body as JSON"},
      {R"({"multiconnect":null})", 422, "Failed to deserialize the JSON body into the target type: multiconnect: "},
      {R"({"interfaces":null})", 422, "Failed to deserialize the JSON body into the target type: interfaces: "},
      {R"({"streams":-1})", 422, "Failed to deserialize the JSON body into the target type: streams: invalid value"},
      {R"({"streams":4294967296})", 422, "Failed to deserialize the JSON body into the target type: streams: "},
      {R"({"secs":"5"})", 422, "Failed to deserialize the JSON body into the target type: secs: invalid type"},
      {R"({"server":1})", 422, "Failed to deserialize the JSON body into the target type: server: invalid type"},
      {R"({"secs":1,"secs":2})", 422, "Failed to deserialize the JSON body into the target type: duplicate field"},
      {"{}", 403, "bad csrf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto reply = client.post("/api/st/start", c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_TRUE(reply.body.starts_with(c.text)) << reply.body;
  }
  const auto cancel = client.post("/api/st/cancel", "{}");
  EXPECT_EQ(cancel.status, 403);
  EXPECT_EQ(cancel.body, "bad csrf");
  // A refused request must leave no trace: the cancel flag is still false and no run has begun.
  EXPECT_FALSE(daemon_->state().speedtest->progress->cancel.load());
  EXPECT_FALSE(running());
}

// Pins the whole text of the reply. The keys come out in alphabetical order, whatever order the
// route sets them in; figures not yet measured are null, while the live rate is a real 0.0.
TEST_F(StRoutes, StatusBeforeAnyRun) {
  const auto reply = daemon_->client().get("/api/st/status");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("content-type"), "application/json");
  EXPECT_EQ(reply.body, R"({"downBps":null,"error":null,"history":[],"knownServers":[{"name":")" +
                            default_speedtest_label() + R"(","url":"https://hub.quarn.app"}],)" +
                            R"("links":[],"liveBps":0.0,"pingMs":null,"serverName":"","stage":"idle","upBps":null})");
  EXPECT_EQ(default_speedtest_label(), "hub.quarn.app \u2014 Quarn");
  // A cancel with nothing running changes nothing the page sees.
  EXPECT_EQ(daemon_->client().post("/api/st/cancel", "{}").status, 200);
  EXPECT_EQ(daemon_->client().get("/api/st/status").body, reply.body);
}

// Three servers fail in turn on one daemon: one reports the service as disabled, one answers 503
// and one refuses the connection. Each time the page must get the client's own words, and the
// first run also shows that a failure stays out of the history.
TEST_F(StRoutes, AServerWithoutTheServiceFailsWithTheClientsText) {
  // The status is a normal 200, so only the body can be what makes the run fail.
  quarn::testing::HttpStub off([](const quarn::testing::StubRequest&) {
    return quarn::testing::StubResponse{200, R"({"enabled":false})"};
  });
  const std::string body = R"({"secs":1,"server":")" + off.base_url() + R"("})";
  ASSERT_EQ(start(body).status, 200);
  json::Object failed = ended_status();
  EXPECT_EQ(member(failed, "stage"), R"("failed")");
  EXPECT_EQ(member(failed, "error"), R"("this server has no speedtest service")");
  EXPECT_EQ(member(failed, "history"), "[]");

  // The next start clears the error before it answers (the server holds its answer until the test
  // has looked); a refused status and a closed port fail in the client's words.
  std::promise<void> hold;
  // The handler below captures this by value, which a plain std::future does not allow; a shared
  // one also lets several requests wait at once.
  std::shared_future<void> held = hold.get_future().share();
  quarn::testing::HttpStub slow([held](const quarn::testing::StubRequest&) {
    // The wait has a limit because a failed assertion would destroy the stub before the promise,
    // with nobody left to call set_value.
    held.wait_for(LONG_WAIT);
    return quarn::testing::StubResponse{503, "{}"};
  });
  ASSERT_EQ(start(R"({"secs":1,"server":")" + slow.base_url() + R"("})").status, 200);
  // The stub is still holding its answer, so the run cannot have got past connecting, and the
  // error of the run before must already be gone.
  const json::Object fresh = status();
  EXPECT_EQ(member(fresh, "error"), "null");
  EXPECT_EQ(member(fresh, "stage"), R"("connecting")");
  hold.set_value();
  EXPECT_EQ(member(ended_status(), "error"), R"("speedtest-info: HTTP 503")");
  ASSERT_EQ(start(R"({"secs":1,"server":")" + closed_url() + R"("})").status, 200);
  failed = ended_status();
  EXPECT_EQ(member(failed, "stage"), R"("failed")");
  // Only the prefix is compared, since the rest depends on how the connection fails.
  EXPECT_TRUE(member(failed, "error").starts_with(R"("speedtest-info: )")) << member(failed, "error");
}

// Against the hub program with both speed-test planes.
class StRoutesHub : public StRoutes {
 protected:
  void SetUp() override {
    StRoutes::SetUp();
    // Port 0 lets the system choose each port, so the hub cannot collide with another program; the
    // HTTP port is read back from its output below.
    hub_ = std::make_unique<hub::testing::HubChild>(
        std::vector<std::string>{"-addr", "127.0.0.1:0"},
        std::map<std::string, std::string>{{"QUARN_CLOUD_QUIC_ADDR", "127.0.0.1:0"},
                                           {"QUARN_SPEEDTEST_TCP_ADDR", "127.0.0.1:0"},
                                           {"QUARN_SPEEDTEST_DAILY_BYTES", "1000000000000000"}});
    // Waits for the speed-test listener before any run can begin. The line found here also serves
    // as the message if the port cannot be read.
    const std::string err = hub_->wait_for_err("speedtest TCP listener on");
    port_ = hub::testing::banner_port(hub_->wait_for_err("quarn-signal listening on"));
    ASSERT_TRUE(port_) << err;
    server_ = fmt::format("http://127.0.0.1:{}", *port_);
  }

  // A run's body against the hub.
  std::string body(std::string_view transport, int streams) const {
    // Doubled braces print as single ones. The fixed one second keeps the many runs of the tests
    // below short.
    return fmt::format(R"({{"server":"{}","transport":"{}","streams":{},"secs":1}})", server_, transport, streams);
  }

  std::unique_ptr<hub::testing::HubChild> hub_;
  std::optional<std::uint16_t> port_;
  std::string server_;
};

// Makes 25 runs, QUIC on even rounds and HTTPS on odd ones, and checks the history after each. Its
// length must follow min(i + 1, 20): 1 after round 0, 20 after round 19, and still 20 after rounds
// 20 to 24.
TEST_F(StRoutesHub, RunsOnBothPlanesOneAtATimeAndTheNewestTwentyAreKept) {
  constexpr int RUNS = 25;
  for (int i = 0; i < RUNS; ++i) {
    SCOPED_TRACE(i);
    const bool https = i % 2 == 1;
    const auto started = start(body(https ? "https" : "quic", 2));
    ASSERT_EQ(started.status, 200) << started.body;
    if (i == 0) {
      // Asks for a second run while the first is going. An empty body names the default server,
      // but the refusal comes before a request is built from it, so nothing is sent there.
      const auto again = start("{}");
      EXPECT_EQ(again.status, 409);
      EXPECT_EQ(again.body, "a speedtest is already running");
    }
    const json::Object done = ended_status();
    // The figures below are dereferenced without a check, so a run that did not finish has to stop
    // the test here, with its error as the message.
    ASSERT_EQ(member(done, "stage"), R"("done")") << member(done, "error");
    EXPECT_EQ(member(done, "liveBps"), "0.0");
    EXPECT_EQ(member(done, "error"), "null");
    EXPECT_GT(*done.find("downBps")->as_double(), 0);
    EXPECT_GT(*done.find("upBps")->as_double(), 0);
    EXPECT_TRUE(done.find("pingMs")->is_number());
    const json::Array& history = *done.find("history")->as_array();
    ASSERT_EQ(history.size(), static_cast<std::size_t>(std::min(i + 1, 20)));
    const json::Object& newest = *history.front().as_object();
    EXPECT_EQ(member(newest, "transport"), https ? R"("HTTPS")" : R"("QUIC")");
    EXPECT_EQ(member(newest, "secs"), "1");
    EXPECT_EQ(member(newest, "multiconnect"), "false");
    // The live record and the newest entry come from the same report, so their values must agree
    // exactly.
    EXPECT_EQ(member(newest, "serverName"), member(done, "serverName"));
    EXPECT_EQ(member(newest, "downBps"), member(done, "downBps"));
    EXPECT_EQ(member(newest, "myIp"), R"("127.0.0.1")");
    if (https) {
      EXPECT_EQ(member(newest, "streams"), "2");
    }
    // Alternating transports make the order visible: the entry behind the newest must carry the
    // other one.
    if (i > 0) {
      const json::Object& older = *history[1].as_object();
      EXPECT_EQ(member(older, "transport"), https ? R"("QUIC")" : R"("HTTPS")");
    }
  }
}

// The start clears the cancel flag before it answers, so a cancel sent straight after that answer
// has to reach the new run and not be wiped by it. The run then ends as idle, with no error and no
// history entry, on either transport.
TEST_F(StRoutesHub, ACancelRightAfterTheStartStopsThatRun) {
  for (const char* transport : {"quic", "https"}) {
    SCOPED_TRACE(transport);
    ASSERT_EQ(start(body(transport, 1)).status, 200);
    ASSERT_EQ(daemon_->client().post("/api/st/cancel", "{}").status, 200);
    const json::Object ended = ended_status();
    EXPECT_EQ(member(ended, "stage"), R"("idle")");
    EXPECT_EQ(member(ended, "error"), "null");
    EXPECT_EQ(member(ended, "history"), "[]");
  }
  // The flag is cleared by the next start, whose run goes to the end.
  ASSERT_EQ(start(body("quic", 1)).status, 200);
  EXPECT_EQ(member(ended_status(), "stage"), R"("done")");
}

}  // namespace
}  // namespace quarn::webd
