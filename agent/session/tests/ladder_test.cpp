// The receiver following a scripted sender through the stub hub: every receiver join is answered
// by the hub with the sender's presence and whatever the sender announces for that cycle, so each
// cycle's script is fixed before the ladder runs. The rung attempts are scripted too.

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "agent/session/ladder.hpp"
#include "agent/session/route_plan.hpp"
#include "agent/session/tests/ladder_support.hpp"
#include "core/base64.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "signal/message.hpp"
#include "signal/tests/client_support.hpp"
#include "tests/support/stub_hub.hpp"

namespace quarn {
namespace {

using namespace std::chrono_literals;
using namespace testing::ladder;
namespace ev = signal_events;

std::string envelope(MsgKind kind, std::string_view code, json::Object payload) {
  Envelope e;
  e.type = kind;
  e.code = std::string(code);
  e.payload = json::Value(std::move(payload));
  return encode_envelope(e);
}

std::array<std::uint8_t, 32> commitment(std::uint8_t fill) {
  std::array<std::uint8_t, 32> c;
  c.fill(fill);
  return c;
}

// The sender's commitment for one cycle; no phase when `phase` is empty.
std::string commit_frame(std::string_view code, std::string_view phase, std::uint32_t epoch, std::uint8_t fill) {
  json::Object o;
  o.set("commit", json::Value(base64_encode(commitment(fill))));
  if (!phase.empty()) o.set("phase", json::Value(phase));
  if (epoch) o.set("epoch", json::Value(epoch));
  return envelope(MsgKind::SasCommit, code, std::move(o));
}

std::string candidate_frame(std::string_view code, std::string c) {
  json::Object o;
  o.set("candidate", json::Value(std::move(c)));
  return envelope(MsgKind::Candidate, code, std::move(o));
}

struct Follow : ::testing::Test {
  testing::StubHub hub;
  Runtime rt{2};
  Lines lines;
  ScriptedRungs rungs;
  LadderSeams seams;
  LadderInput input;
  // Frames the hub sends after "peerJoined" to the receiver's nth join; none for a later join.
  std::map<std::size_t, std::vector<std::string>> cycles;
  std::set<std::size_t> closing;  // joins whose connection the hub ends after its frames

  void SetUp() override {
    seams.rung_pause = 10ms;
    seams.phase_wait = 20s;
    seams.try_rung = rungs.fn();
    seams.report = lines.sink();
    input.signal_url = hub.url();
    input.room_code = "follow-code";
    input.role = Role::Receiver;
    input.plan = four_rungs();
  }
  Result<EstablishedSession> follow() {
    // Left unseated, the connections of finished cycles never stand in the way of the next join.
    hub.set_join_script([this](const testing::StubJoin& join, std::size_t nth) {
      testing::StubJoinReply reply;
      reply.seat = false;
      if (join.role != "receiver") return reply;
      reply.close = closing.contains(nth);
      reply.frames.push_back(testing::StubHub::peer_joined_frame(join.code));
      if (auto it = cycles.find(nth); it != cycles.end())
        for (const auto& f : it->second) reply.frames.push_back(f);
      return reply;
    });
    return testing::run(rt, run_rung_ladder(input, seams), 120s);
  }
  std::size_t receiver_joins() const {
    std::size_t n = 0;
    for (const auto& j : hub.joins()) n += j.role == "receiver";
    return n;
  }
};

TEST_F(Follow, AttemptsTheAnnouncedPhasesWithTheirEpochs) {
  const std::string& c = input.room_code;
  cycles[1] = {commit_frame(c, "ice", 1, 0x11)};
  cycles[2] = {commit_frame(c, "tcp", 2, 0x22)};
  cycles[3] = {commit_frame(c, "https-relay", 3, 0x33)};
  rungs.results = {Error(ErrorKind::Closed, WireErrorKind::Quic, "quic: no incoming"), connects()};
  auto r = follow();
  ASSERT_TRUE(r) << r.error().message;
  auto seen = rungs.attempts();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].rung, Rung::Ice);
  EXPECT_EQ(seen[0].phase.epoch, 1u);
  EXPECT_EQ(seen[0].phase.phase, "");  // the follower announces nothing of its own
  EXPECT_EQ(seen[0].phase.peer_commit, std::optional(commitment(0x11)));
  EXPECT_EQ(seen[1].rung, Rung::HttpsRelay);
  EXPECT_EQ(seen[1].phase.epoch, 3u);
  EXPECT_EQ(seen[1].phase.peer_commit, std::optional(commitment(0x33)));
  ASSERT_EQ(r->rungs.size(), 2u);
  EXPECT_EQ(r->rungs[0].rung, "ice");
  EXPECT_EQ(r->rungs[0].err, "Quic");
  EXPECT_EQ(r->rungs[1].rung, "https-relay");
  EXPECT_EQ(r->rungs[1].err, "");
  EXPECT_EQ(lines.all(),
            (std::vector<std::string>{
                "[auto] UDP/ICE did not connect (quic: no incoming); waiting for the peer's next phase…\n",
                "[auto] auto: the peer is attempting a transport phase this build does not know (tcp)\n"}));
  EXPECT_EQ(receiver_joins(), 3u);
}

