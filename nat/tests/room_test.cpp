// Meeting the peer: the join-and-wait and the offer wait, as state machines on virtual time and as
// coroutines against the two-peer stub hub.

#include <gtest/gtest.h>

#include "nat/room.hpp"
#include "signal/tests/client_support.hpp"
#include "tests/support/stub_hub.hpp"

namespace quarn {
namespace {

using namespace std::chrono_literals;
using testing::StubHub;
using testing::StubJoinReply;
namespace ev = signal_events;

// Checks two state machines and then the coroutines that do the same waiting over a connection.
// The PeerWait and AnnouncementWait tests hand in each event with a time counted from T0, so
// deadlines are reached by arithmetic and nothing sleeps. The RoomAtHub tests run joins as futures
// against a scripted hub; where order matters, they wait until the hub has recorded a join before
// taking the next step. AnnouncementAtHub starts from a pair that has already met, so its tests
// deal with offers and messages alone.
const SetupClock::time_point T0{std::chrono::hours(1000)};

// A step that is not an error gives a marker text, so a failed comparison shows what happened and
// an Error with an empty message stays distinct from no error.
std::string message_of(const PeerWait::Step& step) {
  const auto* e = std::get_if<Error>(&step);
  return e ? e->message : std::string("<no error>");
}

// Empty for Keep, Join, RetryAt and Present, so comparing with an ErrorKind also proves that the
// step was an error.
std::optional<ErrorKind> kind_of(const PeerWait::Step& step) {
  const auto* e = std::get_if<Error>(&step);
  return e ? std::optional(e->kind) : std::nullopt;
}

// The sub-room id the hub makes for `code`: "#" and 32 lower-case hex digits.
std::string sub_room(std::string_view code, char digit = 'a') { return fmt::format("{}#{}", code, std::string(32, digit)); }

// The exact text matters: it is what earns a receiver a retry and gives the Conflict kind, while
// another hub error such as "room full" ends a receiver's wait at once.
const SignalEvent IN_USE = ev::Error{"this code is already in use"};

// Whoever holds the seat (a receiver of ours or another's that died, which the hub or a host's room
// watcher still seats for a moment, or a live one), a receiver waits it out until its deadline.
TEST(PeerWait, ReceiverRetriesInUseEvery250msUntilTheDeadline) {
  // Refusals at 0, 250 and 500 ms are answered with retries at 250, 500 and 750 ms. The fourth, at
  // 750 ms, would retry at 1000 ms, which equals the deadline, so it becomes the final error.
  PeerWait wait(Role::Receiver, "code", T0 + 1000ms);
  auto now = T0;
  for (int i = 0; i < 3; ++i) {
    auto step = wait.on_event(IN_USE, now);
    const auto* retry = std::get_if<PeerWait::RetryAt>(&step);
    ASSERT_TRUE(retry) << "retry " << i;
    EXPECT_EQ(retry->at, now + 250ms);
    // The next refusal is taken to arrive at the very moment of the retry, which keeps the sums
    // exact.
    now = retry->at;
  }
  // now + 250 ms is the deadline itself, no longer before it.
  const auto last = wait.on_event(IN_USE, now);
  EXPECT_EQ(message_of(last), "signal: this code is already in use");
  EXPECT_EQ(kind_of(last), ErrorKind::Conflict);
  // Refusals leave the room unchanged, so a retry asks for the same code.
  EXPECT_EQ(wait.room(), "code");
}

TEST(PeerWait, SenderFailsInUseAtOnce) {
  // With 20 s still to go, the failure comes from the role and not from a deadline.
  PeerWait wait(Role::Sender, "code", T0 + 20s);
  const auto step = wait.on_event(IN_USE, T0);
  EXPECT_EQ(message_of(step), "signal: this code is already in use");
  EXPECT_EQ(kind_of(step), ErrorKind::Conflict);
}

// The deadline that cuts a refused receiver's rejoin short ends with the refusal, not as a wait for
// a peer; a rejoin the hub seated in silence (nothing came for a retry pause) ends as a time-out.
TEST(PeerWait, TheDeadlineOfARetriedRefusal) {
  struct Row {
    // Counted from the retry time, 250 ms after the refusal, and not from the refusal itself.
    std::chrono::milliseconds after_rejoin;
    bool answered;  // another event came after the refusal
    std::optional<ErrorKind> kind;
  };
  // The boundary is one retry pause after the rejoin: at 249 ms of silence the refusal still
  // stands, at 250 ms it has lapsed. In the last row only 10 ms pass, but another event has
  // already shown that the refusal is over.
  const Row rows[] = {
      {10ms, false, ErrorKind::Conflict},
      {249ms, false, ErrorKind::Conflict},
      {250ms, false, ErrorKind::Timeout},
      {10s, false, ErrorKind::Timeout},
      {10ms, true, ErrorKind::Timeout},
  };
  for (const auto& row : rows) {
    PeerWait wait(Role::Receiver, "code", T0 + 20s);
    const auto step = wait.on_event(IN_USE, T0);
    ASSERT_TRUE(std::holds_alternative<PeerWait::RetryAt>(step));
    // The candidate is discarded as a step, yet it clears the remembered refusal. It arrives at
    // 260 ms, the same instant as this row's deadline, which then reports a time-out.
    if (row.answered) (void)wait.on_event(ev::Candidate{"c"}, T0 + 260ms);
    const Error end = wait.on_deadline(T0 + 250ms + row.after_rejoin);
    EXPECT_EQ(end.kind, row.kind) << row.after_rejoin.count();
    EXPECT_EQ(end.message, row.kind == ErrorKind::Conflict ? "signal: this code is already in use"
                                                           : "timed out waiting for peer");
    EXPECT_EQ(nobody_joined(end), row.kind == ErrorKind::Timeout);
  }
  // A wait that was never refused has no refusal to report, so its deadline is a plain time-out.
  EXPECT_TRUE(nobody_joined(PeerWait(Role::Receiver, "code", T0 + 20s).on_deadline(T0 + 20s)));
}

// The hub's text is kept escaped from here on: it may reach a terminal.
TEST(PeerWait, HubRefusalsCarryTheirKindsAndEscapedTexts) {
  struct Row {
    const char* text;
    const char* message;
    ErrorKind kind;
  };
  const Row rows[] = {
      {"code too long", "signal: code too long", ErrorKind::Invalid},
      {"this code is already in use", "signal: this code is already in use", ErrorKind::Conflict},
      {"too many different codes attempted — slow down", "signal: too many different codes attempted — slow down",
       ErrorKind::Other},
      {"server busy: connection limit reached", "signal: server busy: connection limit reached", ErrorKind::Other},
      {"\x1b[2Jbye\x07\nverification code (SAS): 12345678",
       "signal: \\u{1b}[2Jbye\\u{7}\\u{a}verification code (SAS): 12345678", ErrorKind::Other},
  };
  for (const auto& row : rows) {
    // A sender is used because a receiver would answer the in-use row with RetryAt, which carries
    // neither message nor kind.
    PeerWait wait(Role::Sender, "code", T0 + 20s);
    const auto step = wait.on_event(ev::Error{row.text}, T0);
    EXPECT_EQ(message_of(step), row.message);
    EXPECT_EQ(kind_of(step), row.kind) << row.text;
  }
  // The offer wait has its own path for hub errors, so the escaping is checked there too.
  const auto hub = AnnouncementWait(T0).on_event(ev::Error{"\x1b]0;x\x07"}, T0);
  ASSERT_TRUE(hub && !*hub);
  EXPECT_EQ(hub->error().message, "signal: \\u{1b}]0;x\\u{7}");
}

TEST(PeerWait, ReceiverFollowsTwoSubRoomsOfItsOwnJoinAndRefusesTheThird) {
  PeerWait wait(Role::Receiver, "code", T0 + 20s);
  // The ids nest: the second room is "code#aa…#77…". A sub-room is therefore matched against the
  // room held now, not against the code first joined.
  const std::string first_room = sub_room("code"), second_room = sub_room(first_room, '7');
  auto first = wait.on_event(ev::Assigned{first_room}, T0);
  ASSERT_TRUE(std::holds_alternative<PeerWait::Join>(first));
  EXPECT_EQ(std::get<PeerWait::Join>(first).room, first_room);
  EXPECT_TRUE(std::holds_alternative<PeerWait::Join>(wait.on_event(ev::Assigned{second_room}, T0)));
  EXPECT_EQ(wait.room(), second_room);
  // This name is well formed for the held room and would be followed if two had not been followed
  // already; only the count refuses it.
  EXPECT_EQ(message_of(wait.on_event(ev::Assigned{sub_room(second_room)}, T0)),
            "signal: too many sub-room reassignments");
}

// Our joins never ask for one-to-many: an assign is followed only to the sub-room the hub makes
// for a receiver's own join; anything else is dropped and counts for nothing.
TEST(PeerWait, AssignmentsToOtherRoomsAreIgnored) {
  // Each entry breaks one part of the pattern. The substr keeps 36 characters, "code#" and 31
  // digits, one too few; the appended "0" makes 33. The entries ending in "g" and ESC have the
  // right length but a character that is not a hex digit, and "xcode" only ends like the room's
  // name.
  const std::string ignored[] = {
      "",
      "elsewhere",
      "code#1",
      sub_room("other"),
      sub_room("code", 'A'),
      sub_room("code").substr(0, 33 + 3),
      sub_room("code") + "0",
      "code#" + std::string(31, 'a') + "g",
      "code#" + std::string(31, 'a') + "\x1b",
      sub_room("xcode"),
  };
  // One receiver takes the whole list, so an entry wrongly followed or counted would show in the
  // room name or in the Join expected afterwards.
  PeerWait receiver(Role::Receiver, "code", T0 + 20s);
  for (const auto& room : ignored)
    EXPECT_TRUE(std::holds_alternative<PeerWait::Keep>(receiver.on_event(ev::Assigned{room}, T0))) << room;
  EXPECT_EQ(receiver.room(), "code");
  // Still two reassignments to go.
  EXPECT_TRUE(std::holds_alternative<PeerWait::Join>(receiver.on_event(ev::Assigned{sub_room("code")}, T0)));

  // The name is one that a receiver would follow, so it is the role alone that makes the sender
  // ignore it.
  PeerWait sender(Role::Sender, "code", T0 + 20s);
  EXPECT_TRUE(std::holds_alternative<PeerWait::Keep>(sender.on_event(ev::Assigned{sub_room("code")}, T0)));
  EXPECT_EQ(sender.room(), "code");
}

TEST(PeerWait, OtherMessagesAreDiscarded) {
  PeerWait wait(Role::Receiver, "code", T0 + 20s);
  // Even an offer does not count as the peer's presence here; only PeerJoined does.
  for (const SignalEvent& e : {SignalEvent(ev::Candidate{"c"}), SignalEvent(ev::Bye{}), SignalEvent(ev::Assigned{""}),
                               SignalEvent(ev::Offer{})})
    EXPECT_TRUE(std::holds_alternative<PeerWait::Keep>(wait.on_event(e, T0)));
  EXPECT_TRUE(std::holds_alternative<PeerWait::Present>(wait.on_event(ev::PeerJoined{}, T0)));
  // An error other than in-use is not retried, although this is a receiver with time left.
  EXPECT_EQ(message_of(wait.on_event(ev::Error{"room full"}, T0)), "signal: room full");
  EXPECT_EQ(wait.on_closed().message, "signal closed before peer joined");
  EXPECT_EQ(wait.on_deadline().message, "timed out waiting for peer");
}

// The revisions default to 0, which an offer may carry without being refused; the tests that only
// care about which offer wins leave them so.
Offer offer_with(std::string fp, std::uint32_t wire_rev = 0, std::uint32_t wire_min = 0) {
  Offer o;
  o.fingerprint = std::move(fp);
  o.wire_rev = wire_rev;
  o.wire_min = wire_min;
  return o;
}

TEST(AnnouncementWait, SettlesOnTheNewestOffer) {
  AnnouncementWait wait(T0);
  EXPECT_EQ(wait.deadline(), T0 + 30s);
  // An empty result means keep waiting. A filled one ends the wait and holds either the offer or
  // an error, which is why other tests check both layers.
  EXPECT_FALSE(wait.on_event(ev::Offer{offer_with("a")}, T0 + 1s));
  // The first offer replaces the 30 s limit with a settling window of 120 ms after its arrival.
  EXPECT_EQ(wait.deadline(), T0 + 1s + 120ms);
  EXPECT_FALSE(wait.on_event(ev::Offer{offer_with("b")}, T0 + 1s + 50ms));
  // A newer offer restarts the window: 1 s + 50 ms + 120 ms puts the deadline at 1.17 s, not at
  // the earlier 1.12 s.
  EXPECT_EQ(wait.deadline(), T0 + 1s + 50ms + 120ms);
  auto got = wait.on_deadline();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->fingerprint, "b");
}

TEST(AnnouncementWait, ByeOrCloseReturnsTheLatest) {
  AnnouncementWait one(T0);
  EXPECT_FALSE(one.on_event(ev::Offer{offer_with("a")}, T0));
  // The bye comes 10 ms into the settling window and ends the wait with the offer in hand, without
  // waiting out the other 110 ms.
  auto done = one.on_event(ev::Bye{}, T0 + 10ms);
  ASSERT_TRUE(done && *done);
  EXPECT_EQ((*done)->fingerprint, "a");

  AnnouncementWait none(T0);
  // With no offer kept, a bye gives the same error as a closed connection.
  auto bye = none.on_event(ev::Bye{}, T0);
  ASSERT_TRUE(bye && !*bye);
  EXPECT_EQ(bye->error().message, "signal closed before peer offer");
  EXPECT_EQ(AnnouncementWait(T0).on_closed().error().message, "signal closed before peer offer");
}

TEST(AnnouncementWait, FailuresAndTheirTexts) {
  AnnouncementWait wait(T0);
  // The peer's minimum of 3 lies above this build's revision 1, so the two ranges do not meet. The
  // revision left at 0 appears as 1 in the text, hence "3..1".
  auto mismatch = wait.on_event(ev::Offer{offer_with("a", 0, 3)}, T0);
  ASSERT_TRUE(mismatch && !*mismatch);
  // find() must return 0, so the message has to begin with this text; what follows the parenthesis
  // is left open.
  EXPECT_EQ(mismatch->error().message.find("version mismatch: the other side speaks p2p wire rev 3..1, this build "
                                           "speaks 1..1 — both sides must update quarn ("),
            0u)
      << mismatch->error().message;

  auto hub = AnnouncementWait(T0).on_event(ev::Error{"peer left"}, T0);
  ASSERT_TRUE(hub && !*hub);
  EXPECT_EQ(hub->error().message, "signal: peer left");
  EXPECT_FALSE(AnnouncementWait(T0).on_event(ev::Candidate{"c"}, T0));
  EXPECT_EQ(AnnouncementWait(T0).on_deadline().error().message, "https: timed out waiting for the peer's offer");
}

// ---------------------------------------------------------------------------------------------------

class RoomAtHub : public ::testing::Test {
 protected:
  // The join runs in the background, so a test can start the other side or change the seat before
  // collecting the result. The 10 s limit bounds a meeting that never happens; tests of the
  // deadline itself pass a shorter one.
  std::future<Result<SignalClient>> start_join(std::string code, Role role,
                                               std::optional<std::chrono::milliseconds> limit = 10s) {
    return testing::start(rt, join_and_wait_peer(hub.url(), std::move(code), role, limit));
  }
  // A join that unexpectedly succeeds becomes a marker text, so the comparison fails instead of
  // reading an error that is not there.
  std::string error_of(std::future<Result<SignalClient>>& f) {
    auto r = testing::finish(f);
    return r ? std::string("<joined>") : r.error().message;
  }
  // Counts attempts, not seats: a refused join is recorded too. Each match adds 1, since the
  // condition converts to 0 or 1.
  std::size_t joins_of(std::string_view code, std::string_view role) {
    std::size_t n = 0;
    for (const auto& j : hub.joins()) n += j.code == code && j.role == role;
    return n;
  }

