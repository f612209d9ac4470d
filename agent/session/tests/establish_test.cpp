// Session establishment: which way it takes (with scripted rungs, joins and LAN discovery), the
// pinned fingerprint of a reconnect, the connection row it queues, and two real peers climbing the
// HTTPS ladder on loopback through the stub hub.

#include <gtest/gtest.h>

#include "agent/ledger/tests/ledger_fixture.hpp"
#include "agent/session/establish.hpp"
#include "agent/session/tests/https_env.hpp"
#include "agent/session/tests/ladder_support.hpp"
#include "core/runtime.hpp"
#include "nat/route.hpp"
#include "nat/tests/relay_support.hpp"
#include "signal/tests/client_support.hpp"
#include "tests/support/stub_hub.hpp"

namespace quarn {
namespace {

using namespace std::chrono_literals;
using namespace testing::ladder;
namespace asio = boost::asio;

// ADD_FAILURE marks the test failed without returning, which a coroutine needs because the ASSERT
// macros expand to a plain return. The error that follows lets the set-up under test end at once
// instead of working on without a client.
JoinRoomFn forbidden_join() {
  return [](std::string, std::string, Role) -> asio::awaitable<Result<std::shared_ptr<SignalClient>>> {
    ADD_FAILURE() << "the hub was contacted";
    co_return fail(ErrorKind::Other, "no hub");
  };
}

// Runs the set-up with no network at all: the scripted rungs stand in for the ladder's attempts
// and null_join for the hub. Tests fill rungs.results after SetUp has already taken rungs.fn(), so
// the seam has to work on this very object, not on a snapshot of it.
struct Establish : test::LedgerTest {
  Runtime rt{2};
  Lines lines;
  ScriptedRungs rungs;
  EstablishSeams seams;
  EstablishRequest request;

  void SetUp() override {
    test::LedgerTest::SetUp();
    seams.ladder.rung_pause = 10ms;
    seams.ladder.try_rung = rungs.fn();
    seams.ladder.join = null_join();
    seams.ladder.report = lines.sink();
    request.signal_url = "ws://127.0.0.1:9/ws";
    request.room_code = "establish-code";
  }
  // Reads request and seams as they stand at the call, so a test may alter them and call again.
  // The 60 s bound turns a hang into a failure.
  Result<EstablishedSession> establish() { return testing::run(rt, establish_session(request, seams), 60s); }
};

TEST_F(Establish, LanModeRunsOnlyDiscovery) {
  request.options.lan = true;
  // Https together with force_turn is a mix that the next test sees refused (there with
  // force_relay as well). Setting both here shows that LAN mode is decided before that policy is
  // looked at.
  request.options.transport = TransportSetting::Https;
  request.options.force_turn = true;
  request.role = Role::Receiver;
  seams.ladder.join = forbidden_join();
  // Starts empty so that the comparison at the end also proves the seam ran: a discovery that was
  // never called leaves nullopt, which does not equal 30000ms.
  std::optional<std::chrono::milliseconds> limit;
  seams.lan = [&](std::chrono::milliseconds l, std::string code, TlsIdentity, Role role)
      -> asio::awaitable<Result<EstablishedSession>> {
    limit = l;
    EXPECT_EQ(code, "establish-code");
    EXPECT_EQ(role, Role::Receiver);
    EstablishedSession s;
    s.role = role;
    co_return s;
  };
  auto r = establish();
  ASSERT_TRUE(r) << r.error().message;
  // The request names no limit of its own, so 30 s is what the set-up hands to discovery by
  // default.
  EXPECT_EQ(limit, std::optional(30000ms));
  EXPECT_TRUE(rungs.attempts().empty());
}

TEST_F(Establish, HttpsWithTurnOnlyFailsBeforeAnyNetwork) {
  request.options.transport = TransportSetting::Https;
  request.options.force_turn = true;
  request.options.force_relay = true;
  seams.ladder.join = forbidden_join();
  auto r = establish();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, HTTPS_TURN_POLICY_TEXT);
  // A request refused by policy must not leave a connection row behind.
  EXPECT_EQ(pending_rows().size(), 0u);
}

TEST_F(Establish, MulticonnectOnAutoReportsAndJoinsForTheQuicPath) {
  request.options.multiconnect = true;
  // Failing the join with a distinctive text shows two things at once: this path did reach the
  // hub, and the join's error comes back word for word, with no rung name put in front.
  seams.ladder.join = [](std::string, std::string, Role) -> asio::awaitable<Result<std::shared_ptr<SignalClient>>> {
    co_return fail(ErrorKind::Timeout, "timed out waiting for peer");
  };
  auto r = establish();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "timed out waiting for peer");
  EXPECT_EQ(lines.all(), std::vector<std::string>{std::string(MULTICONNECT_AUTO_LINE)});
  // The multiconnect path joins by itself, so the ladder's scripted rungs stay untouched.
  EXPECT_TRUE(rungs.attempts().empty());
}

