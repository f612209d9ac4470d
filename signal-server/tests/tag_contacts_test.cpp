// Contacts end to end: every transition of a pair with the rows, reply and events it leaves, the
// refusals in their order, races on real PostgreSQL, and the list with its presence rule.

#include <barrier>
#include <thread>

#include <fmt/core.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "signal-server/tests/tag_push_fixture.hpp"

namespace quarn::hub::testing {
namespace {

// Each test acts through call() or contact(), then looks at three results: the HTTP reply, the
// stored rows through rows(), and the pushed events through drained(). The database is real and
// shared by both users' requests, and a test that inserts rows itself bypasses the hub's checks
// and pushes no event.
class TagContacts : public TagPushTest {
 protected:
  void SetUp() override {
    TagPushTest::SetUp();
    // A skip in the base SetUp only returns from that function, so it must be checked here, or the
    // hub would start without what the base was to prepare.
    if (IsSkipped()) return;
    start_hub();
    user("ann-sub", "ann");
    user("bob-sub", "bob");
  }

  Answer call(const std::string& sub, const std::string& method, const std::string& target,
              const std::string& body = {}) {
    // Connection: close makes the server end the connection after one answer, so every call stands
    // alone.
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: hub\r\nConnection: close\r\n";
    // An empty sub sends the request without credentials.
    if (!sub.empty()) req += "Authorization: " + bearer_for(jwks_, clock_, sub) + "\r\n";
    // Only POST announces a body; the GET and DELETE calls here name everything in the target.
    if (method == "POST") {
      req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    }
    return parse_answer(http_request(hub_->port, req + "\r\n" + body));
  }
  Answer contact(const std::string& sub, const std::string& action, const std::string& tag) {
    // The tag is pasted in without JSON escaping, so pass only plain tags. contact("ann-sub",
    // "request", "bob") posts {"tag":"bob"} to /tag/contacts/request.
    return call(sub, "POST", "/tag/contacts/" + action, fmt::format(R"({{"tag":"{}"}})", tag));
  }

  // The pair's rows apart from the seeded ones, "owner>peer:state" in order.
  std::string rows() {
    std::string out;
    // The fixed order lets the result be compared as one string with constants such as TRUSTED; an
    // empty string means that the pair has no rows.
    for (const auto& r : sql("SELECT owner_sub, peer_sub, state FROM tag_contacts WHERE peer_sub <> 'zed-sub' "
                             "ORDER BY owner_sub, peer_sub")) {
      if (!out.empty()) out += ' ';
      out += fmt::format("{}>{}:{}", r[0].c_str(), r[1].c_str(), r[2].c_str());
    }
    return out;
  }