  // Declared before the hub so that it is destroyed after it.
  Runtime rt{2};
  StubHub hub;
};

TEST_F(RoomAtHub, ReturnsOncePeerIsPresent) {
  auto sender = start_join("meet", Role::Sender);
  // Makes sure that the sender is already waiting when the receiver arrives, so both orders of
  // arrival are covered by one meeting.
  ASSERT_TRUE(hub.wait_for_joins(1));
  auto receiver = start_join("meet", Role::Receiver);
  auto s = testing::finish(sender);
  auto r = testing::finish(receiver);
  ASSERT_TRUE(s) << s.error().message;
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(s->code(), "meet");
  EXPECT_EQ(r->role(), Role::Receiver);
}

TEST_F(RoomAtHub, ReceiverFollowsTwoAssignments) {
  const std::string first = sub_room("fan"), second = sub_room(first, '2');
  // The rooms form a chain: "fan" leads to the first sub-room and that one to the second, where
  // the default reply lets the receiver and later the sender in.
  hub.set_join_script([=](const testing::StubJoin& j, std::size_t) {
    if (j.code == "fan") return StubJoinReply{{StubHub::assign_frame(j.code, first)}, false};
    if (j.code == first) return StubJoinReply{{StubHub::assign_frame(j.code, second)}, false};
    return StubJoinReply{};
  });
  auto receiver = start_join("fan", Role::Receiver);
  // The three joins are "fan" and the two sub-rooms; after them the receiver sits in the last one
  // and the sender can meet it there.
  ASSERT_TRUE(hub.wait_for_joins(3));
  auto sender = start_join(second, Role::Sender);
  auto r = testing::finish(receiver);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->code(), second);
  EXPECT_TRUE(testing::finish(sender));
}

