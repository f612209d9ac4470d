// The handle routes through the daemon's real server, against the real hub and against a scripted
// one: what reaches the hub from a typed handle or base (and what never does), how the hub's
// answers and refusals reach the page, the claim's seed and state, and resolution with the pins.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/async/limit.hpp"
#include "core/sealed.hpp"
#include "core/settings/settings.hpp"
#include "core/tests/local_state_fixture.hpp"
#include "tag/operations.hpp"
#include "tag/pins.hpp"
#include "tag/seed.hpp"
#include "webd/tags/tests/tag_people_fixture.hpp"

namespace quarn::webd::tagtest {
namespace {

// Runs the handle routes against whichever hub a test starts: start_scripted replays the last
// answer() to every request until it is replaced, while start_on uses a live one. The tests start
// the daemon, sign in, then script answers. The two helpers look behind the page's reply: one at
// the request the hub received, the other at whether a seed was kept locally.
class TagHandleRoutes : public TagPeopleTest {
 protected:
  // The placeholder covers an empty request list, where back() would be undefined behaviour, and
  // it shows up readably in a failed comparison.
  std::string last_target() const {
    const auto sent = stub_->requests();
    return sent.empty() ? "(none)" : sent.back().target;
  }
  // The load gives a result around an optional. A failed load and a load that finds no seed both
  // read as false here, so a false answer alone does not tell them apart.
  static bool seed_stored() {
    auto seed = tag::load_tag_seed();
    return seed && seed->has_value();
  }
};

TEST_F(TagHandleRoutes, TypedBasesAndHandlesReachTheHubInTheirEncodedForms) {
  start_scripted();
  sign_in("alice");
  answer(200, R"({"suggestions":["bob1","bob_2"]})");
  // A base is decoded, trimmed and encoded again, and its case is kept: %20%20Bob%20 style input
  // such as " Bob " leaves as Bob. One that is blank after trimming drops the whole parameter. A
  // plus sign and %20 both decode to a space, which leaves as %20.
  const struct {
    std::string query, target;
  } bases[] = {
      {"", "/tag/suggest"},
      {"?base=%20%20", "/tag/suggest"},
      {"?base=%20Bob%20", "/tag/suggest?base=Bob"},
      {"?base=a%20b", "/tag/suggest?base=a%20b"},
      {"?base=a+b", "/tag/suggest?base=a%20b"},
      {"?base=%C3%A9", "/tag/suggest?base=%C3%A9"},
  };
  for (const auto& b : bases) {
    const auto reply = client().get("/api/tag/suggest" + b.query);
    EXPECT_EQ(reply.status, 200) << b.query;
    EXPECT_EQ(reply.body, R"({"ok":true,"suggestions":["bob1","bob_2"]})");
    EXPECT_EQ(last_target(), b.target) << b.query;
  }
  answer(200, R"({"tag":"abc","available":true})");
  // Unlike a base, a handle is normalised: "@ABC" loses its @ and becomes abc. The hub's answer
  // has no suggestions, and the page still gets an empty list.
  auto reply = client().get("/api/tag/check?tag=%40ABC");
  EXPECT_EQ(reply.body, R"({"available":true,"ok":true,"suggestions":[],"tag":"abc"})");
  EXPECT_EQ(last_target(), "/tag/check?tag=abc");
  // A missing suggestions member counts as an empty list, not as a bad response.
  answer(200, "{}");
  EXPECT_EQ(client().get("/api/tag/suggest").body, R"({"ok":true,"suggestions":[]})");

  // 32 characters is the longest handle accepted, so one more letter gives the too long row.
  const std::string letters32(32, 'a');
  // An empty refusal marks the one accepted row. A lone @ is empty once the @ is removed. "%20abc"
  // shows that handles are not trimmed as bases are, and "ab-" has three characters, so it passes
  // the length rule and fails on the character.
  const struct {
    std::string typed, refusal;
  } handles[] = {
      {"", "empty"},
      {"%40", "empty"},
      {"ab", "too short"},
      {letters32 + "a", "too long"},
      {letters32, ""},
      {"1abc", "must start with a letter"},
      {"%20abc", "invalid character"},
      {"a-b", "invalid character"},
      {"ab-", "invalid character"},
  };
  // This answer names no tag and the accepted row still gets 200, so only available is required of
  // a check.
  answer(200, R"({"available":false,"suggestions":["x1"]})");
  for (const auto& h : handles) {
    // Counted before each request, so that an unchanged count shows the refusal was made here and
    // not by the hub.
    const std::size_t before = stub_->requests().size();
    reply = client().get("/api/tag/check?tag=" + h.typed);
    if (h.refusal.empty()) {
      EXPECT_EQ(reply.status, 200) << h.typed;
      EXPECT_EQ(last_target(), "/tag/check?tag=" + letters32);
      continue;
    }
    EXPECT_EQ(reply.status, 400) << h.typed;
    EXPECT_EQ(reply.body, R"({"error":")" + h.refusal + R"(","ok":false})") << h.typed;
    EXPECT_EQ(stub_->requests().size(), before) << h.typed << " reached the hub";
  }
  // Without the member the handle is empty; a member given twice is the query reader's refusal.
  EXPECT_EQ(client().get("/api/tag/check").body, R"({"error":"empty","ok":false})");
  // Both values are valid handles, so the refusal comes from the repetition itself; neither the
  // first nor the last one wins.
  reply = client().get("/api/tag/check?tag=abc&tag=abd");
  EXPECT_EQ(reply.status, 400);
  EXPECT_TRUE(reply.body.starts_with("Failed to deserialize query string")) << reply.body;
  EXPECT_EQ(client().get("/api/tag/suggest?base=a&base=b").status, 400);
}

TEST_F(TagHandleRoutes, TheHubsAnswersAndRefusalsReachThePage) {
  start_scripted();
  sign_in("alice");
  // 429, 503 and 401 replace the hub's text with a fixed message and a flag for the page. A 403
  // becomes 502 with the hub's status kept in the text, as "403: nope". A 400 stays 400, and its
  // body without an error member gives the generic message.
  const struct {
    unsigned hub_status;
    std::string hub_body;
    int status;
    std::string body;
  } cases[] = {
      {429, R"({"error":"slow"})", 429, R"({"error":"rate limited — try again shortly","ok":false,"rateLimited":true})"},
      {503, R"({"error":"off"})", 503,
       R"({"error":"this server does not support quarntag","ok":false,"unsupported":true})"},
      {403, R"({"error":"nope"})", 502, R"({"error":"403: nope","ok":false})"},
      {400, "{}", 400, R"({"error":"request failed","ok":false})"},
      {401, "{}", 401, R"({"error":"not signed in","ok":false,"signedOut":true})"},
  };
  for (const auto& c : cases) {
    answer(c.hub_status, c.hub_body);
    // One scripted answer serves both routes, which must map it identically.
    for (const std::string route : {"/api/tag/suggest?base=ann", "/api/tag/check?tag=ann"}) {
      const auto reply = client().get(route);
      EXPECT_EQ(reply.status, c.status) << route << " " << c.hub_status;
      EXPECT_EQ(reply.body, c.body) << route;
    }
  }
  // The tag is there but available is not, and without it a check cannot be reported.
  answer(200, R"({"tag":"abc"})");
  auto reply = client().get("/api/tag/check?tag=abc");
  EXPECT_EQ(reply.status, 502);
  // Only the prefix is compared, so the test does not depend on the wording of the parse error
  // after it.
  EXPECT_TRUE(reply.body.starts_with(R"({"error":"bad response: )")) << reply.body;
  answer(200, R"({"available":true,"available":false})");
  EXPECT_EQ(client().get("/api/tag/check?tag=abc").status, 502) << "a member given twice";

  // The reply has the same body as for a hub that answers 401, so the request count is what proves
  // that a signed-out daemon does not ask the hub at all.
  test::sign_out();
  const std::size_t before = stub_->requests().size();
  for (const std::string route : {"/api/tag/suggest", "/api/tag/check?tag=ann"}) {
    reply = client().get(route);
    EXPECT_EQ(reply.status, 401) << route;
    EXPECT_EQ(reply.body, R"({"error":"not signed in","ok":false,"signedOut":true})");
  }
  EXPECT_EQ(stub_->requests().size(), before);
}

TEST_F(TagHandleRoutes, AClaimIsCheckedBeforeTheHubAndItsSeedOutlivesARefusal) {
  start_scripted();
  sign_in("alice");
  auto without = client();
  without.csrf.reset();
  EXPECT_EQ(without.post("/api/tag/claim", "{}").status, 422) << "the body is read before the CSRF check";
  // The same client with a body that parses now gets as far as the token check, which gives 403
  // instead of 422.
  const auto refused = without.post("/api/tag/claim", R"({"tag":"zoe"})");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "missing or invalid CSRF token");
  auto reply = client().post("/api/tag/claim", R"({"tag":"ab"})");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, R"({"error":"too short","ok":false})");
  // Covers all three attempts above. It has to stand before the first claim that gets through,
  // because that one creates the seed and the first request.
  EXPECT_TRUE(stub_->requests().empty());
  EXPECT_FALSE(seed_stored());

