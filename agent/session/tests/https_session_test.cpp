// The HTTPS rungs on loopback through the stub hub: two real peers directly (IPv4 and IPv6) and
// through the stub TCP relay; a scripted peer for the commitment phase, the answer checks, the
// verification failures and the receiver's waits.

#include <gtest/gtest.h>

#include "agent/session/https_session.hpp"
#include "agent/session/tests/https_env.hpp"
#include "core/base64.hpp"
#include "core/sas_hash.hpp"
#include "nat/route.hpp"
#include "nat/tests/relay_support.hpp"
#include "tests/support/ports.hpp"
#include "transport/https/tcp.hpp"
#include "transport/tests/https_fixture.hpp"

namespace quarn {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using testing::relay::FakePeer;
using testing::relay::HubFixture;
using testing::relay::Room;
using testing::relay::answer_frame;
using testing::relay::commit_frame;
using testing::relay::offer_frame;

// Respells a fingerprint the way other tools print it: "ab12" becomes "AB:12". The cast to
// unsigned char matters because toupper is undefined for negative char values.
std::string upper_with_colons(const std::string& fp) {
  std::string out;
  for (std::size_t i = 0; i < fp.size(); i += 2) {
    if (i) out += ':';
    for (char c : fp.substr(i, 2)) out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return out;
}

// Calls the HTTPS set-up directly, below the ladder, so a test picks the rung with the relay flag.
// Tests either run both sides with run_pair, or start one side and play the other by sending
// frames into the room.
class HttpsSession : public HubFixture {
 protected:
  HttpsSetupInput input(const std::shared_ptr<SignalClient>& client, const std::string& code, TlsIdentity id,
                        bool listener, bool relay) {
    HttpsSetupInput in;
    in.client = client;
    in.room_code = code;
    in.identity = std::move(id);
    in.signal_url = hub.url();
    // The input carries no role. Listening is the receiver's part and dialing the sender's, so
    // this flag decides which side the set-up plays and which role its session reports.
    in.listener = listener;
    in.relay = relay;
    return in;
  }
  static HttpsSetupSeams quick() {
    HttpsSetupSeams s;
    // Short intervals let tests that wait for repeated commitments or a parked relay connection
    // finish quickly.
    s.commit_tick = 20ms;
    s.timings.park_retry = 20ms;
    return s;
  }
  std::future<Result<EstablishedSession>> start(HttpsSetupInput in, HttpsSetupSeams seams = quick()) {
    return testing::start(rt, https_session_setup(std::move(in), std::move(seams)));
  }
  static Result<EstablishedSession> finish(std::future<Result<EstablishedSession>>& f) {
    return testing::finish(f, 40s);
  }
  // The text of the last frame of `type` that `role` sent in `code`.
  std::string last_sent(const std::string& code, Role role, std::string_view type) {
    // Waits for a matching frame rather than looking once, so callers can use it to synchronise
    // with the set-up. The match is on text and needs the type field written without spaces.
    auto f = hub.wait_for_frame([&](const testing::StubFrame& f) {
      return f.code == code && f.role == role_name(role) &&
             f.data.find(fmt::format("\"type\":\"{}\"", type)) != std::string::npos;
    });
    // Empty text means no such frame turned up, which is why callers check that the result is not
    // empty.
    return f ? f->data : std::string();
  }

  struct Pair {
    // Both halves start as failures, so a side that was never run cannot pass for a connected one.
    Result<EstablishedSession> sender = fail(ErrorKind::Other, "not run");
    Result<EstablishedSession> receiver = fail(ErrorKind::Other, "not run");
  };
  // Both clients are in the room before either set-up starts, and both set-ups run before either
  // is waited for, since each needs the other's frames. The lanes go to the sender alone.
  Pair run_pair(const std::string& code, bool relay, std::vector<LocalInterface> lanes = {}) {
    Room r = room(code);
    auto rc = r.join(Role::Receiver);
    auto sc = r.join(Role::Sender);
    auto s_in = input(sc, code, make_self_signed_cert().value(), false, relay);
    s_in.interfaces = std::move(lanes);
    auto fr = start(input(rc, code, make_self_signed_cert().value(), true, relay));
    auto fs = start(std::move(s_in));
    Pair p;
    p.sender = finish(fs);
    p.receiver = finish(fr);
    return p;
  }
};

TEST_F(HttpsSession, DirectRungOverIpv4) {
  https_test::EnvGuard advertise("QUARN_ADVERTISE_IP", "127.0.0.1");
  LocalInterface lane;
  lane.address = *SocketAddress::parse("127.0.0.1", 0);
  auto p = run_pair("https-direct-4", false, {lane});
  ASSERT_TRUE(p.sender) << p.sender.error().message;
  ASSERT_TRUE(p.receiver) << p.receiver.error().message;
  EXPECT_EQ(route_label(*p.sender), "https-direct");
  EXPECT_EQ(route_label(*p.receiver), "https-direct");
  EXPECT_EQ(p.sender->sas, p.receiver->sas);
  EXPECT_EQ(p.sender->sas.size(), 8u);
  EXPECT_EQ(p.sender->role, Role::Sender);
  EXPECT_EQ(p.receiver->role, Role::Receiver);
  // Only the sender was given an interface lane, so only its session counts as multiconnect.
  EXPECT_TRUE(p.sender->multiconnect);
  EXPECT_FALSE(p.receiver->multiconnect);
  EXPECT_FALSE(p.sender->turn);
  EXPECT_FALSE(p.sender->relayed);
  EXPECT_EQ(p.sender->transport, RouteTransport::Https);
  // The connection carries data both ways.
  auto exchange = [](std::shared_ptr<const DataConn> s, std::shared_ptr<const DataConn> r) -> asio::awaitable<std::string> {
    auto opened = co_await s->open_bi();
    if (!opened) co_return "open: " + opened.error().message;
    if (!co_await testing::send_all(*opened->send, testing::bytes("ping"))) co_return "send failed";
    (void)co_await opened->send->finish();
    auto accepted = co_await r->accept_bi();
    if (!accepted) co_return "accept: " + accepted.error().message;
    // Reads until the stream ends, so it depends on the sender's finish() above; without that the
    // read would go on waiting after the four bytes.
    auto got = co_await testing::read_all(*accepted->recv);
    co_return std::string(got.begin(), got.end());
  };
  EXPECT_EQ(testing::run(rt, exchange(p.sender->conn, p.receiver->conn)), "ping");
}

TEST_F(HttpsSession, DirectRungOverIpv6) {
  // The advertised address alone turns the same direct rung into an IPv6 one, and the route label
  // gains "-v6".
  https_test::EnvGuard advertise("QUARN_ADVERTISE_IP", "::1");
  auto p = run_pair("https-direct-6", false);
  ASSERT_TRUE(p.sender) << p.sender.error().message;
  ASSERT_TRUE(p.receiver) << p.receiver.error().message;
  EXPECT_EQ(route_label(*p.sender), "https-direct-v6");
  EXPECT_EQ(route_label(*p.receiver), "https-direct-v6");
  EXPECT_EQ(p.sender->sas, p.receiver->sas);
}

TEST_F(HttpsSession, RelayRungThroughTheStubRelay) {
  testing::StubRelay relay(rt);
  // Both sides take the relay's address from this variable, so it has to be set before run_pair
  // starts them and stay set until they finish.
  https_test::EnvGuard at("QUARN_RELAY_TCP", relay.address().to_string().c_str());
  auto p = run_pair("https-relay-1", true);
  ASSERT_TRUE(p.sender) << p.sender.error().message;
  ASSERT_TRUE(p.receiver) << p.receiver.error().message;
  EXPECT_EQ(route_label(*p.sender), "https-relay");
  EXPECT_EQ(route_label(*p.receiver), "https-relay");
  // The path to a relay says nothing about the path between the peers, so a relayed session
  // reports no IPv6 state.
  EXPECT_EQ(p.sender->ipv6, PathIpv6::None);
  EXPECT_EQ(p.receiver->ipv6, PathIpv6::None);
  EXPECT_TRUE(p.sender->relayed);
  EXPECT_FALSE(p.sender->turn);
  EXPECT_EQ(p.sender->sas, p.receiver->sas);
  // Proves the bytes met at the stub relay; the labels alone would not show that.
  EXPECT_GE(relay.pairings(), 1u);
}

// ---- the commitment phase, against a scripted receiver ----

TEST_F(HttpsSession, SilenceTimesOutAfterRepeatingOurCommitment) {
  Room r = room("commit-silent");
  auto sc = r.join(Role::Sender);
  auto seams = quick();
  // At a tick of 20 ms this leaves time for about ten commitments. Asking for only two keeps the
  // test steady on a slow machine.
  seams.commit_limit = 200ms;
  auto f = start(input(sc, r.code, make_self_signed_cert().value(), false, false), seams);
  auto res = finish(f);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message, HTTPS_COMMIT_TIMEOUT_TEXT);
  EXPECT_GE(r.sent(Role::Sender, "sasCommit"), 2u);
}

TEST_F(HttpsSession, LateCommitmentAfterSilentTicksGoesOn) {
  Room r = room("commit-late");
  auto sc = r.join(Role::Sender);
  FakePeer peer;
  auto f = start(input(sc, r.code, make_self_signed_cert().value(), false, false));
  // Four commitments mean several ticks passed in silence without ending the phase. Only then does
  // the peer start to speak.
  ASSERT_TRUE(testing::eventually([&] { return r.sent(Role::Sender, "sasCommit") >= 4; }));
  // An early reveal is dropped: only announcements after the commitment count.
  r.to(Role::Sender, answer_frame(r.code, peer.offer()));
  r.to(Role::Sender, commit_frame(r.code, peer.commitment()));
  // The offer goes out only once the peer has committed, so seeing it shows the late commitment
  // was accepted.
  EXPECT_FALSE(last_sent(r.code, Role::Sender, "offer").empty());
  r.to(Role::Sender, testing::StubHub::bye_frame(r.code));
  auto res = finish(f);
  ASSERT_FALSE(res);
  // This text also proves the early answer was dropped. Had it been kept, the sender would have
  // gone on to check it instead of still waiting when the bye came.
  EXPECT_EQ(res.error().message, CLOSED_BEFORE_OFFER_TEXT);
  EXPECT_GE(r.sent(Role::Sender, "sasCommit"), 4u);
}

TEST_F(HttpsSession, ByeOrHubErrorDuringTheCommitmentWait) {
  struct Case {
    std::string code;
    std::function<std::string(const std::string&)> frame;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"commit-bye", [](const std::string& c) { return testing::StubHub::bye_frame(c); },
       std::string(HTTPS_COMMIT_CLOSED_TEXT)},
      {"commit-error", [](const std::string& c) { return testing::StubHub::error_frame(c, "room is full"); },
       "signal: room is full"},
  };
  for (const auto& c : cases) {
    Room r = room(c.code);
    auto sc = r.join(Role::Sender);
    auto seams = quick();
    // A tick this long makes it likely that the frame arrives in the middle of a wait, so the
    // phase has to react to the frame itself and not at the next repeat.
    seams.commit_tick = 1s;
    auto f = start(input(sc, r.code, make_self_signed_cert().value(), false, false), seams);
    r.to(Role::Sender, c.frame(r.code));
    auto res = finish(f);
    ASSERT_FALSE(res) << c.code;
    EXPECT_EQ(res.error().message, c.text);
  }
}

