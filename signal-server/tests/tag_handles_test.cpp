// The handle routes through a real hub on a real database: claiming, the key, resolution, the
// proposals of the check and suggest routes, and claims that race each other.
#include <barrier>
#include <functional>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "core/digest.hpp"
#include "signal-server/tests/log_capture.hpp"
#include "signal-server/tests/tag_fixture.hpp"

namespace quarn::hub {
namespace {

using ::testing::HasSubstr;
using namespace quarn::hub::testing;

// Drives the handle routes over HTTP and compares exact answers with the rows in the database.
// Each test has its own hub, signed tokens for whatever account it names, and a manual clock that
// refills the request budgets when it is advanced. Handles of other accounts are mostly inserted
// directly, which spends no budget. Some tests hook into the service just before a statement runs,
// to count statements or to make one fail. The race tests release two claims at the same moment
// and check that the table and both answers agree.
const std::string KEY_A = std::string(43, 'A') + "=";
// Like KEY_A this is 44 characters with a single "=", the Base64 form of 32 bytes. It also
// contains "+" and "/", which the key check has to accept.
const std::string KEY_B = "abcdefghijklmnopqrstuvwxyz0123456789+/ABCDE=";

class TagHandles : public TagDb {
 protected:
  void SetUp() override {
    TagDb::SetUp();
    if (IsSkipped()) return;
    hub_ = std::make_unique<TagHub>(clock_, jwks_, true, pool());
    // hold() writes to tables that the hub makes on its first request, so one request has to come
    // before any direct insert.
    ASSERT_EQ(hub_->send("GET", "/tag/me", bearer("nobody")).status, 200);  // creates the tables
  }
  std::string bearer(const std::string& sub) { return bearer_for(jwks_, clock_, sub); }
  // A token that also carries a user name.
  std::string bearer_named(const std::string& sub, const std::string& name) {
    return "Bearer " + jwks_.k1.token(header("RS256", "k1"),
                                      fmt::format(R"({{"iss":"{}","aud":"{}","exp":{},"sub":"{}","preferred_username":"{}"}})",
                                                  ISSUER, AUDIENCE, clock_.unix_now() + 86400, sub, name));
  }
  Answer claim(const std::string& sub, const std::string& body) {
    return hub_->send("POST", "/tag/claim", bearer(sub), body);
  }
  // The handle goes into the JSON unescaped, so it must not contain quotes or backslashes.
  Answer claim_tag(const std::string& sub, const std::string& tag) {
    return claim(sub, fmt::format(R"({{"tag":"{}"}})", tag));
  }
  Answer set_key(const std::string& sub, const std::string& body) {
    return hub_->send("POST", "/tag/key", bearer(sub), body);
  }
  Answer get(const std::string& sub, const std::string& target) { return hub_->send("GET", target, bearer(sub)); }
  // A held handle, inserted directly.
  void hold(const std::string& sub, const std::string& tag, const std::string& key = "", bool enabled = true) {
    // The quotes are added together with the key, so an empty key becomes a real NULL and not the
    // text 'NULL'. pubkey_set_at stays unset even when a key is given.
    sql(fmt::format("INSERT INTO tag_users (user_sub, tag, enabled, pubkey, created_at, updated_at) "
                    "VALUES ('{}', '{}', {}, {}, 1, 1)",
                    sub, tag, enabled ? "TRUE" : "FALSE", key.empty() ? "NULL" : "'" + key + "'"));
  }