  // Taken: the seed made for the claim stays.
  answer(409, R"({"error":"taken","suggestions":["zoe1","zoe_2",7]})");
  // The handle goes out as zoe. The number 7 among the suggestions is dropped and the strings
  // around it are kept, both in the list and in the message.
  reply = client().post("/api/tag/claim", R"({"tag":"@Zoe"})");
  EXPECT_EQ(reply.status, 409);
  // The raw string needs its own delimiter because the message contains a closing parenthesis
  // followed by a quote, which would end a plain one.
  EXPECT_EQ(reply.body,
            R"j({"error":"that tag is taken (try: zoe1, zoe_2)","ok":false,"suggestions":["zoe1","zoe_2"],"taken":true})j");
  EXPECT_TRUE(seed_stored());
  // The seed is known to be stored at this point, so a match with the key in the request body
  // shows that the claim sent the public key of the seed that outlived the refusal.
  const auto key = tag::ensure_tag_public_key();
  ASSERT_TRUE(key);
  EXPECT_EQ(stub_->requests().back().body, R"({"tag":"zoe","pubkey":")" + *key + R"("})");
  // With nothing to suggest, the message loses its "(try: ...)" part.
  answer(409, R"({"error":"taken","suggestions":[]})");
  EXPECT_EQ(client().post("/api/tag/claim", R"({"tag":"zoe"})").body,
            R"({"error":"that tag is taken","ok":false,"suggestions":[],"taken":true})");

