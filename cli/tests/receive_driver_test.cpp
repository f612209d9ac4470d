// The receiving driver against a scripted session factory and receive loop on a virtual clock:
// which failures are retried and how long it waits, the switch to the long budget at the first
// resumable connection, the fingerprint pin, and the two closes.

#include <gtest/gtest.h>

#include <algorithm>

#include "cli/tests/receive_fixture.hpp"
#include "cli/tests/receive_world.hpp"
#include "core/error_class.hpp"
#include "core/proto.hpp"

namespace quarn::cli {
namespace {

using namespace std::chrono_literals;
using testing::Connects;
using testing::Fails;
using testing::World;

// Calls the driver directly with the world's seams, so no command, printer or process-wide slot is
// involved. Time is the world's virtual clock, which lets a test spend many minutes of waiting at
// once.
class ReceiveDriver : public ::testing::Test {
 protected:
  std::shared_ptr<World> world = std::make_shared<World>();

  // Flattens the layers of the result for the tests: an empty optional becomes "did not end", a
  // driver error becomes its message, and a success is passed through. A test can then compare the
  // error as plain text.
  std::expected<ReceiveOutcome, std::string> run(ReconnectPolicy policy = receive_default_policy()) {
    ReceiveRequest r;
    r.room_code = "driver-room-0123456789abcdefgh";
    r.signal_url = "wss://hub.example/ws";
    r.policy = policy;
    r.target.destination = "/tmp/somewhere";
    r.progress = std::make_shared<ProgressMeter>();
    auto out = testing::run_awaitable(receive_with_reconnect(std::move(r), world->seams()));
    if (!out) return std::unexpected(std::string("did not end"));
    if (!*out) return std::unexpected(std::move(out->error().message));
    return std::move(**out);
  }

  // Picks the Lost reports out of all statuses, in order. There is one for each failure that will
  // be retried, so the failure that ends the receive is not among them.
  std::vector<conn_status::Lost> losses() {
    std::vector<conn_status::Lost> out;
    for (const auto& s : world->statuses)
      if (auto* l = std::get_if<conn_status::Lost>(&s)) out.push_back(*l);
    return out;
  }
  // Every attempt asks the factory for a session once, so the recorded requests count the
  // attempts, including the first.
  int attempts() { return static_cast<int>(world->requests.size()); }
};

TEST_F(ReceiveDriver, TransientFailuresGetTwelveAttemptsWithGrowingDelays) {
  // Twenty failures are more than the twelve attempts allowed, so the limit ends the run and not
  // an exhausted script.
  for (int i = 0; i < 20; ++i)
    world->connects.push_back(Fails{Error(ErrorKind::Timeout, "timed out waiting for the peer")});
  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "timed out waiting for the peer");
  EXPECT_EQ(attempts(), 12);
  // Drawn as 0: half of each bound.
  const std::vector<std::chrono::milliseconds> halves = {500ms, 1000ms, 2000ms, 4000ms, 8000ms, 10000ms,
                                                         10000ms, 10000ms, 10000ms, 10000ms, 10000ms};
  // Twelve attempts have eleven waits between them. The bounds double from 1 s to 16 s and then
  // stay at 20 s, so their halves run from 500 ms to 8000 ms and then stay at 10000 ms.
  EXPECT_EQ(world->sleeps, halves);
  const auto lost = losses();
  ASSERT_EQ(lost.size(), 11u);
  for (std::size_t i = 0; i < lost.size(); ++i) {
    // Attempts are numbered from 1 in the report, while the list index starts at 0.
    EXPECT_EQ(lost[i].attempt, i + 1);
    EXPECT_EQ(lost[i].error, "timed out waiting for the peer");
    EXPECT_DOUBLE_EQ(lost[i].delay_secs, halves[i].count() / 1000.0);
  }
  // Every attempt waits the default 30 s for the peer, and none pins a fingerprint.
  for (const auto& req : world->requests) {
    EXPECT_EQ(req.options.signal_timeout, std::chrono::milliseconds(30s));
    EXPECT_EQ(req.pinned_fingerprint, std::nullopt);
    EXPECT_EQ(req.role, Role::Receiver);
    EXPECT_EQ(req.room_code, "driver-room-0123456789abcdefgh");
  }
}

TEST_F(ReceiveDriver, JitteredDelaysStayBetweenHalfAndAll) {
  // Draws real jitter instead of the fixed 0, so the exact waits vary and just their range can be
  // checked. The fifth, for example, must lie between 8 s and 16 s.
  world->random_real = true;
  for (int i = 0; i < 12; ++i) world->connects.push_back(Fails{Error(ErrorKind::ConnectionLost, "connection lost")});
  ASSERT_FALSE(run());
  const std::vector<std::chrono::milliseconds> bounds = {1s, 2s, 4s, 8s, 16s, 20s, 20s, 20s, 20s, 20s, 20s};
  ASSERT_EQ(world->sleeps.size(), bounds.size());
  for (std::size_t i = 0; i < bounds.size(); ++i) {
    EXPECT_GE(world->sleeps[i], bounds[i] / 2) << i;
    EXPECT_LE(world->sleeps[i], bounds[i]) << i;
  }
}

TEST_F(ReceiveDriver, OnlyConnectionLevelKindsAreRetried) {
  // The kind Other appears on both sides: the two errors made with `reported_error` are retried,
  // while the plain "quic handshake failed" is not. A full disk on the peer's side is therefore
  // retried, but a local one, of kind Io, ends the receive.
  const std::vector<std::pair<Error, bool>> errors = {
      {Error(ErrorKind::ConnectionLost, "connection lost"), true},
      {Error(ErrorKind::Timeout, "timed out"), true},
      {Error(ErrorKind::Closed, "unexpected eof"), true},
      {reported_error(ErrorKind::Other, "peer error: disk full"), true},
      {reported_error(ErrorKind::Other, "signal: rate limit reached"), true},
      {Error(ErrorKind::Other, "quic handshake failed"), false},
      {Error(ErrorKind::Invalid, "sas not confirmed"), false},
      {Error(ErrorKind::Invalid, "bad catalog: names"), false},
      {Error(ErrorKind::Io, "no space left on device"), false},
      {Error(ErrorKind::Cancelled, "transfer cancelled by the peer"), false},
      {Error(ErrorKind::Auth, "peer fingerprint changed on reconnect (expected aa, got bb) — aborting for safety"),
       false}};
  for (const auto& [error, retried] : errors) {
    SCOPED_TRACE(error.message);
    world = std::make_shared<World>();
    world->connects.push_back(Fails{error});
    // A working connection follows the failure in every row. A retry then succeeds on the second
    // attempt, and a wrong retry of a final error shows up as two attempts instead of one.
    world->connects.push_back(Connects{});
    world->loops.push_back(std::vector<std::string>{"f"});
    auto r = run();
    EXPECT_EQ(attempts(), retried ? 2 : 1);
    EXPECT_EQ(losses().size(), retried ? 1u : 0u);
    if (!retried) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), error.message);
    } else {
      EXPECT_TRUE(r);
    }
  }
}