TEST_F(Follow, KnownPhaseOutsideThePlanStartsAnotherCycle) {
  input.plan.label = "https";
  input.plan.rungs = {Rung::Https};
  const std::string& c = input.room_code;
  cycles[1] = {commit_frame(c, "https-relay", 1, 0x11)};
  cycles[2] = {commit_frame(c, "https", 2, 0x22)};
  rungs.results = {connects()};
  auto r = follow();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(lines.all(), (std::vector<std::string>{"[https] https: the peer is attempting a transport phase this side is "
                                                   "not configured for (https-relay)\n"}));
  ASSERT_EQ(rungs.attempts().size(), 1u);
  EXPECT_EQ(rungs.attempts()[0].rung, Rung::Https);
}

TEST_F(Follow, SilentSenderUsesThreeCyclesOfAOneRungPlan) {
  input.plan.rungs = {Rung::Ice};
  seams.phase_wait = 200ms;
  auto r = follow();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "auto: timed out waiting for the peer to announce its transport phase");
  EXPECT_EQ(receiver_joins(), 3u);
  EXPECT_TRUE(rungs.attempts().empty());
}

TEST_F(Follow, HubClosingDuringTheWaitStartsAnotherCycle) {
  closing = {1};
  cycles[2] = {commit_frame(input.room_code, "https", 2, 0x22)};
  rungs.results = {connects()};
  auto r = follow();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(receiver_joins(), 2u);
  ASSERT_EQ(rungs.attempts().size(), 1u);
  EXPECT_EQ(rungs.attempts()[0].rung, Rung::Https);
}

TEST_F(Follow, CommitmentWithoutPhaseWalksOnOwnTimers) {
  input.first_rung_hint = Rung::HttpsRelay;  // never used by a walk that does not lead
  cycles[1] = {candidate_frame(input.room_code, "early"), commit_frame(input.room_code, "", 0, 0x44)};
  rungs.results = {Error(ErrorKind::Closed, WireErrorKind::Quic, "quic: no incoming"), connects()};
  auto r = follow();
  ASSERT_TRUE(r) << r.error().message;
  auto l = lines.all();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0], "[auto] the peer announces no transport phase (older build, or its transport is forced) — walking "
                  "the ladder on our own timers\n");
  EXPECT_EQ(l[1], "[auto] UDP/ICE did not connect (quic: no incoming); trying HTTPS direct…\n");
  auto seen = rungs.attempts();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].rung, Rung::Ice);
  EXPECT_EQ(seen[1].rung, Rung::Https);
  for (const auto& s : seen) {
    EXPECT_EQ(s.phase.phase, "");
    EXPECT_EQ(s.phase.epoch, 0u);
    EXPECT_FALSE(s.phase.peer_commit);
    EXPECT_TRUE(s.had_client);
  }
  // The first rung gets the held message and the commitment back, in arrival order.
  ASSERT_EQ(seen[0].held.size(), 2u);
  EXPECT_EQ(seen[0].held[0], SignalEvent(ev::Candidate{"early"}));
  ASSERT_TRUE(std::holds_alternative<ev::SasCommit>(seen[0].held[1]));
  EXPECT_EQ(std::get<ev::SasCommit>(seen[0].held[1]).commit, commitment(0x44));
  EXPECT_EQ(r->rungs.size(), 2u);
}

TEST_F(Follow, HoldsTheFirst256MessagesInOrder) {
  std::vector<std::string> frames;
  for (int i = 0; i < 257; ++i) frames.push_back(candidate_frame(input.room_code, fmt::format("c{}", i)));
  frames.push_back(commit_frame(input.room_code, "ice", 1, 0x55));
  cycles[1] = std::move(frames);
  rungs.results = {connects()};
  auto r = follow();
  ASSERT_TRUE(r) << r.error().message;
  auto seen = rungs.attempts();
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_EQ(seen[0].held.size(), MAX_HELD_SIGNALS);
  for (std::size_t i = 0; i < MAX_HELD_SIGNALS; ++i)
    EXPECT_EQ(seen[0].held[i], SignalEvent(ev::Candidate{fmt::format("c{}", i)})) << i;
}

