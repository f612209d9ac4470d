// Messages end to end: the trust rule, the size and mailbox limits, delivery by push or by reading,
// history pages, deletion, and the one budget the three routes share.

#include <thread>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "core/json_writer.hpp"
#include "signal-server/tests/tag_push_fixture.hpp"

namespace quarn::hub::testing {
namespace {

// Both pointers are dereferenced unchecked, so the key must be present. The reference points into
// `v`, so the parsed document has to outlive it.
const json::Value& at(const json::Value& v, std::string_view key) { return *v.as_object()->find(key); }
std::string text_at(const json::Value& v, std::string_view key) { return *at(v, key).as_string(); }
// Non-negative numbers read as unsigned.
std::int64_t int_at(const json::Value& v, std::string_view key) {
  return static_cast<std::int64_t>(*at(v, key).as_uint());
}
const json::Array& list_at(const json::Value& v, std::string_view key) { return *at(v, key).as_array(); }

class TagMessages : public TagPushTest {
 protected:
  // A skip in the base SetUp returns from that call alone, hence the second look at IsSkipped
  // before a hub is started. Ann and bob begin as trusted contacts; cat has a handle but no
  // contact, which tests of refusal and late trust rely on.
  void SetUp() override {
    TagPushTest::SetUp();
    if (IsSkipped()) return;
    start_hub();
    user("ann-sub", "ann");
    user("bob-sub", "bob");
    user("cat-sub", "cat");
    trust("ann-sub", "bob-sub");
  }

  // Trust is a pair of rows, one owned by each side, so a test that needs it in both directions
  // makes one call.
  void trust(const std::string& a, const std::string& b) {
    sql(fmt::format("INSERT INTO tag_contacts VALUES ('{0}', '{1}', 'trusted', 1, 1), ('{1}', '{0}', 'trusted', 1, 1)",
                    a, b));
  }

