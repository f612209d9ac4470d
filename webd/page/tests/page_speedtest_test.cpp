// The server speed test in headless Chromium against the daemon's router in this process and the
// real hub program with both speed-test planes.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "core/json.hpp"
#include "core/json_writer.hpp"
#include "signal-server/tests/hub_child.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/daemon/in_process.hpp"
#include "tests/support/page_browser/page_browser.hpp"
#include "tests/support/page_browser/page_steps.hpp"
#include "tests/support/ports.hpp"
#include "tests/support/process.hpp"

namespace quarn::webd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quarn::testing::InProcessDaemon;
using quarn::testing::PageBrowser;

// A shown rate ("96.2 Mbit/s", "1,2 GB/s") in bytes a second; NaN when it is no rate.
double bytes_per_sec(const std::string& shown) {
  // The whole text must be one figure, one space and one of these units. A placeholder, an empty
  // string or a figure with words around it yields NaN instead of a number read from its start.
  static const std::regex rate(R"(([0-9][0-9.]*) (bit/s|kbit/s|Mbit/s|Gbit/s|B/s|kB/s|MB/s|GB/s))");
  std::smatch m;
  if (!std::regex_match(shown, m, rate)) return std::nan("");
  // The keys are the same eight units the pattern lets through, so at() below finds every captured
  // unit. Add a new unit in both places.
  const std::map<std::string, double> scale = {{"bit/s", 1.0 / 8},  {"kbit/s", 1e3 / 8}, {"Mbit/s", 1e6 / 8},
                                               {"Gbit/s", 1e9 / 8}, {"B/s", 1},          {"kB/s", 1e3},
                                               {"MB/s", 1e6},       {"GB/s", 1e9}};
  // "96.2 Mbit/s" gives 96.2 × 125,000 = 12,025,000, and "12 MB/s" gives 12,000,000, so a bit rate
  // and a byte rate can be compared directly.
  return std::stod(m[1].str()) * scale.at(m[2].str());
}

// Each test gets its own daemon in this process and its own hub child. The script drives the page,
// while the test watches the daemon's state directly and lets the script on step by step.
class SpeedtestPage : public ::testing::Test {
 protected:
  // The browser check comes before the daemon and the hub, so neither is started ahead of it.
  void SetUp() override {
    QUARN_NEED_BROWSER();
    daemon_.emplace();
    ASSERT_TRUE(daemon_->serving());
    // The lookup is pointed at a local port on which this fixture starts nothing, and this is done
    // before the page is opened.
    daemon_->state().speedtest->seams.ip_echo_url = fmt::format("http://127.0.0.1:{}", quarn::testing::free_tcp_port());
    // Port 0 leaves the choice to the system, so parallel tests do not collide; the port really
    // taken is read from the banner below. The byte allowance is set to 10^15 so that the four
    // runs stay far below it.
    hub_ = std::make_unique<hub::testing::HubChild>(
        std::vector<std::string>{"-addr", "127.0.0.1:0"},
        std::map<std::string, std::string>{{"QUARN_CLOUD_QUIC_ADDR", "127.0.0.1:0"},
                                           {"QUARN_SPEEDTEST_TCP_ADDR", "127.0.0.1:0"},
                                           {"QUARN_SPEEDTEST_DAILY_BYTES", "1000000000000000"}});
    // Both lines are awaited before server_ is built, so the page is not given a hub that has yet
    // to announce its listeners. The text of the first wait serves as the failure message if the
    // banner holds no port.
    const std::string err = hub_->wait_for_err("speedtest TCP listener on");
    const auto port = hub::testing::banner_port(hub_->wait_for_err("quarn-signal listening on"));
    ASSERT_TRUE(port) << err;
    server_ = fmt::format("http://127.0.0.1:{}", *port);
  }

