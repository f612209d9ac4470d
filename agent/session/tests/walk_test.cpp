// The rung walk with scripted rung attempts: order, pauses, announcements, outcomes and lines, the
// reconnect reordering, and the time limit of the HTTPS rungs.

#include <gtest/gtest.h>

#include <set>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/core.h>

#include "agent/session/ladder.hpp"
#include "agent/session/reconnect.hpp"
#include "agent/session/route_plan.hpp"
#include "agent/session/tests/https_env.hpp"
#include "agent/session/tests/ladder_support.hpp"
#include "core/error_class.hpp"
#include "core/runtime.hpp"
#include "signal/tests/client_support.hpp"
#include "tests/support/stub_hub.hpp"

namespace quarn {
namespace {

using namespace std::chrono_literals;
using namespace testing::ladder;
namespace asio = boost::asio;

// Runs walk_rungs with its outside parts replaced through the seams: rung attempts answer from a
// script, joins are counted without a hub, and printed lines are collected. A test fills
// rungs.results, adjusts input or seams, calls walk() and then compares the recorded attempts,
// outcomes and lines.
struct Walk : ::testing::Test {
  Runtime rt{2};
  Lines lines;
  ScriptedRungs rungs;
  std::shared_ptr<int> joins = std::make_shared<int>(0);
  LadderSeams seams;
  LadderInput input;

  void SetUp() override {
    // Short enough for a quick test, yet long enough for the gap between two attempts to be
    // measured.
    seams.rung_pause = 100ms;
    // Handed out before a test writes its script, so the function has to look at rungs.results
    // when it is called, not now.
    seams.try_rung = rungs.fn();
    seams.join = null_join(joins);
    seams.report = lines.sink();
    input.plan = four_rungs();
    input.room_code = "walk-code";
  }
  // Blocks the test until the walk ends, with 60s as the bound for one that hangs. lead says
  // whether this side sets the order and announces its rungs; a follower does neither.
  Result<EstablishedSession> walk(bool lead = true) {
    return testing::run(rt, walk_rungs(input, lead, {}, seams), 60s);
  }
};

TEST_F(Walk, ThreeFailuresThenSuccessLeaveFourOutcomes) {
  https_test::EnvGuard env("QUARN_RECONNECT_FIRST_RUNG", nullptr);
  // Entry i answers attempt i, so the order of this list is the order in which the rungs fail or
  // connect.
  rungs.results = {Error(ErrorKind::Closed, WireErrorKind::Quic, "quic: no incoming"),
                   Error(ErrorKind::Timeout, "https: timed out waiting for the peer's SAS commit"),
                   Error(ErrorKind::Closed, "https relay: connection reset by peer"), connects()};
  auto r = walk();
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->rungs.size(), 4u);
  const std::vector<std::string> names = {"ice", "https", "https-relay", "relay"};
  // The recorded class is not simply the local kind. Both Closed errors differ here: the one
  // carrying a wire kind is recorded as Quic, the one without as ConnectionLost. The rung that
  // connected has an empty err.
  const std::vector<std::string> errs = {"Quic", "Timeout", "ConnectionLost", ""};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(r->rungs[i].rung, names[i]);
    EXPECT_EQ(r->rungs[i].err, errs[i]) << i;
  }
  auto seen = rungs.attempts();
  ASSERT_EQ(seen.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(seen[i].phase.phase, names[i]);
    // Epochs count from 1 and grow by one with each rung.
    EXPECT_EQ(seen[i].phase.epoch, i + 1);
    EXPECT_FALSE(seen[i].phase.peer_commit);
    if (i > 0) {
      // Only a lower bound is checked, since a busy machine may stretch the pause but must not
      // shorten it.
      EXPECT_GE(seen[i].at - seen[i - 1].at, seams.rung_pause);
    }
  }
  // Each rung joins the room afresh, so four rungs make four joins.
  EXPECT_EQ(*joins, 4);
  // One line per failed rung, naming its reason and the rung that comes next. The success adds
  // none.
  EXPECT_EQ(lines.all(),
            (std::vector<std::string>{
                "[auto] UDP/ICE did not connect (quic: no incoming); trying HTTPS direct…\n",
                "[auto] HTTPS direct did not connect (https: timed out waiting for the peer's SAS commit); trying the "
                "HTTPS rendezvous relay…\n",
                "[auto] the HTTPS rendezvous relay did not connect (https relay: connection reset by peer); trying the "
                "WS relay…\n"}));
}

