// A finished session that did something leaves one row in the history; one that only connected
// leaves none.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "signal-server/frames.hpp"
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

}  // namespace
}  // namespace quarn::hub::test
