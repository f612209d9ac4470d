// The steering of a receive that takes selections while it runs: what reaches the session's queues,
// and the refusals its front ends decide on by kind (a full queue, a session that takes no more, a
// resume that names nothing); a job without steering cannot pause.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "agent/jobs/job_pause.hpp"

namespace quarn {
namespace {

TEST(JobPause, SteeringFeedsTheQueuesAndRefusesByKind) {
  SessionCommands commands;
  ReceiveSteering steering(commands);

  ASSERT_TRUE(steering.pause());
  EXPECT_TRUE(commands.pauses->try_pop());
  ASSERT_TRUE(steering.resume(Selection{2, 0}));
  EXPECT_EQ(commands.selections->try_pop(), (Selection{2, 0}));
  auto nothing = steering.resume(std::nullopt);
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().kind, ErrorKind::Invalid);

  for (std::size_t i = 0; i < SESSION_SELECTIONS; ++i) ASSERT_TRUE(steering.select(Selection{1}));
  auto full = steering.select(Selection{1});
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind, ErrorKind::Conflict);
  EXPECT_EQ(full.error().http_status, 429);
  EXPECT_EQ(full.error().message, "too many pending requests for this transfer");
  EXPECT_EQ(commands.selections->size(), SESSION_SELECTIONS);

  // The session is gone: it takes nothing more.
  commands.selections->close_consumer();
  commands.pauses->close_consumer();
  EXPECT_EQ(steering.select(Selection{1}).error().kind, ErrorKind::Closed);
  EXPECT_EQ(steering.pause().error().kind, ErrorKind::Closed);
}

TEST(JobPause, AJobWithoutSteeringCannotPause) {
  boost::asio::io_context io;
  auto job = std::make_shared<TransferJob>(io.get_executor(), JobOptions{});
  EXPECT_EQ(job->pause().error().kind, ErrorKind::Invalid);
  EXPECT_EQ(job->resume(Selection{0}).error().kind, ErrorKind::Invalid);
  job->set_steering(std::make_shared<ReceiveSteering>(SessionCommands{}));
  EXPECT_TRUE(job->pause());
  EXPECT_TRUE(job->resume(Selection{0}));
}

}  // namespace
}  // namespace quarn