  // What reached `c` since the last look: a fence pushed now comes after anything queued before it.
  std::vector<std::string> drained(RawWs& c, const std::string& sub) {
    // The connection must already be subscribed for `sub`, or the fence never arrives. Make the
    // HTTP call first and wait for its reply, so that its events are ahead of the fence.
    const TagEvent fence{.kind = "fence"};
    hub_->push(sub, fence);
    const auto fence_frame = *encode_tag_event(fence);
    std::vector<std::string> out;
    // Reading stops at the fence, or at "(end)" when the socket closes, so an absent event gives
    // an empty list at once instead of a wait for a timeout.
    for (auto f = next_text(c); f != fence_frame && f != "(end)"; f = next_text(c)) out.push_back(f);
    return out;
  }
};

// In each frame "from" is the tag of the one who acted, so the frame is meant for the other side:
// bob receives ANN_ASKS.
const std::string ANN_ASKS = tag_frame_text(R"({"from":"ann","kind":"contactRequest"})");
const std::string BOB_ASKS = tag_frame_text(R"({"from":"bob","kind":"contactRequest"})");
const std::string ANN_ACCEPTS = tag_frame_text(R"({"from":"ann","kind":"contactAccepted"})");
const std::string BOB_ACCEPTS = tag_frame_text(R"({"from":"bob","kind":"contactAccepted"})");

// A pair is two rows, one for each owner, and they must mirror each other: pending_out on the
// asker's side goes with pending_in on the other.
constexpr const char* ASKED_BY_ANN = "ann-sub>bob-sub:pending_out bob-sub>ann-sub:pending_in";
constexpr const char* ASKED_BY_BOB = "ann-sub>bob-sub:pending_in bob-sub>ann-sub:pending_out";
constexpr const char* TRUSTED = "ann-sub>bob-sub:trusted bob-sub>ann-sub:trusted";

TEST_F(TagContacts, EveryTransitionOfAPair) {
  struct Case {
    const char* before;  // rows, as rows() writes them
    const char* actor;
    const char* action;  // request, accept, decline, delete
    const char* after;
    int status;
    const char* error;
    std::string to_ann, to_bob;  // the one event each gets, if any
  };
  // A request that meets one from the other side counts as accepting it. Asking again changes
  // nothing and sends nothing, and the asker cannot accept their own request. Decline and delete
  // clear both rows from either side and in any state, without telling the other user.
  const Case cases[] = {
      {"", "ann", "request", ASKED_BY_ANN, 200, nullptr, "", ANN_ASKS},
      {"", "ann", "accept", "", 409, "no pending request", "", ""},
      {ASKED_BY_ANN, "ann", "request", ASKED_BY_ANN, 200, nullptr, "", ""},
      {ASKED_BY_ANN, "bob", "request", TRUSTED, 200, nullptr, BOB_ACCEPTS, ""},
      {ASKED_BY_ANN, "bob", "accept", TRUSTED, 200, nullptr, BOB_ACCEPTS, ""},
      {ASKED_BY_ANN, "ann", "accept", ASKED_BY_ANN, 409, "no pending request", "", ""},
      {ASKED_BY_BOB, "bob", "request", ASKED_BY_BOB, 200, nullptr, "", ""},
      {ASKED_BY_BOB, "ann", "request", TRUSTED, 200, nullptr, "", ANN_ACCEPTS},
      {ASKED_BY_BOB, "ann", "accept", TRUSTED, 200, nullptr, "", ANN_ACCEPTS},
      {ASKED_BY_BOB, "bob", "accept", ASKED_BY_BOB, 409, "no pending request", "", ""},
      {TRUSTED, "ann", "request", TRUSTED, 409, "already trusted", "", ""},
      {TRUSTED, "bob", "request", TRUSTED, 409, "already trusted", "", ""},
      {TRUSTED, "ann", "accept", TRUSTED, 409, "no pending request", "", ""},
      {TRUSTED, "bob", "accept", TRUSTED, 409, "no pending request", "", ""},
      {ASKED_BY_ANN, "ann", "decline", "", 200, nullptr, "", ""},
      {ASKED_BY_ANN, "bob", "decline", "", 200, nullptr, "", ""},
      {ASKED_BY_BOB, "ann", "delete", "", 200, nullptr, "", ""},
      {TRUSTED, "bob", "delete", "", 200, nullptr, "", ""},
      {TRUSTED, "ann", "decline", "", 200, nullptr, "", ""},
  };
  // Both sockets stay open through all cases. Each case drains both of them, so no event of one
  // case can be counted in the next.
  auto ann = connect("ann-sub");
  auto bob = connect("bob-sub");
  subscribe(*ann);
  subscribe(*bob);
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} | {} {}", c.before, c.actor, c.action));
    // The rows of zed stay, as rows() leaves them out too.
    sql("DELETE FROM tag_contacts WHERE peer_sub <> 'zed-sub'");
    const std::string before = c.before;
    // An empty `before` skips the insert, so the pair starts as strangers.
    if (before == ASKED_BY_ANN || before == TRUSTED || before == ASKED_BY_BOB) {
      const bool ann_asked = before == ASKED_BY_ANN;
      const bool trusted = before == TRUSTED;
      // The first row is ann's view and the second is bob's. If ann asked they are pending_out and
      // pending_in, if bob asked they are swapped, and if trusted both are the same.
      sql(fmt::format("INSERT INTO tag_contacts VALUES ('ann-sub', 'bob-sub', '{}', 1, 1), "
                      "('bob-sub', 'ann-sub', '{}', 1, 1)",
                      trusted ? "trusted" : ann_asked ? "pending_out" : "pending_in",
                      trusted ? "trusted" : ann_asked ? "pending_in" : "pending_out"));
    }
    const std::string actor = c.actor;
    const std::string other = actor == "ann" ? "bob" : "ann";
    const std::string action = c.action;
    // DELETE names the peer in the path, the other actions in a JSON body.
    const auto reply = action == "delete" ? call(actor + "-sub", "DELETE", "/tag/contacts/" + other)
                                          : contact(actor + "-sub", action, other);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.error ? error_body(c.error) : "{}");
    EXPECT_EQ(rows(), c.after);
    // Comparing whole lists also catches a surplus or repeated event, and an empty text stands for
    // no event at all.
    const auto want = [](const std::string& e) { return e.empty() ? std::vector<std::string>{} : std::vector{e}; };
    // The actor's own socket is checked as well, since an action must not echo back to the one who
    // made it.
    EXPECT_EQ(drained(*ann, "ann-sub"), want(c.to_ann));
    EXPECT_EQ(drained(*bob, "bob-sub"), want(c.to_bob));
  }
}