// A front end that gives no line seam hears the route's lines through the request's notice; with
// neither, the lines go nowhere and the set-up runs the same.
TEST_F(Establish, TheRoutesLinesGoToTheRequestsNotice) {
  seams.ladder.report = {};
  Lines told;
  request.notice = told.sink();
  request.options.multiconnect = true;
  seams.ladder.join = [](std::string, std::string, Role) -> asio::awaitable<Result<std::shared_ptr<SignalClient>>> {
    co_return fail(ErrorKind::Timeout, "timed out waiting for peer");
  };
  auto r = establish();
  ASSERT_FALSE(r);
  EXPECT_EQ(told.all(), std::vector<std::string>{std::string(MULTICONNECT_AUTO_LINE)});

  // A rung that did not connect, on the ladder's walk.
  request.options.multiconnect = false;
  // The walk needs the harmless join again, because the one above fails every call.
  seams.ladder.join = null_join();
  // Results are served in order: the first rung fails and yields one line, the second connects and
  // ends the walk.
  rungs.results = {Error(ErrorKind::Closed, WireErrorKind::Quic, "quic: no incoming"), connects()};
  auto walked = establish();
  ASSERT_TRUE(walked) << walked.error().message;
  const std::vector<std::string> all = told.all();
  // told still holds the line of the multiconnect run, so the count is 1 + 1 = 2 and the failed
  // rung's line sits at index 1.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_NE(all[1].find("did not connect (quic: no incoming)"), std::string::npos) << all[1];

  request.notice = {};
  // A new script starts again at its first result, so this run has the same failing rung that
  // produced a line before. That makes the unchanged count below meaningful.
  ScriptedRungs again;
  again.results = {Error(ErrorKind::Closed, WireErrorKind::Quic, "quic: no incoming"), connects()};
  seams.ladder.try_rung = again.fn();
  auto silent = establish();
  ASSERT_TRUE(silent) << silent.error().message;
  EXPECT_EQ(told.all().size(), 2u);
}

TEST_F(Establish, ReconnectHintReachesTheWalk) {
  // Removes the variable for this test, so a value in the environment of whoever runs it cannot
  // sway which rung comes first.
  https_test::EnvGuard env("QUARN_RECONNECT_FIRST_RUNG", nullptr);
  request.previous = PreviousRoute{RouteTransport::Https, true};
  // With a single scripted success, the one recorded attempt is also the first one tried: the
  // relay rung was chosen from the previous route and not reached by falling through others.
  rungs.results = {connects()};
  auto r = establish();
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(rungs.attempts().size(), 1u);
  EXPECT_EQ(rungs.attempts()[0].rung, Rung::HttpsRelay);
  ASSERT_EQ(r->rungs.size(), 1u);
  EXPECT_EQ(r->rungs[0].rung, "https-relay");
}

