// The reconnecting send driver with a scripted connection step, a scripted send attempt and a
// virtual clock, and the usage-report flush it ends with.

#include "agent/jobs/send_ladder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/core.h>

#include "agent/session/sas.hpp"
#include "nat/room.hpp"
#include "core/settings/security_profile.hpp"
#include "tests/support/process.hpp"
#include "transport/tests/null_conn.hpp"
#include "transport/tests/quic_loopback.hpp"

namespace quarn {
namespace {

using namespace quarn::testing;
using namespace std::chrono_literals;

// Remembers how it was closed.
class ClosableConn final : public OpenNullConn {
 public:
  // The close is recorded under the lock, but the lock is released before mark_closed(), so
  // whatever that call wakes never runs while mu_ is held.
  void close(std::uint32_t code, ByteView reason) const override {
    {
      std::lock_guard lock(mu_);
      closes_.push_back(fmt::format("{} {}", code, std::string(reason.begin(), reason.end())));
    }
    mark_closed();
  }
  // Returns a copy, because a runtime thread may add another close while the test looks at the
  // list.
  std::vector<std::string> closes() const {
    std::lock_guard lock(mu_);
    return closes_;
  }

 private:
  // Mutable because close() is const in the base class and still has to record the call.
  mutable std::mutex mu_;
  mutable std::vector<std::string> closes_;
};

// The properties a scripted connection reports. The defaults describe a direct QUIC path over IPv4
// to a peer that is not mobile.
struct Peer {
  RouteTransport transport = RouteTransport::Quic;
  bool relayed = false;
  bool turn = false;
  bool ipv6 = false;
  bool mobile = false;
  std::string fingerprint;  // empty: the test's own peer
};

// Each test meets a peer of its own: confirmed codes are remembered for the whole process.
std::string fresh_fingerprint() {
  // Counts from 1 and pads to 64 hex digits, so the first value is 63 zeros and a 1. The counter
  // is atomic and lasts for the whole process, so no two fixtures share a peer.
  static std::atomic<unsigned> n{0};
  return fmt::format("{:064x}", n.fetch_add(1) + 1);
}

using Step = std::variant<Error, Peer>;  // a failure, or a connection to this peer

// A failure of the path to the peer, the kind the retry rule takes for passing.
Error lost(std::string text) { return Error(ErrorKind::ConnectionLost, std::move(text)); }

// Turns each event into one line of text, so a test can compare a whole run with a list of
// strings.
std::string describe(const ReconnectEvent& e) {
  if (auto* a = std::get_if<LadderAttempt>(&e)) return fmt::format("attempt {}", a->attempt);
  if (auto* c = std::get_if<LadderConnected>(&e))
    return fmt::format("connected sas={} reconnected={} transport={} relayed={} ipv6={}", c->sas, c->reconnected,
                       c->transport, c->relayed, c->ipv6);
  const auto& r = std::get<LadderRetrying>(e);
  return fmt::format("retrying {} after {}{}", r.attempt, r.error, r.nobody_joined ? " (nobody joined)" : "");
}

// The user's interrupt, made from outside the question as the signal handler makes it: whether it
// found a session to end.
asio::awaitable<bool> interrupt_now(std::shared_ptr<TransferAbort> abort) {
  // The shared pointer is a parameter by value, so the coroutine's frame keeps the object alive
  // for as long as the abort takes.
  auto aborting = abort->abort(10ms, 10ms);
  co_return co_await std::move(aborting);
}
// A question that waits on its terminal until the wait for it is given up.
asio::awaitable<void> wait_unanswered() {
  asio::steady_timer timer(co_await asio::this_coro::executor, 60s);
  boost::system::error_code ec;
  // With redirect_error a cancelled wait ends with an error code instead of an exception, so the
  // question using it carries on normally.
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// args() connects the ladder to the scripts: each connection takes the front of connects, each
// transfer the front of sends, and each sleep moves the virtual clock. Everything that happens is
// recorded in the vectors below, and the callbacks point back to the fixture, so the arguments
// must not outlive it.
class LadderTest : public ::testing::Test {
 protected:
  Runtime rt{2};
  std::shared_ptr<ProgressMeter> meter = std::make_shared<ProgressMeter>();
  // Scripts, consumed in order; an exhausted script fails the test with a permanent text.
  std::deque<Step> connects;
  std::deque<std::optional<Error>> sends;  // none: success
  bool confirm = true;
  const std::string peer_fp = fresh_fingerprint();

  // What happened.
  std::vector<ConnectRequest> requests;
  std::vector<std::string> events;
  std::vector<std::chrono::milliseconds> delays;
  std::vector<SasPrompt> prompts;
  std::vector<std::string> usage_labels;
  std::vector<std::string> usage_fired;
  std::vector<std::shared_ptr<ClosableConn>> conns;
  std::size_t send_calls = 0;
  // Moved only by the scripted sleep. Connections and transfers take no time, so the elapsed time
  // is exactly the sum of the waits.
  std::chrono::steady_clock::time_point now{};
  std::vector<std::chrono::nanoseconds> outage_at_retry;
  quarn::testing::TempDir dir{"quarn-send-ladder"};
  // Writes its file into dir, so it must be declared after it. The file has to exist because the
  // ladder checks the offered paths before it connects.
  const std::filesystem::path offered = write_offered();

  std::filesystem::path write_offered() const {
    const auto p = std::filesystem::path(dir.path()) / "whatever.bin";
    std::ofstream(p) << "data";
    return p;
  }

  // The job's question, asked under its paranoid level.
  SasHandler question = [this](SasPrompt p) -> asio::awaitable<bool> {
    prompts.push_back(p);
    co_return confirm;
  };

  SendLadderArgs args() {
    SendLadderArgs a;
    a.security = SecurityOptions{SecurityProfile::Paranoid, false};
    // The question is handed over here, so a test that needs another one must replace it before it
    // calls args().
    a.seams.confirm = sas_step(a.security, question);
    a.room_code = "room-7";
    a.files = {offered};
    a.progress = meter;
    a.on_event = [this](const ReconnectEvent& e) { events.push_back(describe(e)); };
    a.establish = [this](ConnectRequest r) -> asio::awaitable<Result<EstablishedSession>> {
      // Recorded before the script is looked at, so the number of requests is the number of
      // connection attempts, failed ones included.
      requests.push_back(r);
      // The text and kind are ones the retry rule treats as permanent, so a script that is too
      // short ends the run instead of looping.
      if (connects.empty()) co_return std::unexpected(Error(ErrorKind::Other, std::string("script exhausted")));
      Step step = connects.front();
      connects.pop_front();
      if (auto* err = std::get_if<Error>(&step)) co_return std::unexpected(*err);
      const Peer& p = std::get<Peer>(step);
      EstablishedSession s;
      auto conn = std::make_shared<ClosableConn>();
      conns.push_back(conn);
      s.conn = conn;
      s.peer_fingerprint = p.fingerprint.empty() ? peer_fp : p.fingerprint;
      // The code is the number of the request: the second attempt, if it connects, shows
      // "00000002". Tests use this to tell which connection was asked about.
      s.sas = fmt::format("{:08}", requests.size());
      s.transport = p.transport;
      s.relayed = p.relayed;
      s.turn = p.turn;
      s.ipv6 = p.ipv6 ? PathIpv6::Yes : PathIpv6::No;
      s.peer_mobile = p.mobile;
      co_return s;
    };
    a.seams.sleep = [this](std::chrono::milliseconds d) -> asio::awaitable<void> {
      // Returns at once and moves the clock by the requested time, so minutes of waiting cost the
      // test nothing.
      delays.push_back(d);
      now += d;
      co_return;
    };
    a.seams.now = [this] { return now; };
    a.seams.send = [this](std::vector<std::filesystem::path>, EstablishedSession, std::shared_ptr<ProgressMeter>,
                          CompressionChoice) -> asio::awaitable<Result<void>> {
      ++send_calls;
      if (sends.empty()) co_return fail(ErrorKind::Other, "script exhausted");
      auto r = sends.front();
      sends.pop_front();
      if (r) co_return std::unexpected(*r);
      co_return Result<void>{};
    };
    a.seams.usage = [this](std::string label, std::shared_ptr<ProgressMeter>, std::vector<RungOutcome>) {
      // A label is noted here when a report is started and in usage_fired when it is told to stop.
      // Comparing the two lists shows which reports were dropped.
      usage_labels.push_back(label);
      PendingUsageReport p;
      p.stop = [this, label] { usage_fired.push_back(label); };
      std::promise<Result<void>> done;
      // The result is there from the start, so waiting for the report never blocks.
      done.set_value(Result<void>{});
      p.task = done.get_future().share();
      return p;
    };
    return a;
  }

  Result<void> run(SendLadderArgs a) {
    // Empty until the coroutine has finished; reading it below relies on run_on waiting for that.
    std::optional<Result<void>> out;
    run_on(rt, [&]() -> asio::awaitable<void> { out = co_await reconnect_ladder(std::move(a)); }());
    return *out;
  }
};

// The check comes before the first event, so not even "attempt 1" is reported.
TEST_F(LadderTest, EmptyFileListEndsBeforeAnything) {
  SendLadderArgs a = args();
  a.files.clear();
  auto r = run(std::move(a));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "no files to send");
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(requests.empty());
}

TEST_F(LadderTest, PathsThatCannotBeSentFailBeforeTheRoomIsJoined) {
  const std::string missing = dir.path() + "/missing.bin";
  const std::string pipe = dir.path() + "/pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  struct Case {
    std::vector<std::filesystem::path> files;
    std::string error;
  };
  // A missing file fails the offer even with a good file beside it. The pipe shows that existing
  // is not enough: it must be a regular file.
  for (const Case& c : {Case{{offered, missing}, missing + ": No such file or directory"},
                        Case{{pipe}, pipe + ": not a regular file"}}) {
    events.clear();
    requests.clear();
    SendLadderArgs a = args();
    a.files = c.files;
    auto r = run(std::move(a));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(requests.empty());
  }
}

TEST_F(LadderTest, FirstRetryWaitsHalfToOneSecondAndTheSasIsAskedOnce) {
  // The first attempt fails to connect, the second connects but loses the transfer, and the third
  // completes. One script so covers both kinds of failure.
  connects = {lost("connection lost"), Peer{}, Peer{}};
  sends = {lost("connection reset by peer"), std::nullopt};
  auto r = run(args());
  ASSERT_TRUE(r) << r.error().message;
  // The connection of attempt 2 is not a reconnection, because none was made before it. The retry
  // number goes on from 1 to 2 although a connection succeeded in between.
  const std::vector<std::string> want = {
      "attempt 1",
      "retrying 1 after connection lost",
      "attempt 2",
      "connected sas=00000002 reconnected=false transport=1 relayed=false ipv6=false",
      "retrying 2 after connection reset by peer",
      "attempt 3",
      "connected sas=00000003 reconnected=true transport=1 relayed=false ipv6=false",
  };
  EXPECT_EQ(events, want);
  ASSERT_EQ(delays.size(), 2u);
  EXPECT_GE(delays[0], 500ms);
  EXPECT_LE(delays[0], 1000ms);
  // The third attempt meets the same fingerprint with a new code, and the earlier confirmation
  // still holds.
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts[0].sas, "00000002");
  EXPECT_EQ(prompts[0].room_code, "room-7");
  EXPECT_EQ(prompts[0].role, SAS_ROLE_SENDER);
  // The fingerprint of the confirmed peer is pinned for the reconnection.
  ASSERT_EQ(requests.size(), 3u);
  // Nothing is pinned after a mere failure to connect; the pin appears only once a peer has been
  // confirmed.
  EXPECT_EQ(requests[1].pinned_fingerprint, std::nullopt);
  EXPECT_EQ(requests[2].pinned_fingerprint, peer_fp);
  // The failed transfer's connection was closed; its usage report was dropped, the last flushed.
  EXPECT_EQ(conns[0]->closes(), std::vector<std::string>{"0 transfer failed"});
  EXPECT_TRUE(conns[1]->closes().empty());
  EXPECT_EQ(usage_labels, (std::vector<std::string>{"quic-direct", "quic-direct"}));
  EXPECT_EQ(usage_fired, std::vector<std::string>{"quic-direct"});
}

