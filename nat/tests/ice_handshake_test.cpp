// The ICE connect's commit-then-reveal exchange against a peer the test plays through the stub hub:
// the repeated commitment, held answers, the phase's commitment, and the checks of crafted reveals
// in their fixed order. Our agent sits in a namespace of the test's own, so nothing leaves the test.

#include <gtest/gtest.h>

#include "core/identity.hpp"
#include "core/sas_hash.hpp"
#include "nat/connect.hpp"
#include "nat/peer_input.hpp"
#include "nat/tests/ice_support.hpp"
#include "nat/tests/relay_support.hpp"
#include "transport/sas.hpp"

namespace quarn {
namespace {

using namespace testing::relay;
using testing::eventually;

// The two differ on purpose: a result that gave our own fingerprint as the peer's, or a transcript
// hashed with the two swapped, fails the comparisons below.
const std::string OUR_FP(64, 'a');
const std::string PEER_FP(64, 'b');

struct IceHandshakeTest : HubFixture {
  testing::NetNamespaces net;
  std::string ns;
  // Collects what the connect reports. The sink handed out by seams() writes here, so a connect
  // has to end before the fixture does; the tests finish each future they start.
  testing::ice::Lines lines;

  void SetUp() override {
    if (auto why = testing::NetNamespaces::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    // Set only after the skip check, and before any start(), since seams() hands this name to the
    // agent's thread.
    ns = net.add("hs");
    // One interface, so that a gathering agent would have a host candidate to send.
    net.link(ns, "10.99.90.1/24", net.add("hp"), "10.99.90.2/24");
  }

  // Shortened waits, so that a silent peer costs a test a fraction of a second: 300 ms for the
  // reveal is fifteen ticks of 20 ms, well under the 20 s start() allows for connecting.
  IceConnectSeams seams() {
    IceConnectSeams s;
    s.tick = std::chrono::milliseconds(20);
    s.reveal_timeout = std::chrono::milliseconds(300);
    s.agent_thread_setup = testing::ice::inside(ns);
    s.report = lines.sink();
    return s;
  }

  // Our side joins as receiver; the test's frames reach it through the hub.
  std::future<Result<IceConnectResult>> start(Room& r, PhaseContext phase = {}) {
    IceConnectInput in;
    in.connect_timeout = std::chrono::seconds(20);
    in.client = r.join(Role::Receiver);
    in.local_fingerprint = OUR_FP;
    // Loopback here is the agent namespace's own, so gathering queries no outside STUN server.
    in.stun_url = "stun:127.0.0.1:3478";
    in.phase = std::move(phase);
    return testing::start(rt, ice_connect(rt.executor(), std::move(in), seams()));
  }
  // An unexpected success becomes a string too, so the comparison fails with a readable value
  // instead of reading an error that is not there.
  std::string error_of(std::future<Result<IceConnectResult>>& f) {
    auto r = testing::finish(f);
    return r ? std::string("<success>") : r.error().message;
  }
  // The types of what our side sent, in order.
  std::vector<std::string> sent_types(const Room& r) {
    std::vector<std::string> out;
    for (const auto& f : hub.frames()) {
      // The hub records the frames of both roles and of every room a test opens, hence the filter
      // on code and role. Text that does not decode as an envelope is left out of the list.
      if (f.code != r.code || f.role != "receiver" || f.binary) continue;
      auto env = decode_envelope(f.data);
      if (env) out.emplace_back(msg_kind_name(env->type));
    }
    return out;
  }
};

TEST_F(IceHandshakeTest, SilentPeerGetsFifteenCommitsThenTimesOut) {
  auto r = room("ih-silent");
  auto f = start(r);
  EXPECT_EQ(error_of(f), "connect: timed out waiting for the peer's SAS commit");
  // The connect can end before the hub has read its last frame, so wait for the count first. The
  // exact comparison after it then catches a recorded sixteenth commitment or a frame of another
  // type.
  ASSERT_TRUE(eventually([&] { return r.sent(Role::Receiver, "sasCommit") >= 15; }));
  EXPECT_EQ(sent_types(r), std::vector<std::string>(15, "sasCommit"));
}

TEST_F(IceHandshakeTest, SilentRevealTimesOutWithoutRepeats) {
  auto r = room("ih-noreveal");
  FakePeer peer;
  auto f = start(r);
  // The peer commits but never sends its offer, so the connect gets past the first wait and runs
  // out of time in the second.
  r.to(Role::Receiver, commit_frame(r.code, peer.commitment()));
  EXPECT_EQ(error_of(f), "connect: timed out waiting for the peer's offer/answer");
  EXPECT_EQ(r.sent(Role::Receiver, "answer"), 1u);
}

TEST_F(IceHandshakeTest, AnswerBeforeCommitIsHeldAndUsed) {
  // The fake peer only writes signalling frames and has no agent to answer connectivity checks, so
  // the connect can succeed only by falling back to the hub relay.
  testing::ScopedEnv forced("QUARN_FORCE_RELAY_FALLBACK", "");
  auto r = room("ih-early");
  FakePeer peer;
  auto f = start(r);
  ASSERT_TRUE(eventually([&] { return r.sent(Role::Receiver, "sasCommit") >= 1; }));
  // Sent in reverse order: the offer cannot be checked until the commitment is known. Were it
  // dropped instead of held, the connect would time out waiting for an offer that is not sent
  // again.
  r.to(Role::Receiver, offer_frame(r.code, peer.offer()));
  r.to(Role::Receiver, commit_frame(r.code, peer.commitment()));
  auto res = testing::finish(f);
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_TRUE(res->relayed);
  EXPECT_FALSE(res->turn);
  EXPECT_EQ(res->peer_fingerprint, PEER_FP);
  EXPECT_EQ(res->security_code.size(), 8u);
  EXPECT_TRUE(lines.all().empty());  // forced: no connectivity line
  // Commitments, one answer, then (gathering had begun before the forced fall-back) only candidates.
  // The connect can end before the hub has read the answer it wrote.
  ASSERT_TRUE(eventually([&] { return r.sent(Role::Receiver, "answer") >= 1; }));
  auto types = sent_types(r);
  while (!types.empty() && types.back() == "candidate") types.pop_back();
  ASSERT_FALSE(types.empty());
  EXPECT_EQ(types.back(), "answer");
  EXPECT_EQ(std::count(types.begin(), types.end(), "answer"), 1);
  // With one answer, in last place, everything before it must be a commitment: three types left
  // means two of sasCommit.
  EXPECT_EQ(std::count(types.begin(), types.end(), "sasCommit"), static_cast<long>(types.size()) - 1);
}

TEST_F(IceHandshakeTest, PhaseCommitmentSkipsTheWaitAndOursGoesOnce) {
  testing::ScopedEnv forced("QUARN_FORCE_RELAY_FALLBACK", "1");
  auto r = room("ih-phase");
  FakePeer peer;
  auto f = start(r, PhaseContext{"ice", 2, peer.commitment()});
  // The peer has sent nothing yet. Its commitment came in the PhaseContext, so our answer must not
  // wait for a sasCommit frame; none is sent in this test.
  ASSERT_TRUE(eventually([&] { return r.sent(Role::Receiver, "answer") >= 1; }));
  r.to(Role::Receiver, offer_frame(r.code, peer.offer()));
  auto res = testing::finish(f);
  ASSERT_TRUE(res) << res.error().message;
  auto types = sent_types(r);
  while (!types.empty() && types.back() == "candidate") types.pop_back();  // gathering had begun
  EXPECT_EQ(types, (std::vector<std::string>{"sasCommit", "answer"}));
  const auto frames = hub.frames();
  // The first match is ours, as the peer sends no commitment here. Its phase and epoch must be
  // those given to start().
  auto commit = std::find_if(frames.begin(), frames.end(), [](const auto& fr) { return fr.data.find("\"sasCommit\"") != std::string::npos; });
  ASSERT_NE(commit, frames.end());
  EXPECT_NE(commit->data.find("\"phase\":\"ice\""), std::string::npos);
  EXPECT_NE(commit->data.find("\"epoch\":2"), std::string::npos);

  // Our answer carries the agent's credentials and reveals the key we committed to.
  auto answer = std::find_if(frames.begin(), frames.end(), [](const auto& fr) { return fr.data.find("\"answer\"") != std::string::npos; });
  ASSERT_NE(answer, frames.end());
  auto env = decode_envelope(answer->data);
  ASSERT_TRUE(env);
  // An answer's payload has the same form as an offer's, so one decoder serves both.
  auto ours = decode_offer(env->payload);
  ASSERT_TRUE(ours);
  EXPECT_FALSE(ours->ufrag.empty());
  EXPECT_FALSE(ours->pwd.empty());
  EXPECT_EQ(ours->fingerprint, OUR_FP);
  auto key = peer_sas_key(ours->epk);
  ASSERT_TRUE(key);
  const Key32 peer_public = peer.keys.public_key;
  // Computes the code from the peer's end, with its private key and the key we revealed; a match
  // shows that both ends reach the same code. The private key is moved out, so this peer cannot
  // agree again.
  auto shared = sas_agree(std::move(peer.keys.private_key), *key);
  ASSERT_TRUE(shared);
  // Our side is the receiver, so the peer's fingerprint and key come before ours.
  EXPECT_EQ(res->security_code, sas_transcript_hash(r.code, PEER_FP, OUR_FP, peer_public, *key, *shared));
}

TEST_F(IceHandshakeTest, RevealChecksFailInOrderBeforeAnythingIsGathered) {
  struct Case {
    std::string name;
    std::string room;
    // May change the offer, the commitment or both, before either is sent.
    std::function<void(Offer&, FakePeer&, Hash32&)> craft;
    std::string want;
  };
  // The first cases break two checks at once, and the message wanted shows which runs first. A bad
  // wire version wins over a bad fingerprint, a bad fingerprint over a missing key, and a 31-byte
  // key is refused for its length before it is compared with the commitment.
  const std::vector<Case> cases = {
      {"wire", "ih-wire", [](Offer& o, FakePeer&, Hash32&) { o.wire_min = 2; o.fingerprint = "bad"; },
       *wire_mismatch_message(0, 2)},
      {"fingerprint", "ih-fp", [](Offer& o, FakePeer&, Hash32&) { o.fingerprint = "zz"; o.epk.clear(); },
       "connect: peer offer/answer has an invalid fingerprint"},
      {"epk", "ih-epk", [](Offer& o, FakePeer&, Hash32&) { o.epk = base64_encode(std::vector<std::uint8_t>(31, 1)); },
       "connect: peer offer/answer missing/invalid SAS ephemeral key"},
      {"commit", "ih-commit", [](Offer& o, FakePeer&, Hash32&) { o.epk = base64_encode(sas_keypair()->public_key); },
       "connect: SAS commitment mismatch — possible man-in-the-middle; aborting"},
      {"identity", "t#ih-identity",
       [](Offer& o, FakePeer&, Hash32&) {
         // The ephemeral key and the commitment stay as the peer made them, so the earlier checks
         // pass and the identity binding is what fails.
         o.idk = base64_encode(std::vector<std::uint8_t>(32, 7));
         o.idsig = base64_encode(std::vector<std::uint8_t>(64, 0));
       },
       "connect: " + std::string(IDENTITY_BINDING_INVALID)},
      {"agreement", "ih-zero",
       [](Offer& o, FakePeer& p, Hash32& commit) {
         const Key32 zero{};
         o.epk = base64_encode(zero);
         // Committing to the substituted key lets it through the commitment check, which leaves
         // the key agreement to refuse it.
         commit = sas_commit_hash(p.fp, zero);
       },
       "sas x25519: agreement failed (bad peer key)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A room for each case keeps the candidate count below to that case's own frames.
    auto r = room(c.room);
    FakePeer peer;
    Offer o = peer.offer();
    Hash32 commit = peer.commitment();
    c.craft(o, peer, commit);
    auto f = start(r);
    r.to(Role::Receiver, commit_frame(r.code, commit));
    r.to(Role::Receiver, offer_frame(r.code, o));
    EXPECT_EQ(error_of(f), c.want);
    EXPECT_EQ(r.sent(Role::Receiver, "candidate"), 0u);
  }
}

}  // namespace
}  // namespace quarn