TEST_F(Establish, ConnectionRowIsQueuedWhileRecording) {
  rungs.results = {Error(ErrorKind::Closed, WireErrorKind::Quic, "quic: no incoming"), connects()};
  // Cut to whole seconds like the row's own ts. A set-up that ends within the same second gives
  // equal values, hence the check for greater or equal.
  const auto before = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  auto r = establish();
  ASSERT_TRUE(r) << r.error().message;
  // Taking the rows also empties the queue, which the size check at the end relies on: it can then
  // be 0 only if the second run queued nothing.
  auto rows = pending_rows().take_all();
  ASSERT_EQ(rows.size(), 1u);
  const ConnectRow* row = rows[0].connect();
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->role, "sender");
  // The label describes the session that connected, the second result, and not the QUIC attempt
  // that failed before it.
  EXPECT_EQ(row->transport, "quic-direct");
  EXPECT_GE(row->ts, before);
  EXPECT_FALSE(row->relayed || row->turn || row->multiconnect);
  EXPECT_EQ(row->subflows, 0u);  // the scripted session has no connection
  EXPECT_EQ(row->net.size(), 16u);
  EXPECT_EQ(row->rungs, r->rungs);
  ASSERT_EQ(row->rungs.size(), 2u);
  // The failed rung is kept under its wire error kind, so the row says "Quic" and not "Closed" or
  // the message text.
  EXPECT_EQ(row->rungs[0].err, "Quic");

  set_ledger_enabled(false);
  // Clearing the record of attempts lets the same two results serve the second run: one failure,
  // then a connection.
  rungs.seen.clear();
  auto off = establish();
  ASSERT_TRUE(off);
  EXPECT_EQ(pending_rows().size(), 0u);
}

TEST_F(Establish, FullQueueKeepsTheNewestRows) {
  for (std::uint64_t i = 0; i < 3000; ++i) pending_rows().push(test::LedgerTest::connect_row(i + 1));
  EstablishedSession s;
  s.role = Role::Receiver;
  s.relayed = true;
  s.turn = true;
  s.rungs = {RungOutcome{"ice", 12, ""}};
  // Called directly, since the queue's limit and the row's fields depend only on the session and
  // need no set-up.
  record_connect_row(s);
  auto rows = pending_rows().take_all();
  ASSERT_EQ(rows.size(), MAX_PENDING_ROWS);
  const ConnectRow* last = rows.back().connect();
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->role, "receiver");
  // With relayed and turn both set, the label names turn.
  EXPECT_EQ(last->transport, "quic-turn");
  EXPECT_TRUE(last->relayed && last->turn);
  EXPECT_EQ(last->rungs, s.rungs);
  // The loop pushed ts 1 to 3000 and the recorded session came last, 3001 rows in all. Keeping the
  // newest N leaves that one and N - 1 of the loop's, the oldest being 3000 - N + 2. If N were
  // 1000, that would be 2002.
  EXPECT_EQ(rows.front().connect()->ts, 3000u - MAX_PENDING_ROWS + 2);
}

TEST(PinnedFingerprint, ComparesThePresentedCertificate) {
  const std::string a(64, 'a');
  const std::string b(64, 'b');
  // Without a pin there is nothing to compare, so the check passes whatever the peer presented,
  // even no certificate.
  EXPECT_TRUE(check_pinned_fingerprint(a, std::nullopt));
  EXPECT_TRUE(check_pinned_fingerprint(std::nullopt, std::nullopt));
  EXPECT_TRUE(check_pinned_fingerprint(a, a));
  std::string spelled;  // "AA:AA:..." names the same certificate
  // Builds 32 pairs joined by 31 colons, 95 characters, against the 64 lower-case ones of a. They
  // match only if case and colons are ignored.
  for (std::size_t i = 0; i < 32; ++i) spelled += i ? ":AA" : "AA";
  EXPECT_TRUE(check_pinned_fingerprint(a, spelled));
  auto changed = check_pinned_fingerprint(b, a);
  ASSERT_FALSE(changed);
  // The arguments are presented, then pinned, while the text names the expected value first. Here
  // b was presented and a pinned, so a comes first in the message.
  EXPECT_EQ(changed.error().message, "peer fingerprint changed on reconnect (expected " + a + ", got " + b +
                                         ") — aborting for safety");
  auto none = check_pinned_fingerprint(std::nullopt, a);
  ASSERT_FALSE(none);
  // Once a pin exists, a peer without a certificate is refused too, and the text says "none" where
  // its fingerprint would stand.
  EXPECT_EQ(none.error().message, fingerprint_changed_text(a, "none"));
}