TEST_F(RoomAtHub, ThirdAssignmentFails) {
  // Every join is answered with a valid sub-room of the code just joined, so the chain would never
  // end without the limit.
  hub.set_join_script([](const testing::StubJoin& j, std::size_t) {
    return StubJoinReply{{StubHub::assign_frame(j.code, sub_room(j.code))}, false};
  });
  auto receiver = start_join("fan", Role::Receiver);
  EXPECT_EQ(error_of(receiver), "signal: too many sub-room reassignments");
  // The original join and two followed assignments; the third is refused without a fourth join.
  EXPECT_EQ(hub.joins().size(), 3u);
}

// A sender never asked for one-to-many: it stays in its room and meets its peer there.
TEST_F(RoomAtHub, SenderStaysInItsRoomWhenAssigned) {
  hub.set_join_script([](const testing::StubJoin& j, std::size_t) {
    // The second field is true here, unlike in the scripts that send receivers away: the sender
    // gets the assignment and still has its seat under the old code.
    if (j.role == "sender") return StubJoinReply{{StubHub::assign_frame(j.code, sub_room(j.code))}, true};
    return StubJoinReply{};
  });
  auto sender = start_join("stay", Role::Sender);
  ASSERT_TRUE(hub.wait_for_joins(1));
  auto receiver = start_join("stay", Role::Receiver);
  auto s = testing::finish(sender);
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->code(), "stay");
  EXPECT_TRUE(testing::finish(receiver));
  // One join for each side shows that the sender did not join again.
  EXPECT_EQ(hub.joins().size(), 2u);
}