  // The hub keeps a pointer to this clock. Members are destroyed in reverse order, so the clock
  // and the key server have to stay declared before the hub.
  ManualClock clock_;
  JwksServer jwks_;
  std::unique_ptr<TagHub> hub_;
};

std::string status_body(const std::string& tag, bool enabled, bool has_key) {
  return fmt::format(R"({{"claimed":true,"enabled":{},"hasKey":{},"tag":"{}"}})", enabled, has_key, tag);
}

std::string list_json(const std::vector<std::string>& items) {
  std::string out = "[";
  // A size above 1 means that an item already follows the opening bracket, so a comma is needed.
  // Items are not escaped, and an empty list gives "[]".
  for (const auto& s : items) out += (out.size() > 1 ? ",\"" : "\"") + s + "\"";
  return out + "]";
}

TEST_F(TagHandles, ClaimCreatesTheHandleOnceAndRefusesWhatBreaksTheRules) {
  LogCapture log;
  // The leading "@" is dropped and the letters become lower case before the handle is stored and
  // returned.
  const auto first = claim_tag("ann", "@Alice_1");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, status_body("alice_1", true, false));
  EXPECT_EQ(count("SELECT count(*) FROM tag_users WHERE user_sub = 'ann' AND tag = 'alice_1' AND enabled AND pubkey IS NULL "
                  "AND pubkey_set_at IS NULL AND created_at = updated_at"),
            1);
  // An empty key is no key, like a missing one; the same handle again is a repetition.
  EXPECT_EQ(claim("ann", R"({"tag":"alice_1","pubkey":""})").body, status_body("alice_1", true, false));

  struct Refusal {
    std::string body;
    int status;
    std::string error;
  };
  // Keys first: 43 characters without padding, 44 characters that decode to 31 bytes, and one with
  // "-" from the URL alphabet. Reserved names are compared after lower-casing, so "ROOT" is
  // caught. The last handle is valid in itself and fails because ann already has one, hence 409
  // and not 400.
  const Refusal refusals[] = {
      {R"({"tag":"bo_b","pubkey":")" + std::string(43, 'A') + R"("})", 400, "invalid pubkey"},
      {R"({"tag":"bo_b","pubkey":")" + std::string(42, 'A') + R"(=="})", 400, "invalid pubkey"},
      {R"({"tag":"bo_b","pubkey":")" + std::string(42, 'A') + R"(-="})", 400, "invalid pubkey"},
      {R"({"tag":"Admin"})", 400, "reserved"},
      {R"({"tag":"ROOT"})", 400, "reserved"},
      {R"({"tag":"bot"})", 400, "reserved"},
      {R"({"tag":"ab"})", 400, "too short"},
      {R"({"tag":"a-b"})", 400, "invalid character"},
      {R"({"tag":""})", 400, "empty"},
      {R"({"tag":"@"})", 400, "empty"},
      {R"({"tag":"bob"})", 409, "tag already claimed by this account"},
  };
  for (const auto& r : refusals) {
    // Refused claims use up budget as well. Without this step the two claims above and these
    // eleven would pass the limit of ten, and the later ones would answer 429.
    clock_.advance(std::chrono::seconds(6));  // one claim's worth of budget
    const auto a = claim("ann", r.body);
    EXPECT_EQ(a.status, r.status) << r.body;
    EXPECT_EQ(a.body, error_body(r.error)) << r.body;
  }
  EXPECT_EQ(count("SELECT count(*) FROM tag_users"), 1);
  // Undecodable bodies are the framework's, before anyone is asked.
  EXPECT_EQ(claim("ann", R"({"pubkey":""})").status, 422);
  // null is not the same as a missing key: leaving "pubkey" out or sending "" is accepted, null is
  // not.
  EXPECT_EQ(claim("ann", R"({"tag":"bob","pubkey":null})").status, 422);