TEST_F(HttpsSession, CommitmentInThePhaseSendsOursOnceAndAnnouncesAtOnce) {
  Room r = room("commit-phase");
  auto sc = r.join(Role::Sender);
  FakePeer peer;
  auto in = input(sc, r.code, make_self_signed_cert().value(), false, false);
  in.phase.phase = "https";
  in.phase.epoch = 2;
  // The peer's commitment is handed in with the phase, as if it had arrived before the set-up
  // began. There is nothing left to wait for, so the offer must appear although the peer sends no
  // frame.
  in.phase.peer_commit = peer.commitment();
  auto f = start(std::move(in));
  EXPECT_FALSE(last_sent(r.code, Role::Sender, "offer").empty());
  const auto commit = last_sent(r.code, Role::Sender, "sasCommit");
  EXPECT_NE(commit.find("\"phase\":\"https\""), std::string::npos) << commit;
  r.to(Role::Sender, testing::StubHub::bye_frame(r.code));
  (void)finish(f);
  // Counted after the set-up has ended, so a repeat on a later 20 ms tick would have been caught.
  EXPECT_EQ(r.sent(Role::Sender, "sasCommit"), 1u);
}

// ---- the sender's checks of the answer ----

TEST_F(HttpsSession, AnswerWithoutAnEndpointIsRefused) {
  struct Case {
    std::string code;
    bool relay;
    std::string transport, tcp, relay_tcp;
    std::string_view text;
  };
  // Each row spoils one condition. The transport must be exactly "https", so "HTTPS" is refused
  // even with a usable endpoint. The endpoint must fit the rung as well: in "answer-no-relay" a
  // direct address is present, but the relay rung needs relay_tcp and does not fall back to it.
  const std::vector<Case> cases = {
      {"answer-upper", false, "HTTPS", "127.0.0.1:9", "", HTTPS_NO_ENDPOINT_TEXT},
      {"answer-no-tcp", false, "https", "", "", HTTPS_NO_ENDPOINT_TEXT},
      {"answer-no-relay", true, "https", "127.0.0.1:9", "", HTTPS_NO_RELAY_TEXT},
      {"answer-relay-upper", true, "Https", "", "127.0.0.1:9", HTTPS_NO_RELAY_TEXT},
  };
  for (const auto& c : cases) {
    Room r = room(c.code);
    auto sc = r.join(Role::Sender);
    FakePeer peer;
    auto f = start(input(sc, r.code, make_self_signed_cert().value(), false, c.relay));
    // The commitment has to go first, because an answer that arrives before it is dropped and the
    // sender would wait on.
    r.to(Role::Sender, commit_frame(r.code, peer.commitment()));
    Offer answer = peer.offer();
    answer.transport = c.transport;
    answer.tcp = c.tcp;
    answer.relay_tcp = c.relay_tcp;
    answer.token = base64_encode(PairingToken{});
    r.to(Role::Sender, answer_frame(r.code, answer));
    auto res = finish(f);
    ASSERT_FALSE(res) << c.code;
    EXPECT_EQ(res.error().message, c.text) << c.code;
  }
}