TEST_F(TagContacts, RefusalsInTheirOrder) {
  // Targets that cannot be asked: a disabled user, one with a NULL key and one with an empty key.
  // pat is a normal user who is already trusted.
  sql("INSERT INTO tag_users (user_sub, tag, enabled, pubkey, created_at, updated_at) VALUES "
      "('off-sub', 'off', FALSE, 'key-off', 1, 1), ('nokey-sub', 'nokey', TRUE, NULL, 1, 1), "
      "('blank-sub', 'blank', TRUE, '', 1, 1), ('pat-sub', 'pat', TRUE, 'key-pat', 1, 1)");
  // Written straight to the table because the hub would refuse a request to or from a disabled
  // user.
  sql("INSERT INTO tag_contacts VALUES ('ann-sub', 'off-sub', 'pending_in', 1, 1), "
      "('off-sub', 'ann-sub', 'pending_out', 1, 1), ('ann-sub', 'pat-sub', 'trusted', 1, 1), "
      "('pat-sub', 'ann-sub', 'trusted', 1, 1)");
  struct Case {
    const char* sub;
    const char* method;
    const char* target;
    const char* body;
    int status;
    const char* error;  // nullptr: {}
  };
  // The cases share one database and run in order. For request, an unknown, disabled or keyless
  // target gets the same 404, so the reply does not reveal which it was. The caller's own tag is
  // checked before the target: new-sub gets "claim a tag first" for a-b where ann gets "invalid
  // tag" on accept. The target is looked up before the self check, so the disabled off-sub asking
  // for itself gets 404. "@ANN" and "%40Pat" show that the @ and the letter case are dropped.
  const Case cases[] = {
      {"ann-sub", "POST", "/tag/contacts/request", R"({"tag":"ab"})", 404, "not found"},
      {"ann-sub", "POST", "/tag/contacts/request", R"({"tag":"nobody"})", 404, "not found"},
      {"ann-sub", "POST", "/tag/contacts/request", R"({"tag":"off"})", 404, "not found"},
      {"ann-sub", "POST", "/tag/contacts/request", R"({"tag":"nokey"})", 404, "not found"},
      {"ann-sub", "POST", "/tag/contacts/request", R"(["blank"])", 404, "not found"},
      {"ann-sub", "POST", "/tag/contacts/request", R"({"tag":"@ANN"})", 400, "cannot add yourself"},
      {"off-sub", "POST", "/tag/contacts/request", R"({"tag":"off"})", 404, "not found"},
      {"new-sub", "POST", "/tag/contacts/request", R"({"tag":"a-b"})", 409, "claim a tag first"},
      {"new-sub", "POST", "/tag/contacts/accept", R"({"tag":"a-b"})", 409, "claim a tag first"},
      {"ann-sub", "POST", "/tag/contacts/accept", R"({"tag":"a-b"})", 400, "invalid tag"},
      {"ann-sub", "POST", "/tag/contacts/accept", R"({"tag":"nobody"})", 409, "no pending request"},
      {"ann-sub", "POST", "/tag/contacts/accept", R"({"tag":"bob"})", 409, "no pending request"},
      {"ann-sub", "POST", "/tag/contacts/decline", R"({"tag":"a-b"})", 400, "invalid tag"},
      {"ann-sub", "DELETE", "/tag/contacts/a-b", "", 400, "invalid tag"},
      {"ann-sub", "DELETE", "/tag/contacts/nobody", "", 200, nullptr},
      {"new-sub", "POST", "/tag/contacts/decline", R"({"tag":"bob"})", 200, nullptr},
      // A disabled asker can still be answered.
      {"ann-sub", "POST", "/tag/contacts/accept", R"({"tag":"off"})", 200, nullptr},
      {"ann-sub", "DELETE", "/tag/contacts/%40Pat", "", 200, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {} {}", c.sub, c.method, c.target, c.body));
    const auto reply = call(c.sub, c.method, c.target, c.body);
    EXPECT_EQ(reply.status, c.status);
    // A null error means success, whose body is an empty object even when there was nothing to
    // remove.
    EXPECT_EQ(reply.body, c.error ? error_body(c.error) : "{}");
  }
  // The accept near the end of the table turned both rows of ann and off to trusted.
  EXPECT_EQ(count("SELECT count(*) FROM tag_contacts WHERE state = 'trusted' AND "
                  "'off-sub' IN (owner_sub, peer_sub)"),
            2);
  EXPECT_EQ(count("SELECT count(*) FROM tag_contacts WHERE 'pat-sub' IN (owner_sub, peer_sub)"), 0);
  // Beyond the seeded rows and those of off, nothing may remain: a refusal that left half a pair
  // behind would show here.
  EXPECT_EQ(count("SELECT count(*) FROM tag_contacts WHERE peer_sub <> 'zed-sub' AND owner_sub <> 'off-sub' "
                  "AND peer_sub <> 'off-sub'"),
            0);
}

TEST_F(TagContacts, TwentyRequestsAMinuteAndAcceptsFree) {
  // Even passes ask bob (200) and odd ones ask a tag that does not exist (404). Both use up the
  // allowance: 10 + 10 make 20, so the next request is refused although bob exists.
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(contact("ann-sub", "request", i % 2 ? "nobody" : "bob").status, i % 2 ? 404 : 200);
    // ann is the asker, so her accept fails with 409. Twenty of these in between neither count as
    // requests nor hit the limit themselves.
    EXPECT_EQ(contact("ann-sub", "accept", "bob").status, 409);
  }
  EXPECT_EQ(contact("ann-sub", "request", "bob").body, error_body("rate limited"));
  EXPECT_EQ(contact("bob-sub", "accept", "ann").status, 200);
  EXPECT_EQ(rows(), TRUSTED);
}

