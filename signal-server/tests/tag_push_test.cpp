// Tag events through a real hub: which connections a push reaches, the table as connections come,
// subscribe again and go, a connection that never reads, `tagSub` without sign-in or store, and
// the replay at subscription with what it marks delivered.
#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "core/digest.hpp"
#include "signal/bearer.hpp"
#include "signal/client.hpp"
#include "signal-server/tests/log_capture.hpp"
#include "signal-server/tests/tag_push_fixture.hpp"

namespace quarn::hub {
namespace {

using namespace quarn::hub::testing;

// Waits for something the hub does on its own time (a teardown); false when it never happens.
template <class F>
bool comes_about(F done) {
  // The condition is tried before the first sleep, so one that already holds costs no wait. 2000
  // tries 10 ms apart allow at least 20 seconds before giving up.
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Carries a coroutine's result over to a future. The promise comes in by value as a shared
// pointer, so the coroutine frame keeps it alive. If `op` throws, `set_value` is never reached and
// `detached` drops the exception; `on` still holds its own reference, so its wait runs to the
// timeout.
template <class T>
boost::asio::awaitable<void> fulfil(boost::asio::awaitable<T> op, std::shared_ptr<std::promise<T>> promise) {
  promise->set_value(co_await std::move(op));
}

// A client operation on the client's own runtime; the result need not be default-constructible.
template <class T>
T on(Runtime& rt, boost::asio::awaitable<T> op) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  boost::asio::co_spawn(rt.executor(), fulfil(std::move(op), promise), boost::asio::detached);
  if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    // With no result there may be no T to return, and the coroutine may still be using the
    // caller's objects. Aborting ends the whole test process, not just this test.
    ADD_FAILURE() << "client operation did not complete";
    std::abort();
  }
  return future.get();
}

TEST_F(TagPushTest, APushReachesEveryConnectionOfItsAccountOnly) {
  user("ann-sub", "ann");
  user("bob-sub", "bob");
  start_hub();
  auto a1 = connect("ann-sub");
  auto b = connect("bob-sub");
  auto anonymous = connect("");
  // Reading the marker here means the account is in the table before the first push, so the counts
  // below do not race with the subscription.
  subscribe(*a1);
  subscribe(*b);

  // The account's second connection is the client library's own tag inbox.
  Runtime client_rt{2};
  // The bearer is set apart from the dial call, so it has to be in place before dialling.
  // `substr(7)` cuts the leading "Bearer " and leaves the bare token.
  set_signal_bearer(bearer_for(jwks_, clock_, "ann-sub").substr(7));
  auto stream = on(client_rt, dial_signal(fmt::format("ws://127.0.0.1:{}/ws", hub_->port)));
  // Cleared before the assertion, because a failed ASSERT_TRUE leaves the test at once and the
  // token would stay set for later tests.
  set_signal_bearer(std::nullopt);
  ASSERT_TRUE(stream) << stream.error().message;
  auto a2 = start_tag_inbox(std::move(*stream));
  const TagEvent marker{.kind = "contactRequest", .from = "zed", .replay = true};
  ASSERT_TRUE(a2.send_text(TAG_SUB));
  EXPECT_EQ(on(client_rt, a2.next_event()), marker);

  const TagEvent offer{.kind = "offer", .id = "o1", .from = "bob", .files = {{"a", 1}}, .total_bytes = 1};
  // The 2 stands for `a1` and `a2`; bob's connection and the anonymous one are not counted.
  EXPECT_EQ(hub_->push("ann-sub", offer), 2u);
  EXPECT_EQ(next_text(*a1), *encode_tag_event(offer));
  EXPECT_EQ(on(client_rt, a2.next_event()), offer);
  const TagEvent for_bob{.kind = "offerDeclined", .id = "o9"};
  EXPECT_EQ(hub_->push("bob-sub", for_bob), 1u);
  // Frames arrive in order, so finding this one next also proves that ann's offer never reached
  // bob. The anonymous client's error frame below proves the same for both pushes.
  EXPECT_EQ(next_text(*b), *encode_tag_event(for_bob));
  anonymous->text(TAG_SUB);
  EXPECT_EQ(next_text(*anonymous), error_frame("", MSG_TAG_NEEDS_SIGN_IN));

  // A second tagSub replays to its own connection only, and adds no second subscription.
  ASSERT_TRUE(a2.send_text(TAG_SUB));
  EXPECT_EQ(on(client_rt, a2.next_event()), marker);
  const TagEvent message{.kind = "message", .id = "m1", .from = "bob", .body = "hi", .ts = 7};
  EXPECT_EQ(hub_->push("ann-sub", message), 2u);
  // `a1` has read nothing since the offer, so getting `message` here shows that the replay asked
  // for by `a2` did not come to it as well.
  EXPECT_EQ(next_text(*a1), *encode_tag_event(message));
  EXPECT_EQ(on(client_rt, a2.next_event()), message);
  EXPECT_EQ(hub_->subscriptions("ann-sub"), 2u);
}

TEST_F(TagPushTest, ANinthConnectionTakesTheOldestPlace) {
  user("ann-sub", "ann");
  start_hub();
  std::vector<std::unique_ptr<RawWs>> c;
  for (int i = 0; i < 9; ++i) {
    c.push_back(connect("ann-sub"));
    subscribe(*c.back());
  }
  // An account holds eight places. The ninth `tagSub` puts out `c[0]`, the one that subscribed
  // first, without closing its connection.
  EXPECT_EQ(hub_->subscriptions("ann-sub"), 8u);
  const TagEvent first{.kind = "contactAccepted", .from = "bob"};
  EXPECT_EQ(hub_->push("ann-sub", first), 8u);
  for (int i = 1; i < 9; ++i) EXPECT_EQ(next_text(*c[i]), *encode_tag_event(first)) << i;
  // The first connection is still open and got nothing: its next frame is its own replay.
  subscribe(*c[0]);
  // By subscribing again `c[0]` came in as the newest and put out `c[1]`, so this push reaches
  // `c[2]` to `c[8]` and `c[0]`, again eight.
  const TagEvent second{.kind = "contactAccepted", .from = "cal"};
  EXPECT_EQ(hub_->push("ann-sub", second), 8u);
  EXPECT_EQ(next_text(*c[0]), *encode_tag_event(second));
  subscribe(*c[1]);  // dropped in turn, so its replay comes before anything pushed
  // Subscribing `c[1]` again puts out `c[2]` in turn, but `second` was queued for it before that,
  // so the loop can still start at 2.
  for (int i = 2; i < 9; ++i) EXPECT_EQ(next_text(*c[i]), *encode_tag_event(second)) << i;
}

TEST_F(TagPushTest, ClosedConnectionsLeaveTheTable) {
  user("ann-sub", "ann");
  start_hub();
  auto a = connect("ann-sub"), b = connect("ann-sub"), c = connect("ann-sub");
  for (auto* ws : {a.get(), b.get(), c.get()}) subscribe(*ws);
  a->close_with(1000);
  EXPECT_TRUE(a->reaches_end());
  // The client seeing the end of its connection does not mean the hub has finished its own
  // teardown, so the table is polled.
  ASSERT_TRUE(comes_about([&] { return hub_->subscriptions("ann-sub") == 2; }));
  const TagEvent event{.kind = "offerCanceled", .id = "o1"};
  EXPECT_EQ(hub_->push("ann-sub", event), 2u);
  EXPECT_TRUE(hub_->online("ann-sub"));
  b.reset();
  c.reset();
  // `subscriptions` gives 0 both for a missing entry and for an empty one. `has_entry` tells them
  // apart: the account's entry itself must go with its last connection.
  ASSERT_TRUE(comes_about([&] { return !hub_->has_entry("ann-sub"); }));
  EXPECT_FALSE(hub_->online("ann-sub"));
  EXPECT_EQ(hub_->push("ann-sub", event), 0u);
}

TEST_F(TagPushTest, AConnectionThatNeverReadsCostsOthersNothing) {
  user("ann-sub", "ann");
  start_hub();
  // Built directly because `connect` does not take the last argument, so the `limits` frame has to
  // be read here by hand. After `subscribe` this client reads nothing more.
  auto stuck = std::make_unique<RawWs>(hub_->port, "Authorization: " + bearer_for(jwks_, clock_, "ann-sub") + "\r\n",
                                       4096);
  ASSERT_EQ(next_text(*stuck).substr(0, 16), R"({"type":"limits")");
  subscribe(*stuck);
  auto reader = connect("ann-sub");
  subscribe(*reader);
  // Frames big enough that the stuck client's socket buffers fill well before the end.
  constexpr int EVENTS = 10000, BATCH = 100;
  const std::string body(2000, 'x');
  const auto event = [&](int i) { return TagEvent{.kind = "message", .id = std::to_string(i), .body = body}; };
  std::vector<std::size_t> counts;
  bool in_order = true;
  // The reader takes in each batch before the next one starts, so it is never more than 100 frames
  // behind. Pushing all 10000 first could fill its queue too, and a count of 1 would no longer
  // point to the stuck client. After a first mismatch `in_order` stops the reading, so later
  // counts may then fail as well.
  for (int at = 0; at < EVENTS; at += BATCH) {
    for (int i = at; i < at + BATCH; ++i) counts.push_back(hub_->push("ann-sub", event(i)));
    for (int i = at; i < at + BATCH; ++i) in_order = in_order && next_text(*reader) == *encode_tag_event(event(i));
  }
  EXPECT_TRUE(in_order);
  // Once the stuck queue and the socket buffers behind it are full, every push reaches the reader
  // alone. While the kernel still takes bytes the stuck writer may free a place now and then, so
  // the refusals need not start at one clean point; long before the end they have.
  EXPECT_EQ(counts.front(), 2u);
  EXPECT_TRUE(std::all_of(counts.end() - BATCH, counts.end(), [](std::size_t n) { return n == 1; }));
  // The stuck client had read its `limits` and marker frames, so its queue began empty and had to
  // take a full OUTBOUND_CAPACITY of events before it could refuse one.
  EXPECT_GE(std::count(counts.begin(), counts.end(), 2u), static_cast<long>(OUTBOUND_CAPACITY));
  // A refused push loses the event for that connection but does not take its subscription away.
  EXPECT_EQ(hub_->subscriptions("ann-sub"), 2u);
}

TEST_F(TagPushTest, TagSubWithoutSignInOrWithoutStore) {
  start_hub();
  auto nobody = connect("");
  nobody->text(TAG_SUB);
  // Written out in full, not built with `error_frame`, so that the text on the wire is itself
  // under test.
  EXPECT_EQ(next_text(*nobody), R"({"type":"error","code":"","payload":{"message":"tag requires sign-in"}})");
  // Still usable: it can join a room.
  auto other = connect("");
  nobody->text(R"({"type":"join","code":"K","role":"sender"})");
  other->text(R"({"type":"join","code":"K","role":"receiver"})");
  EXPECT_EQ(next_text(*nobody), peer_joined_frame("K"));
  EXPECT_FALSE(hub_->has_entry(""));

  // The old hub is stopped and joined first. Assigning alone would run both for a moment, since
  // the new one is built before the old pointer is released.
  hub_.reset();
  start_hub(TagWsHubOptions{});
  auto ann = connect("ann-sub");
  // Without a store `tagSub` gets no answer, and silence cannot be read. The join with a
  // 200-character code is sent to force a reply: its error being the next frame shows that nothing
  // came before it.
  ann->text(TAG_SUB);
  ann->text(R"({"type":"join","code":")" + std::string(200, 'x') + R"(","role":"sender"})");
  EXPECT_EQ(next_text(*ann), error_frame("", MSG_CODE_TOO_LONG));
  EXPECT_FALSE(hub_->has_entry("ann-sub"));
}

// Writes offers and messages straight into the tables, so a test can set states, times and
// malformed file lists as it likes before the hub replays them.
class TagReplayTest : public TagPushTest {
 protected:
  // `room` goes into the SQL unquoted so that NULL can be passed; a real value must bring its own
  // quotes, as in "'t#ab'". `created` also fills `updated_at`, and `file_count` is 1 whatever
  // `files` holds.
  void offer(const std::string& id, const std::string& from, const std::string& to, const std::string& state,
             std::int64_t created, std::int64_t expires, const std::string& files = R"([{"n":"a","s":3}])",
             std::int64_t total = 3, const std::string& room = "NULL") {
    sql(fmt::format("INSERT INTO tag_offers (id, sender_sub, recipient_sub, files_json, file_count, total_bytes, "
                    "state, room_token, created_at, updated_at, expires_at) VALUES ('{}', '{}', '{}', '{}', 1, {}, "
                    "'{}', {}, {}, {}, {})",
                    id, from, to, files, total, state, room, created, created, expires));
  }
  void messages(const std::string& from, const std::string& to, int n, const std::string& prefix = "m") {
    // Padding to three digits makes text order match number order up to 999: row 7 is m007, with
    // body "body 7" and creation time 7.
    sql(fmt::format("INSERT INTO tag_messages (id, sender_sub, recipient_sub, body, created_at) SELECT '{0}' || "
                    "lpad(i::text, 3, '0'), '{1}', '{2}', 'body ' || i, i FROM generate_series(1, {3}) AS i",
                    prefix, from, to, n));
  }
  std::string offer_state(const std::string& id) {
    return sql("SELECT state FROM tag_offers WHERE id = '" + id + "'")[0][0].as<std::string>();
  }
  std::vector<std::string> replayed(RawWs& c, std::size_t n) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(next_text(c));
    return out;
  }
};