// A scripted receiver with a real listener: the test answers for it and sees what the sender's
// connection delivers.
class ScriptedReceiver : public HttpsSession {
 protected:
  testing::Peers peers = testing::Peers::make();  // dialer: the sender under test
  PairingToken token = testing::token_of(7);
  // Created in SetUp because it needs the running runtime, and held by pointer so TearDown can end
  // it before the base fixture.
  std::unique_ptr<testing::ListenerRig> rig;
  FakePeer sas;

  void SetUp() override {
    rig = testing::ListenerRig::make(rt, peers, token);
    rig->start_accept_loop(rt);
    // The commitment is a hash over the fingerprint and the public key, so this must be set before
    // a test asks for sas.commitment(). Otherwise it would not match the certificate the listener
    // presents.
    sas.fp = peers.listener.fingerprint;
  }
  void TearDown() override {
    // Goes first, so the listener and its accept loop are gone before the base fixture is torn
    // down.
    rig.reset();
    HubFixture::TearDown();
  }
  // Starts from an ordinary offer, drops the ICE credentials and adds the listener's real port and
  // token. The fingerprint is a parameter so a test can spell it differently from the one inside
  // the commitment.
  Offer answer(const std::string& fingerprint) const {
    Offer a = sas.offer();
    a.ufrag.clear();
    a.pwd.clear();
    a.fingerprint = fingerprint;
    a.transport = "https";
    a.tcp = fmt::format("127.0.0.1:{}", rig->port);
    a.token = base64_encode(token);
    return a;
  }
  std::future<Result<EstablishedSession>> sender(Room& r) {
    auto sc = r.join(Role::Sender);
    // The sender must use the dialer identity of peers, as the listener was made for exactly that
    // pair.
    return start(input(sc, r.code, peers.dialer, false, false));
  }
};

