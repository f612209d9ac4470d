// `quarn speedtest`: the options handed to the client, the report's texts, and whole runs against
// the hub's own speed-test planes on loopback (the information record served by a stub; the IP-echo
// service replaced by a closed loopback port).

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <regex>

#include "agent/speedtest/tests/speedtest_fixture.hpp"
#include "cli/commands/speedtest.hpp"
#include "cli/tests/command_output.hpp"

namespace quarn::cli {
namespace {

using namespace quarn::testing::speedtest;
using quarn::testing::HttpStub;
using quarn::testing::StubRequest;
using quarn::testing::StubResponse;
using Outcome = testing::CommandOutput;

// Standard error is no terminal here: a redrawn line would reach a pipe or a file as "\r" frames.
bool no_redraws(const std::string& err) { return err.find('\r') == std::string::npos; }

Speedtest options(std::string transport, std::size_t streams = 8, std::uint64_t secs = 1) {
  Speedtest o;
  o.server = "https://hub.example";
  o.transport = std::move(transport);
  o.streams = streams;
  o.secs = secs;
  return o;
}

TEST(SpeedtestOptions, TransportWords) {
  for (const auto& [word, https] : std::vector<std::pair<std::string, bool>>{
           {"quic", false}, {"QUIC", false}, {"https", true}, {"Https", true}, {"tcp", true}}) {
    auto r = speedtest_request(options(word));
    ASSERT_TRUE(r) << word;
    EXPECT_EQ(r->https, https) << word;
  }
  auto bad = speedtest_request(options("UDP"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "--transport must be quic or https (got 'udp')");
  EXPECT_EQ(bad.error().kind, ErrorKind::Invalid);
}

TEST(SpeedtestOptions, AnInterfaceImpliesMulticonnect) {
  Speedtest o = options("quic");
  auto plain = speedtest_request(o);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->multiconnect);
  o.interface = {*IpAddress::parse("10.0.0.2"), *IpAddress::parse("fd00::2")};
  auto bonded = speedtest_request(o);
  ASSERT_TRUE(bonded);
  EXPECT_TRUE(bonded->multiconnect);
  EXPECT_EQ(bonded->interfaces, (std::vector<std::string>{"10.0.0.2", "fd00::2"}));
  EXPECT_EQ(bonded->server, "https://hub.example");
}

TEST(SpeedtestText, Rates) {
  EXPECT_EQ(speedtest_rate_text(999), "999 B/s");
  EXPECT_EQ(speedtest_rate_text(1023), "1.0 KB/s");
  EXPECT_EQ(speedtest_rate_text(1536), "1.5 KB/s");
  EXPECT_EQ(speedtest_rate_text(-5), "0 B/s");
  EXPECT_EQ(speedtest_rate_text(NAN), "0 B/s");
  EXPECT_EQ(speedtest_rate_text(12.5 * 1024 * 1024), "13.1 MB/s");
}

TEST(SpeedtestText, TickerLine) {
  EXPECT_EQ(speedtest_tick_text(1, 0), "[connecting]        0 B/s   ");
  EXPECT_EQ(speedtest_tick_text(3, 1536), "[download  ]     1.5 KB/s   ");
  EXPECT_FALSE(speedtest_tick_text(0, 5));
  EXPECT_FALSE(speedtest_tick_text(5, 5));
}

TEST(SpeedtestText, Report) {
  SpeedtestReport r;
  r.server_name = "hub\x1b[2J";
  r.https = true;
  r.streams = 16;
  r.secs = 20;
  r.ping_ms = 12.345;
  r.down_bps = 1536;
  r.up_bps = 999;
  EXPECT_EQ(speedtest_report_text(r),
            "Server:    hub\\u{1b}[2J\n"
            "Transport: HTTPS × 16 streams, 20 s each way\n"
            "Ping:      12.3 ms\n"
            "Download:  1.5 KB/s\n"
            "Upload:    999 B/s\n");
  r.ping_ms.reset();
  r.multiconnect = true;
  r.https = false;
  r.links = {{"eth0", 2048, 1024}, {"a-very-long-link-label-here", 0, 0}};
  EXPECT_EQ(speedtest_report_text(r),
            "Server:    hub\\u{1b}[2J\n"
            "Transport: QUIC × 16 streams, 20 s each way  (multiconnect)\n"
            "Download:  1.5 KB/s\n"
            "Upload:    999 B/s\n"
            "  link eth0                 ↓ 2.0 KB/s   ↑ 1.0 KB/s\n"
            "  link a-very-long-link-label-here ↓ 0 B/s   ↑ 0 B/s\n");
}

TEST(SpeedtestText, JsonEvent) {
  SpeedtestReport r;
  r.server_name = "hub \"one\"\x1b";
  r.streams = 2;
  r.secs = 3;
  r.down_bps = 1536;
  r.up_bps = 0.5;
  EXPECT_EQ(json::to_string(speedtest_report_event(r)),
            R"({"downBps":1536.0,"event":"speedtest","links":[],"multiconnect":false,"pingMs":null,"secs":3,)"
            R"("server":"hub \"one\"\u001b","streams":2,"transport":"quic","upBps":0.5})");
  r.https = true;
  r.multiconnect = true;
  r.ping_ms = 12.25;
  r.links = {{"eth0", 2048, 1024}};
  EXPECT_EQ(json::to_string(speedtest_report_event(r)),
            R"({"downBps":1536.0,"event":"speedtest","links":[{"downBps":2048.0,"label":"eth0","upBps":1024.0}],)"
            R"("multiconnect":true,"pingMs":12.25,"secs":3,"server":"hub \"one\"\u001b","streams":2,)"
            R"("transport":"https","upBps":0.5})");
}

class SpeedtestCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    std::lock_guard lock(mu_);
    record_ = info_json(hub_.info_record());
  }
  Outcome run(Speedtest o, bool json = false) {
    o.server = stub_.base_url();
    SpeedtestSeams seams;
    seams.ip_echo_url = closed_url();
    return testing::capture_command([&] { return run_on(rt_, run_speedtest_command(o, json, seams)); });
  }
  static std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
      const auto nl = text.find('\n', at);
      out.push_back(text.substr(at, nl - at));
      if (nl == std::string::npos) break;
      at = nl + 1;
    }
    return out;
  }

  HubPlanes hub_;
  Runtime rt_{4};
  std::mutex mu_;
  std::string record_;
  HttpStub stub_{[this](const StubRequest&) {
    std::lock_guard lock(mu_);
    StubResponse res;
    res.body = record_;
    return res;
  }};
};

TEST_F(SpeedtestCommand, QuicRunPrintsTheReportAndNoProgressLineOffATerminal) {
  auto o = run(options("quic", 8, 1));
  ASSERT_TRUE(o.result) << o.result.error().message;
  const auto out = lines(o.out);
  ASSERT_EQ(out.size(), 5u) << o.out;
  EXPECT_EQ(out[0], "Server:    loopback hub");
  EXPECT_EQ(out[1], "Transport: QUIC × 1 streams, 1 s each way");
  EXPECT_TRUE(out[2].starts_with("Ping:      ") && out[2].ends_with(" ms")) << out[2];
  EXPECT_TRUE(out[3].starts_with("Download:  ") && out[3].ends_with("/s")) << out[3];
  EXPECT_TRUE(out[4].starts_with("Upload:    ") && out[4].ends_with("/s")) << out[4];
  // No progress line off a terminal, and no line of its own.
  EXPECT_TRUE(no_redraws(o.err)) << o.err;
  EXPECT_EQ(o.err.find('\n'), std::string::npos) << o.err;
}

// With --json standard output holds the report as one event line and nothing else; the progress
// line still goes to standard error and is wiped.
TEST_F(SpeedtestCommand, JsonRunPrintsOneEventLine) {
  for (const char* transport : {"quic", "https"}) {
    SCOPED_TRACE(transport);
    auto o = run(options(transport, 2, 1), true);
    ASSERT_TRUE(o.result) << o.result.error().message;
    ASSERT_TRUE(o.out.ends_with("}\n")) << o.out;
    EXPECT_EQ(o.out.find('\n'), o.out.size() - 1) << o.out;
    auto event = json::parse(std::string_view(o.out).substr(0, o.out.size() - 1));
    ASSERT_TRUE(event && event->as_object()) << o.out;
    EXPECT_EQ(json::to_string(*event) + "\n", o.out);  // the members come sorted
    const json::Object& e = *event->as_object();
    EXPECT_EQ(*e.find("event")->as_string(), "speedtest");
    EXPECT_EQ(*e.find("server")->as_string(), "loopback hub");
    EXPECT_EQ(*e.find("transport")->as_string(), transport);
    EXPECT_EQ(*e.find("secs")->as_uint(), 1u);
    EXPECT_EQ(*e.find("streams")->as_uint(), std::string_view(transport) == "quic" ? 1u : 2u);
    for (const char* rate : {"downBps", "upBps"}) EXPECT_TRUE(e.find(rate)->is_number()) << rate;
    EXPECT_TRUE(e.find("pingMs")->is_number() || e.find("pingMs")->is_null());
    EXPECT_TRUE(e.find("links")->is_array());
    EXPECT_TRUE(no_redraws(o.err)) << o.err;
  }
}