TEST_F(LadderTest, TheTwelfthTransientFailureEndsIt) {
  // One failure more than the limit is scripted, so the run ends by the rule and not because the
  // script is empty.
  for (int i = 1; i <= 13; ++i) connects.push_back(Error(ErrorKind::Timeout, fmt::format("timed out {}", i)));
  auto r = run(args());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "timed out 12");
  EXPECT_EQ(requests.size(), 12u);
  EXPECT_EQ(events.back(), "attempt 12");
  // Twelve attempts have eleven waits between them. The last failure is returned directly, without
  // a wait or a retry event.
  EXPECT_EQ(delays.size(), 11u);
  EXPECT_EQ(std::count_if(events.begin(), events.end(), [](auto& e) { return e.starts_with("attempt"); }), 12);
}

TEST_F(LadderTest, PermanentTextsEndAtOnce) {
  const std::string texts[] = {
      "peer fingerprint changed on reconnect (expected aa, got bb) \xE2\x80\x94 aborting for safety",
      "peer error: bad_catalog too many files",
      "\"a.bin\" (2.0 GB) exceeds your free plan limit (1.0 GB). Upgrade at https://x",
      "something nobody expected",
  };
  for (const std::string& text : texts) {
    // Each text is tried as a failure to connect and as a failure of the transfer; both must end
    // the run with the text unchanged.
    for (bool at_connect : {true, false}) {
      SCOPED_TRACE(text);
      requests.clear();
      events.clear();
      delays.clear();
      connects.clear();
      // The transfer case needs a connection that succeeds first. The comma keeps both assignments
      // under the else.
      if (at_connect) connects = {Error(ErrorKind::Other, text)};
      else connects = {Peer{}}, sends = {Error(ErrorKind::Other, text)};
      auto r = run(args());
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, text);
      EXPECT_EQ(requests.size(), 1u);
      EXPECT_TRUE(delays.empty());
    }
  }
}