  const auto text = log.text();
  std::size_t events = 0;
  // Counts the log lines that mention tag_claim. There is one for the claim that created the row;
  // the repetition and the refusals add none.
  for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
    if (text.substr(at, end - at).find("tag_claim") != std::string::npos) ++events;
  EXPECT_EQ(events, 1u);
  EXPECT_THAT(text, HasSubstr(short_hash_hex(std::string_view("ann"))));
  EXPECT_THAT(text, HasSubstr(short_hash_hex(std::string_view("alice_1"))));
  // The log carries hashes of the account and the handle. The closing quote in the pattern looks
  // for the handle as the end of a JSON string.
  EXPECT_THAT(text, ::testing::Not(HasSubstr("alice_1\"")));
}

TEST_F(TagHandles, RepeatedClaimFillsAMissingKeyButNeverReplacesOne) {
  ASSERT_EQ(claim_tag("ann", "ann").body, status_body("ann", true, false));
  EXPECT_EQ(claim("ann", R"({"tag":"ann","pubkey":")" + KEY_A + R"("})").body, status_body("ann", true, true));
  // "ANN" is the same handle after lower-casing, so this is a repetition and not a second claim.
  // The answer is a success although KEY_B is ignored, so a client cannot tell from it which key
  // is stored.
  EXPECT_EQ(claim("ann", R"({"tag":"ANN","pubkey":")" + KEY_B + R"("})").body, status_body("ann", true, true));
  EXPECT_EQ(sql("SELECT pubkey FROM tag_users WHERE user_sub = 'ann'")[0][0].as<std::string>(), KEY_A);
  EXPECT_EQ(count("SELECT count(*) FROM tag_users WHERE pubkey_set_at IS NOT NULL"), 1);
  // A fresh claim with a key has it at once.
  EXPECT_EQ(claim("bob", R"({"tag":"bob","pubkey":")" + KEY_B + R"("})").body, status_body("bob", true, true));
  // A switched-off holder's repetition says so.
  sql("UPDATE tag_users SET enabled = FALSE WHERE user_sub = 'ann'");
  // Repeating the claim does not switch the handle on again.
  EXPECT_EQ(claim_tag("ann", "ann").body, status_body("ann", false, true));
}

TEST_F(TagHandles, ClaimOfAnotherAccountsHandleIsTakenWithProposals) {
  hold("other", "bob");
  hold("other2", "bob_2");
  const auto a = claim_tag("ann", "bob");
  EXPECT_EQ(a.status, 409);
  // "bob" itself and "bob_2" are held, so the numbers run on to 6 to make up five proposals.
  EXPECT_EQ(a.body, R"({"error":"taken","suggestions":["bob_1","bob_3","bob_4","bob_5","bob_6"]})");
  EXPECT_EQ(count("SELECT count(*) FROM tag_users WHERE user_sub = 'ann'"), 0);
}

TEST_F(TagHandles, TheEleventhClaimIsRateLimited) {
  // "ab" is too short and is refused each time, which shows that failed claims count towards the
  // limit too.
  for (int i = 0; i < 10; ++i) EXPECT_NE(claim_tag("ann", "ab").status, 429) << i;
  const auto limited = claim_tag("ann", "ann");
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.body, error_body("rate limited"));
  // The budget belongs to the account, so bob is not held back by ann's claims.
  EXPECT_EQ(claim_tag("bob", "bob").status, 200);
  // Six seconds give back one claim, in line with ten a minute.
  clock_.advance(std::chrono::seconds(6));
  EXPECT_EQ(claim_tag("ann", "ann").status, 200);
}

TEST_F(TagHandles, KeyIsSetOnlyOnAClaimedHandleAndResolvesAtOnce) {
  // Ann has no handle yet and still gets 400, so the key is checked before the handle is looked
  // for. An empty key, which a claim treats as none, is refused here.
  for (const auto& body : {std::string(R"({"pubkey":""})"), R"({"pubkey":")" + std::string(43, 'A') + R"("})"}) {
    const auto a = set_key("ann", body);
    EXPECT_EQ(a.status, 400) << body;
    EXPECT_EQ(a.body, error_body("invalid pubkey")) << body;
  }
  EXPECT_EQ(set_key("ann", "{}").status, 422);
  const auto unclaimed = set_key("ann", R"({"pubkey":")" + KEY_A + R"("})");
  EXPECT_EQ(unclaimed.status, 409);
  EXPECT_EQ(unclaimed.body, error_body("claim a tag first"));

  ASSERT_EQ(claim("ann", R"({"tag":"ann","pubkey":")" + KEY_A + R"("})").status, 200);
  // This route replaces an existing key, which a repeated claim does not do.
  ASSERT_EQ(set_key("ann", R"({"pubkey":")" + KEY_B + R"("})").body, "{}");
  EXPECT_EQ(get("bob", "/tag/resolve/ann").body, R"({"pubkey":")" + KEY_B + R"(","tag":"ann"})");
  // The same key again is still a change of the row's times.
  sql("UPDATE tag_users SET pubkey_set_at = 5, updated_at = 5");
  EXPECT_EQ(set_key("ann", R"({"pubkey":")" + KEY_B + R"("})").status, 200);
  // Both times were set to 5 above, so a larger value proves that the row was written again. Their
  // equality shows that one moment is used for both columns.
  EXPECT_EQ(count("SELECT count(*) FROM tag_users WHERE pubkey_set_at > 5 AND updated_at = pubkey_set_at"), 1);
  // A switched-off handle's key can still be changed.
  sql("UPDATE tag_users SET enabled = FALSE");
  EXPECT_EQ(set_key("ann", R"({"pubkey":")" + KEY_A + R"("})").status, 200);
}

