// A joined room against a scripted hub: the join frame, the receive loop's events and stores, the
// writer's order, pings and Close, the sends, and the tag inbox's reader.

#include <thread>

#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "signal/tests/client_support.hpp"
#include "signal/tests/test_hub.hpp"

namespace quarn {
namespace {

using testing::HubFrame;
using testing::TestHub;
namespace ev = signal_events;

// Holds one client and the hub's end of its connection. Members are destroyed in reverse order, so
// the client and the connection go before the hub, and the runtime goes last. Keep rt first, since
// the client's work runs on it.
class RoomTest : public ::testing::Test {
 protected:
  // The cache and the hub plan outlive a test because they belong to the process. Joining empties
  // the cache but not the plan, so without clear_hub_plan a plan would carry over into the next
  // test.
  void SetUp() override {
    reset_signal_cache();
    clear_hub_plan();
  }

  // Joins `code` and accepts the connection; the join frame is read and kept.
  void join(std::string code = "room-1", Role role = Role::Sender, SignalOptions options = {}) {
    // The join has to run in the background: it waits for the hub to answer, and the hub answers
    // in accept on this thread. Finishing it before accept would leave both sides waiting.
    auto f = testing::start(rt, send_join(hub.url(), code, role, options));
    conn = hub.accept();
    ASSERT_TRUE(conn);
    auto r = testing::finish(f);
    ASSERT_TRUE(r) << r.error().message;
    client.emplace(std::move(*r));
    // Taking the join frame off the connection here means that a test's first read_text gives the
    // first frame the client sent after joining.
    join_frame = conn->read_text();
  }

  // Waits until there is an event. nullopt means that the connection has ended and nothing is left
  // to hand out.
  std::optional<SignalEvent> next() { return testing::run(rt, recv_signal(*client)); }