  // An empty `sub` sends no Authorization header, which is how a test asks without signing in. A
  // body needs POST, since no length is announced for other methods.
  Answer call(const std::string& sub, const std::string& method, const std::string& target,
              const std::string& body = {}) {
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: hub\r\nConnection: close\r\n";
    if (!sub.empty()) req += "Authorization: " + bearer_for(jwks_, clock_, sub) + "\r\n";
    if (method == "POST") {
      req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    }
    return parse_answer(http_request(hub_->port, req + "\r\n" + body));
  }
  // The JSON writer escapes the text, so bodies with tabs, line ends or quotes reach the hub as
  // the test wrote them.
  Answer send(const std::string& sub, const std::string& to, const std::string& body) {
    std::string doc;
    json::Writer(doc).begin_object().key("to").string(to).key("body").string(body).end_object();
    return call(sub, "POST", "/tag/messages", doc);
  }
  Answer history(const std::string& sub, const std::string& query) {
    return call(sub, "GET", "/tag/messages?" + query);
  }
  // Seeded waiting messages, `n` of them from `from` to `to`, ids "{prefix}{i}".
  void seed(const std::string& from, const std::string& to, int n, const std::string& prefix) {
    // Rows go straight into the table, past the trust rule, the mailbox limit, the request budget
    // and any push. With prefix "w" and n = 499 the ids are w1 to w499.
    sql(fmt::format("INSERT INTO tag_messages (id, sender_sub, recipient_sub, body, created_at) "
                    "SELECT '{0}' || i, '{1}', '{2}', 'b' || i, i FROM generate_series(1, {3}) i",
                    prefix, from, to, n));
  }
  std::int64_t waiting(const std::string& from, const std::string& to) {
    return count(fmt::format(
        "SELECT count(*) FROM tag_messages WHERE sender_sub = '{}' AND recipient_sub = '{}' AND delivered_at IS NULL",
        from, to));
  }
};

TEST_F(TagMessages, OnlyMutualContactsExchangeMessages) {
  // Ann has asked cat and cat has not answered yet. The pending pair is refused in both
  // directions, and it is what cat accepts further down.
  sql("INSERT INTO tag_contacts VALUES ('ann-sub', 'cat-sub', 'pending_out', 1, 1), "
      "('cat-sub', 'ann-sub', 'pending_in', 1, 1)");
  struct Case {
    const char* sub;
    const char* to;
    int status;
    const char* error;
  };
  // A pending contact, "ab" and an unknown handle get the same answer, so a sender cannot tell
  // them apart. new-sub shows the order: its missing handle is reported before anything about
  // "a-b". "@BOB" reaches bob, so a leading @ and letter case do not matter.
  const Case cases[] = {
      {"ann-sub", "cat", 409, "not a trusted contact"},  {"cat-sub", "ann", 409, "not a trusted contact"},
      {"ann-sub", "ab", 409, "not a trusted contact"},   {"ann-sub", "nobody", 409, "not a trusted contact"},
      {"new-sub", "a-b", 409, "claim a tag first"},      {"ann-sub", "@BOB", 200, nullptr},
      {"bob-sub", "ann", 200, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} to {}", c.sub, c.to));
    const auto reply = send(c.sub, c.to, "hi");
    EXPECT_EQ(reply.status, c.status);
    if (c.error) {
      EXPECT_EQ(reply.body, error_body(c.error));
    }
  }
  // Just the two sends answered 200 left a row. Two more follow once cat accepts, and the two
  // refused after ann removes cat add none, which makes 4 at the end.
  EXPECT_EQ(count("SELECT count(*) FROM tag_messages"), 2);
  EXPECT_EQ(call("cat-sub", "POST", "/tag/contacts/accept", R"({"tag":"ann"})").status, 200);
  EXPECT_EQ(send("cat-sub", "ann", "now").status, 200);
  EXPECT_EQ(send("ann-sub", "cat", "yes").status, 200);
  EXPECT_EQ(call("ann-sub", "DELETE", "/tag/contacts/cat").status, 200);
  EXPECT_EQ(send("cat-sub", "ann", "gone").status, 409);
  EXPECT_EQ(send("ann-sub", "cat", "gone").status, 409);
  EXPECT_EQ(count("SELECT count(*) FROM tag_messages"), 4);
}

TEST_F(TagMessages, SizeAndBlankLimits) {
  const std::string ideo = "\xe4\xb8\x80";  // one character, three bytes
  std::string many_ideo;
  // 1366 characters of three bytes make 4098 bytes. The limit of 4096 therefore counts bytes, as a
  // limit on characters would let this body through.
  for (int i = 0; i < 1366; ++i) many_ideo += ideo;
  struct Case {
    std::string body;
    const char* error;  // nullptr: stored as sent
  };
  // 5000 spaces are reported as empty and not as too long, so the blank check comes before the
  // size check. The ideographic space counts as blank too. Spaces around real text are kept and
  // measured: 4096 letters and one space are 4097 bytes, one too many.
  const Case cases[] = {
      {std::string(4096, 'x'), nullptr},
      {std::string(4096, 'x') + " ", "message too long"},
      {many_ideo, "message too long"},
      {" \t\r\n", "empty message"},
      {"\xe3\x80\x80 ", "empty message"},
      {std::string(5000, ' '), "empty message"},
      {"  kept  ", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.size());
    const auto reply = send("ann-sub", "bob", c.body);
    if (c.error) {
      EXPECT_EQ(reply.status, 400);
      EXPECT_EQ(reply.body, error_body(c.error));
      continue;
    }
    ASSERT_EQ(reply.status, 200) << reply.body;
    const auto id = text_at(*json::parse(reply.body), "id");
    EXPECT_EQ(sql(fmt::format("SELECT body FROM tag_messages WHERE id = '{}'", id))[0][0].as<std::string>(), c.body);
  }
}

TEST_F(TagMessages, MailboxHoldsFiveHundredWaiting) {
  // Seeding 499 rows and sending one puts the mailbox exactly at its limit of 500 without spending
  // the sender's request budget.
  seed("ann-sub", "bob-sub", 499, "w");
  EXPECT_EQ(send("ann-sub", "bob", "500th").status, 200);
  const auto full = send("ann-sub", "bob", "501st");
  EXPECT_EQ(full.status, 429);
  EXPECT_EQ(full.body, error_body("recipient mailbox full"));
  EXPECT_EQ(waiting("ann-sub", "bob-sub"), 500);
  // Reading a page frees what it showed.
  EXPECT_EQ(history("bob-sub", "peer=ann&limit=1").status, 200);
  // The page with limit=1 marked one message as delivered, so 499 wait and one more fits.
  EXPECT_EQ(send("ann-sub", "bob", "again").status, 200);
}

TEST_F(TagMessages, DeliveryByPushOrLater) {
  auto bob = connect("bob-sub");
  // Bob has to be subscribed before the send, or the message would wait in his mailbox and not be
  // pushed.
  subscribe(*bob);
  const auto sent = send("ann-sub", "bob", " hello ");
  ASSERT_EQ(sent.status, 200);
  const auto doc = json::parse(sent.body);
  const auto id = text_at(*doc, "id");
  const auto ts = int_at(*doc, "ts");
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(next_text(*bob), tag_frame_text(fmt::format(R"({{"body":" hello ","from":"ann","id":"{}","kind":"message",)"
                                                        R"("ts":{}}})",
                                                        id, ts)));
  // A pushed message carries its creation time as its delivery time, so it does not count as
  // waiting.
  EXPECT_EQ(count(fmt::format("SELECT count(*) FROM tag_messages WHERE id = '{}' AND delivered_at = created_at", id)),
            1);

  // A subscription whose queue is full takes nothing: the message waits for the next subscription.
  auto [tx, rx] = make_outbound_queue(1);
  hub_->run(subscribe_tag_events(*hub_->state, "cat-sub", tx));
  // The filler takes the single slot and nobody reads `rx`, so cat is subscribed but her queue
  // cannot take the message. The send still answers 200.
  hub_->push("cat-sub", TagEvent{.kind = "filler"});
  trust("ann-sub", "cat-sub");
  const auto later = send("ann-sub", "cat", "later");
  ASSERT_EQ(later.status, 200);
  EXPECT_EQ(waiting("ann-sub", "cat-sub"), 1);
  auto cat = connect("cat-sub");
  subscribe(*cat);
  EXPECT_NE(next_text(*cat).find(R"("body":"later")"), std::string::npos);
}

TEST_F(TagMessages, HistoryPagesNewestFirst) {
  // Messages 0, 3 and 6 come from bob and the others from ann, so the direction of each entry can
  // be worked out from its number.
  for (int i = 0; i < 7; ++i) ASSERT_EQ(send(i % 3 ? "ann-sub" : "bob-sub", i % 3 ? "bob" : "ann", fmt::format("m{}", i)).status, 200);
  std::vector<std::string> seen;
  std::string before;
  for (;;) {
    // Pages of three give m6 to m4, m3 to m1, m0 and then an empty one that ends the loop. Peeking
    // leaves bob's messages waiting, which the count of 253 below needs.
    const auto page = history("ann-sub", "peer=bob&peek=1&limit=3" + before);
    ASSERT_EQ(page.status, 200);
    const auto doc = json::parse(page.body);
    const auto& list = list_at(*doc, "messages");
    if (list.empty()) break;
    std::int64_t smallest = 0;
    for (const auto& e : list) {
      const auto body = text_at(e, "body");
      const int n = body[1] - '0';
      EXPECT_EQ(text_at(e, "dir"), n % 3 ? "out" : "in");
      seen.push_back(body);
      // Entries run from newest to oldest, so the last one assigned has the smallest seq. `before`
      // excludes that seq itself; otherwise m4 would show up again on the second page.
      smallest = int_at(e, "seq");
    }
    before = fmt::format("&before={}", smallest);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"m6", "m5", "m4", "m3", "m2", "m1", "m0"}));
  EXPECT_EQ(history("ann-sub", "peer=bob&before=1").body, R"({"messages":[]})");