TEST_F(ScriptedReceiver, FingerprintIsNormalisedBeforeTheCommitmentCheck) {
  Room r = room("normalised-fp");
  auto f = sender(r);
  r.to(Role::Sender, commit_frame(r.code, sas.commitment()));
  // The commitment was hashed over the plain lower-case form, while the answer spells the same
  // fingerprint in capitals with colons. The hashes agree only if the sender normalises the text
  // before hashing.
  r.to(Role::Sender, answer_frame(r.code, answer(upper_with_colons(peers.listener.fingerprint))));
  auto res = finish(f);
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->peer_fingerprint, peers.listener.fingerprint);
  EXPECT_EQ(route_label(*res), "https-direct");
}

TEST_F(ScriptedReceiver, CommitmentMismatchClosesTheFreshConnection) {
  Room r = room("commit-mismatch");
  auto f = sender(r);
  FakePeer other;
  // The fingerprint in this commitment is right and only the public key belongs to someone else.
  // The TLS side therefore matches, and the mismatch can come from the key alone.
  r.to(Role::Sender, commit_frame(r.code, sas_commit_hash(peers.listener.fingerprint, other.keys.public_key)));
  r.to(Role::Sender, answer_frame(r.code, answer(peers.listener.fingerprint)));
  auto res = finish(f);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message, "https: SAS commitment mismatch — possible man-in-the-middle; aborting");
  // Whatever of the control connection reached the listener ends without a byte.
  if (auto control = testing::receive_within(rt, rig->control, 5s)) {
    auto rest = testing::run(rt, testing::relay::read_to_end(*control->halves.recv));
    EXPECT_TRUE(rest.empty());
  }
}