  Runtime rt{2};
  TestHub hub;
  std::unique_ptr<testing::HubConnection> conn;
  std::optional<SignalClient> client;
  std::string join_frame;
};

// Works from the view's size, so zero bytes in the middle are encoded like the others.
std::string b64(std::string_view bytes) {
  return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::array<std::uint8_t, 32> commit_bytes(std::uint8_t fill) {
  std::array<std::uint8_t, 32> a;
  a.fill(fill);
  return a;
}

TEST_F(RoomTest, JoinFrameIsFirstAndExact) {
  join("K7Q", Role::Receiver);
  // Code and role appear twice, in the envelope and in the payload. The version and the platform
  // are spelled out here, so this text has to change together with what the client reports.
  EXPECT_EQ(join_frame,
            R"({"type":"join","code":"K7Q","role":"receiver","payload":{"allowFanout":false,"appVersion":"0.28.1",)"
            R"("code":"K7Q","platform":"linux","role":"receiver","sigRev":1,"wireRev":1}})");
  EXPECT_EQ(client->code(), "K7Q");
  EXPECT_EQ(client->role(), Role::Receiver);
}

TEST_F(RoomTest, CodeIsEscapedInBothPlaces) {
  // The code holds a quote and a backslash. Both copies of it in the frame must be escaped, or the
  // frame would not be valid JSON.
  join("a\"b\\c");
  EXPECT_EQ(join_frame,
            R"({"type":"join","code":"a\"b\\c","role":"sender","payload":{"allowFanout":false,"appVersion":"0.28.1",)"
            R"("code":"a\"b\\c","platform":"linux","role":"sender","sigRev":1,"wireRev":1}})");
}

TEST_F(RoomTest, FanoutFlagTravels) {
  // Uses join_signal_room directly, because the fixture's join has no parameter for the fanout
  // flag. Its last argument must show up as allowFanout in the payload.
  auto f = testing::start(rt, join_signal_room(hub.url(), "fan", Role::Sender, true));
  conn = hub.accept();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(testing::finish(f));
  EXPECT_NE(conn->read_text().find(R"("allowFanout":true)"), std::string::npos);
}

TEST_F(RoomTest, FailedDialStillEmptiesTheCacheButKeepsThePlan) {
  set_hub_limits("premium", 7);
  store_last_limits(Limits{.plan = "free"});
  store_upgrade_notice(SignalError{.message = "old", .code = "upgradeRequired"});
  // A second hub that refuses the connection with status 401. The fixture's own hub takes no part
  // in this test.
  TestHub refusing({.refuse_status = 401});
  auto f = testing::start(rt, send_join(refusing.url(), "x", Role::Sender));
  auto c = refusing.accept();
  auto r = testing::finish(f);
  ASSERT_FALSE(r);
  // Status 401 is reported with a fixed text, which callers can compare against.
  EXPECT_EQ(r.error().message, SIGNAL_UNAUTHORIZED_TEXT);
  // Old limits and an old notice must not outlive a new join attempt, even a failed one. The plan
  // is kept apart from them and stays.
  EXPECT_FALSE(last_limits());
  EXPECT_FALSE(upgrade_notice());
  EXPECT_EQ(hub_limits(), (HubPlan{"premium", 7}));
}

TEST_F(RoomTest, EventsArriveInOrderAndJunkIsDropped) {
  join();
  const std::string offer = R"({"ufrag":"u","pwd":"p","fingerprint":"f"})";
  // Good and bad frames are mixed, so a bad frame that produced an event would shift the
  // comparison below. 20 frames give 8 events. The dropped ones are broken JSON, unknown types,
  // payloads that do not read, and kinds that a room does not hand out, such as join, stats and
  // tagSub. The code "x" is not the joined room's code, which shows that it is not compared.
  for (const std::string& text : {
           std::string(R"({"type":"peerJoined","code":"x","payload":[1,2]})"),
           std::string("not json"),
           std::string(R"({"type":"bye","code":"x"} trailing)"),
           std::string(R"({"type":"Offer","code":"x"})"),
           std::string(R"({"type":"ping","code":"x"})"),
           std::string(R"({"type":"bye"})"),
           R"({"type":"offer","code":"x","payload":)" + offer + "}",
           std::string(R"({"type":"offer","code":"x","payload":{"ufrag":"u"}})"),
           R"({"type":"answer","code":"x","role":"receiver","payload":)" + offer + "}",
           std::string(R"({"type":"candidate","code":"x","payload":{"candidate":"c1"}})"),
           std::string(R"({"type":"candidate","code":"x","payload":{"candidate":null}})"),
           std::string(R"({"type":"fingerprint","code":"x","payload":{"fingerprint":"fp"}})"),
           std::string(R"({"type":"assign","code":"x","payload":{"room":"r9"}})"),
           std::string(R"({"type":"assign","code":"x"})"),
           std::string(R"({"type":"join","code":"x","payload":{}})"),
           std::string(R"({"type":"stats","code":"x","payload":{"bytes":1}})"),
           std::string(R"({"type":"tagSub","code":""})"),
           std::string(R"({"type":"tagEvent","code":"","payload":{"kind":"message","body":"hi"}})"),
           std::string(R"({"type":"tagEvent","code":"","payload":{"id":"no kind"}})"),
           std::string(R"({"type":"bye","code":"x","payload":{"message":""}})"),
       }) {
    conn->send_text(text);
  }
  const Offer decoded{.ufrag = "u", .pwd = "p", .fingerprint = "f"};
  // An answer arrives as the same event type as an offer, hence two equal entries. The first
  // peerJoined counts although its payload [1,2] is of no use.
  const std::vector<SignalEvent> expected = {
      ev::PeerJoined{},         ev::Offer{decoded},       ev::Offer{decoded},
      ev::Candidate{"c1"},      ev::Fingerprint{"fp"},    ev::Assigned{"r9"},
      ev::TagEvent{TagEvent{.kind = "message", .body = "hi"}}, ev::Bye{},
  };
  for (const auto& want : expected) {
    auto got = next();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, want) << "variant " << got->index() << " for " << want.index();
  }
}

