// The daemon's fan-out hosting between two lobbies: the hosting's rule, run through the host-session
// runner over lobbies whose joins end as the table says, waits as the table says and ends the
// session with the last lobby's error.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/jobs/tests/fanout_retry_table.hpp"
#include "webd/api/sessions/tests/session_harness.hpp"
#include "webd/transfer/host_runner.hpp"

namespace quarn::webd {
namespace {

using namespace testing;

TEST(DaemonFanoutRetry, TheHostingWaitsOrEndsByTheKindOfEachLobbysEnd) {
  SessionDaemon d;
  int n = 0;
  for (const auto& row : quarn::testing::fanout_retry_rows()) {
    SCOPED_TRACE(row.name);
    ++n;
    PageView page(d.state());
    auto joins = std::make_shared<std::atomic<std::size_t>>(0);
    auto waits = std::make_shared<std::vector<std::chrono::milliseconds>>();
    HostRunnerSeams seams;
    seams.lobby.lobby.join = [joins, ends = row.ends](std::string,
                                                      std::string) -> boost::asio::awaitable<Result<SignalClient>> {
      const ErrorKind kind = ends.at(std::min(joins->fetch_add(1), ends.size() - 1));
      co_return fail(kind, quarn::testing::fanout_end_text(kind));
    };
    seams.lobby.sleep = [waits](std::chrono::milliseconds wait) -> boost::asio::awaitable<void> {
      waits->push_back(wait);
      co_return;
    };
    HostSession session;
    session.transfer_id = "fanout-retry-" + std::to_string(n);
    session.room_code = "retry-code";
    session.signal_url = "ws://127.0.0.1:9/ws";
    session.options.fanout = true;
    const std::string id = session.transfer_id;
    run_on(d.rt(), run_host_session(d.state(), std::move(session), std::move(seams)));
    auto ended = page.wait_state(d.rt(), id, "error", std::chrono::seconds(30));
    ASSERT_TRUE(ended) << ::testing::PrintToString(page.seen());
    EXPECT_EQ(ended->role, "sender");
    EXPECT_EQ(ended->error, quarn::testing::fanout_end_text(row.ends.back()));
    EXPECT_EQ(joins->load(), row.ends.size());
    EXPECT_EQ(*waits, row.waits);
  }
}

}  // namespace
}  // namespace quarn::webd