TEST_F(TagHandles, ResolveFindsOnlyEnabledHandlesWithAKey) {
  hold("ann", "alice", KEY_A);
  hold("bob", "bob");
  hold("cy", "cyril", KEY_B, false);
  // %40 is an encoded "@", so the path is decoded first and then normalized as in a claim.
  for (const auto& target : {"/tag/resolve/ALICE", "/tag/resolve/%40alice"})
    EXPECT_EQ(get("dan", target).body, R"({"pubkey":")" + KEY_A + R"(","tag":"alice"})") << target;
  EXPECT_EQ(get("ann", "/tag/resolve/alice").status, 200);  // one's own
  // In order: switched off, without a key, too short, a forbidden character, and unknown. All five
  // get the same answer, so a caller cannot learn which of them applies.
  for (const auto& target : {"/tag/resolve/cyril", "/tag/resolve/bob", "/tag/resolve/ab", "/tag/resolve/a-b",
                             "/tag/resolve/nobody"}) {
    const auto a = get("dan", target);
    EXPECT_EQ(a.status, 404) << target;
    EXPECT_EQ(a.body, error_body("not found")) << target;
  }
  // Enabling the row is enough, since its key was stored all along.
  sql("UPDATE tag_users SET enabled = TRUE WHERE tag = 'cyril'");
  EXPECT_EQ(get("dan", "/tag/resolve/cyril").status, 200);
}

// Resolution across a database restart: a clear 500 at once while the server is away, then answers
// again at once, without a restart of the hub and without a failure for each connection that the
// restart ended.
TEST_F(TagHandles, ResolveRecoversFromADatabaseRestart) {
  hold("ann", "alice", KEY_A);
  const std::string found = R"({"pubkey":")" + KEY_A + R"(","tag":"alice"})";
  // This request also leaves an open connection in the pool, which the stop then breaks. Without
  // it the first request below would not meet a connection that ended.
  ASSERT_EQ(get("dan", "/tag/resolve/alice").body, found);
  ASSERT_TRUE(cluster_->stop());
  for (int i = 0; i < 3; ++i) {
    const auto away = get("dan", "/tag/resolve/alice");
    EXPECT_EQ(away.status, 500) << i;
    // The first finds its open connection ended (the server's own farewell, or the lost connection),
    // the next cannot open one.
    EXPECT_THAT(away.body, ::testing::AnyOf(error_body("pg: 57P01"), error_body("pg: 08006"),
                                            error_body("pg pool: unavailable")))
        << i;
  }
  ASSERT_TRUE(cluster_->start()) << cluster_->start_failure();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(get("dan", "/tag/resolve/alice").body, found) << i;
}

