// The hosting's record while it waits for its next receiver, through the host-session runner with
// the connection step scripted: one receiver served, then a wait that nobody joins. A receiver that
// got what it selected leaves a host that simply waits (no drop shown); one cut off mid-selection
// leaves the host showing the drop with the failed wait's reason.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "nat/room.hpp"
#include "webd/api/sessions/tests/session_harness.hpp"
#include "webd/transfer/host_runner.hpp"

namespace quarn::webd {
namespace {

using namespace testing;

struct WaitRow {
  const char* name;
  bool delivers;          // the receiver took every file it selected
  bool shows_drop;        // the host's record after the failed wait says it reconnects
};

// The script's one pause: held until the test has read the record it looks at.
struct HeldPause {
  std::atomic<bool> entered{false};
  std::atomic<bool> released{false};
};

TEST(DaemonHostWaits, AFailedWaitAfterAReceiverShowsADropOnlyWhenThatReceiverWasCutOff) {
  const WaitRow rows[] = {
      {"delivered", true, false},
      {"cut off", false, true},
  };
  SessionDaemon d;
  int n = 0;
  for (const WaitRow& row : rows) {
    SCOPED_TRACE(row.name);
    ++n;
    PageView page(d.state());
    auto waits = std::make_shared<std::atomic<int>>(0);
    auto pause = std::make_shared<HeldPause>();
    HostRunnerSeams seams;
    seams.job.establish = [waits](EstablishRequest) -> boost::asio::awaitable<Result<EstablishedSession>> {
      const int at = waits->fetch_add(1);
      if (at == 0) {
        EstablishedSession session;
        session.peer_fingerprint = std::string(64, 'a');
        session.sas = "12345678";
        co_return session;
      }
      if (at == 1) {
        Error nobody(ErrorKind::Timeout, std::string(PEER_WAIT_TIMEOUT_TEXT));
        nobody.peer_never_came = true;
        co_return std::unexpected(std::move(nobody));
      }
      co_return fail(ErrorKind::Invalid, "the script is over");
    };
    seams.job.sleep = [pause](std::chrono::milliseconds) -> boost::asio::awaitable<void> {
      pause->entered = true;
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
      while (!pause->released) {
        timer.expires_after(10ms);
        co_await timer.async_wait(boost::asio::use_awaitable);
      }
    };
    seams.job.watch_room = [](std::string, std::string) -> std::function<boost::asio::awaitable<void>()> {
      return []() -> boost::asio::awaitable<void> { co_return; };
    };
    seams.job.usage = [](std::string, std::string, std::shared_ptr<ProgressMeter>, std::vector<RungOutcome>) {
      return PendingUsageReport{};
    };
    seams.job.send = [delivers = row.delivers](SenderArgs args) -> boost::asio::awaitable<Result<void>> {
      if (delivers && args.flags) args.flags->selections_done.fetch_add(1);
      co_return Result<void>{};
    };
    HostSession session;
    session.transfer_id = "host-waits-" + std::to_string(n);
    session.room_code = "host-waits-code-0123456789";
    session.signal_url = "ws://127.0.0.1:9/ws";
    const std::string id = session.transfer_id;
    auto running = asio::co_spawn(d.rt().executor(), run_host_session(d.state(), std::move(session), std::move(seams)),
                                  asio::use_future);

    // A guard against a hang, not a measure of speed.
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (!pause->entered && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(pause->entered) << ::testing::PrintToString(page.seen());
    // The wait's failure reached the runner before the pause began: the second record from now on
    // was made after the runner read it.
    const auto hosting = [](const ProgressEvent& e) { return e.state == "hosting"; };
    ASSERT_TRUE(page.wait_for(d.rt(), id, hosting, 60s));
    auto after = page.wait_for(d.rt(), id, hosting, 60s);
    pause->released = true;
    ASSERT_TRUE(after) << ::testing::PrintToString(page.seen());
    EXPECT_EQ(after->reconnecting, row.shows_drop);
    EXPECT_EQ(after->reason, row.shows_drop ? std::string(PEER_WAIT_TIMEOUT_TEXT) : "");
    EXPECT_EQ(after->sas, "");
    ASSERT_TRUE(page.wait_state(d.rt(), id, "error", 60s)) << ::testing::PrintToString(page.seen());
    ASSERT_EQ(running.wait_for(60s), std::future_status::ready);
  }
}

}  // namespace
}  // namespace quarn::webd