// A deadline only ends a wait that has nothing to hand out: queued events come first, even late.
TEST_F(RoomTest, WaitWithADeadlineHandsOutQueuedEventsBeforeTimingOut) {
  join();
  // A deadline that has already passed turns the wait into a poll: it gives what is queued, or
  // times out.
  const auto past = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  auto until = [&](std::chrono::steady_clock::time_point deadline) {
    return testing::run(rt, recv_signal_until(*client, deadline));
  };
  // Nothing has been sent yet, so there is nothing to hand out and the wait times out.
  EXPECT_TRUE(std::holds_alternative<SignalTimedOut>(until(past)));
  conn->send_text(R"({"type":"peerJoined","code":"x"})");
  conn->send_text(R"({"type":"candidate","code":"x","payload":{"candidate":"c1"}})");
  // Waits for the first; the second is queued by the time the deadline has long passed.
  auto first = until(std::chrono::steady_clock::now() + std::chrono::seconds(20));
  // The result has two alternatives: SignalTimedOut, or an optional event. Inside the second,
  // nullopt means the end of the connection, so a timeout and an end cannot be confused.
  ASSERT_TRUE(std::holds_alternative<std::optional<SignalEvent>>(first));
  EXPECT_EQ(std::get<0>(first), SignalEvent(ev::PeerJoined{}));
  // Asked again until it is there: how soon it arrives is the machine's business, not the wait's.
  SignalOrTimeout second = until(past);
  for (const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       std::holds_alternative<SignalTimedOut>(second) && std::chrono::steady_clock::now() < give_up;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    second = until(past);
  }
  ASSERT_TRUE(std::holds_alternative<std::optional<SignalEvent>>(second));
  EXPECT_EQ(std::get<0>(second), SignalEvent(ev::Candidate{"c1"}));
  // The put-aside queue is served under a passed deadline too, not just events from the
  // connection.
  client->put_aside().push_back(ev::Bye{});
  auto aside = until(past);
  ASSERT_TRUE(std::holds_alternative<std::optional<SignalEvent>>(aside));
  EXPECT_EQ(std::get<0>(aside), SignalEvent(ev::Bye{}));
  conn.reset();  // the hub goes away: the wait ends with no event
  // Starts as a timeout so that the loop runs at least once. It repeats while waits time out and
  // stops at the first event or end.
  SignalOrTimeout ended = SignalTimedOut{};
  for (int i = 0; i < 2000 && !std::holds_alternative<std::optional<SignalEvent>>(ended); ++i)
    ended = until(std::chrono::steady_clock::now() + std::chrono::seconds(20));
  ASSERT_TRUE(std::holds_alternative<std::optional<SignalEvent>>(ended));
  EXPECT_FALSE(std::get<0>(ended));
}

TEST_F(RoomTest, TurnAndLimitsFillTheirSlotsWithoutEventsBeforeTheNextMessage) {
  set_hub_limits("basic", 5);
  join();
  // Turn settings cause no event, so the test sends a peerJoined after them. Frames are handled in
  // order: once that event is out, the slot must be filled. The bye frames further down serve the
  // same purpose.
  conn->send_text(R"({"type":"turn","code":"x","payload":{"urls":["turn:a"],"username":"u","credential":"c"}})");
  conn->send_text(R"({"type":"peerJoined","code":"x"})");
  ASSERT_EQ(next(), SignalEvent(ev::PeerJoined{}));
  EXPECT_EQ(client->turn(), (TurnConfig{{"turn:a"}, "u", "c"}));

  conn->send_text(R"({"type":"turn","code":"x","payload":{"urls":["turn:b"],"username":"u2","credential":"c2"}})");
  // The credential is missing, so the record does not read and the earlier settings for turn:b
  // stay.
  conn->send_text(R"({"type":"turn","code":"x","payload":{"urls":["turn:z"],"username":"u3"}})");
  // A record with an empty plan is still a valid record. It goes into the client's slot and into
  // last_limits, but the hub plan ignores empty plans and stays at basic with 5.
  conn->send_text(R"({"type":"limits","code":"x","payload":{"plan":"","maxBytes":3,"disabledCaps":["fec"]}})");
  conn->send_text(R"({"type":"bye","code":"x"})");
  ASSERT_EQ(next(), SignalEvent(ev::Bye{}));
  EXPECT_EQ(client->turn(), (TurnConfig{{"turn:b"}, "u2", "c2"}));
  const Limits empty_plan{.plan = "", .max_bytes = 3, .disabled_caps = {"fec"}};
  EXPECT_EQ(client->limits(), empty_plan);
  EXPECT_EQ(last_limits(), empty_plan);
  EXPECT_EQ(hub_limits(), (HubPlan{"basic", 5}));

  conn->send_text(R"({"type":"limits","code":"x","payload":{"plan":"max","maxBytes":9}})");
  // Without a plan the record does not read at all, so the three places keep max and 9 from the
  // frame before.
  conn->send_text(R"({"type":"limits","code":"x","payload":{"maxBytes":1}})");
  conn->send_text(R"({"type":"bye","code":"x"})");
  ASSERT_EQ(next(), SignalEvent(ev::Bye{}));
  EXPECT_EQ(client->limits(), (Limits{.plan = "max", .max_bytes = 9}));
  EXPECT_EQ(last_limits(), (Limits{.plan = "max", .max_bytes = 9}));
  EXPECT_EQ(hub_limits(), (HubPlan{"max", 9}));
}

