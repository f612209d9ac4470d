// A finished session that did something leaves one row in the history; one that only connected
// leaves none. A relayed transfer leaves its route, byte count and route attempts there.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <vector>
#include <thread>

#include <fmt/format.h>

#include "signal-server/signalling/frames.hpp"
#include "signal-server/store/store.hpp"
#include "signal-server/tests/history_fixture.hpp"
#include "signal-server/tests/ws_fixture.hpp"

namespace quarn::hub::test {
namespace {

using quarn::hub::testing::RawWs;
using quarn::hub::testing::WsHub;

// The hub has handled everything sent before: a tagSub without sign-in always answers.
void barrier(RawWs& ws) {
  ws.text(R"({"type":"tagSub","code":""})");
  auto f = ws.read_data();
  ASSERT_TRUE(f);
  ASSERT_EQ(f->payload, error_frame("", MSG_TAG_NEEDS_SIGN_IN));
}

class WsHistory : public HistoryDbTest {
 protected:
  // Rows are written by a task of their own after the teardown: wait for them, within a bound.
  std::int64_t rows_when_settled(std::int64_t want) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::int64_t n = -1;
    while (std::chrono::steady_clock::now() < end) {
      try {
        n = count();
      } catch (const std::exception&) {
        n = -1;  // the table appears with the first write
      }
      if (n == want) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return n;
  }
};

TEST_F(WsHistory, AJoinedSessionIsWrittenAndABareOneIsNot) {
  WsHub hub(HubConfig{}, AuthState{}, store());
  {
    RawWs idle(hub.port);
    ASSERT_EQ(idle.status, 101);
    barrier(idle);
  }
  {
    RawWs sender(hub.port);
    ASSERT_EQ(sender.status, 101);
    sender.text(R"({"type":"join","code":"room-h","role":"sender"})");
    barrier(sender);
  }
  ASSERT_EQ(rows_when_settled(1), 1) << lines_.get();
  auto r = query("SELECT role, plan, disconnected_at >= connected_at AS ordered FROM sessions");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["role"].as<std::string>(), "sender");
  EXPECT_TRUE(r[0]["ordered"].as<bool>());
  EXPECT_EQ(lines_.get(), "");
}

TEST_F(WsHistory, SixtyFourMebibytesRelayedByteForByteLeaveTheirRouteInTheHistory) {
  HubConfig config;
  config.enable_relay = true;
  config.relay_bytes_per_sec = 0;
  WsHub hub(std::move(config), AuthState{}, store());
  std::string reported_rungs;
  std::vector<RungOutcome> rungs;
  for (int i = 0; i < 10; ++i) {
    rungs.push_back({"rung-" + std::to_string(i) + std::string(30, 'r'), 5'000'000'000ull, "timeout"});
    reported_rungs += fmt::format(R"({}{{"rung":"{}","ms":5000000000,"err":"timeout"}})", i ? "," : "", rungs.back().rung);
  }
  {
    RawWs sender(hub.port);
    RawWs receiver(hub.port);
    ASSERT_TRUE(quarn::hub::testing::seat_pair(sender, receiver, "bulk"));
    // 1,024 messages of 64 KiB, sent in windows that fit the receiver's queue of 256.
    constexpr std::size_t MESSAGE = 65536;
    constexpr int COUNT = 1024;
    constexpr int WINDOW = 128;
    std::uint64_t state = 0x9E3779B97F4A7C15ULL;
    auto message = [&state] {
      std::string m(MESSAGE, '\0');
      for (std::size_t i = 0; i < MESSAGE; i += 8) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        std::memcpy(m.data() + i, &state, 8);
      }
      return m;
    };
    std::vector<std::string> window;
    std::size_t mismatches = 0;
    for (int sent = 0; sent < COUNT; sent += WINDOW) {
      window.clear();
      for (int i = 0; i < WINDOW; ++i) {
        window.push_back(message());
        sender.binary(window.back());
      }
      for (const auto& m : window) {
        auto f = receiver.read_data();
        ASSERT_TRUE(f);
        ASSERT_EQ(f->opcode, 2);
        if (f->payload != m) ++mismatches;
      }
    }
    EXPECT_EQ(mismatches, 0u);
    sender.text(fmt::format(R"({{"type":"stats","code":"bulk","payload":{{"transport":"ws-relay","bytes":{},"files":1,"rungs":[{}]}}}})",
                            MESSAGE * COUNT, reported_rungs));
    barrier(sender);
    receiver.binary("done");
    barrier(receiver);
  }
  ASSERT_EQ(rows_when_settled(2), 2) << lines_.get();
  auto r = query("SELECT role, transport, bytes, rungs FROM sessions ORDER BY role DESC");
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0]["role"].as<std::string>(), "sender");
  EXPECT_EQ(r[0]["transport"].as<std::string>(), "ws-relay");
  EXPECT_EQ(r[0]["bytes"].as<std::int64_t>(), 64 << 20);
  EXPECT_EQ(r[0]["rungs"].as<std::string>(), encode_rungs(clamp_rungs(rungs)));
  const auto stored = r[0]["rungs"].as<std::string>();
  EXPECT_NE(stored.find(R"("rung":"rung-7rrrrrrrrrrrrrrrrrr","ms":4294967295)"), std::string::npos) << stored;
  EXPECT_EQ(stored.find("rung-8"), std::string::npos) << stored;
  // The receiver relayed one message and reported nothing: the relay's own route, no bytes.
  EXPECT_EQ(r[1]["role"].as<std::string>(), "receiver");
  EXPECT_EQ(r[1]["transport"].as<std::string>(), "ws-relay");
  EXPECT_EQ(r[1]["bytes"].as<std::int64_t>(), 0);
  EXPECT_TRUE(r[1]["rungs"].is_null());
}

}  // namespace
}  // namespace quarn::hub::test