// The kind decides before the text: these texts name "signal", which alone reads as transient.
TEST_F(LadderTest, PermanentKindsEndAtOnce) {
  const Error errors[] = {
      Error(ErrorKind::Conflict, "signal: this code is already in use"),
      Error(ErrorKind::Invalid, "signal: code too long"),
      Error(ErrorKind::Invalid, "signal dial: URL error: unsupported URL scheme: http"),
      Error(ErrorKind::Invalid, "signal dial: bad url: need more"),
      Error(ErrorKind::Unreachable, "signal dial 127.0.0.1:9: Connection refused"),
  };
  for (const Error& error : errors) {
    SCOPED_TRACE(error.message);
    requests.clear();
    delays.clear();
    connects = {error};
    auto r = run(args());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, error.message);
    EXPECT_EQ(r.error().kind, error.kind);
    EXPECT_EQ(requests.size(), 1u);
    EXPECT_TRUE(delays.empty());
  }
}

// A hub that answered once and then refuses connections went down: the ladder waits for it.
TEST_F(LadderTest, AHubThatWasReachedIsRetriedWhenItRefuses) {
  // The same error ends the run at once when it is the very first failure; here an earlier answer
  // from the hub makes it worth a retry.
  const Error refused(ErrorKind::Unreachable, "signal dial 127.0.0.1:9: Connection refused");
  // The same words from elsewhere (a hub's text) are a timeout like any other.
  const Error lookalike(ErrorKind::Timeout, "timed out waiting for peer");
  // The wait for a peer can time out only after the hub was reached, so the refusal that follows
  // is retried. The lookalike has the same words but gets no "(nobody joined)", so the text alone
  // does not decide that mark.
  connects = {peer_wait_timeout(), refused, lookalike, Peer{}};
  sends = {std::nullopt};
  auto r = run(args());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(requests.size(), 4u);
  EXPECT_EQ(delays.size(), 3u);
  // Only the peer wait's own end says that nobody came; a refusal is a failure to connect.
  ASSERT_GE(events.size(), 6u);
  EXPECT_EQ(events[1], "retrying 1 after timed out waiting for peer (nobody joined)");
  EXPECT_EQ(events[3], "retrying 2 after signal dial 127.0.0.1:9: Connection refused");
  EXPECT_EQ(events[5], "retrying 3 after timed out waiting for peer");

  requests.clear();
  delays.clear();
  // An established connection counts as having reached the hub as well, so the refusal after the
  // lost transfer is retried too.
  connects = {Peer{}, refused, Peer{}};
  sends = {lost("connection lost"), std::nullopt};
  auto again = run(args());
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(requests.size(), 3u);
}