// Two real peers on the HTTPS transport: the sender announces the rung, the receiver follows, and
// the HTTPS set-up connects them on loopback.
struct EstablishPair : test::LedgerTest {
  testing::StubHub hub;
  Runtime rt{4};

  // Takes the identity by value, so callers can pass a copy and still compare its fingerprint
  // afterwards.
  EstablishRequest request_for(Role role, const std::string& code, TlsIdentity id) {
    EstablishRequest r;
    r.options.transport = TransportSetting::Https;
    r.options.no_fallback = true;
    r.signal_url = hub.url();
    r.room_code = code;
    r.identity = std::move(id);
    r.role = role;
    return r;
  }
  static EstablishSeams quick() {
    EstablishSeams s;
    s.ladder.https.commit_tick = 50ms;
    return s;
  }
  // Both sides must be in progress together, because each waits for frames of the other; running
  // one to its end first would only time out. The pair returned is sender, receiver, whatever the
  // order of starting.
  std::pair<Result<EstablishedSession>, Result<EstablishedSession>> run(EstablishRequest sender,
                                                                        EstablishRequest receiver) {
    auto fr = testing::start(rt, establish_session(std::move(receiver), quick()));
    auto fs = testing::start(rt, establish_session(std::move(sender), quick()));
    auto s = testing::finish(fs, 90s);
    auto r = testing::finish(fr, 90s);
    return {std::move(s), std::move(r)};
  }
};

TEST_F(EstablishPair, HttpsLadderConnectsAndKeepsThePin) {
  // The receiver puts this address into its answer as the endpoint to dial, which keeps the
  // connection on loopback.
  https_test::EnvGuard advertise("QUARN_ADVERTISE_IP", "127.0.0.1");
  TlsIdentity s_id = make_self_signed_cert().value();
  TlsIdentity r_id = make_self_signed_cert().value();
  auto sender = request_for(Role::Sender, "pair-https", s_id);
  // The case where the pin holds: the sender remembers exactly the certificate the receiver is
  // about to present.
  sender.pinned_fingerprint = r_id.fingerprint;
  auto [s, r] = run(std::move(sender), request_for(Role::Receiver, "pair-https", r_id));
  ASSERT_TRUE(s) << s.error().message;
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(s->sas, r->sas);
  EXPECT_EQ(route_label(*s), "https-direct");
  EXPECT_EQ(s->peer_fingerprint, r_id.fingerprint);
  ASSERT_EQ(s->rungs.size(), 1u);
  EXPECT_EQ(s->rungs[0].rung, "https");
  ASSERT_EQ(r->rungs.size(), 1u);
  EXPECT_EQ(r->rungs[0].rung, "https");
  auto rows = pending_rows().take_all();
  // Both peers live in this process and share one queue, so one connection leaves two rows.
  EXPECT_EQ(rows.size(), 2u);
  for (const auto& row : rows) {
    ASSERT_NE(row.connect(), nullptr);
    EXPECT_EQ(row.connect()->transport, "https-direct");
    EXPECT_EQ(row.connect()->subflows, 1u);
  }
  s->conn->close(0, {});
  r->conn->close(0, {});
}

TEST_F(EstablishPair, ReconnectToAnotherCertificateIsRefused) {
  https_test::EnvGuard advertise("QUARN_ADVERTISE_IP", "127.0.0.1");
  TlsIdentity s_id = make_self_signed_cert().value();
  TlsIdentity r_id = make_self_signed_cert().value();
  // Well formed, 64 hex digits, so the refusal comes from the comparison and not from the shape of
  // the pin.
  const std::string remembered(64, 'e');
  auto sender = request_for(Role::Sender, "pair-pin", s_id);
  sender.pinned_fingerprint = remembered;
  sender.previous = PreviousRoute{RouteTransport::Https, false};
  auto [s, r] = run(std::move(sender), request_for(Role::Receiver, "pair-pin", r_id));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, fingerprint_changed_text(remembered, r_id.fingerprint));
  // The receiver may or may not have finished its own set-up before the sender refused. Both
  // outcomes are accepted, and the row count below follows whichever happened.
  if (r) r->conn->close(0, {});
  // Only the receiver's row: the refused session is not recorded.
  auto rows = pending_rows().take_all();
  ASSERT_EQ(rows.size(), r ? 1u : 0u);
}