  seed("bob-sub", "ann-sub", 250, "s");
  const auto entries = [&](const std::string& q) {
    return list_at(*json::parse(history("ann-sub", q).body), "messages").size();
  };
  // The limit is clamped to 1 at the bottom and 200 at the top, and is 50 when absent. %2B1 is an
  // encoded "+1" and still means peek.
  EXPECT_EQ(entries("peer=bob&peek=1&limit=0"), 1u);
  EXPECT_EQ(entries("peer=bob&peek=%2B1&limit=1000"), 200u);
  EXPECT_EQ(entries("peer=bob&peek=1"), 50u);
  // Bob's 3 sent messages and the 250 seeded ones: no page so far has marked any of them.
  EXPECT_EQ(waiting("bob-sub", "ann-sub"), 253);
  // Without peek a page marks exactly its own incoming rows.
  sql("DELETE FROM tag_messages WHERE id LIKE 's%' AND id NOT IN (SELECT 's' || i FROM generate_series(1, 120) i)");
  // This leaves s1 to s120 as the waiting rows, so a default page of 50 brings the count to 70. It
  // relies on generated ids not beginning with "s".
  sql("UPDATE tag_messages SET delivered_at = 1 WHERE id NOT LIKE 's%'");
  EXPECT_EQ(entries("peer=bob"), 50u);
  EXPECT_EQ(waiting("bob-sub", "ann-sub"), 70);