TEST_F(Walk, LastRungFailingReturnsItsError) {
  input.plan.rungs = {Rung::Ice, Rung::Relay};
  rungs.results = {Error(ErrorKind::Other, "connect: ICE connectivity failed"),
                   Error(ErrorKind::Timeout, "relay: timed out waiting for the peer's answer")};
  auto r = walk();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "relay: timed out waiting for the peer's answer");
  // With no rung left, the line ends after the reason instead of naming a next path.
  EXPECT_EQ(lines.all().back(), "[auto] the WS relay did not connect (relay: timed out waiting for the peer's answer)\n");
}

// A last rung's failure is judged by its kind for the reconnect: a path that timed out or broke
// (or a QUIC dial that failed) is tried again, an ICE check that found no pair is not, and the text
// alone decides nothing.
struct FailedRung {
  Error error;
  bool retried;
};
// Gives each parameter a fresh Walk, so one failure's script and lines never reach the next.
class WalkRetry : public Walk, public ::testing::WithParamInterface<FailedRung> {};

TEST_P(WalkRetry, ALastRungsFailureIsRetriedByItsKind) {
  // A single rung makes its failure the last one at once, and so the error the walk returns.
  input.plan.rungs = {Rung::Relay};
  rungs.results = {GetParam().error};
  auto r = walk();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, GetParam().error.message);
  // Passing true treats the hub as reached before, so a false here comes from the error itself.
  EXPECT_EQ(worth_retrying(r.error(), true), GetParam().retried);
}

// The three errors of kind Other show the rule: the one with the Quic wire kind is retried, while
// the other two are not, even though the last repeats the text of a retried row.
INSTANTIATE_TEST_SUITE_P(
    Kinds, WalkRetry,
    ::testing::Values(FailedRung{Error(ErrorKind::Timeout, "relay: timed out waiting for the peer's answer"), true},
                      FailedRung{Error(ErrorKind::Closed, "relay: connection reset by peer"), true},
                      FailedRung{Error(ErrorKind::Other, WireErrorKind::Quic, "quic dial: handshake failed"), true},
                      FailedRung{Error(ErrorKind::Other, "connect: ICE connectivity failed"), false},
                      FailedRung{Error(ErrorKind::Other, "relay: connection reset by peer, as a text alone"), false}));

TEST_F(Walk, VersionMismatchEndsAtOnceWithoutAnOutcome) {
  rungs.results = {Error(ErrorKind::Other, "connect: ICE connectivity failed"),
                   Error(ErrorKind::Invalid, WireErrorKind::VersionMismatch,
                         "connect: version mismatch: the peer runs a newer build"),
                   connects()};
  auto r = walk();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "connect: version mismatch: the peer runs a newer build");
  // The third entry would connect, so two attempts prove that the mismatch stopped the walk. The
  // single line belongs to the ICE failure; the mismatch adds none.
  EXPECT_EQ(rungs.attempts().size(), 2u);
  EXPECT_EQ(lines.all().size(), 1u);
}

TEST_F(Walk, PeerRefusingTheSecurityCodeEndsAtOnce) {
  // The peer answered its prompt before our dial had finished, and closed with its reason.
  // The dial's failure keeps the kind its cause, the peer's close reason, named.
  rungs.results = {Error(ErrorKind::Other, WireErrorKind::SasRejected,
                         "quic dial: closed by peer: 0: SAS not confirmed"),
                   connects(), connects()};
  auto r = walk();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "quic dial: closed by peer: 0: SAS not confirmed");
  EXPECT_EQ(rungs.attempts().size(), 1u);
  EXPECT_TRUE(lines.all().empty());
}

TEST_F(Walk, EmptyPlanConnectsNothing) {
  input.plan.rungs.clear();
  auto r = walk();
  ASSERT_FALSE(r);
  // The prefix is the plan's label. With no rung there is no failure to report, so this general
  // text is used.
  EXPECT_EQ(r.error().message, "auto: no fallback path connected");
  EXPECT_TRUE(rungs.attempts().empty());
}