TEST_F(ScriptedReceiver, BadIdentityBindingInATagRoomFails) {
  Room r = room("t#binding-room");
  auto f = sender(r);
  r.to(Role::Sender, commit_frame(r.code, sas.commitment()));
  Offer a = answer(peers.listener.fingerprint);
  // Both fields decode cleanly but hold filler bytes that form no valid binding. Commitment,
  // fingerprint and endpoint are all correct, so the binding is the one thing left to fail.
  a.idk = base64_encode(std::vector<std::uint8_t>(32, 1));
  a.idsig = base64_encode(std::vector<std::uint8_t>(64, 2));
  r.to(Role::Sender, answer_frame(r.code, a));
  auto res = finish(f);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message, "https: " + std::string(IDENTITY_BINDING_INVALID));
}

// ---- the receiver's waits, against a scripted sender ----

class ReceiverWaits : public HttpsSession {
 protected:
  // A member, so the address is in place before the test body starts a receiver and is restored
  // once the test is over.
  https_test::EnvGuard advertise{"QUARN_ADVERTISE_IP", "127.0.0.1"};
  FakePeer peer;

  // Starts the receiver, commits for the sender and waits for the receiver's answer.
  std::future<Result<EstablishedSession>> receiver(Room& r, bool relay, HttpsSetupSeams seams) {
    auto rc = r.join(Role::Receiver);
    auto f = start(input(rc, r.code, make_self_signed_cert().value(), true, relay), seams);
    r.to(Role::Receiver, commit_frame(r.code, peer.commitment()));
    // Seeing the answer means the receiver has taken the commitment and now waits for the offer.
    // Every test here starts from that point.
    EXPECT_FALSE(last_sent(r.code, Role::Receiver, "answer").empty());
    return f;
  }
  Offer offer() const {
    Offer o = peer.offer();
    o.transport = "https";
    return o;
  }
};

