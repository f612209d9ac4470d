// The tag half of an account's erasure through /admin/forget on a real hub: the account's rows in
// the five tag tables, on either side, and its subscriptions go; other accounts keep theirs.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "signal-server/tests/log_capture.hpp"
#include "signal-server/tests/tag_push_fixture.hpp"

namespace quarn::hub {
namespace {

using namespace quarn::hub::testing;

// Sends erasure requests to a running hub and checks what is left in the database, the subscriber
// table and the log. Rows are written straight into the tables, and live connections subscribe
// before the account is erased. One test follows a complete erasure and its repetition, the other
// makes the database refuse a delete halfway. Counts taken before the erasure are compared with
// those after it, so that losses of other accounts show as well.
class TagForgetTest : public TagPushTest {
 protected:
  void SetUp() override {
    TagPushTest::SetUp();
    // A skip in the base set-up returns from that function alone, so it has to be checked again
    // before the database is used.
    if (IsSkipped()) return;
    auto history = open_history_store(url(), Console{[](std::string_view) {}, [](std::string_view) {}},
                                      [](const std::string&) { return std::optional<std::string>(); });
    // Replaces the start of the retention work with nothing. This has to happen before the store
    // is moved into the hub's options below.
    history.shared->start_retention = [](const HistoryStore&, const boost::asio::any_io_executor&) {};
    start_hub(TagWsHubOptions{.pool = pool(), .history = std::move(history)});
  }
  // Authorizes with FORGET_TOKEN instead of a user's sign-in token. The body is built without
  // escaping, so `sub` must not contain quotes or backslashes.
  Answer forget(const std::string& sub) {
    const std::string body = R"({"user_sub":")" + sub + R"("})";
    return parse_answer(http_request(
        hub_->port, fmt::format("POST /admin/forget HTTP/1.1\r\nHost: hub\r\nConnection: close\r\nAuthorization: "
                                "Bearer {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                                FORGET_TOKEN, body.size(), body)));
  }
  // Rows of the five tables that name `sub` anywhere.
  std::int64_t rows_of(const std::string& sub) {
    // A row with `sub` on both sides counts once, because the two columns are joined by OR within
    // one count.
    return count(fmt::format(
        "SELECT (SELECT count(*) FROM tag_users WHERE user_sub = '{0}') + (SELECT count(*) FROM tag_contacts WHERE "
        "owner_sub = '{0}' OR peer_sub = '{0}') + (SELECT count(*) FROM tag_offers WHERE sender_sub = '{0}' OR "
        "recipient_sub = '{0}') + (SELECT count(*) FROM tag_messages WHERE sender_sub = '{0}' OR recipient_sub = "
        "'{0}') + (SELECT count(*) FROM profile_keys WHERE user_sub = '{0}')",
        sub));
  }
  void offer(const std::string& id, const std::string& from, const std::string& to) {
    sql(fmt::format("INSERT INTO tag_offers (id, sender_sub, recipient_sub, files_json, file_count, total_bytes, "
                    "created_at, updated_at, expires_at) VALUES ('{}', '{}', '{}', '[]', 0, 0, 1, 1, 9999999999)",
                    id, from, to));
  }
  void message(const std::string& id, const std::string& from, const std::string& to) {
    sql(fmt::format("INSERT INTO tag_messages (id, sender_sub, recipient_sub, body, created_at) VALUES ('{}', '{}', "
                    "'{}', 'hi', 1)",
                    id, from, to));
  }
};

TEST_F(TagForgetTest, TheAccountsRowsAndSubscriptionsGoAndNothingElse) {
  user("ann-sub", "ann");
  user("bob-sub", "bob");
  user("cal-sub", "cal");
  // A contact is stored per owner, so ann and bob have a row each. Cal's row names ann only as the
  // peer and has no counterpart, which tests that the erasure looks at both columns.
  sql("INSERT INTO tag_contacts VALUES ('ann-sub', 'bob-sub', 'accepted', 1, 1), ('bob-sub', 'ann-sub', 'accepted', "
      "1, 1), ('cal-sub', 'ann-sub', 'pending_in', 1, 1), ('bob-sub', 'cal-sub', 'accepted', 1, 1)");
  // Subscribed before the offers and messages exist, so each replay is the marker alone.
  auto a1 = connect("ann-sub"), a2 = connect("ann-sub"), b = connect("bob-sub");
  for (auto* c : {a1.get(), a2.get(), b.get()}) subscribe(*c);
  offer("o1", "ann-sub", "bob-sub");
  offer("o2", "bob-sub", "ann-sub");
  offer("o3", "bob-sub", "cal-sub");
  message("m1", "ann-sub", "bob-sub");
  message("m2", "bob-sub", "ann-sub");
  message("m3", "bob-sub", "cal-sub");
  sql("INSERT INTO profile_keys (user_sub, key) VALUES ('ann-sub', '\\x01'), ('bob-sub', '\\x02')");
  // By now bob is in 11 rows: one user, three contacts, three offers, three messages and one key.
  // Cal is in five.
  const auto bob_rows = rows_of("bob-sub"), cal_rows = rows_of("cal-sub");

  LogCapture log;
  const auto first = forget("ann-sub");
  EXPECT_EQ(first.status, 200) << first.body;
  EXPECT_TRUE(log.has(R"("event":"forget_tag","rows":10})")) << log.text();
  EXPECT_EQ(rows_of("ann-sub"), 0);
  // The six are two contact rows, two offers and two messages, which leaves bob with five.
  EXPECT_EQ(rows_of("bob-sub"), bob_rows - 6);  // what bob shared with ann went with ann
  // Cal loses just the pending contact that named ann; the contact, offer and message shared with
  // bob remain.
  EXPECT_EQ(rows_of("cal-sub"), cal_rows - 1);
  EXPECT_EQ(count("SELECT count(*) FROM tag_offers WHERE id = 'o3'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM tag_messages WHERE id = 'm3'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM profile_keys WHERE user_sub = 'bob-sub'"), 1);

  // Ann's connections stay open without their subscriptions; bob keeps his.
  const TagEvent event{.kind = "offerCanceled", .id = "o9"};
  EXPECT_FALSE(hub_->has_entry("ann-sub"));
  EXPECT_EQ(hub_->push("ann-sub", event), 0u);
  EXPECT_EQ(hub_->push("bob-sub", event), 1u);
  a1->text(TAG_SUB);
  // The hub handles the subscription on its own threads, so the test waits for it, for 2000 steps
  // of 10 ms or about 20 seconds at most.
  for (int i = 0; i < 2000 && hub_->subscriptions("ann-sub") == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // One delivery, not two: a1 subscribed again and a2 did not.
  EXPECT_EQ(hub_->push("ann-sub", event), 1u);
  EXPECT_EQ(next_text(*a1), *encode_tag_event(event));

  // Erasing an account that has nothing left is a success too, so a caller may repeat the request.
  const auto second = forget("ann-sub");
  EXPECT_EQ(second.status, 200) << second.body;
  EXPECT_TRUE(log.has(R"("event":"forget_tag","rows":0})")) << log.text();
}

TEST_F(TagForgetTest, AFailingStatementStopsTheStepAndAsksForARetry) {
  user("ann-sub", "ann");
  user("bob-sub", "bob");
  offer("o1", "ann-sub", "bob-sub");
  message("m1", "bob-sub", "ann-sub");
  super_sql("CREATE FUNCTION refuse_delete() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION "
            "'offers are kept'; END $$");
  // The trigger fires for each row, so it needs the offer inserted above; without a matching row
  // the delete would pass.
  super_sql("CREATE TRIGGER keep_offers BEFORE DELETE ON tag_offers FOR EACH ROW EXECUTE FUNCTION refuse_delete()");
  LogCapture log;
  const auto refused = forget("ann-sub");
  EXPECT_EQ(refused.status, 500);
  EXPECT_TRUE(refused.plain_text());
  // The history step comes first and has finished, with no rows to erase, when the tag step fails.
  // The answer names both results, so the caller knows how far it got.
  EXPECT_TRUE(refused.body.starts_with("history erased (0 rows) but the quarntag erasure FAILED: ")) << refused.body;
  EXPECT_TRUE(refused.body.find("offers are kept") != std::string::npos) << refused.body;
  EXPECT_TRUE(refused.body.ends_with("; RETRY")) << refused.body;
  EXPECT_TRUE(log.has(R"("event":"forget_failed","reason":"history erased (0 rows) but the quarntag erasure FAILED)"))
      << log.text();
  // The statements before the failing one stay done; the rest did not run.
  EXPECT_EQ(count("SELECT count(*) FROM tag_users WHERE user_sub = 'ann-sub'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM tag_contacts WHERE owner_sub = 'ann-sub'"), 0);
  // Ann's user row is gone although this offer remains, so the deletes do not share one
  // transaction that rolls back. Message m1 also names ann, and its survival shows that messages
  // come after offers.
  EXPECT_EQ(count("SELECT count(*) FROM tag_offers WHERE id = 'o1'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM tag_messages WHERE id = 'm1'"), 1);
}

}  // namespace
}  // namespace quarn::hub