// Two transfers of one process at once, each with the cipher of its own options: the pair that
// offers ChaCha20 on both sides connects while the pair whose sides allow only different AES suites
// cannot, which a choice shared by the process would make either both connect or both fail.
TEST_F(EstablishPair, EachTransferOffersTheCipherOfItsOwnOptions) {
  https_test::EnvGuard advertise("QUARN_ADVERTISE_IP", "127.0.0.1");
  auto with = [&](Role role, const std::string& code, CipherChoice choice) {
    auto r = request_for(role, code, make_self_signed_cert().value());
    r.options.cipher = cipher_policy(choice, 0, 0);
    return r;
  };
  // All four set-ups start before any is waited for, so the two pairs overlap in the process.
  // Their different room codes keep them apart at the hub.
  auto agree_r = testing::start(rt, establish_session(with(Role::Receiver, "pair-chacha", CipherChoice::ChaCha20Poly1305), quick()));
  auto differ_r = testing::start(rt, establish_session(with(Role::Receiver, "pair-aes", CipherChoice::Aes256Gcm), quick()));
  auto agree_s = testing::start(rt, establish_session(with(Role::Sender, "pair-chacha", CipherChoice::ChaCha20Poly1305), quick()));
  auto differ_s = testing::start(rt, establish_session(with(Role::Sender, "pair-aes", CipherChoice::Aes128Gcm), quick()));
  auto as = testing::finish(agree_s, 90s);
  auto ar = testing::finish(agree_r, 90s);
  auto ds = testing::finish(differ_s, 90s);
  auto dr = testing::finish(differ_r, 90s);
  ASSERT_TRUE(as) << as.error().message;
  ASSERT_TRUE(ar) << ar.error().message;
  EXPECT_EQ(as->sas, ar->sas);
  EXPECT_FALSE(ds);
  EXPECT_FALSE(dr);
  // Also covers the pair that should have failed: EXPECT_FALSE does not end the test, so a
  // connection made against expectation is still closed here.
  for (auto* s : {&as, &ar, &ds, &dr})
    if (*s) (*s)->conn->close(0, {});
}

}  // namespace
}  // namespace quarn

namespace quarn {
namespace {

using namespace std::chrono_literals;

// A real HTTPS rung whose peer never commits: the rung's limit ends it, and the abandoned attempt
// lets go of its signalling connection (its reader task may finish just after the failure returns).
struct RealRung : testing::relay::HubFixture {};

TEST_F(RealRung, HttpsLimitAbandonsTheAttempt) {
  auto r = room("rung-limit");
  auto sender = r.join(Role::Sender);
  // Present in the room, but no set-up runs on this client, so the sender has a peer and never
  // gets a commitment from it.
  auto silent = r.join(Role::Receiver);
  RungAttempt a;
  a.rung = Rung::Https;
  a.plan.label = "auto";
  a.plan.rungs = {Rung::Https};
  a.plan.https_rung_limit = 300ms;
  a.room_code = "rung-limit";
  a.signal_url = hub.url();
  a.identity = make_self_signed_cert().value();
  a.role = Role::Sender;
  a.client = std::move(sender);
  // Must be taken while a still owns the client. The sender pointer was moved into a, and a goes
  // into the rung, so the test holds no strong reference that would keep the client alive and
  // spoil the check.
  std::weak_ptr<SignalClient> watched = a.client;
  auto got = testing::run(rt, try_rung(std::move(a)), 60s);
  ASSERT_FALSE(got);
  // This is the rung's own 300 ms limit speaking, not the text of a commitment timeout.
  EXPECT_EQ(got.error().message, "HTTPS direct timed out");
  EXPECT_TRUE(testing::gone(watched));
  // Held until here so that the peer stays joined for the whole attempt, leaving the limit as the
  // only reason to end.
  silent.reset();
}

}  // namespace
}  // namespace quarn