TEST_F(ReceiverWaits, NoConnectionOrPairingAfterTheOfferTimesOut) {
  testing::StubRelay relay(rt);
  https_test::EnvGuard at("QUARN_RELAY_TCP", relay.address().to_string().c_str());
  for (const bool via_relay : {false, true}) {
    Room r = room(via_relay ? "wait-relay" : "wait-direct");
    auto seams = quick();
    // Both limits are shortened because the loop uses one per rung: the direct rung waits for a
    // connection, the relay rung for a pairing.
    seams.accept_limit = 100ms;
    seams.pair_limit = 100ms;
    auto f = receiver(r, via_relay, seams);
    // The timer runs from the offer: without one the set-up is still waiting well past it.
    EXPECT_EQ(f.wait_for(500ms), std::future_status::timeout);
    r.to(Role::Receiver, offer_frame(r.code, offer()));
    auto res = finish(f);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message, via_relay ? HTTPS_NEVER_PAIRED_TEXT : HTTPS_NEVER_CONNECTED_TEXT);
    if (via_relay) {
      const auto answer = last_sent(r.code, Role::Receiver, "answer");
      EXPECT_NE(answer.find(fmt::format("\"relay_tcp\":\"{}\"", relay.address().to_string())), std::string::npos)
          << answer;
    }
  }
}

// Each rung names the attempt the sender left: the relay rung's reason is not the direct one's.
TEST_F(ReceiverWaits, ByeAfterTheOfferMeansTheSenderLeft) {
  testing::StubRelay relay(rt);
  https_test::EnvGuard at("QUARN_RELAY_TCP", relay.address().to_string().c_str());
  for (const bool via_relay : {false, true}) {
    SCOPED_TRACE(via_relay ? "relay" : "direct");
    Room r = room(via_relay ? "wait-bye-relay" : "wait-bye");
    // The accept and pair limits keep their defaults here, so the bye and not a timeout is what
    // ends the wait.
    auto f = receiver(r, via_relay, quick());
    r.to(Role::Receiver, offer_frame(r.code, offer()));
    r.to(Role::Receiver, testing::StubHub::bye_frame(r.code));
    auto res = finish(f);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message, via_relay ? HTTPS_RELAY_PEER_LEFT_TEXT : HTTPS_PEER_LEFT_TEXT);
  }
}

TEST_F(ReceiverWaits, ListeningPortFromTheEnvironment) {
  const auto port = testing::free_tcp_port();
  // The spaces and the plus sign send the value through the same lenient reading as the table
  // below. It must be set before receiver() starts the set-up that listens on the port.
  https_test::EnvGuard chosen("QUARN_HTTPS_PORT", fmt::format(" +{} ", port).c_str());
  Room r = room("port-env");
  auto f = receiver(r, false, quick());
  const auto answer = last_sent(r.code, Role::Receiver, "answer");
  EXPECT_NE(answer.find(fmt::format("\"tcp\":\"127.0.0.1:{}\"", port)), std::string::npos) << answer;
  // Ends the set-up, so it does not run on after the test has returned.
  r.to(Role::Receiver, testing::StubHub::bye_frame(r.code));
  (void)finish(f);
}

TEST(HttpsPort, ReadsTrimmedDecimalOrFallsBackToAnyPort) {
  // 0 asks the system for any free port and doubles as the result for unusable text. Spaces and
  // one leading plus are accepted, so " +1 " gives 1. 65536 is one past the 16-bit range and
  // yields 0 instead of wrapping, "84x" is refused whole instead of read as 84, and "+" has no
  // digits.
  const std::vector<std::pair<std::optional<std::string_view>, std::uint16_t>> cases = {
      {std::nullopt, 0}, {"", 0},      {" 8443 ", 8443}, {"+8443", 8443}, {" +1 ", 1},
      {"65535", 65535},  {"65536", 0}, {"-1", 0},        {"84x", 0},      {"+", 0},
  };
  for (const auto& [text, port] : cases) EXPECT_EQ(parse_https_port(text), port) << text.value_or("(unset)");
}

}  // namespace
}  // namespace quarn
