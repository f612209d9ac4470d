// The relay-only handshake against a peer the test plays through the stub hub, and two clients
// running it against each other with QUIC on top.

#include <gtest/gtest.h>

#include "core/identity.hpp"
#include "core/random.hpp"
#include "core/sas_hash.hpp"
#include "nat/relay.hpp"
#include "nat/tests/relay_support.hpp"
#include "transport/quic_connection.hpp"
#include "transport/quic_endpoint.hpp"
#include "transport/sas.hpp"
#include "transport/tls_identity.hpp"

namespace quarn {
namespace {

using namespace testing::relay;
using testing::eventually;
using testing::StubHub;

// Runs the receiver's half of the relay-only handshake against a scripted peer, then both halves
// against each other. In the scripted tests, start() seats our client and launches the handshake,
// while the test injects the peer's frames through the hub and reads our frames back from its log.
// The order under test is commit first, reveal second: our answer, which carries the key, goes out
// only once the peer's commitment is known. The last test feeds both results into QUIC and moves a
// payload across the resulting links.
constexpr RelayHandshakeTiming FAST{std::chrono::milliseconds(20), 15};
const std::string OUR_FP(64, 'a');
// Must equal FakePeer::fp, because the commitment, the offer and the expected security code are
// all computed over it.
const std::string PEER_FP(64, 'b');

struct HandshakeTest : HubFixture {