TEST_F(LadderTest, RefusedSasClosesAndNeverRetries) {
  confirm = false;
  // The second peer is there to be left unused: if the refusal were retried, the request count
  // would be 2.
  connects = {Peer{}, Peer{}};
  auto r = run(args());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, sas_abort_message(SAS_ROLE_SENDER, true));
  EXPECT_EQ(conns[0]->closes(), std::vector<std::string>{"0 SAS not confirmed"});
  EXPECT_EQ(send_calls, 0u);
  EXPECT_EQ(requests.size(), 1u);
  // The usage report starts only after the code is confirmed, so a refusal leaves none to stop.
  EXPECT_TRUE(usage_labels.empty());
}

// The abort must find the connection already while the question is open, before any transfer has
// begun.
TEST_F(LadderTest, AnInterruptWhileTheCodeIsAskedClosesTheConnectionSoTheReceiverStopsAtOnce) {
  connects = {Peer{}};
  auto abort = std::make_shared<TransferAbort>();
  std::future<bool> interrupted;
  question = [abort, out = &interrupted](SasPrompt) -> asio::awaitable<bool> {
    // The user interrupts the program while its question waits on the terminal. The lambda may be
    // gone once the coroutine resumes: only the frame's own copies are used after that.
    const std::shared_ptr<TransferAbort> job = abort;
    *out = asio::co_spawn(co_await asio::this_coro::executor, interrupt_now(job), asio::use_future);
    // Keeps the question open while the abort runs beside it on the same executor.
    co_await wait_unanswered();
    co_return false;
  };
  SendLadderArgs a = args();
  a.abort = abort;
  ASSERT_FALSE(run(std::move(a)));
  ASSERT_TRUE(interrupted.valid());
  // The limit turns an abort that never finishes into a failed test instead of a hanging one.
  ASSERT_EQ(interrupted.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(interrupted.get()) << "the question's connection was there to end";
  ASSERT_FALSE(conns.empty());
  ASSERT_FALSE(conns[0]->closes().empty());
  // Only the first close is compared, because that is the reason the receiver gets; more may be
  // recorded after it.
  EXPECT_EQ(conns[0]->closes().front(), "0 cancelled");
  EXPECT_EQ(send_calls, 0u);
  EXPECT_EQ(requests.size(), 1u);
}

TEST_F(LadderTest, RoomHoldDefaultsToAMinuteAndTheRateCapArmsThePacer) {
  connects = {Peer{}};
  sends = {std::nullopt};
  SendLadderArgs a = args();
  a.send_rate_cap = 125'000;
  // A value left over from earlier, so the zero below shows that the meter was reset for the
  // connection.
  meter->total_bytes = 99;
  ASSERT_TRUE(run(std::move(a)));
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].room_hold, 60s);
  EXPECT_EQ(requests[0].room_code, "room-7");
  EXPECT_EQ(meter->total_bytes.load(), 0u);  // cleared for the connection
  // The limit is guarded by this mutex, so it is held for the read.
  std::lock_guard lock(meter->limit_mutex);
  EXPECT_EQ(meter->limit.rate, 125'000.0);
}