// The kind decides before the text (these texts name "signal", which alone reads as transient),
// and a hub that refuses connections is waited for only once it was reached.
TEST_F(ReceiveDriver, KindsDecideBeforeTheText) {
  // The same error is used both as the first failure and after the hub was reached, because its
  // place in the sequence decides whether it is retried.
  const Error refused(ErrorKind::Unreachable, "signal dial 127.0.0.1:9: Connection refused");
  struct Row {
    std::vector<Error> failures;  // the attempts before one that connects
    int attempts;                 // how many are made
  };
  // The rows with several failures begin with an error that shows the hub was reached, so the
  // refusals after it are waited out. A timeout and two refusals make three failed attempts, and
  // the connection that follows is the fourth.
  const Row rows[] = {
      {{Error(ErrorKind::Conflict, "signal: this code is already in use")}, 1},
      {{Error(ErrorKind::Invalid, "signal: code too long")}, 1},
      {{Error(ErrorKind::Invalid, "signal dial: URL error: unsupported URL scheme: ftp")}, 1},
      {{Error(ErrorKind::Invalid, "signal dial: bad url: need more")}, 1},
      {{refused}, 1},
      {{Error(ErrorKind::Timeout, "timed out waiting for peer"), refused, refused}, 4},
      {{Error(ErrorKind::Closed, "signal closed before peer joined"), refused}, 3},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.failures.back().message);
    world = std::make_shared<World>();
    for (const auto& e : row.failures) world->connects.push_back(Fails{e});
    world->connects.push_back(Connects{});
    world->loops.push_back(std::vector<std::string>{"f"});
    auto r = run();
    EXPECT_EQ(attempts(), row.attempts);
    // A single attempt means the first failure was final. The rows that recover need at least
    // three, so the count alone tells the two outcomes apart.
    const bool gave_up = row.attempts == 1;
    if (gave_up) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), row.failures.back().message);
      EXPECT_TRUE(losses().empty());
    } else {
      EXPECT_TRUE(r);
    }
  }
}