TEST_F(Walk, FailedJoinIsRecordedAndTheWalkMovesOnSilently) {
  auto count = std::make_shared<int>(0);
  // A lambda that is a coroutine keeps its captures in the closure, not in the coroutine's frame,
  // so the closure has to live until the join has ended.
  seams.join = [count](std::string, std::string, Role) -> asio::awaitable<Result<std::shared_ptr<SignalClient>>> {
    if (++*count == 1) co_return fail(ErrorKind::Timeout, "timed out waiting for peer");
    co_return std::shared_ptr<SignalClient>{};
  };
  // One entry is enough: the ICE rung fails at its join and never takes an answer from the script.
  rungs.results = {connects()};
  auto r = walk();
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->rungs.size(), 2u);
  EXPECT_EQ(r->rungs[0].rung, "ice");
  EXPECT_EQ(r->rungs[0].err, "Timeout");
  EXPECT_EQ(r->rungs[1].rung, "https");
  // The first attempt already has epoch 2, because the rung whose join failed used up epoch 1.
  // Epochs count rungs walked, not attempts made.
  EXPECT_EQ(rungs.attempts()[0].phase.epoch, 2u);
  EXPECT_TRUE(lines.all().empty());

  *count = 0;
  // Each join now fails with a version mismatch, and the walk hands back that error's own text
  // instead of the general one about no path having connected.
  seams.join = [](std::string, std::string, Role) -> asio::awaitable<Result<std::shared_ptr<SignalClient>>> {
    co_return std::unexpected(reported_error(ErrorKind::Other, "signal: version mismatch (upgradeRequired)"));
  };
  auto vm = walk();
  ASSERT_FALSE(vm);
  EXPECT_EQ(vm.error().message, "signal: version mismatch (upgradeRequired)");
}

// Kept off relays, a walk whose direct rungs all failed says there is no direct route, in words no
// retry changes; a walk that never met the peer keeps its own reason.
TEST_F(Walk, DirectOnlyPlanRunningOutSaysThereIsNoDirectRoute) {
  input.plan.rungs = {Rung::Ice, Rung::Https};
  input.plan.direct_only = true;
  rungs.results = {Error(ErrorKind::Other, "connect: ICE connectivity failed and relay fallback is disabled"),
                   Error(ErrorKind::Timeout, "https connect: timed out")};
  auto r = walk();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, NO_DIRECT_ROUTE_TEXT);
  // The last rung's Timeout would be worth retrying by itself, so the returned error must not take
  // over that kind.
  EXPECT_FALSE(worth_retrying(r.error(), true));
  EXPECT_EQ(rungs.attempts().size(), 2u);

  // No join finds the peer, so no direct path was ever tried and the walk cannot claim that there
  // is none.
  seams.join = [](std::string, std::string, Role) -> asio::awaitable<Result<std::shared_ptr<SignalClient>>> {
    co_return fail(ErrorKind::Timeout, "timed out waiting for peer");
  };
  auto alone = walk();
  ASSERT_FALSE(alone);
  EXPECT_EQ(alone.error().message, "timed out waiting for peer");
}

// The walk's joins through the stub hub, with a receiver seated by the test. The hub refuses the
// sender's joins named in `refused` (their number among the code's joins) as "already in use".
struct WalkAtHub : Walk {
  // Must be up before seat_receiver, which gives its address to both the receiver and the walk.
  testing::StubHub hub;
  // Held for the whole test, so that the room keeps its receiver while the walk joins and rejoins.
  std::shared_ptr<SignalClient> receiver;

  // Joins are numbered from 1 over the whole room, and the receiver made here takes number 1. The
  // walk's own joins therefore start at 2, and 1 must not be in the refused set.
  void seat_receiver(std::set<std::size_t> refused) {
    hub.set_join_script([refused](const testing::StubJoin& j, std::size_t nth) {
      testing::StubJoinReply reply;
      if (!refused.contains(nth)) return reply;
      reply.frames = {testing::StubHub::error_frame(j.code, "this code is already in use")};
      // A refused join gets the error frame, no seat and a closed connection, so it leaves nothing
      // behind that could block the next one.
      reply.seat = false;
      reply.close = true;
      return reply;
    });
    seams.join = {};
    input.signal_url = hub.url();
    auto joined = testing::run(rt, join_signal_room(hub.url(), input.room_code, Role::Receiver, false), 60s);
    ASSERT_TRUE(joined) << joined.error().message;
    receiver = std::make_shared<SignalClient>(std::move(*joined));
    // The hub must have counted the receiver before the walk starts, or the numbers in refused
    // would point at the wrong joins.
    ASSERT_TRUE(hub.wait_for_joins(1));
  }
};

