// The tag supervisor against the real hub and against scripted ones: the key of a claimed handle
// published once with the inbox started in the same pass, a refused publication retried, the
// profile read until it is known (or the hub has no tag directory), the profile key asked for
// while none is held, account changes and sign-out, and `wake` cutting the pause short.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "core/sealed.hpp"
#include "core/jobs/job_handle.hpp"
#include "tag/operations.hpp"
#include "tag/seed.hpp"
#include "webd/api/s3api/s3api_state.hpp"
#include "webd/events/tests/page_socket.hpp"
#include "webd/tags/tag_identity.hpp"
#include "webd/tags/tests/tag_api_fixture.hpp"

namespace quarn::webd::tagtest {
namespace {

// These tests run the supervisor's loop pass by pass and check what each pass asked of the hub,
// which lines it wrote, and whether the inbox started or ended. start_supervisor() begins the
// loop, wait_passes() waits for a number of passes, and next_pass() goes one further, so requests
// can be counted exactly. Most tests use ScriptedTags behind a stub, whose replies and hook they
// can change. The inbox runs as its own task, so its starts and ends are mostly waited for through
// watch_ and not read at once.
constexpr const char* NO_KEY_LINE = "quarnd: this server offers no profile key \u2014 local state stays plaintext";

bool is_profile_event(const std::string& message) { return message == R"({"kind":"Tag","event":"profile"})"; }

// A count, not a search, lets the sign-out test prove that exactly one more event came.
std::size_t profile_events(const testing::PageSocket& socket) {
  std::size_t n = 0;
  for (const auto& m : socket.messages()) n += is_profile_event(m);
  return n;
}

// A hub's tag service as a script: the profile, the key publication's answers in turn (the last
// one repeated) and the profile key's answer.
struct ScriptedTags {
  std::mutex mu;
  StubResponse me{200, R"({"claimed":true,"tag":"ann","hasKey":true,"enabled":true})"};
  std::vector<StubResponse> key_answers{{200, "{}"}};
  // Counts publications and so picks the next answer: with two answers, the requests get entries
  // 0, 1, 1 and so on.
  std::size_t keys_sent = 0;
  // By default the hub has no profile key to give, which is what leads to NO_KEY_LINE.
  StubResponse profile_key{503, R"j({"error":"quarntag is not configured on this server (needs QUARN_PG)"})j"};
  std::function<void()> on_me;