TEST_F(ReceiveDriver, ResumableConnectionSwitchesToTheLongBudget) {
  world->connects.push_back(Connects{.resumable = true});
  world->loops.push_back(fail(ErrorKind::ConnectionLost, "connection lost"));
  // Each failure takes 60 s of virtual time, so a hundred of them could fill 6000 s. The 900 s
  // budget runs out long before the script does.
  for (int i = 0; i < 100; ++i) world->connects.push_back(Fails{Error(ErrorKind::Timeout, "timed out"), 60s});
  const auto start = world->now;
  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "timed out");
  // Far beyond 12 attempts, and the budget counts from the loss: the last decision came at 900 s or
  // more after it, the one before under 900 s.
  EXPECT_GT(attempts(), 12);
  EXPECT_GE(world->now - start, 900s);
  // Taking off the 60 s of the final attempt gives the moment it began, and taking off the last
  // sleep as well gives the previous decision to go on. If the run ended at 945 s after a 10 s
  // sleep, that decision fell at 875 s, still inside the budget.
  std::chrono::nanoseconds before_last = world->now - start - 60s;
  EXPECT_LT(before_last - world->sleeps.back(), 900s);
  EXPECT_EQ(world->requests[0].options.signal_timeout, std::chrono::milliseconds(30s));
  // Starts at 1 because the first request was made before any connection existed: it has the short
  // wait. From then on the driver waits up to the whole budget for the peer and pins the
  // fingerprint it first saw.
  for (std::size_t i = 1; i < world->requests.size(); ++i) {
    EXPECT_EQ(world->requests[i].options.signal_timeout, std::chrono::milliseconds(900s)) << i;
    EXPECT_EQ(world->requests[i].pinned_fingerprint, std::optional<std::string>("aa")) << i;
  }
}

TEST_F(ReceiveDriver, EachOutageGetsItsOwnBudget) {
  world->connects.push_back(Connects{.resumable = true});
  world->loops.push_back(fail(ErrorKind::ConnectionLost, "connection lost"));
  // Twelve failures of 60 s make an outage of at least 720 s, within the 900 s budget. Two such
  // outages together exceed it, so the receive succeeds only if the second connection starts the
  // budget afresh.
  for (int i = 0; i < 12; ++i) world->connects.push_back(Fails{Error(ErrorKind::Timeout, "timed out"), 60s});
  world->connects.push_back(Connects{.resumable = true});
  world->loops.push_back(fail(ErrorKind::ConnectionLost, "connection reset by peer"));
  for (int i = 0; i < 12; ++i) world->connects.push_back(Fails{Error(ErrorKind::Timeout, "timed out"), 60s});
  world->connects.push_back(Connects{.resumable = true});
  world->loops.push_back(std::vector<std::string>{"/tmp/somewhere/a"});
  const auto start = world->now;
  auto r = run();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->files, std::vector<std::string>{"/tmp/somewhere/a"});
  EXPECT_GT(world->now - start, 1200s);
  // One connection, twelve failures, a second connection, twelve more failures and the last
  // connection: 1 + 12 + 1 + 12 + 1.
  EXPECT_EQ(attempts(), 27);
}

TEST_F(ReceiveDriver, LongBudgetOnlyAfterAResumableConnection) {
  // The connection worked but cannot be resumed, so the short policy stays in force. It counts as
  // the first of the twelve attempts, which leaves eleven for the failures.
  world->connects.push_back(Connects{.resumable = false});
  world->loops.push_back(fail(ErrorKind::ConnectionLost, "connection lost"));
  for (int i = 0; i < 20; ++i) world->connects.push_back(Fails{Error(ErrorKind::Timeout, "timed out"), 60s});
  ASSERT_FALSE(run());
  EXPECT_EQ(attempts(), 12);
  for (const auto& req : world->requests) EXPECT_EQ(req.options.signal_timeout, std::chrono::milliseconds(30s));
}

TEST_F(ReceiveDriver, APolicyOfItsOwnIsKept) {
  // The zero is the time budget and the 3 is the attempt limit. A resumable connection would raise
  // the default policy to the long budget, but a policy chosen by the caller must stay as it is:
  // one connection and two failures use up its three attempts.
  ReconnectPolicy own{1s, 20s, 0s, 3};
  world->connects.push_back(Connects{.resumable = true});
  world->loops.push_back(fail(ErrorKind::ConnectionLost, "connection lost"));
  for (int i = 0; i < 5; ++i) world->connects.push_back(Fails{Error(ErrorKind::Timeout, "timed out")});
  ASSERT_FALSE(run(own));
  EXPECT_EQ(attempts(), 3);
  // No budget, so the peer wait is not raised either.
  EXPECT_EQ(world->requests.back().options.signal_timeout, std::chrono::milliseconds(30s));
}