TEST_F(LadderTest, MobilePeerMakesTheStandardPolicyPatient) {
  connects = {Peer{.mobile = true}};
  // Far more failures than the time budget allows, so the script cannot be what ends the run.
  for (int i = 0; i < 300; ++i) connects.push_back(lost("connection lost"));
  sends = {lost("peer gone")};
  SendLadderArgs a = args();
  a.room_hold = 30s;
  auto r = run(std::move(a));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "connection lost");
  // Far past 12 attempts; ended by the 900 s outage budget, counted from the transfer's failure.
  EXPECT_GT(requests.size(), 12u);
  // Fewer than 200 requests over at least 900 s means waits of more than 4.5 s on average, so the
  // delays must grow well past the first second.
  EXPECT_LT(requests.size(), 200u);
  std::chrono::milliseconds waited{0};
  for (auto d : delays) waited += d;
  EXPECT_GE(waited, 900s);
  // The budget is crossed by the last wait and not before: without it the total is still under 900
  // s.
  EXPECT_LT(waited - delays.back(), 900s);
  // The first request keeps the caller's 30 s, since nothing is known about the peer yet. Later
  // ones hold the room for at least the whole outage budget.
  for (std::size_t i = 1; i < requests.size(); ++i) EXPECT_GE(requests[i].room_hold, 900s);
  EXPECT_EQ(requests[0].room_hold, 30s);
}