  // The lock is held while on_me runs, so a hook must not lock `mu` itself. The hook runs before
  // `me` is copied into the reply, but what it does to the daemon's state happens while the
  // supervisor still waits for that reply.
  StubResponse answer(const StubRequest& r) {
    std::lock_guard lock(mu);
    if (r.path == "/tag/me") {
      if (on_me) on_me();
      return me;
    }
    // The index stops at the last entry, so key_answers must hold at least one.
    if (r.path == "/tag/key") return key_answers[std::min(keys_sent++, key_answers.size() - 1)];
    if (r.path == "/tag/profile-key") return profile_key;
    return {404, R"({"error":"no route"})"};
  }
};

class TagSupervisor : public TagApiTest {};

TEST_F(TagSupervisor, AClaimedHandleWithoutAKeyIsPublishedOnceAndTheInboxRunsInThatPass) {
  cloud::test::SignedInHub hub(url());
  ASSERT_TRUE(hub.port) << hub.err;
  const std::string signal = start_on(hub);
  sign_in("ann-sub");
  // Claimed by another program of the account, without a key.
  const tag::TagClient other = hub_client(signal, "ann-sub");
  auto claimed = run(tag::claim_tag(other, "ann", ""));
  ASSERT_TRUE(claimed) << claimed.error().display();
  ASSERT_FALSE(claimed->has_key);
  // The page connects before the supervisor starts, so that the first pass's event cannot be
  // missed.
  testing::PageSocket page(daemon_->port(), {.token = std::string(quarn::testing::IN_PROCESS_TOKEN)});
  ASSERT_TRUE(page.open());

  start_supervisor();
  ASSERT_TRUE(wait_passes(1));
  auto shown = me();
  EXPECT_EQ(field(shown, "signedIn"), "true");
  EXPECT_EQ(field(shown, "loaded"), "true");
  EXPECT_EQ(field(shown, "claimed"), "true");
  EXPECT_EQ(field(shown, "tag"), R"("ann")");
  EXPECT_EQ(field(shown, "hasKey"), "true");
  EXPECT_EQ(field(shown, "identityReady"), "true");
  EXPECT_EQ(field(shown, "enabled"), "true");
  EXPECT_TRUE(watch_->wait([&] { return watch_->inbox_started == 1; })) << "started in the pass that published";
  // The hub holds this account's key, and the profile was sealed with the hub's profile key.
  auto resolved = run(tag::resolve_tag(other, "ann"));
  ASSERT_TRUE(resolved) << resolved.error().display();
  const auto key = tag::ensure_tag_public_key();
  ASSERT_TRUE(key) << key.error().message;
  EXPECT_EQ(resolved->pubkey, *key);
  EXPECT_TRUE(profile_sealed());
  EXPECT_TRUE(page.wait_for(is_profile_event));

  ASSERT_TRUE(next_pass());
  EXPECT_EQ(watch_->inbox_started, 1) << "a running inbox is not started again";
  EXPECT_EQ(watch_->lines_with("[tag]"), 0u);

  // Signed out: the inbox stops in the next pass, every flag goes, and the page hears it once.
  const auto before = profile_events(page);
  // Together the two counts show that the single new message is the profile event.
  const auto heard = page.messages().size();
  test::sign_out();
  ASSERT_TRUE(next_pass());
  EXPECT_TRUE(watch_->wait([&] { return watch_->inbox_ended == 1; }));
  EXPECT_TRUE(page.wait_messages(heard + 1));
  EXPECT_EQ(profile_events(page), before + 1);
  shown = me();
  for (const char* flag : {"signedIn", "loaded", "claimed", "hasKey", "identityReady", "enabled", "inboxUp"})
    EXPECT_EQ(field(shown, flag), "false") << flag;
  EXPECT_EQ(field(shown, "tag"), "null");
  // A second signed-out pass changes nothing, so the page must not be told again.
  ASSERT_TRUE(next_pass());
  EXPECT_EQ(page.messages().size(), heard + 1);
  EXPECT_EQ(watch_->inbox_started, 1);
}

TEST_F(TagSupervisor, ARefusedPublicationIsRetriedByTheNextPass) {
  ScriptedTags tags;
  tags.me = {200, R"({"claimed":true,"tag":"ann","hasKey":false,"enabled":true})"};
  // The first pass meets the 500 and the second the 200; a third request would get the 200 again
  // and show up in the count.
  tags.key_answers = {{500, R"({"error":"boom"})"}, {200, "{}"}};
  HttpStub hub([&](const StubRequest& r) { return tags.answer(r); });
  start_daemon(stub_signal(hub));
  sign_in("alice");
  start_supervisor();
  ASSERT_TRUE(wait_passes(1));
  EXPECT_EQ(watch_->lines_with("[tag] register_key failed: 500: boom"), 1u);
  EXPECT_EQ(field(me(), "hasKey"), "false");
  // The failed publication does not hold back the inbox, which starts for the claimed handle
  // anyway.
  EXPECT_TRUE(watch_->wait([&] { return watch_->inbox_started == 1; }));

  ASSERT_TRUE(next_pass());
  EXPECT_EQ(hub.count("/tag/key"), 2u);
  // The hub's script still says "hasKey":false and is not read again, so this true comes from the
  // successful publication.
  EXPECT_EQ(field(me(), "hasKey"), "true");
  ASSERT_TRUE(next_pass());
  EXPECT_EQ(hub.count("/tag/key"), 2u) << "published once it succeeded";
  EXPECT_EQ(hub.count("/tag/me"), 1u) << "the profile is read until it is known";
  const auto sent = hub.requests();
  for (const auto& r : sent) {
    if (r.path != "/tag/key") continue;
    auto body = json::parse(r.body);
    ASSERT_TRUE(body && body->as_object()) << r.body;
    // 44 characters is the base64 length of a 32-byte key: 11 groups of three bytes, the last one
    // padded, at four characters each.
    EXPECT_EQ(body->as_object()->find("pubkey")->as_string()->size(), 44u);
  }
}

// Three passes run in each case. The plain profile asks for its key once and then leaves it, while
// the sealed one asks in every pass, giving three requests. The notice is written once in both.
TEST_F(TagSupervisor, TheNoProfileKeyNoticeComesOncePerAccountAndASealedProfileKeepsAsking) {
  const struct {
    bool sealed;
    std::size_t fetches;
  } cases[] = {{false, 1}, {true, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sealed ? "sealed" : "plain");
    ScriptedTags tags;
    HttpStub hub([&](const StubRequest& r) { return tags.answer(r); });
    start_daemon(stub_signal(hub));
    const std::string sub = c.sealed ? "sealed-sub" : "plain-sub";
    sign_in(sub);
    // The marker has to be there before the supervisor starts, or the first pass would find a
    // plain profile.
    if (c.sealed) {
      ASSERT_TRUE(write_seal_marker(4, stub_signal(hub)));
    }
    // A fresh Watch starts the line count at zero for each case. The line sink is pointed at it
    // before the supervisor runs, and its lambda holds its own reference.
    watch_ = std::make_shared<Watch>();
    state().tag->line = [w = watch_](std::string_view line) { w->note([&] { w->lines.emplace_back(line); }); };
    start_supervisor();
    ASSERT_TRUE(wait_passes(1));
    ASSERT_TRUE(next_pass());
    ASSERT_TRUE(next_pass());
    EXPECT_EQ(hub.count("/tag/profile-key"), c.fetches);
    EXPECT_EQ(watch_->lines_with(NO_KEY_LINE), 1u);
    // The supervisor works on the daemon's state, so it is stopped first; both are gone before
    // this round's hub and script leave scope.
    stop_supervisor();
    daemon_.reset();
  }
}

TEST_F(TagSupervisor, TheProfileIsAskedForUntilItIsKnownOrTheHubHasNoTagDirectory) {
  // 404 and 503 settle the question: one request, no support, and the profile counts as loaded.
  // 500 settles nothing, so each of the three passes asks again and writes a line.
  const struct {
    unsigned status;
    std::size_t asked;
    std::string supported;
    std::size_t failure_lines;
  } cases[] = {
      {404, 1, "false", 0},
      {503, 1, "false", 0},
      {500, 3, "true", 3},
  };
  ScriptedTags tags;
  HttpStub hub([&](const StubRequest& r) { return tags.answer(r); });
  start_daemon(stub_signal(hub));
  // The first pass runs signed out, so the loop is already going when each case brings in its
  // account.
  start_supervisor();
  ASSERT_TRUE(wait_passes(1));
  int account = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    {
      std::lock_guard lock(tags.mu);
      tags.me = {c.status, R"({"error":"broken"})"};
    }
    // One hub and one watch serve all the cases, so their totals grow and only the differences
    // belong to a case.
    const std::size_t before = hub.count("/tag/me");
    const std::size_t lines_before = watch_->lines_with("[tag] profile fetch failed: ");
    // A new account for each case makes the profile unknown again; with the same one, an answer
    // settled earlier would stand.
    sign_in("user-" + std::to_string(++account));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(next_pass());
    EXPECT_EQ(hub.count("/tag/me") - before, c.asked);
    const auto shown = me();
    EXPECT_EQ(field(shown, "supported"), c.supported);
    EXPECT_EQ(field(shown, "loaded"), c.status == 500 ? "false" : "true");
    EXPECT_EQ(watch_->lines_with("[tag] profile fetch failed: 500: broken") - lines_before, c.failure_lines);
  }
  EXPECT_EQ(watch_->inbox_started, 0);
}

// The page claims a handle while the supervisor's first read of the profile is on its way back
// with the answer from before the claim: that answer must not put the profile back to unclaimed,
// or the inbox would never start for this account.
TEST_F(TagSupervisor, AProfileReadAnsweredFromBeforeAClaimLeavesTheClaimAndTheInboxStarts) {
  ScriptedTags tags;
  tags.me = {200, R"({"claimed":false,"hasKey":false,"enabled":true})"};
  HttpStub hub([&](const StubRequest& r) { return tags.answer(r); });
  start_daemon(stub_signal(hub));
  std::atomic<bool> claimed{false};
  tags.on_me = [&] {
    // Only the first read makes the claim, as exchange() returns false just once. The stub then
    // still answers "claimed":false, which reaches the supervisor after the claim was noted.
    if (claimed.exchange(true)) return;
    tag::TagProfile answered;
    answered.claimed = true;
    answered.tag = "ann";
    answered.has_key = true;
    answered.enabled = true;
    note_claimed_profile(*state().tag, answered, "ann");
  };
  sign_in("ann-sub");
  start_supervisor();
  ASSERT_TRUE(wait_passes(1));
  EXPECT_TRUE(claimed.load());
  const auto shown = me();
  EXPECT_EQ(field(shown, "claimed"), "true");
  EXPECT_EQ(field(shown, "tag"), R"("ann")");
  EXPECT_TRUE(watch_->wait([&] { return watch_->inbox_started == 1; })) << "started in the same pass";
  ASSERT_TRUE(next_pass());
  EXPECT_EQ(hub.count("/tag/me"), 1u) << "a known profile is not read again";
  EXPECT_EQ(field(me(), "tag"), R"("ann")");
}

TEST_F(TagSupervisor, AnAccountChangeDropsWhatWasBoundToTheOldOneAndASignedOutPassAsksNoHub) {
  ScriptedTags tags;
  HttpStub hub([&](const StubRequest& r) { return tags.answer(r); });
  start_daemon(stub_signal(hub));
  sign_in("alice");
  start_supervisor();
  ASSERT_TRUE(wait_passes(1));
  ASSERT_TRUE(watch_->wait([&] { return watch_->inbox_started == 1; }));
  run(set_expected_peer(*state().tag, "t#room", "bob"));
  // A storage connect still pending for alice.
  auto pending = std::make_shared<jobs::CancelSlot>();
  // The entry carries the current storage generation, so it stands as a live connect. The test
  // keeps its own reference to the slot and can see the cancel after the entry is gone.
  state().storage->pending_connect.with([&](std::optional<PendingConnect>& p) {
    p = PendingConnect{state().storage->generation.load(), "s3-a", pending};
  });

  sign_in("bob");
  ASSERT_TRUE(next_pass());
  EXPECT_TRUE(pending->cancelled());
  EXPECT_FALSE(state().storage->pending_connect.with([](std::optional<PendingConnect>& p) { return p.has_value(); }));
  EXPECT_TRUE(state().tag->expected_peer.empty());
  // Alice's inbox ended and bob's is the second start: the inbox is replaced, not carried over to
  // the new account.
  EXPECT_TRUE(watch_->wait([&] { return watch_->inbox_ended == 1 && watch_->inbox_started == 2; }));

  test::sign_out();
  ASSERT_TRUE(next_pass());
  EXPECT_TRUE(watch_->wait([&] { return watch_->inbox_ended == 2; }));
  // Counted after the pass that handled the sign-out, so the two further passes must add nothing.
  const std::size_t asked = hub.requests().size();
  ASSERT_TRUE(next_pass());
  ASSERT_TRUE(next_pass());
  EXPECT_EQ(hub.requests().size(), asked);
  EXPECT_EQ(field(me(), "signedIn"), "false");
}

TEST_F(TagSupervisor, WakeStartsAPassAtOnceAndARingDuringAPassEndsTheNextPause) {
  ScriptedTags tags;
  // Null until the daemon exists. The hook swaps it back to null as it rings, so it rings once at
  // most, and later passes get no help from it.
  std::atomic<Doorbell*> bell{nullptr};
  tags.on_me = [&] {
    if (auto* b = bell.exchange(nullptr)) b->ring();
  };
  HttpStub hub([&](const StubRequest& r) { return tags.answer(r); });
  start_daemon(stub_signal(hub));
  bell = &state().tag->wake;
  sign_in("alice");
  // The pause never ends by itself here: only rings move the supervisor on.
  start_supervisor();
  ASSERT_TRUE(wait_passes(2)) << "the ring during the first pass ended the pause after it";
  // The hook's pointer is used up by now, so the third pass can only come from this ring.
  state().tag->wake.ring();
  EXPECT_TRUE(wait_passes(3));
}

}  // namespace
}  // namespace quarn::webd::tagtest