  for (const char* q : {"peer=ab", "peer=nobody", "peer=%40Nobody"}) EXPECT_EQ(history("ann-sub", q).body, R"({"messages":[]})");
  // These go out without a token and still get 400, so the query is checked before the caller is.
  // 256 is one more than eight bits can hold.
  for (const char* q : {"peer=bob&before=x", "peer=bob&peek=true", "peer=bob&peek=256", "before=1"}) {
    SCOPED_TRACE(q);
    EXPECT_EQ(history("", q).status, 400);
  }
}

TEST_F(TagMessages, DeleteTellsTheOtherSide) {
  auto ann = connect("ann-sub");
  auto bob = connect("bob-sub");
  subscribe(*ann);
  subscribe(*bob);
  // Seeding after both subscriptions matters: a new subscription is sent its waiting messages, and
  // those would arrive ahead of the delete events.
  seed("ann-sub", "bob-sub", 2, "d");
  seed("bob-sub", "cat-sub", 1, "x");
  EXPECT_EQ(call("bob-sub", "POST", "/tag/messages/d1/delete").body, "{}");
  EXPECT_EQ(next_text(*ann), tag_frame_text(R"({"from":"bob","id":"d1","kind":"messageDeleted"})"));
  EXPECT_EQ(call("ann-sub", "POST", "/tag/messages/d2/delete").body, "{}");
  EXPECT_EQ(next_text(*bob), tag_frame_text(R"({"from":"ann","id":"d2","kind":"messageDeleted"})"));
  // A message already gone, one between two other people and an unknown id all answer the same,
  // and x1 survives.
  for (const char* id : {"d1", "x1", "unknown"}) EXPECT_EQ(call("ann-sub", "POST", fmt::format("/tag/messages/{}/delete", id)).body, "{}");
  EXPECT_EQ(count("SELECT count(*) FROM tag_messages"), 1);
  EXPECT_EQ(call("new-sub", "POST", "/tag/messages/x1/delete").body, error_body("claim a tag first"));

  // Two deletes of one message at once: one event.
  seed("ann-sub", "bob-sub", 1, "r");
  Answer one, two;
  std::thread t1([&] { one = call("ann-sub", "POST", "/tag/messages/r1/delete"); });
  std::thread t2([&] { two = call("ann-sub", "POST", "/tag/messages/r1/delete"); });
  t1.join();
  t2.join();
  EXPECT_EQ(one.body, "{}");
  EXPECT_EQ(two.body, "{}");
  // The fence is queued after both requests have answered. A second event for r1 would have to
  // show up before it.
  hub_->push("bob-sub", TagEvent{.kind = "fence"});
  EXPECT_EQ(next_text(*bob), tag_frame_text(R"({"from":"ann","id":"r1","kind":"messageDeleted"})"));
  EXPECT_EQ(next_text(*bob), tag_frame_text(R"({"kind":"fence"})"));
  // Nothing went to ann herself.
  hub_->push("ann-sub", TagEvent{.kind = "fence"});
  EXPECT_EQ(next_text(*ann), tag_frame_text(R"({"kind":"fence"})"));
}

TEST_F(TagMessages, SendReadAndDeleteShareOneBudget) {
  for (int i = 0; i < 60; ++i) {
    // Each route gets 20 of the 60 requests, so separate budgets of 60 would not be used up here.
    // Deleting an unknown id counts as well, and the 61st request is refused.
    const auto reply = i % 3 == 0 ? send("ann-sub", "bob", "x")
                       : i % 3 == 1 ? history("ann-sub", "peer=bob&peek=1")
                                    : call("ann-sub", "POST", "/tag/messages/none/delete");
    EXPECT_EQ(reply.status, 200) << i;
  }
  EXPECT_EQ(send("ann-sub", "bob", "x").body, error_body("rate limited"));
  EXPECT_EQ(history("ann-sub", "peer=bob").status, 429);
}

}  // namespace
}  // namespace quarn::hub::testing
