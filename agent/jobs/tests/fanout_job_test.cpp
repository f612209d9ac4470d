// The fan-out hosting's rule between two lobbies, and the hosting run over lobbies whose joins end
// as the table says.
#include "agent/jobs/fanout_job.hpp"

#include <future>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "agent/jobs/tests/fanout_retry_table.hpp"

namespace quarn {
namespace {

using namespace std::chrono_literals;
using testing::fanout_end_text;
using testing::fanout_retry_rows;

TEST(FanoutRetry, EachKindAndAttemptWaitsOrEnds) {
  for (const auto& row : fanout_retry_rows()) {
    SCOPED_TRACE(row.name);
    FanoutRetryRule rule;
    std::vector<std::chrono::milliseconds> waits;
    bool ended = false;
    for (std::size_t i = 0; i < row.ends.size(); ++i) {
      auto wait = rule.after(fail(row.ends[i], fanout_end_text(row.ends[i])), false);
      if (!wait) {
        ended = true;
        EXPECT_EQ(i + 1, row.ends.size()) << "ended early";
        break;
      }
      waits.push_back(*wait);
    }
    EXPECT_TRUE(ended);
    EXPECT_EQ(waits, row.waits);
  }
}

TEST(FanoutRetry, ALobbyThatServedStartsTheBackOffAgainAndACleanEndReachedTheHub) {
  FanoutRetryRule rule;
  EXPECT_EQ(rule.after(fail(ErrorKind::Closed, "lost"), false), 1000ms);
  EXPECT_EQ(rule.after(fail(ErrorKind::Closed, "lost"), false), 2000ms);
  EXPECT_EQ(rule.after(fail(ErrorKind::Closed, "lost"), true), 1000ms);
  EXPECT_EQ(rule.after(fail(ErrorKind::Closed, "lost"), false), 2000ms);

  // A lobby that ended cleanly had the hub: the hub away after it is waited out.
  FanoutRetryRule clean;
  EXPECT_EQ(clean.after(Result<void>{}, false), 1000ms);
  EXPECT_EQ(clean.after(fail(ErrorKind::Unreachable, "no hub"), false), 2000ms);
  EXPECT_EQ(clean.after(fail(ErrorKind::Conflict, "taken"), false), std::nullopt);
}

TEST(FanoutHosting, LobbiesRunUntilTheRuleEndsTheHosting) {
  for (const auto& row : fanout_retry_rows()) {
    SCOPED_TRACE(row.name);
    std::size_t joins = 0;
    std::vector<std::chrono::milliseconds> waits;
    std::size_t started = 0, ended_lobbies = 0;
    FanoutHostingSeams seams;
    seams.lobby.join = [&](std::string, std::string) -> boost::asio::awaitable<Result<SignalClient>> {
      const ErrorKind kind = row.ends.at(std::min(joins++, row.ends.size() - 1));
      co_return fail(kind, fanout_end_text(kind));
    };
    seams.sleep = [&](std::chrono::milliseconds d) -> boost::asio::awaitable<void> {
      waits.push_back(d);
      co_return;
    };
    FanoutHostingHooks hooks;
    hooks.lobby_started = [&] { ++started; };
    hooks.lobby_ended = [&](const Result<void>& e, std::optional<std::chrono::milliseconds> wait) {
      ++ended_lobbies;
      EXPECT_FALSE(e);
      EXPECT_EQ(wait.has_value(), ended_lobbies < row.ends.size());
    };
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(io, run_fanout_hosting(FanoutLobbyRequest{}, hooks, seams), boost::asio::use_future);
    io.run();
    Result<void> last = done.get();
    ASSERT_FALSE(last);
    EXPECT_EQ(last.error().kind, row.ends.back());
    EXPECT_EQ(last.error().message, fanout_end_text(row.ends.back()));
    EXPECT_EQ(joins, row.ends.size());
    EXPECT_EQ(started, row.ends.size());
    EXPECT_EQ(ended_lobbies, row.ends.size());
    EXPECT_EQ(waits, row.waits);
  }
}

}  // namespace
}  // namespace quarn