// The relay port a peerJoined carries is kept for the connection; one that does not read, or a
// peerJoined without it, still queues the event and leaves the port as it was.
TEST_F(RoomTest, PeerJoinedKeepsTheHubsRelayPort) {
  join();
  // The steps share one connection and build on each other: port is what must be kept after the
  // step, not what the step itself sends.
  struct Step {
    const char* payload;  // the peerJoined's payload member, empty: none
    std::optional<std::uint16_t> port;  // the port kept after it
  };
  // Zero leaves the port unset. After 9443, the values 65536, "9000", -1 and null change nothing.
  // The array form then sets 40001, which stays when the member or the whole payload is missing.
  const Step steps[] = {
      {"", std::nullopt},
      {R"({"relayTcpPort":0})", std::nullopt},
      {R"({"relayTcpPort":9443})", 9443},
      {R"({"relayTcpPort":65536})", 9443},
      {R"({"relayTcpPort":"9000"})", 9443},
      {R"({"relayTcpPort":-1})", 9443},
      {R"({"relayTcpPort":null})", 9443},
      {R"([40001])", 40001},
      {R"({"other":1})", 40001},
      {"", 40001},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.payload);
    std::string text = R"({"type":"peerJoined","code":"x")";
    // Tests the first character: an empty string stands for a frame without a payload member.
    if (*step.payload) text += std::string(R"(,"payload":)") + step.payload;
    conn->send_text(text + "}");
    // An event is due at each step, also where the port does not read. Waiting for it also makes
    // sure that the frame was handled before the port is compared.
    ASSERT_EQ(next(), SignalEvent(ev::PeerJoined{}));
    EXPECT_EQ(client->relay_tcp_port(), step.port);
  }
}

