// The tag-event frame byte for byte, the files summary's reader, and the subscription table's
// operations on queues held by the test.
#include "signal-server/signalling/tag_events.hpp"

#include <gtest/gtest.h>

#include "signal-server/state/hub_state.hpp"
#include "signal-server/tests/auth_fixture.hpp"

namespace quarn::hub {
namespace {

using testing::run_task;

// Checks the tag-event encoder, the file-list decoder and the subscriber table directly, with no
// socket in between. The encoder and decoder tests run tables of inputs against exact expected
// results. The table tests subscribe the sending half of a queue, then compare the count a push
// returns with what the queues and the table hold. A test ends a subscriber by destroying its
// receiver, and the table learns of that on the next push or online check.
TEST(TagEventFrame, PayloadMembersInNameOrderAndOnlyWhenSet) {
  const std::string head = R"({"type":"tagEvent","code":"","payload":)";
  struct Case {
    TagEvent event;
    std::string payload;
  };
  // Member order is part of the expected text: "expiresAt" comes before "files" whatever the order
  // in the struct. Unset members are left out, but a file of size 0 still gets its "s":0.
  // 18446744073709551615 is the largest unsigned 64-bit value, so passing the size through a
  // signed type would show here.
  const Case cases[] = {
      {TagEvent{.kind = "offerDeclined"}, R"({"kind":"offerDeclined"})"},
      {TagEvent{.kind = "offer",
                .id = "o1",
                .from = "ann",
                .files = {{"a \"b\".txt", 12}, {"c", 0}},
                .total_bytes = 18446744073709551615u,
                .key = "K",
                .expires_at = 1900000000},
       R"({"expiresAt":1900000000,"files":[{"n":"a \"b\".txt","s":12},{"n":"c","s":0}],"from":"ann","id":"o1",)"
       R"("key":"K","kind":"offer","totalBytes":18446744073709551615})"},
      {TagEvent{.kind = "message", .id = "m1", .from = "bob", .body = "hi\n", .ts = -5, .replay = true},
       R"({"body":"hi\n","from":"bob","id":"m1","kind":"message","replay":true,"ts":-5})"},
      {TagEvent{.kind = "offerAccepted", .id = "o2", .room = "t#00", .expires_at = -1, .replay = true},
       R"({"expiresAt":-1,"id":"o2","kind":"offerAccepted","replay":true,"room":"t#00"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_tag_event(c.event), head + c.payload + "}") << c.payload;
}

TEST(TagEventFrame, TheSameTextAsTheEnvelopeWriter) {
  // These events stress the escaping and the number range: control bytes, the byte 0xff that is
  // not valid UTF-8, a quote, a four-byte character and both ends of the signed 64-bit range.
  const TagEvent events[] = {
      {.kind = "message", .id = "m\1", .from = "b\x02", .body = std::string("\x01\x7f\xff\xc3\xa9 \"q\"\t"), .ts = 1},
      {.kind = "", .files = {{"", 0}}, .expires_at = INT64_MIN, .ts = INT64_MAX, .replay = true},
      {.kind = "offer", .files = {{"\xf0\x9f\x98\x80", 1}, {"/", 2}}, .total_bytes = 1, .key = "k", .room = "r"},
  };
  // The two sides take different paths: one encodes the event directly, the other turns it into a
  // generic value first. A change to escaping or member order in one of them has to be made in the
  // other.
  for (const auto& e : events)
    EXPECT_EQ(encode_tag_event(e), encode_envelope(Envelope{MsgKind::TagEvent, "", std::nullopt, to_value(e)}));
}

TEST(TagFilesSummary, ObjectsOrPairsWithNothingAfterTheList) {
  const std::vector<TagFile> two{{"a.txt", 1}, {"b", 18446744073709551615u}};
  struct Case {
    std::string text;
    std::optional<std::vector<TagFile>> files;  // none: refused
  };
  // An entry may be an object with its members in any order and extra ones such as "x", or a pair
  // of name and size; one list may mix both. A repeated "n", a pair of one or three elements and a
  // negative size refuse the whole list.
  const Case cases[] = {
      {R"([{"n":"a.txt","s":1},{"n":"b","s":18446744073709551615}])", two},
      {" [ [\"a.txt\", 1] ,\n{\"s\":18446744073709551615,\"x\":[null],\"n\":\"b\"} ] \t", two},
      {"[]", std::vector<TagFile>{}},
      {R"([{"n":"a.txt","s":1}] x)", std::nullopt},
      {R"([{"n":"a.txt","s":1}][])", std::nullopt},
      {R"({"n":"a.txt","s":1})", std::nullopt},
      {R"([{"n":"a.txt"}])", std::nullopt},
      {R"([{"n":"a","n":"b","s":1}])", std::nullopt},
      {R"([["a.txt"]])", std::nullopt},
      {R"([["a.txt",1,2]])", std::nullopt},
      {R"([{"n":"a.txt","s":-1}])", std::nullopt},
      {"", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    auto files = decode_tag_file(c.text);
    // An accepted empty list and a refusal are different results: "[]" gives a vector without
    // elements, while "null" and the empty text give no vector.
    if (c.files)
      EXPECT_EQ(files, *c.files) << c.text;
    else
      EXPECT_FALSE(files) << c.text;
  }
}

class TagTable : public ::testing::Test {
 protected:
  // The receiver sits behind a pointer so that a test can destroy it with rx.reset() while still
  // holding the sender.
  struct Queue {
    OutboundSender tx;
    std::unique_ptr<OutboundReceiver> rx;
  };
  Queue queue(std::size_t capacity = OUTBOUND_CAPACITY) {
    auto [tx, rx] = make_outbound_queue(capacity);
    return Queue{std::move(tx), std::make_unique<OutboundReceiver>(std::move(rx))};
  }
  void subscribe(const std::string& sub, const Queue& q) { run_task(rt_, subscribe_tag_events(state_, sub, q.tx)); }
  std::size_t push(const std::string& sub, const TagEvent& e) { return run_task(rt_, push_tag_event(state_, sub, e)); }
  bool online(const std::string& sub) { return run_task(rt_, tag_user_online(state_, sub)); }
  // Reads the table without pruning it, so closed queues still count. A missing entry and an empty
  // one both give 0, which is why has_entry exists.
  std::size_t listed(const std::string& sub) {
    const auto it = state_.tag_subscribers.by_user.find(sub);
    return it == state_.tag_subscribers.by_user.end() ? 0 : it->second.size();
  }
  bool has_entry(const std::string& sub) { return state_.tag_subscribers.by_user.contains(sub); }

  Runtime rt_{1};
  HubState state_{HubConfig{}, AuthState{}, nullptr, DbHandle{}, default_budget_limits()};
  const TagEvent event_{.kind = "offerCanceled", .id = "o1"};
  const std::string frame_ = *encode_tag_event(event_);
};

TEST_F(TagTable, ClosedQueuesArePrunedAndAnEmptyEntryGoes) {
  auto a = queue(), b = queue(), c = queue();
  for (const auto* q : {&a, &b, &c}) subscribe("ann", *q);
  subscribe("ann", b);  // the same queue again changes nothing
  EXPECT_EQ(listed("ann"), 3u);
  // The table still lists three queues here. The push finds b closed, counts the two deliveries to
  // a and c, and takes b out.
  b.rx.reset();
  EXPECT_EQ(push("ann", event_), 2u);
  EXPECT_EQ(listed("ann"), 2u);
  EXPECT_EQ(a.rx->size(), 1u);
  EXPECT_EQ(c.rx->size(), 1u);
  EXPECT_TRUE(online("ann"));
  EXPECT_EQ(listed("ann"), 2u);

  a.rx.reset();
  c.rx.reset();
  EXPECT_EQ(push("ann", event_), 0u);
  EXPECT_FALSE(has_entry("ann"));
  EXPECT_FALSE(online("ann"));

  auto d = queue();
  subscribe("bob", d);
  d.rx.reset();
  // No push comes before this check, so it is the online check itself that prunes the closed queue
  // and removes bob's entry.
  EXPECT_FALSE(online("bob"));
  EXPECT_FALSE(has_entry("bob"));
  // Asking about an unknown user must not create an entry for them, as a lookup with operator[]
  // would.
  EXPECT_EQ(push("nobody", event_), 0u);
  EXPECT_FALSE(has_entry("nobody"));
  EXPECT_FALSE(online("nobody"));
  EXPECT_FALSE(has_entry("nobody"));
}

TEST_F(TagTable, AFullQueueMissesTheEventAndStaysSubscribed) {
  auto small = queue(2), big = queue();
  subscribe("ann", small);
  subscribe("ann", big);
  EXPECT_EQ(push("ann", event_), 2u);
  EXPECT_EQ(push("ann", event_), 2u);
  // The small queue already holds its two frames, so the count is the delivery to the big one
  // alone.
  EXPECT_EQ(push("ann", event_), 1u);
  EXPECT_EQ(listed("ann"), 2u);
  EXPECT_EQ(small.rx->size(), 2u);
  (void)run_task(rt_, small.rx->next());
  // Reading one frame made room, so both queues take this event. The big queue missed none of the
  // four pushes; the small one lost the third for good.
  EXPECT_EQ(push("ann", event_), 2u);
  EXPECT_EQ(big.rx->size(), 4u);
}

TEST_F(TagTable, DisconnectAndForgetRemove) {
  auto a = queue(), b = queue(), c = queue();
  subscribe("ann", a);
  subscribe("ann", b);
  subscribe("bob", c);
  // The sender tells which of ann's queues goes; b stays subscribed.
  run_task(rt_, drop_tag_subscriber(state_, "ann", a.tx));
  EXPECT_EQ(listed("ann"), 1u);
  EXPECT_EQ(push("ann", event_), 1u);
  EXPECT_EQ(b.rx->size(), 1u);
  run_task(rt_, drop_tag_subscriber(state_, "ann", b.tx));
  EXPECT_FALSE(has_entry("ann"));
  run_task(rt_, drop_tag_subscriber(state_, "nobody", b.tx));

  // Unlike the drop above, this takes no sender and removes the user's whole entry.
  run_task(rt_, forget_tag_subscribers(state_, "bob"));
  EXPECT_FALSE(has_entry("bob"));
  EXPECT_EQ(push("bob", event_), 0u);
  EXPECT_FALSE(c.tx.closed());  // the connection itself stays
}

TEST_F(TagTable, ANeverReadQueueHoldsItsCapacityAndThePushGoesOn) {
  auto stuck = queue(), reader = queue();
  subscribe("ann", stuck);
  subscribe("ann", reader);
  std::vector<std::size_t> counts;
  // The reader is emptied after each push and so never fills, while stuck is never read. The 300
  // rounds must be at least OUTBOUND_CAPACITY for the size check below to hold.
  for (int i = 0; i < 300; ++i) {
    counts.push_back(push("ann", TagEvent{.kind = "message", .id = std::to_string(i)}));
    (void)run_task(rt_, reader.rx->next());
  }
  EXPECT_EQ(stuck.rx->size(), OUTBOUND_CAPACITY);
  for (std::size_t i = 0; i < counts.size(); ++i) EXPECT_EQ(counts[i], i < OUTBOUND_CAPACITY ? 2u : 1u) << i;
  EXPECT_EQ(listed("ann"), 2u);
}

}  // namespace
}  // namespace quarn::hub