TEST_F(RoomAtHub, HubErrorAndClosedConnection) {
  hub.set_join_script([](const testing::StubJoin& j, std::size_t) {
    if (j.code == "bad") return StubJoinReply{{StubHub::error_frame(j.code, "code too long")}, false};
    // The third field makes the hub close the connection, here without having sent a frame.
    return StubJoinReply{{}, false, true};
  });
  auto refused = start_join("bad", Role::Sender);
  EXPECT_EQ(error_of(refused), "signal: code too long");
  auto dropped = start_join("gone", Role::Receiver);
  EXPECT_EQ(error_of(dropped), "signal closed before peer joined");
}

TEST_F(RoomAtHub, TimesOutWithoutPeer) {
  auto alone = start_join("alone", Role::Sender, 300ms);
  EXPECT_EQ(error_of(alone), "timed out waiting for peer");
}

TEST_F(RoomAtHub, SenderRefusedInUseFailsAtOnce) {
  // The result has to stay alive through the test, because the connection in it holds the seat.
  // Waiting for the join makes sure that the hub seated it first.
  auto first = testing::run(rt, send_join(hub.url(), "busy", Role::Sender));
  ASSERT_TRUE(first);
  ASSERT_TRUE(hub.wait_for_joins(1));
  auto second = start_join("busy", Role::Sender);
  EXPECT_EQ(error_of(second), "signal: this code is already in use");
  // The holder and a single try: a sender does not come back.
  EXPECT_EQ(joins_of("busy", "sender"), 2u);
}

