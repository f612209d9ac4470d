// The message routes through the daemon's real server: a conversation between two accounts on the
// real hub, and on a scripted hub what each query and body becomes (and what never leaves), and how
// the hub's history and answers reach the page.
#include <gtest/gtest.h>

#include <string>

#include "tag/operations.hpp"
#include "webd/tags/tests/tag_people_fixture.hpp"

namespace quarn::webd::tagtest {
namespace {

using TagMessageRoutes = TagPeopleTest;

// Both accounts are set up through their own hub clients, then the daemon signs in as alice. Bob's
// client stays outside the daemon, so what it lists shows what the hub really holds after each
// route.
TEST_F(TagMessageRoutes, AConversationOnTheRealHub) {
  cloud::test::SignedInHub hub(url());
  ASSERT_TRUE(hub.port) << hub.err;
  const std::string signal = start_on(hub);
  const tag::TagClient bob = hub_client(signal, "bob-sub");
  const tag::TagClient alice = hub_client(signal, "alice-sub");
  // Each step needs the one before it: the request names a handle that must already be claimed,
  // and the acceptance answers that request.
  ASSERT_TRUE(run(tag::claim_tag(bob, "bob", KEY_ONE)));
  ASSERT_TRUE(run(tag::claim_tag(alice, "alice", KEY_TWO)));
  ASSERT_TRUE(run(tag::request_contact(alice, "bob")));
  ASSERT_TRUE(run(tag::accept_contact(bob, "alice")));
  sign_in("alice-sub");

  // In the raw string the \n is a JSON escape, so the message ends in a real line break. It must
  // come back on Bob's side with its spaces and break intact, though the handle is normalised.
  auto reply = client().post("/api/tag/messages", R"({"to":"@Bob","body":" hi bob \n"})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto sent = json::parse(reply.body);
  ASSERT_TRUE(sent && sent->as_object());
  // field gives a member as JSON text, so this id keeps its quotes. That is why quotes are added
  // in the comparison below and cut off before the id goes into a path.
  const std::string id = field(*sent->as_object(), "id");
  EXPECT_EQ(field(*sent->as_object(), "ok"), "true");
  auto seen = run(tag::list_messages(bob, "alice"));
  ASSERT_TRUE(seen);
  ASSERT_EQ(seen->size(), 1u);
  EXPECT_EQ((*seen)[0].body, " hi bob \n");
  EXPECT_EQ("\"" + (*seen)[0].id + "\"", id);
  EXPECT_EQ(std::to_string((*seen)[0].ts), field(*sent->as_object(), "ts"));
  auto answered = run(tag::send_message(bob, "alice", "hello"));
  ASSERT_TRUE(answered);

  reply = client().get("/api/tag/messages?peer=%40BOB");
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto history = json::parse(reply.body);
  ASSERT_TRUE(history && history->as_object());
  EXPECT_EQ(field(*history->as_object(), "peer"), R"("bob")");
  const auto* list = history->as_object()->find("messages");
  ASSERT_TRUE(list && list->as_array());
  ASSERT_EQ(list->as_array()->size(), 2u);
  // The history runs from newest to oldest, so Bob's answer comes first. The out flag is seen from
  // the signed-in account: false for his answer, true for alice's own message.
  const auto& newest = *(*list->as_array())[0].as_object();
  const auto& oldest = *(*list->as_array())[1].as_object();
  EXPECT_EQ(field(newest, "body"), R"("hello")");
  EXPECT_EQ(field(newest, "out"), "false");
  EXPECT_EQ(field(oldest, "out"), "true");
  EXPECT_EQ(field(oldest, "id"), id);
  const std::string newest_seq = field(newest, "seq");
  EXPECT_GT(std::stoll(newest_seq), std::stoll(field(oldest, "seq")));
  // One page of one message, then the one before it.
  reply = client().get("/api/tag/messages?peer=bob&limit=1");
  auto page = json::parse(reply.body);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->as_object()->find("messages")->as_array()->size(), 1u);
  // The bound is exclusive: given the newest message's seq, the page holds only the older one.
  reply = client().get("/api/tag/messages?peer=bob&before=" + newest_seq);
  auto older = json::parse(reply.body);
  ASSERT_TRUE(older);
  ASSERT_EQ(older->as_object()->find("messages")->as_array()->size(), 1u);
  EXPECT_EQ(field(*(*older->as_object()->find("messages")->as_array())[0].as_object(), "id"), id);

  // Drops the first and last character, the JSON quotes.
  const std::string bare = id.substr(1, id.size() - 2);
  reply = client().post("/api/tag/messages/" + bare + "/delete");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"ok":true})");
  // Alice deleted the message, and it is gone from Bob's list too, so the deletion is not limited
  // to her own view.
  seen = run(tag::list_messages(bob, "alice"));
  ASSERT_TRUE(seen);
  ASSERT_EQ(seen->size(), 1u);
  EXPECT_EQ((*seen)[0].body, "hello");
}