TEST_F(TagContacts, RacingRequestsAndAccepts) {
  // New users in every round keep earlier rows and used-up request allowances out of the next
  // race. Round 0 has a0-sub with tag aaa0 and b0-sub with tag bbb0.
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    const auto a = fmt::format("a{}", round), b = fmt::format("b{}", round);
    user(a + "-sub", "aa" + a);
    user(b + "-sub", "bb" + b);
    auto ca = connect(a + "-sub");
    auto cb = connect(b + "-sub");
    subscribe(*ca);
    subscribe(*cb);

    // Holds both threads until the two have arrived, so the requests overlap as closely as
    // possible. A std::barrier starts over after each release, which lets the second race below
    // use it again.
    std::barrier start(2);
    Answer ra, rb;
    std::thread ta([&] {
      start.arrive_and_wait();
      ra = contact(a + "-sub", "request", "bb" + b);
    });
    std::thread tb([&] {
      start.arrive_and_wait();
      rb = contact(b + "-sub", "request", "aa" + a);
    });
    // Each thread writes its own Answer, and these may be read only after the joins.
    ta.join();
    tb.join();
    EXPECT_EQ(ra.status, 200);
    EXPECT_EQ(rb.status, 200);
    // Joins the pair's two rows into one result, so both states come from the same read. No result
    // would mean that one direction is missing.
    const auto states = sql(fmt::format("SELECT a.state, b.state FROM tag_contacts a JOIN tag_contacts b "
                                        "ON b.owner_sub = a.peer_sub AND b.peer_sub = a.owner_sub "
                                        "WHERE a.owner_sub = '{}-sub' AND a.peer_sub = '{}-sub'",
                                        a, b));
    ASSERT_EQ(states.size(), 1u);
    const std::string sa = states[0][0].c_str(), sb = states[0][1].c_str();
    // The two rows must fit together. A mix such as trusted beside pending_in would mean that the
    // racing requests each wrote part of the pair.
    EXPECT_TRUE((sa == "pending_out" && sb == "pending_in") || (sa == "pending_in" && sb == "pending_out") ||
                (sa == "trusted" && sb == "trusted"))
        << sa << " " << sb;
    // Two rows in all for this user: the race must not leave duplicates or rows with anyone else.
    EXPECT_EQ(count(fmt::format("SELECT count(*) FROM tag_contacts WHERE '{}-sub' IN (owner_sub, peer_sub) "
                                "AND peer_sub <> 'zed-sub'",
                                a)),
              2);
    // One event each, whichever request went first.
    const auto to_a = drained(*ca, a + "-sub"), to_b = drained(*cb, b + "-sub");
    // If a's request lands first, b is sent a contactRequest; b's own request then acts as the
    // accept, and a is sent a contactAccepted. The other order gives the mirror image.
    EXPECT_EQ(to_a.size(), 1u) << fmt::format("{}", fmt::join(to_a, " "));
    EXPECT_EQ(to_b.size(), 1u) << fmt::format("{}", fmt::join(to_b, " "));

    // Two answers to one request: one wins.
    sql(fmt::format("UPDATE tag_contacts SET state = CASE WHEN owner_sub = '{}-sub' THEN 'pending_in' "
                    "ELSE 'pending_out' END WHERE '{}-sub' IN (owner_sub, peer_sub) AND peer_sub <> 'zed-sub'",
                    a, a));
    Answer x, y;
    // Both threads answer as the same user, like one person pressing accept on two devices.
    std::thread tx([&] {
      start.arrive_and_wait();
      x = contact(a + "-sub", "accept", "bb" + b);
    });
    std::thread ty([&] {
      start.arrive_and_wait();
      y = contact(a + "-sub", "accept", "bb" + b);
    });
    tx.join();
    ty.join();
    // The winner may be either thread, so the statuses are compared by size: one must be 200 and
    // the other 409. Two 200s would mean that one request was accepted twice.
    EXPECT_EQ(std::min(x.status, y.status), 200);
    EXPECT_EQ(std::max(x.status, y.status), 409);
  }
}