TEST_F(RoomTest, ErrorsAndTheUpgradeNotice) {
  join();
  // An error frame gives an event in any case, with an empty text if its payload is missing or
  // does not read. A notice needs a readable record with exactly the code upgradeRequired, so the
  // capitalised one gives its message "m1" and stores nothing.
  conn->send_text(R"({"type":"error","code":"x"})");
  conn->send_text(R"({"type":"error","code":"x","payload":{"code":"UpgradeRequired","message":"m1"}})");
  conn->send_text(R"({"type":"error","code":"x","payload":{"code":"upgradeRequired","minApp":"1.0"}})");
  conn->send_text(R"({"type":"bye","code":"x"})");
  EXPECT_EQ(next(), SignalEvent(ev::Error{""}));
  EXPECT_EQ(next(), SignalEvent(ev::Error{"m1"}));
  EXPECT_EQ(next(), SignalEvent(ev::Error{""}));  // no message: undecodable, nothing stored
  EXPECT_EQ(next(), SignalEvent(ev::Bye{}));
  EXPECT_FALSE(upgrade_notice());

  conn->send_text(
      R"({"type":"error","code":"x","payload":{"code":"upgradeRequired","message":"update","minApp":"0.30.0","updateUrl":"https://u"}})");
  EXPECT_EQ(next(), SignalEvent(ev::Error{"update"}));
  // The whole record is kept, with the minimum version and the update address, while the event
  // carries just the message.
  EXPECT_EQ(upgrade_notice(), (SignalError{"update", "upgradeRequired", "0.30.0", "https://u"}));
}

// A seat the hub may still hold for one of our connections is a join of ours it did not refuse:
// an error as the first answer is a refusal; one after peerJoined is not.
TEST_F(RoomTest, EarlierSeatsOfOursAreTheJoinsTheHubDidNotRefuse) {
  // Keeps the client together with the hub's end of the connection, so that resetting one object
  // drops both.
  struct Joined {
    SignalClient client;
    std::unique_ptr<testing::HubConnection> conn;
  };
  // Several clients are alive at once in this test, so it cannot use the fixture's single slot.
  // Failures come back as nullopt for the caller to assert on, since ASSERT does not work in a
  // function that returns a value.
  auto join_one = [&](const std::string& code, Role role) -> std::optional<Joined> {
    auto f = testing::start(rt, send_join(hub.url(), code, role));
    auto c = hub.accept();
    auto r = testing::finish(f);
    if (!c || !r) return std::nullopt;
    c->read_text();
    return Joined{std::move(*r), std::move(c)};
  };
  auto refused = join_one("seat-refused", Role::Receiver);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(earlier_seat_of_ours(refused->client));
  refused->conn->send_text(R"({"type":"error","code":"seat-refused","payload":{"message":"this code is already in use"}})");
  // Waiting for the event makes sure that the refusal has been taken in before the same seat is
  // asked for again.
  EXPECT_EQ(testing::run(rt, recv_signal(refused->client)), SignalEvent(ev::Error{"this code is already in use"}));
  auto after_refusal = join_one("seat-refused", Role::Receiver);
  ASSERT_TRUE(after_refusal);
  // The refused client still exists at this point, but its join does not count as a seat.
  EXPECT_FALSE(earlier_seat_of_ours(after_refusal->client));

  auto seated = join_one("seat-held", Role::Receiver);
  ASSERT_TRUE(seated);
  // peerJoined comes first and shows that the join was accepted. The rate-limit error after it is
  // therefore about something else and does not take the seat back.
  seated->conn->send_text(R"({"type":"peerJoined","code":"seat-held"})");
  seated->conn->send_text(R"({"type":"error","code":"seat-held","payload":{"message":"relay rate limit exceeded"}})");
  EXPECT_EQ(testing::run(rt, recv_signal(seated->client)), SignalEvent(ev::PeerJoined{}));
  EXPECT_EQ(testing::run(rt, recv_signal(seated->client)), SignalEvent(ev::Error{"relay rate limit exceeded"}));
  seated.reset();  // dropped: the hub may not have seen it go yet
  auto rejoin = join_one("seat-held", Role::Receiver);
  ASSERT_TRUE(rejoin);
  // The answer is true although the earlier client is gone: what counts is how its join went, not
  // whether the object still lives.
  EXPECT_TRUE(earlier_seat_of_ours(rejoin->client));
  // Only the same room, role and hub count.
  auto other_role = join_one("seat-held", Role::Sender);
  ASSERT_TRUE(other_role);
  EXPECT_FALSE(earlier_seat_of_ours(other_role->client));
}

TEST_F(RoomTest, CommitmentsOfTheWrongShapeAreDropped) {
  join();
  // The encoded 31, 32 and 33 bytes have the same text length of 44, so the two wrong sizes show
  // up only after decoding.
  const std::string good = b64(std::string(32, '\x07'));
  const std::string c31 = b64(std::string(31, '\x07'));
  const std::string c33 = b64(std::string(33, '\x07'));
  std::string unpadded = b64(std::string(32, '\x07'));
  unpadded.pop_back();
  // Seven frames, of which the first five are dropped: two wrong sizes, missing padding, and an
  // epoch above or below the 32-bit range. The last two are good, so the first event must be the
  // one with epoch 4.
  for (const auto& text : std::vector<std::string>{
           R"({"type":"sasCommit","code":"x","payload":{"commit":")" + c31 + R"("}})",
           R"({"type":"sasCommit","code":"x","payload":{"commit":")" + c33 + R"("}})",
           R"({"type":"sasCommit","code":"x","payload":{"commit":")" + unpadded + R"("}})",
           R"({"type":"sasCommit","code":"x","payload":{"commit":")" + good + R"(","epoch":4294967296}})",
           R"({"type":"sasCommit","code":"x","payload":{"commit":")" + good + R"(","epoch":-1}})",
           R"({"type":"sasCommit","code":"x","payload":{"commit":")" + good + R"(","phase":"","epoch":4}})",
           R"({"type":"sasCommit","code":"x","payload":{"commit":")" + good + R"(","phase":"p2","epoch":5}})",
       }) {
    conn->send_text(text);
  }
  // An empty phase arrives as no phase at all, while the epoch sent with it is kept.
  EXPECT_EQ(next(), SignalEvent(ev::SasCommit{commit_bytes(7), std::nullopt, 4}));
  EXPECT_EQ(next(), SignalEvent(ev::SasCommit{commit_bytes(7), "p2", 5}));
}

TEST_F(RoomTest, BinaryAndRelayDataGiveTheSameEvents) {
  join();
  // The length is given because the first byte is zero: without it the string would end there and
  // be empty. Three escaped bytes, a space and "relay" make 9.
  const std::string bytes("\x00\x01\xff relay", 9);
  conn->send_binary(bytes);
  conn->send_text(R"({"type":"relayData","code":"x","payload":{"data":")" + b64(bytes) + R"("}})");
  // An empty message is a valid event with no bytes, in both forms. Text that is not base64, as in
  // the "%%" frame, is dropped without an event, so six frames give five events.
  conn->send_binary("");
  conn->send_text(R"({"type":"relayData","code":"x","payload":{"data":""}})");
  conn->send_text(R"({"type":"relayData","code":"x","payload":{"data":"%%"}})");
  conn->send_text(R"({"type":"bye","code":"x"})");
  const ev::RelayData want{std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
  EXPECT_EQ(next(), SignalEvent(want));
  EXPECT_EQ(next(), SignalEvent(want));
  EXPECT_EQ(next(), SignalEvent(ev::RelayData{}));
  EXPECT_EQ(next(), SignalEvent(ev::RelayData{}));
  EXPECT_EQ(next(), SignalEvent(ev::Bye{}));
}

TEST_F(RoomTest, MessageSizeLimit) {
  join();
  // A message of exactly the limit is let through. This text gives no event, so the first event is
  // the binary message after it. The second binary message is one byte over the limit and ends the
  // connection.
  conn->send_text_of_size(SIGNAL_MAX_MESSAGE);
  conn->send_binary(std::string(SIGNAL_MAX_MESSAGE, 'b'));
  conn->send_binary(std::string(SIGNAL_MAX_MESSAGE + 1, 'c'));
  conn->send_text(R"({"type":"bye","code":"x"})");
  auto first = next();
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<ev::RelayData>(*first).data.size(), SIGNAL_MAX_MESSAGE);
  // The client fails the connection; the hub answers its Close.
  HubFrame f = conn->read();
  while (f.kind == HubFrame::Kind::Text || f.kind == HubFrame::Kind::Ping) f = conn->read();
  EXPECT_EQ(f.kind, HubFrame::Kind::Close);
  // The bye was sent after the oversized message, so it is not delivered. The wait reports the end
  // instead.
  EXPECT_EQ(next(), std::nullopt);
}

TEST_F(RoomTest, AfterCloseQueuedEventsThenNoneThenNone) {
  join();
  conn->send_text(R"({"type":"peerJoined","code":"x"})");
  conn->send_text(R"({"type":"bye","code":"x"})");
  conn->close();
  // Closing does not throw away what arrived before it: both events come out first, and then the
  // end is reported.
  EXPECT_EQ(next(), SignalEvent(ev::PeerJoined{}));
  EXPECT_EQ(next(), SignalEvent(ev::Bye{}));
  EXPECT_EQ(next(), std::nullopt);
  // Asking again after the end gives nullopt again instead of blocking, so a caller may repeat the
  // wait.
  EXPECT_EQ(next(), std::nullopt);
  // The slots keep their values and the put-aside queue is still served.
  client->put_aside().push_back(ev::Bye{});
  EXPECT_EQ(next(), SignalEvent(ev::Bye{}));
  EXPECT_EQ(next(), std::nullopt);
}

TEST_F(RoomTest, AWaitForTheConnectionsEndSeesItComeOrTheLimitPass) {
  join();
  // Nothing ends: the wait gives false once its limit passed.
  EXPECT_FALSE(testing::run(rt, signal_connection_ends_within(*client, std::chrono::milliseconds(50))));
  EXPECT_FALSE(signal_connection_ended(*client));
  // The hub drops the connection while the wait runs: it ends true, long before its limit.
  auto waiting = testing::start(rt, signal_connection_ends_within(*client, std::chrono::minutes(5)));
  // Calls reset on the connection itself, with an arrow. With a dot it would destroy the pointer's
  // object, as the deadline test does.
  conn->reset();
  EXPECT_TRUE(testing::finish(waiting));
  EXPECT_TRUE(signal_connection_ended(*client));
  // Once ended, at once.
  EXPECT_TRUE(testing::run(rt, signal_connection_ends_within(*client, std::chrono::milliseconds(0))));
}

TEST_F(RoomTest, PutAsideEventsComeFirst) {
  join();
  // Sent first, yet it comes out last: events put aside are served before those of the connection,
  // and in the order in which they were put aside.
  conn->send_text(R"({"type":"peerJoined","code":"x"})");
  client->put_aside().push_back(ev::Candidate{"old-1"});
  client->put_aside().push_back(ev::Candidate{"old-2"});
  EXPECT_EQ(next(), SignalEvent(ev::Candidate{"old-1"}));
  EXPECT_EQ(next(), SignalEvent(ev::Candidate{"old-2"}));
  EXPECT_EQ(next(), SignalEvent(ev::PeerJoined{}));
}

TEST_F(RoomTest, DroppingTheClientWritesWhatIsQueuedThenCloses) {
  join();
  // send_text queues the message and returns, so many of the 50 may still be unwritten when the
  // client is dropped below. The writer must send them in order before its Close frame.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(client->send_text("m" + std::to_string(i)));
  client.reset();
  for (int i = 0; i < 50; ++i) ASSERT_EQ(conn->read_text(), "m" + std::to_string(i));
  // Pings may come in between and are skipped. Any other frame before the Close fails the test.
  HubFrame f = conn->read();
  while (f.kind == HubFrame::Kind::Ping) f = conn->read();
  EXPECT_EQ(f.kind, HubFrame::Kind::Close);
  // With the closing handshake done the reader ends and the socket goes.
  EXPECT_EQ(conn->read().kind, HubFrame::Kind::End);
}

TEST_F(RoomTest, WriterPingsAtThePeriodBetweenMessages) {
  // A period of 100 milliseconds keeps the test short, as it has to see at least three pings.
  join("room-1", Role::Sender, {.ping_period = std::chrono::milliseconds(100)});
  // Messages keep their order while pings come in between them; a message queued at a tick is
  // written as well as the ping.
  int pings = 0, texts = 0;
  bool after_ping = false;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(client->send_text("t" + std::to_string(i)));
  // Goes on until three pings, the five numbered texts and the late text have been seen, in
  // whatever order pings and texts mix.
  while (pings < 3 || texts < 5 || !after_ping) {
    auto f = conn->read();
    ASSERT_NE(f.kind, HubFrame::Kind::End);
    if (f.kind == HubFrame::Kind::Ping) {
      EXPECT_EQ(f.data, "");
      // Queues one more text right after the second ping, to show that the writer still takes
      // messages once it has pinged.
      if (++pings == 2) {
        ASSERT_TRUE(client->send_text("after-ping"));
      }
    } else if (f.kind == HubFrame::Kind::Text && f.data == "after-ping") {
      EXPECT_GE(pings, 2);
      after_ping = true;
    } else if (f.kind == HubFrame::Kind::Text) {
      // Counting inside the comparison checks the order: the first text must be t0, the next t1,
      // up to t4.
      EXPECT_EQ(f.data, "t" + std::to_string(texts++));
    }
  }
}

TEST_F(RoomTest, SendsFailOnceTheWriterEnded) {
  join();
  conn->reset();
  Result<void> r;
  // Sending just queues, so the first calls may succeed although the connection is gone. The loop
  // sends until the writer has noticed and ended, for at most 500 rounds of 10 milliseconds, about
  // 5 seconds.
  for (int i = 0; i < 500 && r; ++i) {
    r = client->send_text(std::string(1000, 'x'));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, SIGNAL_CLOSED_TEXT);
  // The stats and offer sends report the same closed text, so callers can treat the three alike.
  EXPECT_EQ(encode_stats_envelope(*client, Stats{}).error().message, SIGNAL_CLOSED_TEXT);
  EXPECT_EQ(send_offer_envelope(*client, Offer{}).error().message, SIGNAL_CLOSED_TEXT);
}

TEST_F(RoomTest, OffersCarryTheClientsRoleAndCapabilityWords) {
  join("K", Role::Receiver);
  // Limits give no event, so the peerJoined after them shows when they have been stored. Sending
  // the answer earlier could still put fec and cvlayer into it.
  conn->send_text(R"({"type":"limits","code":"K","payload":{"plan":"free","disabledCaps":["fec","cvlayer"]}})");
  conn->send_text(R"({"type":"peerJoined","code":"K"})");
  ASSERT_EQ(next(), SignalEvent(ev::PeerJoined{}));

  Offer offer{.ufrag = "u", .pwd = "p", .fingerprint = "f", .caps = {"mine"}};
  // The offer's own word "mine" is replaced by the built-in words without the two disabled ones.
  // The offer itself is not changed, so the test can use it again below.
  ASSERT_TRUE(send_answer_envelope(*client, offer));
  EXPECT_EQ(conn->read_text(),
            R"({"type":"answer","code":"K","role":"receiver","payload":{"caps":["redial","cv","st-invite"],)"
            R"("fingerprint":"f","pwd":"p","ufrag":"u","wire_min":1,"wire_rev":1}})");
  // With revision 2 the offer goes out as it is: no words are added, wire_min stays unset, and the
  // emptied caps are left out.
  offer.wire_rev = 2;
  offer.caps.clear();
  ASSERT_TRUE(send_offer_envelope(*client, offer));
  EXPECT_EQ(conn->read_text(),
            R"({"type":"offer","code":"K","role":"receiver","payload":{"fingerprint":"f","pwd":"p","ufrag":"u","wire_rev":2}})");
}

TEST_F(RoomTest, CommitmentPayloadKeys) {
  join("K");
  const auto c = commit_bytes(1);
  const auto commit = b64(std::string(32, '\x01'));
  ASSERT_TRUE(encode_sas_commit(*client, c, std::nullopt));
  // Epoch 0 and an empty phase count as not set. Of this pair just the phase is written, and of
  // the next one just the epoch.
  ASSERT_TRUE(encode_sas_commit(*client, c, std::pair(std::string("p1"), 0u)));
  ASSERT_TRUE(encode_sas_commit(*client, c, std::pair(std::string(), 3u)));
  // Stops before the payload's closing brace, so that the expected texts can add their keys. This
  // works because keys are sorted and "commit" comes before "epoch" and "phase".
  const std::string head = R"({"type":"sasCommit","code":"K","role":"sender","payload":{"commit":")" + commit + "\"";
  EXPECT_EQ(conn->read_text(), head + "}}");
  EXPECT_EQ(conn->read_text(), head + R"(,"phase":"p1"}})");
  EXPECT_EQ(conn->read_text(), head + R"(,"epoch":3}})");
}