TEST_F(TagMessageRoutes, TheHistoryQueryReachesTheHubAsGiven) {
  start_scripted();
  sign_in("alice");
  answer(200, R"({"messages":[]})");
  // The hub's query has a fixed order of peer, before, limit, however the page ordered them, and
  // unknown members are dropped. Numbers are not clamped: 500, -1 and the largest signed 64-bit
  // value all pass through.
  const struct {
    std::string query, target;
  } rows[] = {
      {"?peer=%40Bob", "/tag/messages?peer=bob"},
      {"?peer=bob&limit=500&before=-5", "/tag/messages?peer=bob&before=-5&limit=500"},
      {"?before=9223372036854775807&peer=BOB&limit=-1", "/tag/messages?peer=bob&before=9223372036854775807&limit=-1"},
      {"?peer=bob&other=1", "/tag/messages?peer=bob"},
  };
  for (const auto& row : rows) {
    const auto reply = client().get("/api/tag/messages" + row.query);
    EXPECT_EQ(reply.status, 200) << row.query;
    EXPECT_EQ(reply.body, R"({"messages":[],"ok":true,"peer":"bob"})") << row.query;
    EXPECT_EQ(last_request().target, row.target);
  }
  // Taken once for all the refusals below, both those of the query reader and the one for the
  // handle.
  const std::size_t before = hub_requests();
  // A word, a fraction, a value one past the signed 64-bit maximum, a missing peer and a repeated
  // limit each fail while the query is read, so the reply is plain text and not the JSON error.
  for (const std::string query : {"?peer=bob&before=x", "?peer=bob&limit=1.5", "?peer=bob&before=9223372036854775808",
                                  "", "?peer=bob&limit=1&limit=2"}) {
    const auto reply = client().get("/api/tag/messages" + query);
    EXPECT_EQ(reply.status, 400) << query;
    EXPECT_TRUE(reply.body.starts_with("Failed to deserialize query string")) << reply.body;
  }
  // This query reads well and fails only on the handle rule, which is why the refusal is JSON.
  auto reply = client().get("/api/tag/messages?peer=ab");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, R"({"error":"too short","ok":false})");
  EXPECT_EQ(hub_requests(), before);
}

TEST_F(TagMessageRoutes, TheHubsHistoryReachesThePage) {
  start_scripted();
  sign_in("alice");
  // Only the exact "out" marks a sent message; "OUT" or no dir reads as received. A missing seq or
  // ts becomes 0 and unknown members are ignored. A message may also be an array in the order id,
  // seq, dir, body, ts, so ["d",-2,"in","w",-7] gives body w and ts -7.
  const struct {
    std::string hub, page;
  } rows[] = {
      {R"({"messages":[{"id":"a","dir":"OUT","body":"x"},{"id":"b","body":"y"},)"
       R"({"id":"c","dir":"out","body":"z\"","seq":3,"ts":4,"more":{}},["d",-2,"in","w",-7]]})",
       R"({"messages":[{"body":"x","id":"a","out":false,"seq":0,"ts":0},{"body":"y","id":"b","out":false,"seq":0,"ts":0},)"
       R"({"body":"z\"","id":"c","out":true,"seq":3,"ts":4},{"body":"w","id":"d","out":false,"seq":-2,"ts":-7}],)"
       R"("ok":true,"peer":"bob"})"},
      {R"({})", R"({"messages":[],"ok":true,"peer":"bob"})"},
      {R"({"messages":[],"other":1})", R"({"messages":[],"ok":true,"peer":"bob"})"},
      // The answer's array form: its one member, absent in the empty array.
      {R"([])", R"({"messages":[],"ok":true,"peer":"bob"})"},
  };
  for (const auto& row : rows) {
    answer(200, row.hub);
    EXPECT_EQ(client().get("/api/tag/messages?peer=bob").body, row.page) << row.hub;
  }
  // id and body are required. A dir that is absent is accepted above, but a null one is not, and a
  // fractional seq is refused rather than rounded. One bad message fails the whole answer.
  for (const std::string bad : {R"({"messages":[{"id":"a"}]})", R"({"messages":[{"body":"x"}]})",
                                R"({"messages":[{"id":"a","body":"x","dir":null}]})",
                                R"({"messages":[{"id":"a","body":"x","seq":1.5}]})", R"({"messages":{}})", "5", "not json"}) {
    answer(200, bad);
    const auto reply = client().get("/api/tag/messages?peer=bob");
    EXPECT_EQ(reply.status, 502) << bad;
    EXPECT_TRUE(reply.body.starts_with(R"({"error":"bad response: )")) << reply.body;
  }
  // The hub's 404 keeps its status on the way to the page.
  answer(404, R"({"error":"not a contact"})");
  EXPECT_EQ(client().get("/api/tag/messages?peer=bob").status, 404);
}