  // Needs a finished SetUp, since it reads the daemon's port and the hub's address.
  std::string config() const {
    json::Object o;
    o.set("entry", fmt::format("http://127.0.0.1:{}/?token={}", daemon_->port(), quarn::testing::IN_PROCESS_TOKEN));
    o.set("csrf", std::string(quarn::testing::IN_PROCESS_CSRF));
    o.set("shots", PageBrowser::shots_dir().string());
    o.set("sync", steps_.sync_dir());
    o.set("server", server_);
    json::Array ifaces;
    // The three entries share one index and differ only in address and name. A choice can
    // therefore only be told apart by those, and the last expected start names the first and third
    // address.
    for (const char* ip : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) {
      json::Object i;
      i.set("index", 3);
      i.set("ip", ip);
      i.set("name", std::string("eth-") + ip);
      i.set("reachable", true);
      i.set("virtual", false);
      ifaces.emplace_back(std::move(i));
    }
    o.set("interfaces", std::move(ifaces));
    std::string out;
    json::Writer(out).value(json::Value(std::move(o)));
    return out;
  }
  bool reached(const std::string& name, std::future<std::map<std::string, std::string>>& script) const {
    return steps_.reached(name, script, std::chrono::seconds(240));
  }
  void go(const std::string& name) const { steps_.go(name); }
  // Until the run the page started has ended in the daemon.
  bool run_ended() {
    // The flag is looked at under the state's lock, and a null flag, as before a first run, counts
    // as not ended. The lock's block closes before the sleep, so the daemon is not kept waiting
    // for it between polls. After 240 s without an end the answer is false.
    auto& st = *daemon_->state().speedtest;
    const auto deadline = std::chrono::steady_clock::now() + 240s;
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard l(st.handle);
        if (st.ended && st.ended->load()) return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // Members go in reverse order, so the hub child is gone before the daemon. The optional lets
  // SetUp decide when the daemon starts.
  std::optional<InProcessDaemon> daemon_;
  std::unique_ptr<hub::testing::HubChild> hub_;
  std::string server_;
  quarn::testing::PageSteps steps_;
};

TEST_F(SpeedtestPage, RunsOverBothPlanesInBothUnitsWithHistoryAndTheChoicesKept) {
  auto script = steps_.run_text(quarn::testing::source_path() / "webd/page/tests/page_speedtest.js", config(),
                                std::chrono::seconds(900));
  // Test and script move in lockstep: the script reports run-N, the test waits for the daemon to
  // finish that run, and only then answers with go. Answering earlier would let the script carry
  // on while the run is still open.
  for (int run = 1; run <= 4; ++run) {
    const std::string step = fmt::format("run-{}", run);
    if (!reached(step, script)) FAIL() << step << " not reached: " << script.get()["error"];
    ASSERT_TRUE(run_ended()) << step;
    go(step);
  }
  auto out = script.get();
  ASSERT_EQ(out["error"], "");
  EXPECT_EQ(out["quicError"], "");
  EXPECT_EQ(out["httpsError"], "");
  // The same run in bits and in bytes: eight times the figure, as far as the rounding shows.
  const auto split = [](const std::string& both) {
    // The separator includes its spaces, so the slash inside a unit is not taken for it: "96.2
    // Mbit/s / 40 Mbit/s" splits into "96.2 Mbit/s" and "40 Mbit/s".
    const auto at = both.find(" / ");
    return std::pair{both.substr(0, at), both.substr(at + 3)};
  };
  const auto [down_bits, up_bits] = split(out["quicMbit"]);
  const auto [down_bytes, up_bytes] = split(out["quicMB"]);
  // "bit/s" is part of all four bit units and of none of the byte units, so one search tells the
  // two kinds apart.
  EXPECT_NE(down_bits.find("bit/s"), std::string::npos) << down_bits;
  EXPECT_EQ(down_bytes.find("bit/s"), std::string::npos) << down_bytes;
  // NaN is ruled out first, so that an unreadable figure fails with its text. The tolerance covers
  // rounding on screen: 9.2 Mbit/s is 1,150,000 bytes a second, and shown as 1.2 MB/s it gives a
  // ratio of about 0.958.
  for (const auto& [bits, bytes] : {std::pair{down_bits, down_bytes}, std::pair{up_bits, up_bytes}}) {
    const double a = bytes_per_sec(bits), b = bytes_per_sec(bytes);
    ASSERT_FALSE(std::isnan(a) || std::isnan(b)) << bits << " " << bytes;
    EXPECT_GT(a, 0);
    EXPECT_NEAR(a / b, 1.0, 0.06) << bits << " " << bytes;
  }
  EXPECT_EQ(out["elsewherePending"].find("400"), std::string::npos) << out["elsewherePending"];
  EXPECT_EQ(out["elsewhereReads"], "0");
  // Newest first: the HTTPS run above the QUIC one, both against the hub with 2 streams for 1 s.
  std::vector<std::string> rows;
  // The bound includes the end of the text, so a trailing newline adds an empty row and an empty
  // text gives one empty row; both fail the count below. For "a\nb" the starts are 0 and 2, and
  // the next one, 4, ends the loop.
  for (std::size_t at = 0, next; at <= out["history"].size(); at = next + 1) {
    next = out["history"].find('\n', at);
    if (next == std::string::npos) next = out["history"].size();
    rows.push_back(out["history"].substr(at, next - at));
  }
  ASSERT_EQ(rows.size(), 2u) << out["history"];
  EXPECT_NE(rows[0].find("HTTPS · 2 × 1 s"), std::string::npos) << rows[0];
  // A QUIC run reports the streams its plane used.
  EXPECT_NE(rows[1].find("QUIC · "), std::string::npos) << rows[1];
  // Only the duration is checked here, because the stream count is not fixed at 2 as it is in the
  // HTTPS row.
  EXPECT_NE(rows[1].find(" × 1 s"), std::string::npos) << rows[1];
  const std::string base = R"({"server":")" + server_ + R"(","transport":")";
  // The bodies are compared as text, so key order counts too. The third start has multiconnect on
  // with no interface picked and sends an empty list; the fourth sends the two picked addresses.
  EXPECT_EQ(out["starts"], base + R"(quic","streams":2,"secs":1,"multiconnect":false,"interfaces":[]})" "\n" +
                               base + R"(https","streams":2,"secs":1,"multiconnect":false,"interfaces":[]})" "\n" +
                               base + R"(https","streams":2,"secs":1,"multiconnect":true,"interfaces":[]})" "\n" +
                               base + R"(https","streams":2,"secs":1,"multiconnect":true,"interfaces":["10.0.0.1","10.0.0.3"]})");
  // Each change is posted alone and in the order it was made. An extra, missing or merged post
  // breaks the equality.
  EXPECT_EQ(out["settingsPosts"], R"({"speedtest_server":")" + server_ + R"("})" "\n"
                                  R"({"speedtest_streams":2})" "\n"
                                  R"({"speedtest_secs":1})" "\n"
                                  R"({"speed_units":"mbs"})" "\n"
                                  R"({"speedtest_transport":"https"})" "\n"
                                  R"({"speedtest_multiconnect":true})");
  EXPECT_EQ(out["faultsBefore"], "");
  // The zero byte is added as a char because a literal holding it would be cut off there when
  // turned into a string.
  const std::string other = std::string("Server=") + '\0' + "other";  // the choice of a typed server
  EXPECT_EQ(out["afterReload"],
            other + " Server address=" + server_ + " Transport=https Streams=2 Seconds each way=1 multiconnect=true");
}

// A status read overtaken by a start's own read: its older answer neither comes back on screen
// nor keeps a second poll going.
TEST(SpeedtestPageOrder, AnOvertakenStatusReadIsDropped) {
  // No hub is started and no server address is passed, so the script works with the daemon and its
  // page alone.
  QUARN_NEED_BROWSER();
  InProcessDaemon daemon;
  ASSERT_TRUE(daemon.serving());
  json::Object o;
  o.set("entry", fmt::format("http://127.0.0.1:{}/?token={}", daemon.port(), quarn::testing::IN_PROCESS_TOKEN));
  o.set("shots", PageBrowser::shots_dir().string());
  std::string config;
  json::Writer(config).value(json::Value(std::move(o)));
  auto out = PageBrowser::run_script(quarn::testing::source_path() / "webd/page/tests/page_speedtest_order.js", config,
                                     std::chrono::seconds(300));
  ASSERT_EQ(out["error"], "");
  EXPECT_EQ(out["shown"], "Server start enabled");
  // The list must hold exactly one entry; a second poll left running would show up as another.
  EXPECT_EQ(out["pending"], "[400]");
}

}  // namespace
}  // namespace quarn::webd