  // Without `claimed` the answer is not a profile: nothing changes.
  answer(200, R"({"tag":"zoe","enabled":true})");
  reply = client().post("/api/tag/claim", R"({"tag":"zoe"})");
  EXPECT_EQ(reply.status, 502);
  EXPECT_TRUE(reply.body.starts_with(R"({"error":"bad response: )")) << reply.body;
  EXPECT_EQ(field(me(), "claimed"), "false");

  // `claimed` alone: the handle sent stands in for the one the hub did not name.
  answer(200, R"({"claimed":true})");
  reply = client().post("/api/tag/claim", R"({"tag":"zoe"})");
  EXPECT_EQ(reply.status, 200);
  // The reply passes on what the hub said, hence the null tag, while the state read below holds
  // the handle that was sent.
  EXPECT_EQ(reply.body, R"({"enabled":false,"ok":true,"tag":null})");
  const auto shown = me();
  EXPECT_EQ(field(shown, "tag"), R"("zoe")");
  EXPECT_EQ(field(shown, "claimed"), "true");
  EXPECT_EQ(field(shown, "hasKey"), "true");
  EXPECT_EQ(field(shown, "identityReady"), "true");
  // A successful claim must ring this wake. The limit of 60 seconds turns a missing ring into a
  // failure instead of a hang.
  auto rung = run(detail::with_limit(std::chrono::seconds(60), state().tag->wake.wait()));
  EXPECT_TRUE(rung && *rung);

  // A locked seed store refuses before any request.
  derive_profile_key(quarn::test::key_material("alice"));
  ASSERT_TRUE(save_settings_checked(AppSettings{.relay = true}));
  derive_profile_key(std::nullopt);
  const std::size_t before = stub_->requests().size();
  reply = client().post("/api/tag/claim", R"({"tag":"zoe"})");
  EXPECT_EQ(reply.status, 400);
  EXPECT_TRUE(reply.body.starts_with(R"({"error":"identity key: )")) << reply.body;
  EXPECT_EQ(stub_->requests().size(), before);
}

TEST_F(TagHandleRoutes, ClaimCheckAndResolveOnTheRealHub) {
  cloud::test::SignedInHub hub(url());
  ASSERT_TRUE(hub.port) << hub.err;
  // The returned address is used twice: to build Bob's own client, and at the end to look up the
  // daemon's client for the same hub.
  const std::string signal = start_on(hub);
  // Bob holds "bob" with a key of his own.
  const tag::TagClient bob = hub_client(signal, "bob-sub");
  auto bobs = run(tag::claim_tag(bob, "bob", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="));
  ASSERT_TRUE(bobs) << bobs.error().display();
  sign_in("alice-sub");

  EXPECT_EQ(client().get("/api/tag/check?tag=Alice").body,
            R"({"available":true,"ok":true,"suggestions":[],"tag":"alice"})");
  // Only available is compared, so the test does not depend on which suggestions the hub offers.
  // The claim below is searched for one member for the same reason.
  auto taken = json::parse(client().get("/api/tag/check?tag=bob").body);
  ASSERT_TRUE(taken && taken->as_object());
  EXPECT_EQ(field(*taken->as_object(), "available"), "false");
  auto reply = client().post("/api/tag/claim", R"({"tag":"bob"})");
  EXPECT_EQ(reply.status, 409);
  EXPECT_NE(reply.body.find(R"("taken":true)"), std::string::npos) << reply.body;

  reply = client().post("/api/tag/claim", R"({"tag":"@Alice"})");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"enabled":true,"ok":true,"tag":"alice"})");
  const auto shown = me();
  EXPECT_EQ(field(shown, "tag"), R"("alice")");
  EXPECT_EQ(field(shown, "loaded"), "true");
  EXPECT_EQ(field(shown, "hasKey"), "true");
  const auto key = tag::ensure_tag_public_key();
  ASSERT_TRUE(key);
  // Bob asks the hub from his own account, so a match shows the claim published the key of this
  // daemon's seed and did not just change local state.
  auto seen = run(tag::resolve_tag(bob, "alice"));
  ASSERT_TRUE(seen) << seen.error().display();
  EXPECT_EQ(seen->pubkey, *key);

  // A well-formed handle that nobody holds is a 404, while "ab" below breaks the length rule and
  // gets that refusal instead.
  EXPECT_EQ(client().get("/api/tag/resolve/nobody").body, R"({"error":"not found","ok":false})");
  EXPECT_EQ(client().get("/api/tag/resolve/nobody").status, 404);
  EXPECT_EQ(client().get("/api/tag/resolve/ab").body, R"({"error":"too short","ok":false})");
  EXPECT_EQ(client().get("/api/tag/resolve/%40Bob").body,
            R"({"ok":true,"pinned":false,"pubkey":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=","tag":"bob","verified":false})");
  // The same lookup is made before and after this pin. Only pinned changes; verified stays false,
  // because this is not a verified pin.
  ASSERT_TRUE(tag::record_tag_pin("bob", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", false));
  EXPECT_EQ(client().get("/api/tag/resolve/bob").body,
            R"({"ok":true,"pinned":true,"pubkey":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=","tag":"bob","verified":false})");
  // Every one of those lookups went over the one kept-alive connection to the hub.
  EXPECT_EQ(state().tag->client.get(signal).http->connections_opened(), 1u);
}

TEST_F(TagHandleRoutes, ResolveReadsTheHubsRecord) {
  start_scripted();
  sign_in("alice");
  // A record without a key is valid and shows a null pubkey. Compare the last answer of this test,
  // where the handle is missing and the record is refused.
  answer(200, R"({"tag":"carl"})");
  EXPECT_EQ(client().get("/api/tag/resolve/Carl").body,
            R"({"ok":true,"pinned":false,"pubkey":null,"tag":"carl","verified":false})");
  EXPECT_EQ(last_target(), "/tag/resolve/carl");
  // The pin shown is the one kept for the handle the hub names, which is read again when it is not
  // the handle asked for.
  ASSERT_TRUE(tag::record_tag_pin("carl", "k", false));
  ASSERT_TRUE(tag::record_verified_pin("erin", "k"));
  // Each row asks for carl. When the hub names dora, carl's pin must not be shown, so pinned is
  // false; when it names erin, erin's verified pin is shown.
  const struct {
    const char* named;
    const char* shown;
  } cases[] = {
      {"carl", R"({"ok":true,"pinned":true,"pubkey":"k","tag":"carl","verified":false})"},
      {"dora", R"({"ok":true,"pinned":false,"pubkey":"k","tag":"dora","verified":false})"},
      {"erin", R"({"ok":true,"pinned":true,"pubkey":"k","tag":"erin","verified":true})"},
  };
  for (const auto& c : cases) {
    // The doubled braces are how fmt writes literal ones; the single pair takes the handle.
    answer(200, fmt::format(R"({{"pubkey":"k","tag":"{}"}})", c.named));
    EXPECT_EQ(client().get("/api/tag/resolve/carl").body, c.shown) << c.named;
  }
  answer(200, R"({"pubkey":"k"})");
  const auto reply = client().get("/api/tag/resolve/carl");
  EXPECT_EQ(reply.status, 502);
  EXPECT_TRUE(reply.body.starts_with(R"({"error":"bad response: )")) << reply.body;
}

}  // namespace
}  // namespace quarn::webd::tagtest