TEST_F(WalkAtHub, RejoinWaitsOutOurOwnLingeringSeat) {
  seat_receiver({3, 4});  // the two joins after the first rung's
  rungs.results = {Error(ErrorKind::Closed, WireErrorKind::Quic, "quic: no incoming"), connects()};
  auto r = walk();
  ASSERT_TRUE(r) << r.error().message;
  // The refused joins leave no outcome: they are waited out within the second rung, not counted as
  // rungs of their own.
  ASSERT_EQ(r->rungs.size(), 2u);
  EXPECT_EQ(r->rungs[0].err, "Quic");
  EXPECT_EQ(r->rungs[1].rung, "https");
  EXPECT_EQ(r->rungs[1].err, "");
  // The receiver is join 1, the ICE rung join 2, the refused tries 3 and 4, and the HTTPS rung
  // gets in with join 5.
  EXPECT_EQ(hub.joins().size(), 5u);
  ASSERT_EQ(rungs.attempts().size(), 2u);
  EXPECT_TRUE(rungs.attempts()[1].had_client);
}

// Every rung joins the same room: a seat held by someone else ends the walk at its first join.
TEST_F(WalkAtHub, CodeTakenFromTheStartIsNotWaitedOut) {
  // At its first join the walk has no earlier seat of its own that could linger, so the conflict
  // must be someone else's and waiting would not clear it.
  seat_receiver({2, 3, 4, 5});  // every join of the walk
  auto r = walk();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "signal: this code is already in use");
  EXPECT_EQ(r.error().kind, ErrorKind::Conflict);
  EXPECT_EQ(hub.joins().size(), 2u);  // the receiver's and the first rung's
  EXPECT_TRUE(rungs.attempts().empty());
}

TEST_F(Walk, AJoinThatCannotWorkEndsTheWalk) {
  // Unlike a join that times out waiting for the peer, these two would fail the same way on the
  // next rung, so the walk stops after one try and returns the error with its kind unchanged.
  for (const Error& e : {Error(ErrorKind::Invalid, "signal: code too long"),
                         Error(ErrorKind::Unreachable, "signal dial 127.0.0.1:9: Connection refused")}) {
    SCOPED_TRACE(e.message);
    auto tries = std::make_shared<int>(0);
    seams.join = [e, tries](std::string, std::string, Role) -> asio::awaitable<Result<std::shared_ptr<SignalClient>>> {
      ++*tries;
      co_return std::unexpected(e);
    };
    auto r = walk();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, e.message);
    EXPECT_EQ(r.error().kind, e.kind);
    EXPECT_EQ(*tries, 1);
  }
}

TEST_F(Walk, ReconnectTriesTheLostRouteFirst) {
  // A value of 0 in this variable keeps the plan's order, as the ReconnectReordering table shows,
  // so the test must not pick one up from its surroundings.
  https_test::EnvGuard env("QUARN_RECONNECT_FIRST_RUNG", nullptr);
  input.first_rung_hint = Rung::HttpsRelay;
  rungs.results = {Error(ErrorKind::Closed, "https relay: connection reset by peer"), connects()};
  auto r = walk();
  ASSERT_TRUE(r);
  auto seen = rungs.attempts();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].phase.phase, "https-relay");
  // The epoch follows the order walked, not the place in the plan: the relay rung is third in the
  // plan and still gets 1.
  EXPECT_EQ(seen[0].phase.epoch, 1u);
  EXPECT_EQ(seen[1].phase.phase, "ice");
  auto l = lines.all();
  ASSERT_FALSE(l.empty());
  EXPECT_EQ(l[0], "[auto] reconnecting: trying the HTTPS rendezvous relay first (the path the last connection was on)\n");

  // A receiver walking on its own timers neither reorders nor announces.
  rungs.seen.clear();
  // Both records are emptied so that the checks below see the second walk alone. The hint stays
  // set, so the unchanged order is due to lead being false.
  lines.lines.clear();
  rungs.results = {connects()};
  auto follower = walk(false);
  ASSERT_TRUE(follower);
  seen = rungs.attempts();
  EXPECT_EQ(seen[0].rung, Rung::Ice);
  EXPECT_EQ(seen[0].phase.phase, "");
  EXPECT_EQ(seen[0].phase.epoch, 0u);
  EXPECT_TRUE(lines.all().empty());
}