TEST_F(RoomAtHub, ReceiverRefusedInUseRetriesUntilTheDeadline) {
  auto first = testing::run(rt, send_join(hub.url(), "busy", Role::Receiver));
  ASSERT_TRUE(first);
  ASSERT_TRUE(hub.wait_for_joins(1));
  auto second = start_join("busy", Role::Receiver, 1s);
  // Usually the last refusal ends it; on a slow machine the deadline may pass during a rejoin.
  const std::string text = error_of(second);
  EXPECT_TRUE(text == "signal: this code is already in use" || text == "timed out waiting for peer") << text;
  EXPECT_GE(joins_of("busy", "receiver"), 3u);  // the first holder and at least two tries
}

// The race loser: the seat is held by a live connection that is not ours, to the end. The loser
// tries until its deadline and ends with the refusal.
TEST_F(RoomAtHub, ReceiverRefusedForAnotherPeersSeatRetriesUntilItsDeadline) {
  hub.set_join_script([](const testing::StubJoin& j, std::size_t) {
    // The refusal is followed by a close, yet the refusal must decide the outcome, not "signal
    // closed before peer joined".
    return StubJoinReply{{StubHub::error_frame(j.code, "this code is already in use")}, false, true};
  });
  auto loser = start_join("full", Role::Receiver, 1s);
  auto r = testing::finish(loser);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "signal: this code is already in use");
  EXPECT_EQ(r.error().kind, ErrorKind::Conflict);
  // No holder joined through this hub, so all of these are the loser's own tries. One second has
  // room for about four, and three leaves slack for a slow machine.
  EXPECT_GE(joins_of("full", "receiver"), 3u);
}