TEST_F(LadderTest, MobilePeerWithAnOwnPolicyKeepsIt) {
  connects = {Peer{.mobile = true}, lost("connection lost"), lost("connection lost"),
              lost("connection lost")};
  sends = {lost("peer gone")};
  SendLadderArgs a = args();
  // Differs from the standard policy, so the mobile peer does not replace it. The run ends after
  // three requests with one scripted failure left over, and the room hold stays at the default
  // minute.
  a.policy.max_attempts = 3;
  auto r = run(std::move(a));
  ASSERT_FALSE(r);
  EXPECT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].room_hold, 60s);
}

TEST_F(LadderTest, PreferredRouteFollowsRouteChanges) {
  connects = {Peer{}, Peer{}, Peer{.transport = RouteTransport::Https, .relayed = true}, Peer{}};
  sends = {lost("connection lost"), lost("connection lost"), lost("connection lost"),
           std::nullopt};
  auto r = run(args());
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(requests.size(), 4u);
  // A route is preferred only after it changed. The first connection sets direct QUIC for the next
  // request, the second stays on it and sets nothing, and the third moves to relayed HTTPS, which
  // the fourth request then prefers.
  EXPECT_EQ(requests[0].preferred_route, std::nullopt);
  EXPECT_EQ(requests[1].preferred_route, (PreviousRoute{RouteTransport::Quic, false}));
  EXPECT_EQ(requests[2].preferred_route, std::nullopt);  // the last one stayed on its route
  EXPECT_EQ(requests[3].preferred_route, (PreviousRoute{RouteTransport::Https, true}));
}

// All but the last connection use IPv6, yet only the direct one gets the suffix. With the QUIC
// transport a relayed path is "quic-turn" if the turn flag is set and "ws-relay" if not.
TEST_F(LadderTest, RouteLabelsCarryV6OnlyWhenDirect) {
  connects = {Peer{.ipv6 = true}, Peer{.transport = RouteTransport::Https, .relayed = true, .ipv6 = true},
              Peer{.relayed = true, .turn = true, .ipv6 = true}, Peer{.relayed = true}};
  sends = {lost("eof"), lost("eof"), lost("eof"), std::nullopt};
  ASSERT_TRUE(run(args()));
  EXPECT_EQ(usage_labels, (std::vector<std::string>{"quic-direct-v6", "https-relay", "quic-turn", "ws-relay"}));
  // The three lost transfers drop their reports; only the one that completed is flushed.
  EXPECT_EQ(usage_fired, std::vector<std::string>{"ws-relay"});
}

TEST(UsageFlushTest, EveryReporterOutcomeIsSwallowed) {
  Runtime rt{1};
  int fired = 0;
  auto flush = [&](PendingUsageReport p) {
    run_on(rt, [&]() -> asio::awaitable<void> { co_await flush_usage_report(std::move(p)); }());
  };
  // An empty report has neither a stop function nor a valid future, so the flush must check before
  // it uses either.
  flush(PendingUsageReport{});  // reporting off
  flush(pending_usage_report(std::nullopt));

  std::promise<Result<void>> failed;
  failed.set_value(fail(ErrorKind::Other, "could not encode"));
  // The result is an error that was ready beforehand. The stop function is still called once, and
  // the error goes no further.
  flush(PendingUsageReport{[&] { ++fired; }, failed.get_future().share()});
  EXPECT_EQ(fired, 1);

  // The reporter ends only when told: the wait covers the time after the signal.
  auto release = std::make_shared<std::promise<Result<void>>>();
  // The future becomes ready only inside the stop function, so a flush that waited before calling
  // it would never return.
  PendingUsageReport pending{[release, &fired] {
                               ++fired;
                               release->set_value(Result<void>{});
                             },
                             release->get_future().share()};
  flush(std::move(pending));
  EXPECT_EQ(fired, 2);
}

}  // namespace
}  // namespace quarn