TEST_F(TagHandles, SuggestionsFollowTheStemAndSkipHeldAndReservedNames) {
  struct Case {
    std::string base;  // as it goes in the query
    std::vector<std::string> proposals;
  };
  const std::string forty(40, 'a');
  const std::string thirty = forty.substr(0, 30);
  const std::string stem_ = std::string(29, 'b') + "_cc";  // the 30th character is "_"
  const std::string cut = std::string(29, 'b');
  // Text from "+" on is cut and a dot becomes "_"; a stem that starts with a digit gets a "u" in
  // front, and one with nothing usable becomes "user". A reserved name is left out itself but
  // still serves as a stem. Forty letters are cut to 32 for the plain proposal and to 30 before a
  // suffix, so that "_1" still fits into 32. If the cut leaves "_" at the end, it is dropped too,
  // which avoids a double underscore.
  const Case cases[] = {
      {"Alice.Smith%2Bnews", {"alice_smith", "alice_smith_1", "alice_smith_2", "alice_smith_3", "alice_smith_4"}},
      {"%202Fast%20", {"u2fast", "u2fast_1", "u2fast_2", "u2fast_3", "u2fast_4"}},
      {"Zo%C3%AB", {"user", "user_1", "user_2", "user_3", "user_4"}},
      {"%2Bx", {"user", "user_1", "user_2", "user_3", "user_4"}},
      {"Admin", {"admin_1", "admin_2", "admin_3", "admin_4", "admin_5"}},
      {forty, {forty.substr(0, 32), thirty + "_1", thirty + "_2", thirty + "_3", thirty + "_4"}},
      {stem_, {stem_, cut + "_1", cut + "_2", cut + "_3", cut + "_4"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(get("ann", "/tag/suggest?base=" + c.base).body, R"({"suggestions":)" + list_json(c.proposals) + "}")
        << c.base;

  // The two-digit candidates, spread by the base's byte sum (307 for bob).
  for (int n = 1; n <= 9; ++n) hold(fmt::format("h{}", n), fmt::format("bob_{}", n));
  hold("h0", "bob");
  // 307 gives the start 07, and each further candidate is 7 higher: 07, 14, 21, 28, 35.
  EXPECT_EQ(get("ann", "/tag/suggest?base=bob").body, R"({"suggestions":["bob07","bob14","bob21","bob28","bob35"]})");
  for (const auto& t : {"bob07", "bob14", "bob21", "bob28", "bob35"}) hold(std::string("x") + t, t);
  EXPECT_EQ(get("ann", "/tag/suggest?base=bob").body, R"({"suggestions":["bob42","bob49","bob56","bob63","bob70"]})");

  for (const auto& t : {"bob42", "bob49", "bob56", "bob63", "bob70"}) hold(std::string("x") + t, t);
  // Ten two-digit candidates are tried, 07 to 70. With those held the list is empty, although the
  // next step, bob77, would be free.
  EXPECT_EQ(get("ann", "/tag/suggest?base=bob").body, R"({"suggestions":[]})");
}

TEST_F(TagHandles, OneStatementChecksEveryCandidate) {
  // Atomic because the hook runs on the hub's threads while the test reads the count from its own.
  std::atomic<int> statements{0};
  hub_->state->tags->seams.before = [&](std::string_view s) {
    if (s == "suggest_taken") ++statements;
  };
  ASSERT_EQ(get("ann", "/tag/suggest?base=bob").status, 200);
  EXPECT_EQ(statements.load(), 1);
  hold("other", "bob");
  ASSERT_EQ(claim_tag("ann", "bob").status, 409);
  // The refused claim adds a single statement for its proposals, however many candidates that one
  // checks.
  EXPECT_EQ(statements.load(), 2);
}

TEST_F(TagHandles, CheckAndSuggest) {
  hold("other", "bob");
  EXPECT_EQ(get("ann", "/tag/check?tag=Free_one").body, R"({"available":true})");
  EXPECT_EQ(get("ann", "/tag/check?tag=%40BOB").body,
            R"({"available":false,"suggestions":["bob_1","bob_2","bob_3","bob_4","bob_5"]})");
  // A reserved handle is not looked up at all: its proposals are the only statement.
  std::vector<std::string> statements;
  hub_->state->tags->seams.before = [&](std::string_view s) { statements.emplace_back(s); };
  EXPECT_EQ(get("ann", "/tag/check?tag=Admin").body,
            R"({"available":false,"suggestions":["admin_1","admin_2","admin_3","admin_4","admin_5"]})");
  EXPECT_EQ(statements, std::vector<std::string>{"suggest_taken"});
  statements.clear();
  EXPECT_EQ(get("ann", "/tag/check?tag=bob").status, 200);
  // The held check comes first. The proposals are looked up because it found "bob" taken.
  EXPECT_EQ(statements, (std::vector<std::string>{"check_held", "suggest_taken"}));
  hub_->state->tags->seams.before = nullptr;
  const auto bad = get("ann", "/tag/check?tag=a-b");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, error_body("invalid character"));

  // Query refusals come before sign-in.
  for (const auto& target : {"/tag/check", "/tag/check?tag=a&tag=b", "/tag/suggest?base=a&base=b"}) {
    const auto a = hub_->send("GET", target, "");
    EXPECT_EQ(a.status, 400) << target;
    // These refusals are plain text, unlike the JSON error that the service gives for a bad
    // character above.
    EXPECT_TRUE(a.plain_text()) << target;
  }

  // A blank base falls back to the user name's local part, then to "user".
  const auto named = bearer_named("cy", "bob@example.org");
  // The user name gives "bob", which is held, so the proposals start at bob_1.
  for (const auto& target : {"/tag/suggest?base=%20%20", "/tag/suggest"})
    EXPECT_EQ(hub_->send("GET", target, named).body,
              R"({"suggestions":["bob_1","bob_2","bob_3","bob_4","bob_5"]})")
        << target;
  // This token has no user name, so nothing is left but the fixed stem.
  EXPECT_EQ(get("cy", "/tag/suggest").body, R"({"suggestions":["user","user_1","user_2","user_3","user_4"]})");
  // The base is taken untrimmed: a leading space moves only the two-digit proposals.
  for (int n = 1; n <= 9; ++n) hold(fmt::format("h{}", n), fmt::format("bob_{}", n));
  const auto plain = get("cy", "/tag/suggest?base=bob").body;
  const auto spaced = get("cy", "/tag/suggest?base=%20bob").body;
  EXPECT_EQ(plain, R"({"suggestions":["bob07","bob14","bob21","bob28","bob35"]})");
  // The space adds 32 to the byte sum of 307. From 339 the start is 39, and steps of 7 give 46,
  // 53, 60 and 67. The stem itself is still "bob".
  EXPECT_EQ(spaced, R"({"suggestions":["bob39","bob46","bob53","bob60","bob67"]})");
}

TEST_F(TagHandles, LookupsShareOneBudgetPerCaller) {
  hold("other", "alice", KEY_A);
  const std::string targets[] = {"/tag/resolve/alice", "/tag/check?tag=alice", "/tag/suggest?base=x"};
  // Ten requests go to each route. With separate budgets of 30 none of the routes would be used up
  // yet, so the refusals below show that the three draw on one.
  for (int i = 0; i < 30; ++i) EXPECT_EQ(get("ann", targets[i % 3]).status, 200) << i;
  for (const auto& t : targets) {
    const auto a = get("ann", t);
    EXPECT_EQ(a.status, 429) << t;
    EXPECT_EQ(a.body, error_body("rate limited")) << t;
  }
  EXPECT_EQ(get("bob", targets[0]).status, 200);
  // Claims have their own budget, so spent lookups do not block them.
  EXPECT_EQ(claim_tag("ann", "ann").status, 200);  // a separate allowance
}

// Claims released together, round after round, with fresh accounts each time.
class TagClaimRace : public TagHandles {
 protected:
  static constexpr int ROUNDS = 100;
  // Runs a on the calling thread and b on a second one, and returns the answers in that order. The
  // barrier holds each back until both have arrived, so the time to start the thread does not give
  // a a head start.
  std::pair<Answer, Answer> together(const std::function<Answer()>& a, const std::function<Answer()>& b) {
    std::barrier start(2);
    Answer ra, rb;
    std::thread t([&] {
      start.arrive_and_wait();
      rb = b();
    });
    start.arrive_and_wait();
    ra = a();
    // rb is written by the other thread, which also uses the locals here by reference, so it has
    // to end before the results are read.
    t.join();
    return {ra, rb};
  }
};

TEST_F(TagClaimRace, TwoAccountsOneHandle) {
  for (int round = 0; round < ROUNDS; ++round) {
    const auto tag = fmt::format("free{}", round);
    const auto a_sub = fmt::format("a{}", round), b_sub = fmt::format("b{}", round);
    auto [a, b] = together([&] { return claim_tag(a_sub, tag); }, [&] { return claim_tag(b_sub, tag); });
    // Different statuses together with a minimum of 200 mean that one claim won and the other was
    // refused. Which one wins is left open, so the checks below pick winner and loser by status.
    ASSERT_NE(a.status, b.status) << round;
    const auto& winner = a.status == 200 ? a_sub : b_sub;
    const auto& loser = a.status == 200 ? b : a;
    EXPECT_EQ(std::min(a.status, b.status), 200) << round;
    EXPECT_EQ(loser.status, 409) << round;
    EXPECT_THAT(loser.body, HasSubstr(R"({"error":"taken","suggestions":[)")) << round;
    EXPECT_EQ(count(fmt::format("SELECT count(*) FROM tag_users WHERE tag = '{}' AND user_sub = '{}'", tag, winner)),
              1)
        << round;
    // Counting both accounts at once shows that the loser was left without any row, not just
    // without this handle.
    EXPECT_EQ(count(fmt::format("SELECT count(*) FROM tag_users WHERE user_sub IN ('{}', '{}')", a_sub, b_sub)), 1)
        << round;
  }
}

TEST_F(TagClaimRace, OneAccountTwoHandles) {
  for (int round = 0; round < ROUNDS; ++round) {
    const auto sub = fmt::format("s{}", round);
    auto [a, b] = together([&] { return claim_tag(sub, fmt::format("one{}", round)); },
                           [&] { return claim_tag(sub, fmt::format("two{}", round)); });
    // The lower status is the success. If both had passed, the refusal check below would fail on
    // the second 200.
    ASSERT_EQ(std::min(a.status, b.status), 200) << round;
    const auto& refused = a.status == 200 ? b : a;
    EXPECT_EQ(refused.status, 409) << round;
    EXPECT_EQ(refused.body, error_body("tag already claimed by this account")) << round;
    EXPECT_EQ(count(fmt::format("SELECT count(*) FROM tag_users WHERE user_sub = '{}'", sub)), 1) << round;
  }
}

TEST_F(TagClaimRace, OneAccountOneHandleTwice) {
  for (int round = 0; round < ROUNDS; ++round) {
    const auto sub = fmt::format("s{}", round), tag = fmt::format("same{}", round);
    auto [a, b] = together([&] { return claim_tag(sub, tag); }, [&] { return claim_tag(sub, tag); });
    // Neither request may see a conflict: the one that comes second has to be answered as a
    // repetition of the first.
    EXPECT_EQ(a.body, status_body(tag, true, false)) << round;
    EXPECT_EQ(b.body, status_body(tag, true, false)) << round;
    EXPECT_EQ(count(fmt::format("SELECT count(*) FROM tag_users WHERE user_sub = '{}'", sub)), 1) << round;
  }
}

TEST_F(TagClaimRace, AKeyViolationIsRetriedOnceThenAnswered) {
  std::atomic<int> inserts{0};
  hub_->state->tags->seams.before = [&](std::string_view s) {
    // Other statements run as usual, so the claim gets as far as its insert each time before it
    // fails.
    if (s != "claim_insert") return;
    ++inserts;
    throw pqxx::unique_violation("duplicate key", "INSERT", "23505");
  };
  const auto a = claim_tag("ann", "ann");
  EXPECT_EQ(a.status, 500);
  // 23505 is PostgreSQL's code for a unique violation. When the retry meets it too, the claim ends
  // as a database error and not as "taken".
  EXPECT_EQ(a.body, error_body("pg: 23505"));
  // One insert from the first attempt and one from the retry. A third would mean that the retry is
  // no longer limited to one.
  EXPECT_EQ(inserts.load(), 2);
  EXPECT_EQ(count("SELECT count(*) FROM tag_users WHERE user_sub = 'ann'"), 0);
}

}  // namespace
}  // namespace quarn::hub