TEST_F(TagMessageRoutes, ASendIsCheckedBeforeTheHubAndGoesOutAsTyped) {
  start_scripted();
  sign_in("alice");
  answer(200, R"({"id":"m1","ts":9})");
  auto reply = client().post("/api/tag/messages", R"({"to":"@Bob","body":" hi "})");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"id":"m1","ok":true,"ts":9})");
  EXPECT_EQ(last_request().target, "/tag/messages");
  // The handle is normalised but the body keeps its outer spaces: the blank check further down
  // only decides whether to send and does not trim.
  EXPECT_EQ(last_request().body, R"({"to":"bob","body":" hi "})");
  // The array form again: the single element is the id, and the absent ts becomes 0.
  answer(200, R"(["m2"])");
  EXPECT_EQ(client().post("/api/tag/messages", R"({"to":"bob","body":"x"})").body, R"({"id":"m2","ok":true,"ts":0})");
  // The id has no such default, so an answer without one is a bad response.
  answer(200, R"({"ts":9})");
  reply = client().post("/api/tag/messages", R"({"to":"bob","body":"x"})");
  EXPECT_EQ(reply.status, 502);
  EXPECT_TRUE(reply.body.starts_with(R"({"error":"bad response: )")) << reply.body;

  const std::size_t before = hub_requests();
  // Blank by Unicode's white space: spaces, line breaks, a no-break and an ideographic space.
  for (const std::string blank : {"", "   ", " \\n\\t\\r ", "\u00a0\u3000"}) {
    // The doubled backslashes put JSON escapes into the request, while the last case carries the
    // characters themselves. Both count as blank, so the check works on the decoded text.
    reply = client().post("/api/tag/messages", R"({"to":"bob","body":")" + blank + R"("})");
    EXPECT_EQ(reply.status, 400) << blank;
    EXPECT_EQ(reply.body, R"({"error":"empty message","ok":false})");
  }
  EXPECT_EQ(client().post("/api/tag/messages", R"({"to":"b","body":"x"})").body, R"({"error":"too short","ok":false})");
  reply = without_csrf().post("/api/tag/messages", R"({"to":"bob","body":"x"})");
  EXPECT_EQ(reply.status, 403);
  EXPECT_EQ(reply.body, "missing or invalid CSRF token");
  // A missing member gives 422 and a wrong content type 415, both before the handle or the text is
  // looked at.
  EXPECT_EQ(client().post("/api/tag/messages", R"({"to":"bob"})").status, 422);
  EXPECT_EQ(client().post("/api/tag/messages", R"({"to":"bob","body":"x"})", "text/plain").status, 415);
  // Covers every refusal since the count was taken; the signed-out send below is held to the same
  // count.
  EXPECT_EQ(hub_requests(), before);
  test::sign_out();
  reply = client().post("/api/tag/messages", R"({"to":"bob","body":"x"})");
  EXPECT_EQ(reply.status, 401);
  EXPECT_EQ(hub_requests(), before);
}

TEST_F(TagMessageRoutes, ADeletedIdIsOneSegment) {
  start_scripted();
  sign_in("alice");
  // The id is decoded and encoded again, so a slash inside it stays %2F and cannot split the path.
  // In the last row the dots need no encoding and come out plain, but the slash keeps "..%2Fx" one
  // segment.
  const struct {
    std::string route_id, hub_id;
  } rows[] = {
      {"m-_~1", "m-_~1"},
      {"a%2Fb", "a%2Fb"},
      {"a%20b%3F", "a%20b%3F"},
      {"%2E%2E%2Fx", "..%2Fx"},
  };
  for (const auto& row : rows) {
    // No answer is scripted before this loop; the reply the stub starts with is enough for the
    // route to report success.
    const auto reply = client().post("/api/tag/messages/" + row.route_id + "/delete", "");
    EXPECT_EQ(reply.status, 200) << row.route_id;
    EXPECT_EQ(reply.body, R"({"ok":true})");
    EXPECT_EQ(last_request().method, "POST");
    EXPECT_EQ(last_request().target, "/tag/messages/" + row.hub_id + "/delete");
  }
  const std::size_t before = hub_requests();
  // Decoded, this id is exactly "..", which as a whole segment would mean the parent path, so it
  // is refused. In the table above the dots are only part of a longer segment.
  EXPECT_EQ(client().post("/api/tag/messages/%2E%2E/delete", "").status, 400);
  EXPECT_EQ(without_csrf().post("/api/tag/messages/m1/delete", "").status, 403);
  EXPECT_EQ(hub_requests(), before);
  answer(404, R"({"error":"no such message"})");
  EXPECT_EQ(client().post("/api/tag/messages/m1/delete", "").status, 404);
}

}  // namespace
}  // namespace quarn::webd::tagtest