  // Our side joins as receiver and runs the handshake; the test's frames go to it through the hub.
  std::future<Result<IceConnectResult>> start(Room& r, PhaseContext phase = {}) {
    // The client moves into the handshake and the test keeps no reference to it, so the fixture's
    // teardown can see it released once the handshake and its result are gone.
    RelayHandshakeInput in;
    in.client = r.join(Role::Receiver);
    in.local_fingerprint = OUR_FP;
    in.phase = std::move(phase);
    return testing::start(rt, relay_only_handshake(rt.executor(), std::move(in), FAST));
  }
  std::string error_of(std::future<Result<IceConnectResult>>& f) {
    auto r = testing::finish(f);
    // An unexpected success turns into text, so the comparison fails with a readable message
    // instead of asking a successful result for its error.
    return r ? std::string("<success>") : r.error().message;
  }
};

TEST_F(HandshakeTest, SilentPeerGetsFifteenCommitsThenTimesOut) {
  auto r = room("hs-silent");
  auto f = start(r);
  EXPECT_EQ(error_of(f), "relay: timed out waiting for the peer's SAS commit");
  // Frames may reach the hub after the handshake has already returned, so wait for 15 first; the
  // exact comparison below then catches a sixteenth.
  EXPECT_TRUE(eventually([&] { return r.sent(Role::Receiver, "sasCommit") >= 15; }));
  EXPECT_EQ(r.sent(Role::Receiver, "sasCommit"), 15u);
  // Without the peer's commitment our key must stay hidden, so no answer may have been sent.
  EXPECT_EQ(r.sent(Role::Receiver, "answer"), 0u);
}

TEST_F(HandshakeTest, PeerWithoutRevealGetsFifteenAnswersThenTimesOut) {
  auto r = room("hs-noreveal");
  FakePeer peer;
  auto f = start(r);
  // Seeing our commit on the hub shows the handshake is under way before the peer's commitment
  // arrives.
  ASSERT_TRUE(eventually([&] { return r.sent(Role::Receiver, "sasCommit") >= 1; }));
  r.to(Role::Receiver, commit_frame(r.code, peer.commitment()));
  r.to(Role::Receiver, candidate_frame(r.code, "candidate from an ICE peer"));  // dropped
  EXPECT_EQ(error_of(f), "relay: timed out waiting for the peer's offer/answer");
  EXPECT_TRUE(eventually([&] { return r.sent(Role::Receiver, "answer") >= 15; }));
  EXPECT_EQ(r.sent(Role::Receiver, "answer"), 15u);
}

TEST_F(HandshakeTest, ACommitmentFromThePhaseSkipsTheFirstWait) {
  auto r = room("hs-phase");
  FakePeer peer;
  // The third member is the peer's commitment, handed over up front, so no commit frame from the
  // peer is needed in this test.
  PhaseContext phase{"relay", 3, peer.commitment()};
  auto f = start(r, phase);
  EXPECT_EQ(error_of(f), "relay: timed out waiting for the peer's offer/answer");
  ASSERT_TRUE(eventually([&] { return r.sent(Role::Receiver, "answer") >= 15; }));
  // One commit still goes out although nothing is awaited for it: the peer needs ours before it
  // can check our key.
  EXPECT_EQ(r.sent(Role::Receiver, "sasCommit"), 1u);
  bool stamped = false;
  for (const auto& fr : hub.frames())
    if (fr.data.find("\"sasCommit\"") != std::string::npos)
      stamped = fr.data.find("\"phase\":\"relay\"") != std::string::npos && fr.data.find("\"epoch\":3") != std::string::npos;
  EXPECT_TRUE(stamped);
}

// The first three cases also break a later check, so the expected message proves which check runs
// first. The wire case, for example, has a bad fingerprint too, yet must report the version
// mismatch.
TEST_F(HandshakeTest, RevealChecksFailInOrder) {
  struct Case {
    std::string name;
    std::string room;
    std::function<void(Offer&, const FakePeer&)> craft;
    std::string want;
  };
  // The 31-byte key is one byte short and no longer matches the commitment either, but its size is
  // reported first. The commit case uses a well-formed fresh key, so only the commitment can
  // reject it. The identity case leaves fingerprint and key alone, so it gets past all the earlier
  // checks.
  const std::vector<Case> cases = {
      {"wire", "hs-wire", [](Offer& o, const FakePeer&) { o.wire_min = 2; o.fingerprint = "bad"; },
       *wire_mismatch_message(0, 2)},
      {"fingerprint", "hs-fp", [](Offer& o, const FakePeer&) { o.fingerprint = "zz"; o.epk.clear(); },
       "relay: peer offer/answer has an invalid fingerprint"},
      {"epk", "hs-epk",
       [](Offer& o, const FakePeer&) { o.epk = base64_encode(std::vector<std::uint8_t>(31, 1)); },
       "relay: peer offer/answer missing/invalid SAS ephemeral key"},
      {"commit", "hs-commit",
       [](Offer& o, const FakePeer&) { o.epk = base64_encode(sas_keypair()->public_key); },
       "relay: SAS commitment mismatch — possible man-in-the-middle; aborting"},
      {"identity", "t#hs-identity",
       [](Offer& o, const FakePeer&) {
         o.idk = base64_encode(std::vector<std::uint8_t>(32, 7));
         o.idsig = base64_encode(std::vector<std::uint8_t>(64, 0));
       },
       "relay: " + std::string(IDENTITY_BINDING_INVALID)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = room(c.room);
    FakePeer peer;
    auto f = start(r);
    // The commitment covers the peer's real fingerprint and key; craft() alters only the offer
    // that follows.
    r.to(Role::Receiver, commit_frame(r.code, peer.commitment()));
    Offer o = peer.offer();
    c.craft(o, peer);
    r.to(Role::Receiver, offer_frame(r.code, o));
    EXPECT_EQ(error_of(f), c.want);
  }
}

TEST_F(HandshakeTest, ResultIsRelayedWithoutMulticonnectWhateverThePeerSaid) {
  auto r = room("hs-ok");
  FakePeer peer;
  auto f = start(r);
  r.to(Role::Receiver, commit_frame(r.code, peer.commitment()));
  Offer o = peer.offer();
  // Nonzero on purpose: the zeros expected in the result then show that the peer's values were
  // discarded, while the two flags below must come through unchanged.
  o.mc_udp_port = 5000;
  o.mc_paths = 3;
  o.require_verify = true;
  o.mobile = true;
  r.to(Role::Receiver, offer_frame(r.code, o));
  auto res = testing::finish(f);
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_TRUE(res->relayed);
  EXPECT_FALSE(res->turn);
  EXPECT_EQ(res->peer_mc_udp_port, 0);
  EXPECT_EQ(res->peer_mc_paths, 0);
  EXPECT_TRUE(res->peer_require_verify);
  EXPECT_TRUE(res->peer_mobile);
  EXPECT_EQ(res->peer_fingerprint, PEER_FP);
  // A relayed path has no socket address at either end, so both must be empty.
  EXPECT_FALSE(res->peer_address || res->local_address);
  ASSERT_TRUE(res->link && res->relay_limited);

  // The peer derives the same code from our answer (which may still be on its way to the hub).
  ASSERT_TRUE(hub.wait_for_frame([&](const testing::StubFrame& f) {
    return f.code == r.code && f.data.find("\"type\":\"answer\"") != std::string::npos;
  }));
  // The answer may have been sent several times; the loop has no break, so the last one logged is
  // used.
  std::optional<Offer> answer;
  for (const auto& fr : hub.frames()) {
    if (fr.code != r.code || fr.data.find("\"type\":\"answer\"") == std::string::npos) continue;
    auto env = decode_envelope(fr.data);
    ASSERT_TRUE(env);
    answer = decode_offer(env->payload);
  }
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->ufrag.empty() && answer->pwd.empty() && answer->mc_udp_port == 0);
  auto our_key = base64_decode(answer->epk);
  // The size check guards the copy below, which writes into a fixed 32-byte array.
  ASSERT_TRUE(our_key && our_key->size() == 32);
  Key32 ours{};
  std::copy(our_key->begin(), our_key->end(), ours.begin());
  // Our first commit in this room must open to our fingerprint and the key revealed in the answer,
  // which shows the key was fixed before the peer's reveal.
  EXPECT_TRUE(verify_sas_commit(OUR_FP, *[&]() -> std::optional<Hash32> {
    for (const auto& fr : hub.frames()) {
      if (fr.code != r.code || fr.data.find("\"sasCommit\"") == std::string::npos) continue;
      auto env = decode_envelope(fr.data);
      auto* c = env->payload->as_object()->find("commit");
      auto bytes = base64_decode(*c->as_string());
      Hash32 h{};
      std::copy(bytes->begin(), bytes->end(), h.begin());
      return h;
    }
    return std::nullopt;
  }(), ours));
  const Key32 peer_public = peer.keys.public_key;
  // The peer's private key is used up here, paired with our public key; our side combined its own
  // private key with the peer's public one, and both must reach the same secret.
  auto shared = sas_agree(std::move(peer.keys.private_key), ours);
  ASSERT_TRUE(shared);
  // Fingerprints and keys are both passed peer first, then ours; the room code is part of the hash
  // as well.
  EXPECT_EQ(res->security_code, sas_transcript_hash(r.code, PEER_FP, OUR_FP, peer_public, ours, *shared));
}


TEST_F(HandshakeTest, TwoClientsAgreeAndMoveBytesOverTheRelay) {
  auto r = room("hs-e2e");
  auto send_id = make_self_signed_cert();
  auto recv_id = make_self_signed_cert();
  ASSERT_TRUE(send_id && recv_id);
  RelayHandshakeInput s_in{r.join(Role::Sender), send_id->fingerprint, {}, false, false};
  RelayHandshakeInput r_in{r.join(Role::Receiver), recv_id->fingerprint, {}, false, false};
  // As on the route ladder, the handshake starts once both peers are in the room.
  ASSERT_TRUE(hub.wait_for_joins(2));
  // Uses the default timing instead of FAST, whose short retries could run out on a slow machine.
  auto sf = testing::start(rt, relay_only_handshake(rt.executor(), std::move(s_in)));
  auto rf = testing::start(rt, relay_only_handshake(rt.executor(), std::move(r_in)));
  // Megabytes through the stub hub's relay under sanitizers: generous bounds for a loaded machine.
  constexpr std::chrono::seconds LONG{120};
  auto s = testing::finish(sf, LONG);
  auto v = testing::finish(rf, LONG);
  ASSERT_TRUE(s) << s.error().message;
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_EQ(s->security_code, v->security_code);
  EXPECT_EQ(s->security_code.size(), 8u);
  // The fingerprints cross over: each side must report the certificate of the other.
  EXPECT_EQ(s->peer_fingerprint, recv_id->fingerprint);
  EXPECT_EQ(v->peer_fingerprint, send_id->fingerprint);

  // The receiver acts as QUIC server and the sender as client. Each config takes the peer
  // fingerprint learned in the handshake, which ties the TLS identity to the one the security code
  // covers.
  auto scfg = quic_server_config(*recv_id, v->peer_fingerprint, build_crypto_provider(CipherPolicy{}));
  auto ccfg = quic_client_config(*send_id, s->peer_fingerprint, build_crypto_provider(CipherPolicy{}));
  ASSERT_TRUE(scfg && ccfg);
  auto s_sock = PacketSocket::create(rt.executor(), s->link);
  auto v_sock = PacketSocket::create(rt.executor(), v->link);
  auto s_ep = packet_endpoint(rt.executor(), s_sock);
  auto v_ep = packet_endpoint(rt.executor(), v_sock, *scfg);
  // 3 MiB + 11 is 48 full 65536-byte buffers of read_to_end plus 11 bytes, so the tail never fills
  // a buffer.
  std::vector<std::uint8_t> payload(3 * 1024 * 1024 + 11);
  random_bytes(payload);
  // The closure is a temporary that lives until this statement ends, so its reference captures
  // hold only because run() blocks until the coroutine is done.
  testing::run(rt, [&]() -> asio::awaitable<bool> {
    auto to = s_sock->remote_address();
    auto conn = co_await s_ep->connect(to, *ccfg);
    EXPECT_TRUE(conn) << (conn ? "" : conn.error().message);
    if (!conn) co_return false;
    // accept() is called only after connect() has completed, so the server endpoint has to carry
    // out its part of the QUIC handshake on its own tasks.
    auto accepted = co_await v_ep->accept();
    EXPECT_TRUE(accepted);
    if (!accepted) co_return false;
    auto bi = co_await (*conn)->open_bi();
    if (!bi) co_return false;
    std::span<const std::uint8_t> rest(payload);
    // A write may take only part of the span, so advance by the count it reports.
    while (!rest.empty()) {
      auto n = co_await bi->send->write(rest);
      if (!n) co_return false;
      rest = rest.subspan(*n);
    }
    // Finishing marks the end of the stream; without it read_to_end would go on waiting for more
    // data.
    auto done = co_await bi->send->finish();
    EXPECT_TRUE(done);
    // The reader starts only after the whole payload has been written, so the writes must complete
    // without anyone consuming the stream.
    auto in = co_await (*accepted)->accept_bi();
    EXPECT_TRUE(in);
    if (!in) co_return false;
    // read_to_end also returns what it has on a read error, so a broken stream shows up here as a
    // payload mismatch.
    auto got = co_await read_to_end(*in->recv);
    EXPECT_TRUE(got == payload);
    co_return true;
  }(), LONG);
}

}  // namespace
}  // namespace quarn