// A receiver killed mid-transfer: the hub (or the host's room watcher) holds its seat for a moment
// after it died, and another process's receiver started then gets in once the seat frees.
TEST_F(RoomAtHub, ReceiverRefusedForADeadPeersSeatGetsInOnceItFrees) {
  constexpr std::size_t REFUSED = 4;
  hub.set_join_script([](const testing::StubJoin& j, std::size_t nth) {
    // nth counts from 1, so joins 1 to 4 are refused and the fifth is seated. The sender starts
    // only after the fifth and cannot shift the count.
    if (j.role == "receiver" && nth <= REFUSED)
      return StubJoinReply{{StubHub::error_frame(j.code, "this code is already in use")}, false, true};
    return StubJoinReply{};
  });
  // Four refusals cost about 4 × 250 ms = 1 s of pauses, far inside the 15 s limit.
  auto receiver = start_join("lingering", Role::Receiver, 15s);
  ASSERT_TRUE(hub.wait_for_joins(REFUSED + 1));
  auto sender = start_join("lingering", Role::Sender);
  auto r = testing::finish(receiver);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(testing::finish(sender));
  EXPECT_EQ(joins_of("lingering", "receiver"), REFUSED + 1);
}

TEST_F(RoomAtHub, ReceiverGetsInOnceTheSeatFrees) {
  auto first = testing::run(rt, send_join(hub.url(), "busy", Role::Receiver));
  ASSERT_TRUE(first);
  ASSERT_TRUE(hub.wait_for_joins(1));
  auto second = start_join("busy", Role::Receiver, 15s);
  // The holder and two tries: a second try can only follow a refusal of the first.
  ASSERT_TRUE(hub.wait_for_joins(3));  // refused at least once
  // Assigning an error destroys the client that the result held, and its connection with it.
  first = fail(ErrorKind::Other, "dropped");              // the holder leaves
  auto sender = start_join("busy", Role::Sender);
  auto r = testing::finish(second);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(testing::finish(sender));
}