TEST_F(RoomTest, StatsAreQueuedInOrder) {
  join("K");
  // Empty stats still carry the byte count, here 0, while the other members are left out.
  ASSERT_TRUE(encode_stats_envelope(*client, Stats{}));
  ASSERT_TRUE(encode_stats_envelope(
      *client, Stats{.transport = "quic-direct", .bytes = 5, .rungs = {{"ice", 812, ""}, {"https", 0, "Timeout"}}}));
  EXPECT_EQ(conn->read_text(), R"({"type":"stats","code":"K","role":"sender","payload":{"bytes":0}})");
  EXPECT_EQ(conn->read_text(),
            R"({"type":"stats","code":"K","role":"sender","payload":{"bytes":5,"rungs":[{"ms":812,"rung":"ice"},)"
            R"({"err":"Timeout","rung":"https"}],"transport":"quic-direct"}})");
}

TEST(TagInboxTest, OnlyTheFirstDecodableLimitsAndTagEventsPass) {
  // The process's copy of the last limits is the room readers'; one of an earlier test may have
  // filled it before its runtime went. This test checks that the inbox leaves it alone.
  reset_signal_cache();
  Runtime rt{2};
  TestHub hub;
  // Dials without joining a room, so no join frame is sent. The tagSub that the test sends is the
  // first thing the hub reads.
  auto dial = testing::start(rt, dial_signal(hub.url()));
  auto conn = hub.accept();
  ASSERT_TRUE(conn);
  auto stream = testing::finish(dial);
  ASSERT_TRUE(stream);
  auto inbox = start_tag_inbox(std::move(*stream));
  ASSERT_TRUE(inbox.send_text(R"({"type":"tagSub","code":""})"));
  EXPECT_EQ(conn->read_text(), R"({"type":"tagSub","code":""})");
  // Has no plan and does not read, so it does not use up the place of the first limits. That goes
  // to basic, and the later max is ignored.
  conn->send_text(R"({"type":"limits","code":"","payload":{"maxBytes":1}})");
  conn->send_binary("bin");
  conn->send_text(R"({"type":"peerJoined","code":""})");
  conn->send_text(R"({"type":"limits","code":"","payload":{"plan":"basic"}})");
  conn->send_text(R"({"type":"limits","code":"","payload":{"plan":"max"}})");
  conn->send_text(R"({"type":"tagEvent","code":"","payload":{"kind":"offer","id":"o1"}})");
  conn->send_text(R"({"type":"tagEvent","code":"","payload":{"id":"o2"}})");
  // Array form, in which kind comes first. The event before it has an id but no kind and is
  // dropped.
  conn->send_text(R"({"type":"tagEvent","code":"","payload":["message"]})");
  // The end of the connection is what lets the third next_event return nullopt instead of waiting
  // on.
  conn->close();
  // Asked for after the whole script has been sent: the first limits are kept until someone waits
  // for them.
  EXPECT_EQ(testing::run(rt, inbox.first_limits()), (Limits{.plan = "basic"}));
  EXPECT_EQ(testing::run(rt, inbox.next_event()), (TagEvent{.kind = "offer", .id = "o1"}));
  EXPECT_EQ(testing::run(rt, inbox.next_event()), (TagEvent{.kind = "message"}));
  EXPECT_EQ(testing::run(rt, inbox.next_event()), std::nullopt);
  EXPECT_FALSE(last_limits());
}

TEST(TagInboxTest, NoLimitsBeforeTheEndGivesNone) {
  Runtime rt{2};
  TestHub hub;
  auto dial = testing::start(rt, dial_signal(hub.url()));
  auto conn = hub.accept();
  auto stream = testing::finish(dial);
  ASSERT_TRUE(stream);
  auto inbox = start_tag_inbox(std::move(*stream));
  // Closed before any limits were sent. The wait must end with nullopt, or a caller would hang on
  // a hub that goes away early.
  conn->close();
  EXPECT_EQ(testing::run(rt, inbox.first_limits()), std::nullopt);
}

}  // namespace
}  // namespace quarn
