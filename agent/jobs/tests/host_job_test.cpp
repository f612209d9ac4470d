// The host job's waits for receivers, with the connection step scripted: which failures of a wait
// are waited out and which end the hosting, before and after a receiver was served.
#include "agent/jobs/host_job.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/session/route_plan.hpp"
#include "core/runtime.hpp"

namespace quarn {
namespace {

using namespace std::chrono_literals;

// One wait of the host: none, a receiver connects and is served; else the wait fails so.
using Step = std::optional<Error>;

const Step SERVED = std::nullopt;
const char* const SCRIPT_OVER = "the script is over";

// What the job did with its script.
struct Seen {
  std::mutex mu;
  std::vector<Step> steps;
  std::size_t waits = 0;
  int served = 0;
  std::vector<std::chrono::milliseconds> pauses;
  std::vector<jobs::ConnectionLost> lost;
};

// How the scripted receivers and the room behave.
struct Room {
  bool one_receiver = false;  // a person's room (its code begins "t#")
  bool delivers = false;      // each receiver gets every file it selected
};

// Runs a paranoid host job over `steps`; past the last one every wait fails with SCRIPT_OVER (of
// kind Invalid, so the hosting ends there). The job's result.
Result<void> host(std::vector<Step> steps, Seen& seen, Room room = {}) {
  seen.steps = std::move(steps);
  Runtime rt(2);
  HostJobSeams seams;
  seams.establish = [&seen](EstablishRequest) -> boost::asio::awaitable<Result<EstablishedSession>> {
    std::lock_guard lock(seen.mu);
    const std::size_t at = seen.waits++;
    if (at >= seen.steps.size()) co_return fail(ErrorKind::Invalid, SCRIPT_OVER);
    if (seen.steps[at]) co_return std::unexpected(*seen.steps[at]);
    EstablishedSession session;
    session.peer_fingerprint = std::string(64, 'a');
    session.sas = "12345678";
    co_return session;
  };
  seams.sleep = [&seen](std::chrono::milliseconds d) -> boost::asio::awaitable<void> {
    std::lock_guard lock(seen.mu);
    seen.pauses.push_back(d);
    co_return;
  };
  seams.watch_room = [](std::string, std::string) -> std::function<boost::asio::awaitable<void>()> {
    return []() -> boost::asio::awaitable<void> { co_return; };
  };
  seams.usage = [](std::string, std::string, std::shared_ptr<ProgressMeter>, std::vector<RungOutcome>) {
    return PendingUsageReport{};
  };
  // The receiver takes nothing and leaves, or takes what it selected.
  seams.send = [&seen, room](SenderArgs args) -> boost::asio::awaitable<Result<void>> {
    std::lock_guard lock(seen.mu);
    ++seen.served;
    if (room.delivers && args.flags) args.flags->selections_done.fetch_add(1);
    co_return Result<void>{};
  };

  HostJobRequest request;
  request.room_code = room.one_receiver ? "t#host-job-test-token-0123456789" : "host-job-test-code-0123456789";
  request.signal_url = "ws://127.0.0.1:9/ws";
  std::promise<Result<void>> ended;
  JobOptions options;
  options.security.profile = SecurityProfile::Paranoid;
  options.progress_every = 0ms;
  options.listener = [&](const jobs::JobEvent& e) {
    if (const auto* lost = std::get_if<jobs::ConnectionLost>(&e)) {
      std::lock_guard lock(seen.mu);
      seen.lost.push_back(*lost);
    } else if (const auto* finished = std::get_if<jobs::Finished>(&e)) {
      ended.set_value(finished->result);
    }
  };
  auto job = start_host_job(rt.executor(), std::move(request), std::move(options), {}, std::move(seams));
  auto result = ended.get_future();
  // A guard against a hang, not a measure of speed.
  if (result.wait_for(60s) != std::future_status::ready) {
    job->cancel();
    ADD_FAILURE() << "the host job did not end";
    return fail(ErrorKind::Timeout, "hung");
  }
  return result.get();
}

Error no_route() { return no_direct_route_error(); }

TEST(HostJobWaits, AfterAServedReceiverNoDirectRouteIsWaitedOutAndTheNextReceiverIsServed) {
  Seen seen;
  // The receiver's link went away mid-file: the host meets its dead seat and finds no direct pair,
  // twice, then the receiver is back.
  const Result<void> r = host({SERVED, no_route(), no_route(), SERVED}, seen);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, SCRIPT_OVER);
  EXPECT_EQ(seen.served, 2);
  EXPECT_EQ(seen.waits, 5u);
  EXPECT_EQ(seen.pauses, (std::vector<std::chrono::milliseconds>{1s, 2s}));
  ASSERT_EQ(seen.lost.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen.lost[i].error, NO_DIRECT_ROUTE_TEXT);
    EXPECT_TRUE(seen.lost[i].ever_connected);
  }
}