// A walk on TLS alone that ran out of rungs says no TLS route connected, with its last rung's
// reason; on a first connection no retry changes that, on a reconnect the last rung's kind decides
// (the hub that carried the transfer may be on its way back). A walk that never met the peer keeps
// its own reason.
TEST_F(Walk, TlsOnlyPlanRunningOutSaysThereIsNoTlsRoute) {
  const Error refused(ErrorKind::Closed, "https relay: connection reset by peer");
  const Error slow(ErrorKind::Timeout, "the HTTPS rendezvous relay timed out");
  struct Case {
    const char* name;
    std::vector<Rung> plan;
    std::optional<Rung> hint;
    Error last;
    bool retried;
  };
  // A hint is what marks a reconnect. Without one, refused is final and slow may be tried again;
  // with one, the same refused becomes worth a retry.
  const std::vector<Case> cases = {
      {"BothRungs", {Rung::Https, Rung::HttpsRelay}, std::nullopt, refused, false},
      {"RelayOnly", {Rung::HttpsRelay}, std::nullopt, refused, false},
      {"TimedOut", {Rung::HttpsRelay}, std::nullopt, slow, true},
      {"Reconnect", {Rung::HttpsRelay}, Rung::HttpsRelay, refused, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    input.plan = four_rungs("https");
    input.plan.rungs = c.plan;
    input.first_rung_hint = c.hint;
    const std::size_t before = rungs.attempts().size();
    // The script is read at the number of attempts made so far, and that record is not cleared
    // between cases. The used entries are therefore kept and the new ones added where the next
    // attempt will look.
    rungs.results.resize(before);
    // All rungs fail alike, so the quoted reason is c.last for a plan of either length.
    for (std::size_t i = 0; i < c.plan.size(); ++i) rungs.results.push_back(c.last);
    auto r = walk();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, fmt::format("{} ({})", NO_TLS_ROUTE_TEXT, c.last.message));
    EXPECT_EQ(worth_retrying(r.error(), true), c.retried);
    // The attempt record grows over all the cases, so only the difference belongs to this one.
    EXPECT_EQ(rungs.attempts().size() - before, c.plan.size());
  }

  // The last case left its hint in place; without it this is a first connection again. The plan
  // remains that case's relay-only one.
  input.first_rung_hint.reset();
  seams.join = [](std::string, std::string, Role) -> asio::awaitable<Result<std::shared_ptr<SignalClient>>> {
    co_return fail(ErrorKind::Timeout, "timed out waiting for peer");
  };
  auto alone = walk();
  ASSERT_FALSE(alone);
  EXPECT_EQ(alone.error().message, "timed out waiting for peer");
}