TEST_F(TagReplayTest, EveryKindInItsOrderWithMembersLeftOutWhenUnset) {
  user("ann-sub", "ann");
  user("bob-sub", "bob");
  user("cal-sub", "cal");
  sql("UPDATE tag_users SET pubkey = NULL WHERE tag = 'cal'");
  // Only ann's `pending_in` row gives her a contact request. Her `pending_out` row and the row
  // held by bob must stay out of the replay.
  sql("INSERT INTO tag_contacts VALUES ('ann-sub', 'bob-sub', 'pending_in', 5, 5), "
      "('ann-sub', 'cal-sub', 'pending_out', 1, 1), ('bob-sub', 'ann-sub', 'pending_in', 1, 1)");
  const auto t = now();
  // Rows go in out of order on purpose: o2 before o1 here and a2 before a1 below. The replay sorts
  // offers by creation time, and a1 and a2, both created at 40, come out by id.
  offer("o2", "bob-sub", "ann-sub", "delivered", 20, t + 100, R"([["x.bin",7]])", 7);
  // The text after the JSON and the negative total leave o1 without `files` and `totalBytes`; o3
  // loses both through an empty list and a zero.
  offer("o1", "bob-sub", "ann-sub", "created", 10, t + 100, "[{\"n\":\"a\",\"s\":3}] tail", -4);
  offer("o3", "cal-sub", "ann-sub", "created", 30, t + 50, "[]", 0);
  // An offer expiring exactly now is already closed: with the clock at t, t + 50 is replayed,
  // while t and t - 1 are not.
  offer("o-now", "bob-sub", "ann-sub", "created", 15, t);
  offer("o-old", "bob-sub", "ann-sub", "created", 16, t - 1);
  offer("o-declined", "bob-sub", "ann-sub", "declined", 17, t + 100);
  offer("o-out", "ann-sub", "bob-sub", "created", 18, t + 100);
  // Accepted offers go back to their sender, and expiry does not hold them back: a2 ended at t -
  // 100 and is still replayed. Only a2 has a room, so only its frame carries one.
  offer("a2", "ann-sub", "cal-sub", "accepted", 40, t - 100, "[]", 0, "'t#ab'");
  offer("a1", "ann-sub", "bob-sub", "accepted", 40, t + 100);
  messages("bob-sub", "ann-sub", 2);
  messages("ann-sub", "bob-sub", 1, "x");
  start_hub();
  auto ann = connect("ann-sub");
  ann->text(TAG_SUB);
  const auto expires = std::to_string(t + 100);
  const std::vector<std::string> first{
      MARKER_FRAME,
      tag_frame_text(R"({"from":"bob","kind":"contactRequest","replay":true})"),
      tag_frame_text(R"({"expiresAt":)" + expires + R"(,"from":"bob","id":"o1","key":"key-bob","kind":"offer","replay":true})"),
      tag_frame_text(R"({"expiresAt":)" + expires +
                     R"(,"files":[{"n":"x.bin","s":7}],"from":"bob","id":"o2","key":"key-bob","kind":"offer",)"
                     R"("replay":true,"totalBytes":7})"),
      tag_frame_text(R"({"expiresAt":)" + std::to_string(t + 50) + R"(,"from":"cal","id":"o3","kind":"offer","replay":true})"),
      tag_frame_text(R"({"from":"bob","id":"a1","kind":"offerAccepted","replay":true})"),
      tag_frame_text(R"({"from":"cal","id":"a2","kind":"offerAccepted","replay":true,"room":"t#ab"})"),
      tag_frame_text(R"({"body":"body 1","from":"bob","id":"m001","kind":"message","replay":true,"ts":1})"),
      tag_frame_text(R"({"body":"body 2","from":"bob","id":"m002","kind":"message","replay":true,"ts":2})"),
  };
  EXPECT_EQ(replayed(*ann, first.size()), first);
  // Again: the open offers come back, the delivered messages do not.
  ann->text(TAG_SUB);
  const std::vector<std::string> second(first.begin(), first.end() - 2);
  EXPECT_EQ(replayed(*ann, second.size()), second);
  // The marker coming straight after the expected frames proves that the second replay ended
  // there, with no messages behind it.
  subscribe(*ann);
  EXPECT_EQ(offer_state("o1"), "delivered");
  EXPECT_EQ(offer_state("o3"), "delivered");
  EXPECT_EQ(offer_state("o-now"), "created");
  EXPECT_EQ(offer_state("o-old"), "created");
  EXPECT_EQ(offer_state("o-out"), "created");
  EXPECT_EQ(count("SELECT count(*) FROM tag_messages WHERE delivered_at IS NOT NULL"), 2);
  // The delivery time is the hub clock's, which stands still at t during the test.
  EXPECT_EQ(count("SELECT count(*) FROM tag_messages WHERE delivered_at = " + std::to_string(t)), 2);
}

TEST_F(TagReplayTest, TheNewestTwoHundredMessagesThenTheRest) {
  user("ann-sub", "ann");
  user("bob-sub", "bob");
  messages("bob-sub", "ann-sub", 250);
  start_hub();
  auto ann = connect("ann-sub");
  const auto message_frame = [](int i) {
    return tag_frame_text(fmt::format(R"({{"body":"body {0}","from":"bob","id":"m{0:03}","kind":"message",)"
                                      R"("replay":true,"ts":{0}}})",
                                      i));
  };
  // With 250 waiting, the first replay takes the newest 200, m051 to m250, and sends them oldest
  // first. The second takes the remaining 50.
  std::vector<std::string> newest, oldest;
  for (int i = 51; i <= 250; ++i) newest.push_back(message_frame(i));
  for (int i = 1; i <= 50; ++i) oldest.push_back(message_frame(i));
  subscribe(*ann);
  EXPECT_EQ(replayed(*ann, 200), newest);
  subscribe(*ann);
  EXPECT_EQ(replayed(*ann, 50), oldest);
  // The third replay holds the marker alone, so the live push is the very next frame.
  subscribe(*ann);
  const TagEvent after{.kind = "offerCanceled", .id = "o1"};
  EXPECT_EQ(hub_->push("ann-sub", after), 1u);
  EXPECT_EQ(next_text(*ann), *encode_tag_event(after));
  EXPECT_EQ(count("SELECT count(*) FROM tag_messages WHERE delivered_at IS NULL"), 0);
}

TEST_F(TagReplayTest, OnlyWhatTheQueueTookIsMarked) {
  user("ann-sub", "ann");
  user("bob-sub", "bob");
  for (int i = 1; i <= 3; ++i) offer("o" + std::to_string(i), "bob-sub", "ann-sub", "created", i, now() + 100);
  messages("bob-sub", "ann-sub", 30);
  start_hub();
  // The replay is called directly with a queue of ten that nobody reads, so no place comes free
  // while it runs.
  auto [tx, rx] = make_outbound_queue(10);
  auto queued = hub_->run(replay_tag_events(hub_->state->tags, "ann-sub", tx));
  ASSERT_TRUE(queued) << queued.error().message;
  // Ten places take the marker, three offers and six messages. The other 24 messages must stay
  // unmarked, or a later replay would leave them out.
  EXPECT_EQ(*queued, 10u);
  EXPECT_EQ(rx.size(), 10u);
  EXPECT_EQ(count("SELECT count(*) FROM tag_offers WHERE state = 'delivered'"), 3);
  EXPECT_EQ(count("SELECT count(*) FROM tag_messages WHERE delivered_at IS NOT NULL"), 6);
  EXPECT_EQ(count("SELECT count(*) FROM tag_messages WHERE delivered_at IS NOT NULL AND id <= 'm006'"), 6);

  // Offers already delivered but still open are replayed again, so o1 takes the second place and
  // o4, which never got into the queue, stays "created".
  auto [tx2, rx2] = make_outbound_queue(2);
  for (int i = 4; i <= 5; ++i) offer("o" + std::to_string(i), "bob-sub", "ann-sub", "created", i, now() + 100);
  queued = hub_->run(replay_tag_events(hub_->state->tags, "ann-sub", tx2));
  ASSERT_TRUE(queued);
  EXPECT_EQ(*queued, 2u);  // the marker and o1
  EXPECT_EQ(offer_state("o4"), "created");
  EXPECT_EQ(count("SELECT count(*) FROM tag_messages WHERE delivered_at IS NOT NULL"), 6);
}

TEST_F(TagReplayTest, AFailedReplaySendsNothingAndKeepsTheSubscription) {
  user("ann-sub", "ann");
  user("bob-sub", "bob");
  offer("o1", "bob-sub", "ann-sub", "created", 1, now() + 100);
  messages("bob-sub", "ann-sub", 1);
  // Contacts and offers can still be read and only the messages fail, so this shows that nothing
  // is queued, not even the marker, until every read has succeeded.
  sql("REVOKE SELECT ON tag_messages FROM quarn");
  start_hub();
  LogCapture log;
  auto ann = connect("ann-sub");
  ann->text(TAG_SUB);
  const TagEvent live{.kind = "offerCanceled", .id = "o9"};
  // `subscribe` cannot be used, as no marker will come. Waiting for the table entry and then for
  // the failure line makes sure the replay is over before the live push.
  ASSERT_TRUE(comes_about([&] { return hub_->subscriptions("ann-sub") == 1; }));
  ASSERT_TRUE(comes_about([&] { return log.has(R"("event":"tag_replay_failed")"); })) << log.text();
  EXPECT_EQ(hub_->push("ann-sub", live), 1u);
  EXPECT_EQ(next_text(*ann), *encode_tag_event(live));
  EXPECT_EQ(offer_state("o1"), "created");
  EXPECT_TRUE(log.has(R"("event":"tag_sub","session":)")) << log.text();
  // The log names the account by a short hash, not by its subject.
  EXPECT_TRUE(log.has(R"(,"user_id":")" + short_hash_hex("ann-sub") + R"(","error":")")) << log.text();

  // Without a database the replay says so in the status's words.
  hub_.reset();
  start_hub(TagWsHubOptions{.pool = std::make_shared<ConnectionPool>(
                                "postgresql://quarn@127.0.0.1:1/none?connect_timeout=5", HUB_POOL_SIZE)});
  auto again = connect("ann-sub");
  again->text(TAG_SUB);
  // The capture still holds the lines of the first hub, so the wait looks for words that belong to
  // this failure.
  ASSERT_TRUE(comes_about([&] { return log.has("db unavailable (500 Internal Server Error)"); })) << log.text();
  // A live push goes by the subscriber table and still arrives with the database out of reach.
  EXPECT_EQ(hub_->push("ann-sub", live), 1u);
  EXPECT_EQ(next_text(*again), *encode_tag_event(live));
}

}  // namespace
}  // namespace quarn::hub