TEST(HostJobWaits, WhatEndsTheHostingBeforeAndAfterAServedReceiver) {
  struct Case {
    const char* what;
    std::vector<Step> steps;
    ErrorKind ends;
    std::string text;
    int served;
    std::size_t waits;
  };
  const Error timeout(ErrorKind::Timeout, "timed out waiting for peer");
  const Error conflict(ErrorKind::Conflict, "this code is already in use");
  const std::vector<Case> cases = {
      {"no direct route on the first wait", {no_route()}, ErrorKind::NotFound, std::string(NO_DIRECT_ROUTE_TEXT), 0, 1},
      {"no direct route before any receiver was served",
       {timeout, no_route()},
       ErrorKind::NotFound,
       std::string(NO_DIRECT_ROUTE_TEXT),
       0,
       2},
      {"a code refused after a receiver", {SERVED, Error(ErrorKind::Invalid, "bad code")}, ErrorKind::Invalid, "bad code", 1, 2},
      {"a sign-in refused after a receiver",
       {SERVED, no_route(), Error(ErrorKind::Auth, "unauthorized")},
       ErrorKind::Auth,
       "unauthorized",
       1,
       3},
      {"a locked room after a receiver", {SERVED, Error(ErrorKind::Locked, "locked")}, ErrorKind::Locked, "locked", 1, 2},
      // The host's own seat of the receiver that left is waited out three times, then the code is
      // someone else's.
      {"the code taken after a receiver",
       {SERVED, conflict, conflict, conflict, conflict},
       ErrorKind::Conflict,
       "this code is already in use",
       1,
       5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Seen seen;
    const Result<void> r = host(c.steps, seen);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.ends);
    EXPECT_EQ(r.error().message, c.text);
    EXPECT_EQ(seen.served, c.served);
    EXPECT_EQ(seen.waits, c.waits);
  }
}

// A one-receiver room ends with its receiver's delivery; until then (a receiver that left short of
// it) it waits again like any room, and an ordinary room waits on after a delivery.
TEST(HostJobWaits, AOneReceiverRoomEndsWithItsDelivery) {
  struct Case {
    const char* what;
    Room room;
    bool ends_done;
    int served;
    std::size_t waits;
  };
  const std::vector<Case> cases = {
      {"one receiver, delivered", {true, true}, true, 1, 1},
      {"one receiver, nothing delivered", {true, false}, false, 2, 3},
      {"any receiver, delivered", {false, true}, false, 2, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Seen seen;
    const Result<void> r = host({SERVED, SERVED}, seen, c.room);
    EXPECT_EQ(r.has_value(), c.ends_done);
    if (!r) {
      EXPECT_EQ(r.error().message, SCRIPT_OVER);
    }
    EXPECT_EQ(seen.served, c.served);
    EXPECT_EQ(seen.waits, c.waits);
  }
}

}  // namespace
}  // namespace quarn