TEST_F(Follow, FailedRelayRungEndsTheLadder) {
  cycles[1] = {commit_frame(input.room_code, "relay", 4, 0x66)};
  cycles[2] = {commit_frame(input.room_code, "ice", 5, 0x77)};
  rungs.results = {Error(ErrorKind::Timeout, "relay: timed out waiting for the peer's answer"), connects()};
  auto r = follow();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "relay: timed out waiting for the peer's answer");
  EXPECT_EQ(rungs.attempts().size(), 1u);
  EXPECT_EQ(receiver_joins(), 1u);
}

// Kept off relays, the receiver ends as soon as it has nothing direct left: its every rung failed,
// or the sender moved on to a relay.
TEST_F(Follow, DirectOnlyReceiverEndsWhenNoDirectRungIsLeft) {
  struct Case {
    const char* name;
    std::vector<std::string> phases;  // announced, one per cycle
    std::vector<RungAnswer> results;
    std::size_t attempts;
  };
  const std::vector<Case> cases = {
      {"EveryRungFailed",
       {"ice", "https"},
       {Error(ErrorKind::Closed, WireErrorKind::Quic, "quic: no incoming"),
        Error(ErrorKind::Timeout, "https connect: timed out")},
       2},
      {"SenderReachedARelay",
       {"ice", "https-relay"},
       {Error(ErrorKind::Closed, WireErrorKind::Quic, "quic: no incoming"), connects()},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cycles.clear();
    for (std::size_t i = 0; i < c.phases.size(); ++i)
      cycles[hub.joins().size() + i + 1] = {commit_frame(input.room_code, c.phases[i], static_cast<std::uint32_t>(i + 1),
                                                           static_cast<std::uint8_t>(0x40 + i))};
    input.plan.rungs = {Rung::Ice, Rung::Https};
    input.plan.direct_only = true;
    // The scripted answers are taken in order over both runs.
    const std::size_t attempts_before = rungs.attempts().size();
    rungs.results.resize(attempts_before);
    rungs.results.insert(rungs.results.end(), c.results.begin(), c.results.end());
    auto r = follow();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, NO_DIRECT_ROUTE_TEXT);
    EXPECT_EQ(rungs.attempts().size() - attempts_before, c.attempts);
  }
}

// On TLS alone the receiver ends once each of its rungs has failed, as its plan has no relay rung
// to end on, with the words of the sender's own walk.
TEST_F(Follow, TlsOnlyReceiverEndsWhenEveryRungFailed) {
  input.plan = four_rungs("https");
  input.plan.rungs = {Rung::Https, Rung::HttpsRelay};
  cycles[1] = {commit_frame(input.room_code, "https", 1, 0x51)};
  cycles[2] = {commit_frame(input.room_code, "https-relay", 2, 0x52)};
  cycles[3] = {commit_frame(input.room_code, "relay", 3, 0x53)};
  rungs.results = {Error(ErrorKind::Timeout, "https connect: timed out"),
                   Error(ErrorKind::Closed, "https relay: connection reset by peer"), connects()};
  auto r = follow();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::NotFound);
  EXPECT_EQ(r.error().message, fmt::format("{} (https relay: connection reset by peer)", NO_TLS_ROUTE_TEXT));
  EXPECT_EQ(rungs.attempts().size(), 2u);
  EXPECT_EQ(receiver_joins(), 2u);
}

TEST_F(Follow, VersionMismatchEndsTheLadderWithoutAnOutcomeLine) {
  cycles[1] = {commit_frame(input.room_code, "ice", 1, 0x66)};
  cycles[2] = {commit_frame(input.room_code, "https", 2, 0x77)};
  rungs.results = {Error(ErrorKind::Invalid, WireErrorKind::VersionMismatch, "connect: version mismatch: peer wire 9"),
                   connects()};
  auto r = follow();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "connect: version mismatch: peer wire 9");
  EXPECT_TRUE(lines.all().empty());
  EXPECT_EQ(receiver_joins(), 1u);
}

TEST_F(Follow, PeerRefusingTheSecurityCodeEndsTheLadder) {
  cycles[1] = {commit_frame(input.room_code, "ice", 1, 0x66)};
  cycles[2] = {commit_frame(input.room_code, "https", 2, 0x77)};
  // The transport gave the failure the kind the peer's close reason names.
  rungs.results = {
      Error(ErrorKind::Closed, WireErrorKind::SasRejected, "quic listen: closed by peer: 0: SAS not confirmed"),
      connects()};
  auto r = follow();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "quic listen: closed by peer: 0: SAS not confirmed");
  EXPECT_TRUE(lines.all().empty());
  EXPECT_EQ(receiver_joins(), 1u);
}

}  // namespace
}  // namespace quarn
