// The sender's watch for the first delivery of an accepted offer, against a scripted tag service:
// one completion report once the session has delivered, none for a session that never does, a
// refused report as the one line it becomes, and none for a report that finds the offer closed.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "webd/state/session_registry.hpp"
#include "webd/tags/tag_offer_transfers.hpp"
#include "webd/tags/tests/tag_offer_fixture.hpp"

namespace quarn::webd::tagtest {
namespace {

using TagOfferWatch = TagOfferTest;

bool ends(const std::shared_ptr<SessionTask>& task) {
  for (int i = 0; i < 2000 && !task->finished(); ++i) std::this_thread::sleep_for(10ms);
  return task->finished();
}

TEST_F(TagOfferWatch, TheFirstDeliveryIsReportedOnce) {
  start_routed();
  sign_in("alice");
  auto record = std::make_shared<SessionRecord>();
  run(register_session(state(), "t1", record));
  const OfferWatchTiming timing{50ms, std::chrono::seconds(60)};
  auto watch = SessionTask::spawn(rt_.executor(), watch_offer_completion(state(), "t1", "off/1", timing));
  std::this_thread::sleep_for(400ms);
  EXPECT_FALSE(watch->finished());
  EXPECT_EQ(hub_requests(), 0u);
  record->delivered = 1;
  ASSERT_TRUE(ends(watch));
  const auto reports = sent("POST", "/tag/offers/off%2F1/complete");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(hub_requests(), 1u);
}

TEST_F(TagOfferWatch, NoDeliveryBeforeTheLimitReportsNothing) {
  start_routed();
  sign_in("alice");
  auto record = std::make_shared<SessionRecord>();
  run(register_session(state(), "t1", record));
  const OfferWatchTiming timing{50ms, 400ms};
  auto watch = SessionTask::spawn(rt_.executor(), watch_offer_completion(state(), "t1", "o1", timing));
  auto unknown = SessionTask::spawn(rt_.executor(), watch_offer_completion(state(), "t9", "o9", timing));
  ASSERT_TRUE(ends(watch));
  ASSERT_TRUE(ends(unknown));
  record->delivered = 1;
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(hub_requests(), 0u);
}

TEST_F(TagOfferWatch, ARefusedReportIsOneLine) {
  start_routed();
  sign_in("alice");
  route("POST /tag/offers/o1/complete", 500, R"({"error":"pg: connection refused"})");
  auto record = std::make_shared<SessionRecord>();
  record->delivered = 2;
  run(register_session(state(), "t1", record));
  auto watch = SessionTask::spawn(rt_.executor(), watch_offer_completion(state(), "t1", "o1", {50ms, std::chrono::seconds(60)}));
  ASSERT_TRUE(ends(watch));
  EXPECT_EQ(sent("POST", "/tag/offers/o1/complete").size(), 1u);
  EXPECT_EQ(watch_->lines_with("[tag] offer_complete failed: "), 1u);
  EXPECT_EQ(watch_->lines_with("pg: connection refused"), 1u);
}

// Both sides report a finished transfer; the hub refuses the later report because the earlier one
// closed the offer, and that is not a failure of either.
TEST_F(TagOfferWatch, AReportOnAnOfferAlreadyClosedWritesNothing) {
  start_routed();
  sign_in("alice");
  route("POST /tag/offers/o1/complete", 409, R"({"error":"offer not available"})");
  auto record = std::make_shared<SessionRecord>();
  record->delivered = 1;
  run(register_session(state(), "t1", record));
  auto watch = SessionTask::spawn(rt_.executor(), watch_offer_completion(state(), "t1", "o1", {50ms, std::chrono::seconds(60)}));
  ASSERT_TRUE(ends(watch));
  EXPECT_EQ(sent("POST", "/tag/offers/o1/complete").size(), 1u);
  EXPECT_EQ(watch_->lines_with("[tag] offer_complete"), 0u);
}

}  // namespace
}  // namespace quarn::webd::tagtest