TEST_F(ReceiveDriver, ChangedFingerprintEndsAtOnce) {
  world->connects.push_back(Connects{.fingerprint = "aa"});
  world->loops.push_back(fail(ErrorKind::ConnectionLost, "connection lost"));
  const std::string changed = fingerprint_changed_text("aa", "bb");
  world->connects.push_back(Fails{Error(ErrorKind::Auth, changed)});
  // Queued so that a retry after the changed fingerprint would succeed, and the test would notice
  // it as a third attempt.
  world->connects.push_back(Connects{.fingerprint = "aa"});
  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "peer fingerprint changed on reconnect (expected aa, got bb) — aborting for safety");
  EXPECT_EQ(attempts(), 2);
  EXPECT_EQ(world->requests[1].pinned_fingerprint, std::optional<std::string>("aa"));
  EXPECT_EQ(losses().size(), 1u);  // only the first loss
}

TEST_F(ReceiveDriver, ASessionWithAnotherFingerprintNeverCarriesData) {
  world->connects.push_back(Connects{.fingerprint = "aa"});
  world->loops.push_back(fail(ErrorKind::ConnectionLost, "connection lost"));
  // Here the factory itself accepts the session, so the driver has to compare the fingerprint with
  // the pinned one on its own.
  world->connects.push_back(Connects{.fingerprint = "bb"});
  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), fingerprint_changed_text("aa", "bb"));
  const auto log = world->lines();
  // One loop and one confirmation, both from the first connection: the comparison comes before the
  // user is asked about a code and before any data moves.
  EXPECT_EQ(std::count(log.begin(), log.end(), "loop"), 1);
  EXPECT_EQ(std::count(log.begin(), log.end(), "confirm"), 1);
}

TEST_F(ReceiveDriver, UnconfirmedCodeClosesAndIsNeverRetried) {
  world->connects.push_back(Connects{});
  // A second working connection is ready, so a driver that retried after the refusal would succeed
  // and fail this test.
  world->connects.push_back(Connects{});
  world->confirms.push_back(false);
  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "aborted receive: the security code (SAS) was not confirmed — if the two codes differ, a "
            "man-in-the-middle is relaying your transfer");
  // The session is closed with a reason the peer can read, and no loop line appears. The usage
  // report starts after the confirmation, so none was started here.
  EXPECT_EQ(world->lines(), (std::vector<std::string>{"connecting 1", "connected", "confirm", "close 0 SAS not confirmed"}));
  EXPECT_EQ(world->usage_spawned, 0);
}

TEST_F(ReceiveDriver, BrokenLoopClosesBeforeTheRetryAndReconnects) {
  world->connects.push_back(Connects{.sas = "11111111"});
  world->loops.push_back(fail(ErrorKind::ConnectionLost, "read hello: stream reset"));
  world->connects.push_back(Connects{.sas = "22222222", .relayed = true});
  world->loops.push_back(std::vector<std::string>{"/tmp/somewhere/a", "/tmp/somewhere/b"});
  auto r = run();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->files, (std::vector<std::string>{"/tmp/somewhere/a", "/tmp/somewhere/b"}));
  // The order matters: the confirmation comes before the usage report and the loop, and the broken
  // session is closed before the loss is reported and a new one is requested. The new session has
  // a new code, so it is confirmed again, and its report carries the new route, ws-relay instead
  // of quic-direct.
  EXPECT_EQ(world->lines(),
            (std::vector<std::string>{"connecting 1", "connected", "confirm", "usage quic-direct", "loop",
                                      "close 0 transfer failed", "lost 1 read hello: stream reset", "connecting 2",
                                      "reconnected", "confirm", "usage ws-relay", "loop"}));
  // The failed connection's report was dropped without its stop; the driver does not flush.
  EXPECT_EQ(world->usage_stopped, 0);
  EXPECT_EQ(world->flushed, 0);
  // The fifth status, after connecting, connected, lost and connecting again. The confirm, usage,
  // loop and close lines of the log are not statuses and do not count.
  const auto& second = std::get<conn_status::Connected>(world->statuses[4]);
  EXPECT_TRUE(second.reconnected);
  EXPECT_TRUE(second.relayed);
  EXPECT_EQ(second.sas, "22222222");
  // The second request tells the factory which route was lost, a direct QUIC one, as `false`
  // stands for not relayed.
  EXPECT_EQ(world->requests[1].previous, (PreviousRoute{quarn::RouteTransport::Quic, false}));
  EXPECT_EQ(world->targets.size(), 1u);  // one loop (and its stored files) for the whole receive
}

}  // namespace
}  // namespace quarn::cli