// The derived members are destroyed before those of the base, so both clients go before the hub
// and the runtime.
class AnnouncementAtHub : public RoomAtHub {
 protected:
  void SetUp() override {
    auto s = start_join("ann", Role::Sender);
    ASSERT_TRUE(hub.wait_for_joins(1));
    auto r = start_join("ann", Role::Receiver);
    auto sj = testing::finish(s);
    auto rj = testing::finish(r);
    // A fatal failure in SetUp keeps the test body from running, so the tests may dereference both
    // clients unchecked.
    ASSERT_TRUE(sj && rj);
    sender.emplace(std::move(*sj));
    receiver.emplace(std::move(*rj));
  }
  static std::string offer_frame(std::string_view fp) {
    // Doubled braces are fmt's escape for single ones. The fingerprint is inserted as it is, so it
    // must not contain quotes or backslashes.
    return fmt::format(R"({{"type":"offer","code":"ann","role":"sender","payload":{{"ufrag":"","pwd":"","fingerprint":"{}"}}}})",
                       fp);
  }
  std::optional<SignalClient> sender;
  std::optional<SignalClient> receiver;
};

TEST_F(AnnouncementAtHub, PeersOfferIsForwarded) {
  ASSERT_TRUE(send_offer_envelope(*sender, offer_with("from-sender")));
  auto got = testing::run(rt, await_peer_announcement(*receiver));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->fingerprint, "from-sender");
}

TEST_F(AnnouncementAtHub, ReSentOffersSettleOnTheLast) {
  // Both frames are sent by the hub itself before the wait begins, so the second falls within the
  // settling window of the first.
  ASSERT_TRUE(hub.send_to("ann", "receiver", offer_frame("first")));
  ASSERT_TRUE(hub.send_to("ann", "receiver", offer_frame("second")));
  auto got = testing::run(rt, await_peer_announcement(*receiver));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->fingerprint, "second");
}

TEST_F(AnnouncementAtHub, PeerLeavingAfterAnOfferStillGivesIt) {
  ASSERT_TRUE(send_offer_envelope(*sender, offer_with("last words")));
  // The hub must have the offer before the sender goes, or the bye could be all that the receiver
  // gets.
  ASSERT_TRUE(hub.wait_for_frame([](const testing::StubFrame& f) { return f.data.find("last words") != std::string::npos; }));
  sender.reset();  // the hub tells the receiver "bye"
  // Settling is stretched to the full 10 s limit, so it is the bye that can end this wait early.
  auto got = testing::run(rt, await_peer_announcement(*receiver, {.limit = 10s, .settle = 10s}));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->fingerprint, "last words");
}

TEST_F(AnnouncementAtHub, SilenceTimesOut) {
  auto got = testing::run(rt, await_peer_announcement(*receiver, {.limit = 200ms}));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "https: timed out waiting for the peer's offer");
}

TEST_F(AnnouncementAtHub, BinaryMessagesArriveAsRelayData) {
  // The byte 250 (0xFA) never occurs in valid UTF-8, so the data cannot pass as text and must
  // arrive unchanged.
  ASSERT_TRUE(sender->send_binary({1, 2, 3, 250}));
  auto e = testing::run(rt, recv_signal(*receiver));
  ASSERT_TRUE(e);
  const auto* data = std::get_if<ev::RelayData>(&*e);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->data, (std::vector<std::uint8_t>{1, 2, 3, 250}));
}

}  // namespace
}  // namespace quarn