TEST_F(SpeedtestCommand, HttpsRunShowsTheStreamsAndSecondsUsed) {
  auto zero = run(options("tcp", 0, 0));
  ASSERT_TRUE(zero.result) << zero.result.error().message;
  EXPECT_EQ(lines(zero.out).at(1), "Transport: HTTPS × 1 streams, 1 s each way");
  auto many = run(options("HTTPS", 40, 1));
  ASSERT_TRUE(many.result) << many.result.error().message;
  EXPECT_EQ(lines(many.out).at(1), "Transport: HTTPS × 16 streams, 1 s each way");
  EXPECT_TRUE(no_redraws(many.err));
}

TEST_F(SpeedtestCommand, OneInterfaceBondsTheRun) {
  Speedtest o = options("https", 2, 1);
  o.interface = {*IpAddress::parse("127.0.0.1")};
  auto r = run(o);
  ASSERT_TRUE(r.result) << r.result.error().message;
  EXPECT_EQ(lines(r.out).at(1), "Transport: HTTPS × 2 streams, 1 s each way  (multiconnect)");
}

TEST_F(SpeedtestCommand, UnknownTransportFailsBeforeAnythingRuns) {
  auto o = run(options("udp"));
  ASSERT_FALSE(o.result);
  EXPECT_EQ(o.result.error().message, "--transport must be quic or https (got 'udp')");
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "");
  EXPECT_TRUE(stub_.requests().empty());
}

TEST_F(SpeedtestCommand, ClientFailurePrintsNoReportAndNoProgressLine) {
  {
    std::lock_guard lock(mu_);
    record_ = R"({"enabled":false})";
  }
  auto o = run(options("quic"));
  ASSERT_FALSE(o.result);
  EXPECT_EQ(o.result.error().message, "this server has no speedtest service");
  EXPECT_EQ(o.out, "");
  EXPECT_TRUE(no_redraws(o.err)) << o.err;
}

// The figures of a report's text or event line replaced by placeholders, so two runs compare.
std::string without_figures(const std::string& text) {
  static const std::regex rate(R"([0-9]+(\.[0-9]+)? (B|KB|MB|GB|TB)/s)");
  static const std::regex ping(R"([0-9]+\.[0-9] ms)");
  static const std::regex member(R"re("(downBps|upBps|pingMs)":[-+0-9.eE]+)re");
  return std::regex_replace(std::regex_replace(std::regex_replace(text, rate, "R/s"), ping, "P ms"), member, "\"$1\":0");
}

// The command now follows a speed-test job; what it prints is what the client's own report printed
// through the same texts before, byte for byte but for the measured figures.
TEST_F(SpeedtestCommand, PrintsTheClientsReportUnchanged) {
  struct Case {
    const char* transport;
    bool json;
    bool one_interface;
  };
  for (const Case c : {Case{"quic", false, false}, Case{"https", false, true}, Case{"quic", true, true},
                       Case{"https", true, false}}) {
    SCOPED_TRACE(std::string(c.transport) + (c.json ? " json" : " text") + (c.one_interface ? " bonded" : ""));
    Speedtest o = options(c.transport, 2, 1);
    if (c.one_interface) o.interface = {*IpAddress::parse("127.0.0.1")};
    auto printed = run(o, c.json);
    ASSERT_TRUE(printed.result) << printed.result.error().message;

    o.server = stub_.base_url();
    auto req = speedtest_request(o);
    ASSERT_TRUE(req);
    SpeedtestSeams seams;
    seams.ip_echo_url = closed_url();
    auto direct = run_on(rt_, run_speedtest(*req, std::make_shared<SpeedtestProgress>(), seams));
    ASSERT_TRUE(direct) << direct.error().message;
    direct->multiconnect = direct->multiconnect || req->multiconnect;
    const std::string before =
        c.json ? json::to_string(speedtest_report_event(*direct)) + "\n" : speedtest_report_text(*direct);
    EXPECT_EQ(without_figures(printed.out), without_figures(before));
    EXPECT_NE(without_figures(printed.out), printed.out);  // the figures were there to replace
    EXPECT_TRUE(no_redraws(printed.err)) << printed.err;
  }
}

}  // namespace
}  // namespace quarn::cli