TEST_F(TagContacts, ListShowsStatesKeysAndPresenceOfTrustedPeers) {
  // The seeded request from zed is the whole list of a new user.
  EXPECT_EQ(call("bob-sub", "GET", "/tag/contacts").body, R"([{"online":false,"pubkey":"key-zed","since":0,)"
                                                          R"("state":"pendingIn","tag":"zed"}])");
  // Clears the seeded rows as well, so the list below holds only what this test inserts.
  sql("DELETE FROM tag_contacts");
  EXPECT_EQ(call("ann-sub", "GET", "/tag/contacts").body, "[]");
  sql("INSERT INTO tag_users (user_sub, tag, enabled, pubkey, created_at, updated_at) VALUES "
      "('cat-sub', 'cat', FALSE, NULL, 1, 1), ('dan-sub', 'dan', TRUE, 'key-dan', 1, 1)");
  // Covers each kind of peer: trusted and subscribed (dan), trusted but disabled and keyless
  // (cat), subscribed but only asked (bob), and one without a tag_users row (gone-sub), who is
  // left out of the list.
  sql("INSERT INTO tag_contacts VALUES ('ann-sub', 'dan-sub', 'trusted', 7, 7), "
      "('ann-sub', 'cat-sub', 'trusted', 7, 7), ('ann-sub', 'bob-sub', 'pending_out', 3, 3), "
      "('ann-sub', 'gone-sub', 'trusted', 1, 1), ('ann-sub', 'zed-sub', 'pending_in', 9, 9)");
  sql("INSERT INTO tag_contacts VALUES ('zed-sub', 'ann-sub', 'pending_out', 9, 9)");
  // Bob and dan both subscribe, and the loop below waits until the hub has counted them; listing
  // earlier could show dan offline.
  auto bob = connect("bob-sub");
  bob->text(TAG_SUB);
  auto dan = connect("dan-sub");
  dan->text(TAG_SUB);
  while (hub_->subscriptions("bob-sub") == 0 || hub_->subscriptions("dan-sub") == 0) std::this_thread::yield();
  // bob is connected yet shown offline, because presence is told only of trusted peers. cat stays
  // listed with a null key. dan was inserted before cat but comes after, so the order is not that
  // of insertion.
  const std::string listed =
      R"([{"online":false,"pubkey":"key-bob","since":3,"state":"pendingOut","tag":"bob"},)"
      R"({"online":false,"pubkey":null,"since":7,"state":"trusted","tag":"cat"},)"
      R"({"online":true,"pubkey":"key-dan","since":7,"state":"trusted","tag":"dan"},)"
      R"({"online":false,"pubkey":"key-zed","since":9,"state":"pendingIn","tag":"zed"}])";
  const auto reply = call("ann-sub", "GET", "/tag/contacts");
  EXPECT_EQ(reply.status, 200);
  EXPECT_TRUE(reply.json());
  EXPECT_EQ(reply.body, listed);
  // Only closed subscriptions left: offline.
  dan.reset();
  auto after = listed;
  // 13 is the length of "online":true with its quotes. dan's is the only such entry, so the first
  // match is the right one.
  after.replace(after.find(R"("online":true)"), 13, R"("online":false)");
  std::string now;
  // The hub notices the closed socket a little later, so the old list is accepted and asked for
  // again. Any third answer ends the loop and fails the check below.
  do now = call("ann-sub", "GET", "/tag/contacts").body;
  while (now != after && now == listed);
  EXPECT_EQ(now, after);
}

}  // namespace
}  // namespace quarn::hub::testing