// walk_order is checked alone as a pure function: it returns the order and adds its announcement
// to the list it is given.
TEST(WalkOrder, ReconnectReordering) {
  using R = Rung;
  const RungPlan four = four_rungs();
  RungPlan two;
  two.label = "auto";
  two.rungs = {R::Ice, R::Https};
  RungPlan https;
  https.label = "https";
  https.rungs = {R::Https, R::HttpsRelay};
  const std::string line = "[auto] reconnecting: trying the HTTPS rendezvous relay first (the path the last "
                           "connection was on)\n";
  struct Case {
    const RungPlan* plan;
    std::optional<R> hint;
    bool lead;
    std::optional<std::string_view> env;
    std::vector<R> order;
    std::vector<std::string> lines;
  };
  const std::vector<R> moved = {R::HttpsRelay, R::Ice, R::Https, R::Relay};
  // The hinted rung moves to the front and the others keep their order. Nothing moves and no line
  // is printed when the environment text is 0 after trimming, the side does not lead, the hint is
  // unset, already first or not in the plan, or names the WS relay. Other texts, such as 00, false
  // or an empty one, do not switch the move off.
  const std::vector<Case> cases = {
      {&four, R::HttpsRelay, true, std::nullopt, moved, {line}},
      {&four, R::HttpsRelay, true, "0", four.rungs, {}},
      {&four, R::HttpsRelay, true, " 0 ", four.rungs, {}},
      {&four, R::HttpsRelay, true, "00", moved, {line}},
      {&four, R::HttpsRelay, true, "false", moved, {line}},
      {&four, R::HttpsRelay, true, "", moved, {line}},
      {&four, R::HttpsRelay, false, std::nullopt, four.rungs, {}},
      {&four, R::Relay, true, std::nullopt, four.rungs, {}},
      {&four, std::nullopt, true, std::nullopt, four.rungs, {}},
      {&four, R::Https, true, std::nullopt, {R::Https, R::Ice, R::HttpsRelay, R::Relay},
       {"[auto] reconnecting: trying HTTPS direct first (the path the last connection was on)\n"}},
      {&two, R::Ice, true, std::nullopt, two.rungs, {}},
      {&two, R::HttpsRelay, true, std::nullopt, two.rungs, {}},
      {&https, R::HttpsRelay, true, std::nullopt, {R::HttpsRelay, R::Https},
       {"[https] reconnecting: trying the HTTPS rendezvous relay first (the path the last connection was on)\n"}},
      {&https, R::Relay, true, std::nullopt, https.rungs, {}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    std::vector<std::string> got_lines;
    EXPECT_EQ(walk_order(*c.plan, c.hint, c.lead, c.env, got_lines), c.order) << "case " << i;
    EXPECT_EQ(got_lines, c.lines) << "case " << i;
  }
}

// An attempt that holds `guard` while it waits far longer than any test.
asio::awaitable<Result<EstablishedSession>> stuck_attempt(std::shared_ptr<int> guard) {
  // guard is a parameter and so lives in the coroutine's frame. A weak pointer to it expires once
  // that frame is destroyed, which is how the test sees the attempt released.
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
  auto waiting = t.async_wait(asio::use_awaitable);
  co_await std::move(waiting);
  (void)guard;
  // Reached only if the full hour passes: a cancelled wait throws out of the co_await above.
  co_return fail(ErrorKind::Other, "never");
}

asio::awaitable<Result<EstablishedSession>> quick_attempt(std::chrono::milliseconds after, bool ok) {
  asio::steady_timer t(co_await asio::this_coro::executor, after);
  auto waiting = t.async_wait(asio::use_awaitable);
  co_await std::move(waiting);
  if (!ok) co_return fail(ErrorKind::Other, "https: refused");
  EstablishedSession s;
  // A marker by which the test recognises this session after it has passed through
  // bounded_attempt.
  s.sas = "76543210";
  co_return s;
}

TEST(BoundedAttempt, ExpiredLimitFailsAndReleasesTheAttempt) {
  Runtime rt{2};
  auto guard = std::make_shared<int>(1);
  std::weak_ptr<int> watched = guard;
  // Moving guard in leaves the attempt with the only strong reference. The 50ms limit must win
  // against the hour, and the outer 60s only catches a race that never ends.
  auto r = testing::run(rt, bounded_attempt(50ms, Rung::Https, stuck_attempt(std::move(guard))), 60s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "HTTPS direct timed out");
  EXPECT_TRUE(watched.expired());  // the attempt's frame ended inside the race

  auto guard2 = std::make_shared<int>(1);
  watched = guard2;
  // The rung changes nothing but the name in the text; the walk's lines use the same names.
  auto relay = testing::run(rt, bounded_attempt(50ms, Rung::HttpsRelay, stuck_attempt(std::move(guard2))), 60s);
  ASSERT_FALSE(relay);
  EXPECT_EQ(relay.error().message, "the HTTPS rendezvous relay timed out");
  EXPECT_TRUE(watched.expired());
}

TEST(BoundedAttempt, AnAttemptInsideItsLimitOrWithoutOneGivesItsOwnResult) {
  Runtime rt{2};
  // The limit is far above the 10ms the attempt needs, so the outcome does not hang on timing.
  auto ok = testing::run(rt, bounded_attempt(60s, Rung::Https, quick_attempt(10ms, true)), 60s);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->sas, "76543210");
  auto refused = testing::run(rt, bounded_attempt(60s, Rung::Https, quick_attempt(10ms, false)), 60s);
  ASSERT_FALSE(refused);
  // A failure inside the limit keeps its own text and is not turned into a timeout.
  EXPECT_EQ(refused.error().message, "https: refused");
  // No limit is what a budget text of 0 leads to: the attempt then runs as long as it needs.
  auto unbounded = testing::run(rt, bounded_attempt(std::nullopt, Rung::Https, quick_attempt(200ms, true)), 60s);
  EXPECT_TRUE(unbounded);
}

}  // namespace
}  // namespace quarn
