// The handle, settings, offer and message-delete jobs against a scripted tag service that records
// every request, the claim with a real Secret Service holding (or minting) the identity seed, and
// the identity key's installation.

#include <gtest/gtest.h>

#include <fmt/core.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <functional>
#include <string>
#include <vector>

#include "core/base64.hpp"
#include "core/identity.hpp"
#include "core/userdirs.hpp"
#include "gui/pages/tag_events.hpp"
#include "gui/tags/handle_jobs.hpp"
#include "gui/tags/offer_jobs.hpp"
#include "gui/tags/tag_dispatch.hpp"
#include "gui/tags/tests/tag_test_support.hpp"
#include "tag/seed.hpp"
#include "tests/support/gui/gui_frames.hpp"
#include "tests/support/http_stub.hpp"
#include "tests/support/keyring.hpp"

namespace quarn::gui {
namespace {

using namespace std::chrono_literals;
using quarn::testing::HttpStub;
using quarn::testing::KeyringSession;
using quarn::testing::StubRequest;
using quarn::testing::StubResponse;
using testing::GuiFrames;
using testing::RepaintRecorder;
using testing::StderrLines;

// Jobs are exercised in two ways here. run() waits for a job's coroutine and hands its message
// straight to the test, so the window's state stays as it was; the start_ and spawn_ calls show
// their result only once drain_until runs a frame that takes the message in. The stub gives one
// answer to every path, so a test calls reply() before the job it is meant for.
class HandleJobs : public ::testing::Test {
 protected:
  // The token is a coroutine that yields a fixed text, so requests carry "Bearer tok" without a
  // sign-in. The active account is cleared because the seed store goes by it, and a test that
  // needs a seed names its own.
  HandleJobs() : recorder_(f_.app().repaint) {
    f_.app().tag_view.token = []() -> boost::asio::awaitable<Result<std::string>> { co_return std::string("tok"); };
    f_.app().signal_url = fmt::format("ws://127.0.0.1:{}/ws", stub_.port());
    set_active_account(std::nullopt);
  }
  // The account and the identity seed belong to the process, not to the fixture, and would
  // otherwise be carried into the next test.
  ~HandleJobs() override {
    set_active_account(std::nullopt);
    set_identity_seed(std::nullopt);
  }
  // The check sits here because a fatal assertion cannot be used in a constructor, and a failure
  // in SetUp keeps the test body from running.
  void SetUp() override { ASSERT_TRUE(stub_.ok()); }

  TagState& state() { return f_.app().tag_view; }
  TagJobSite site() { return TagJobSite{f_.app().runtime->executor(), f_.app().repaint}; }
  // Built anew for each call, so the job carries the generation current at that moment.
  TagJob job() { return TagJob{cached_tag_client(state(), f_.app().signal_url), state().generation}; }
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    // Blocks the test thread until the runtime's executor has finished the task. An exception
    // thrown in the task comes out of get().
    return boost::asio::co_spawn(f_.app().runtime->executor(), std::move(task), boost::asio::use_future).get();
  }
  void reply(unsigned status, std::string body) {
    // Status and body change under the lock the stub's handler takes, so a request never sees the
    // status of one answer with the body of another.
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  // Drains frames until `done` holds (30 s at most).
  bool drain_until(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!done() && std::chrono::steady_clock::now() < until) {
      // The count is read before the frame runs. A post that arrives during the frame is then
      // already newer than `seen`, and the wait returns at once instead of sleeping through it.
      const std::uint64_t seen = recorder_.posts();
      f_.run_frame_with([](GuiApp& a, Frame& fr) { handle_tag_events(a, fr); });
      if (!done()) recorder_.wait_for_post_after(seen, 100ms);
    }
    // Asked once more, so a condition met by the last frame before the deadline still counts.
    return done();
  }

  // The order of these members matters: the stub's handler reads the mutex, status and body, so
  // they are built before it and destroyed after it. The recorder comes last because it is built
  // from the frames' app.
  std::mutex mu_;
  unsigned status_ = 200;
  std::string body_ = "{}";
  HttpStub stub_{[this](const StubRequest&) {
    std::lock_guard lock(mu_);
    return StubResponse{status_, body_};
  }};
  GuiFrames f_;
  RepaintRecorder recorder_;
};

TEST_F(HandleJobs, TheAvailabilityCheckSendsTheHandleEncodedAndReportsItAsGiven) {
  reply(200, R"({"available":true})");
  auto msg = run(check_availability_job(job(), "a b"));
  auto& checked = std::get<tag_msg::AvailabilityChecked>(msg);
  EXPECT_EQ(checked.handle, "a b");
  ASSERT_TRUE(checked.result);
  EXPECT_TRUE(checked.result->available);
  // The reply has no suggestions field, which reads as an empty list and not as a bad response.
  EXPECT_TRUE(checked.result->suggestions.empty());
  ASSERT_EQ(stub_.requests().size(), 1u);
  EXPECT_EQ(stub_.requests()[0].method, "GET");
  EXPECT_EQ(stub_.requests()[0].target, "/tag/check?tag=a%20b");
  EXPECT_EQ(stub_.requests()[0].headers["authorization"], "Bearer tok");
}

TEST_F(HandleJobs, TheClaimCarriesTheKeyOfAMintedSeedAndTheHubsRefusalsReadAsTheirTexts) {
  KeyringSession keyring;
  if (!keyring.ok()) GTEST_SKIP() << keyring.error();
  set_active_account("acct");
  // The store has to start empty, or the first claim would present an existing seed and the
  // minting would go untested.
  ASSERT_EQ(tag::load_tag_seed().value(), std::nullopt);
  struct Case {
    unsigned status;
    const char* body;
    const char* text;  // none: claimed
  };
  // The successful claim comes first and mints the seed; the refusals after it must leave that
  // seed alone. The two 409 rows differ only in their suggestions: with an empty list the "(try:
  // ...)" part is dropped altogether.
  const std::vector<Case> cases = {
      {200, R"({"claimed":true,"tag":"alice","hasKey":true,"enabled":true})", nullptr},
      {409, R"({"error":"taken","suggestions":["alice_2","alice7"]})", "that tag is taken (try: alice_2, alice7)"},
      {409, R"({"error":"taken","suggestions":[]})", "that tag is taken"},
      {503, R"({"error":"quarntag is not configured"})", "this server does not support quarntag"},
      {401, R"({"error":"unauthorized"})", "not signed in"},
  };
  std::string key;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    reply(c.status, c.body);
    const std::size_t before = stub_.requests().size();
    auto msg = run(claim_tag_job(job(), "alice"));
    auto& claimed = std::get<tag_msg::Claimed>(msg);
    EXPECT_EQ(claimed.handle, "alice");
    if (c.text) {
      ASSERT_FALSE(claimed.result);
      EXPECT_EQ(tag::format_tag_error(claimed.result.error()), c.text);
    } else {
      ASSERT_TRUE(claimed.result) << claimed.result.error().display();
      EXPECT_EQ(claimed.result->tag, "alice");
    }
    // Exactly one request per claim: a refusal, 503 included, is not retried.
    ASSERT_EQ(stub_.requests().size(), before + 1);
    const StubRequest r = stub_.requests().back();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/tag/claim");
    // The seed minted by the first claim is the one every later claim presents.
    const auto seed = tag::load_tag_seed();
    ASSERT_TRUE(seed && *seed);
    auto bytes = base64_decode(**seed);
    // The size is checked before the copy, which has no bound of its own.
    ASSERT_TRUE(bytes && bytes->size() == 32);
    Ed25519Seed s{};
    std::copy(bytes->begin(), bytes->end(), s.begin());
    const std::string want = tag::tag_public_key_text(s);
    // Base64 turns 32 bytes into 44 characters: ten groups of three bytes give 40, and the last
    // two bytes give four more with padding.
    EXPECT_EQ(want.size(), 44u);
    EXPECT_EQ(r.body, R"({"tag":"alice","pubkey":")" + want + R"("})");
    // Empty only in the first round, which sets the key the other four are compared with.
    if (key.empty()) key = want;
    EXPECT_EQ(want, key);
  }
}

TEST_F(HandleJobs, WithoutASeedStoreTheClaimFailsBeforeAnyRequest) {
  // No account is signed in to the process: the seed store refuses.
  state().claim_status = ClaimClaiming{};
  start_claim(state(), site(), f_.app().signal_url, "alice");
  // The status was set to claiming beforehand, so this wait ends only when the job's outcome
  // replaces it.
  ASSERT_TRUE(drain_until([&] { return !std::holds_alternative<ClaimClaiming>(state().claim_status); }));
  EXPECT_EQ(state().claim_status, ClaimStatus(ClaimFailed{"identity key: quarntag identity needs a signed-in account"}));
  // The seed is loaded before the hub is asked, so a claim without a key never leaves the device.
  EXPECT_TRUE(stub_.requests().empty());
}

TEST_F(HandleJobs, TheSwitchFollowsTheHubsAnswerAndAFailureIsItsText) {
  GuiApp& app = f_.app();
  app.tag_enabled = false;  // the user turned it off
  // The answer contradicts the request on purpose: the user asks for off, the hub says on, and the
  // switch must end up on. Had both agreed, the test could not tell the hub's answer from the
  // local value.
  reply(200, R"({"enabled":true})");
  start_set_tag_enabled(state(), site(), app.signal_url, false);
  ASSERT_TRUE(drain_until([&] { return app.tag_enabled; }));
  EXPECT_TRUE(state().handle_enabled);
  ASSERT_EQ(stub_.requests().size(), 1u);
  EXPECT_EQ(stub_.requests()[0].method, "PUT");
  EXPECT_EQ(stub_.requests()[0].path, "/tag/settings");
  EXPECT_EQ(stub_.requests()[0].body, R"({"enabled":false})");

  reply(429, R"({"error":"slow down"})");
  // Run directly, so the failure is read from the message and the switch is not touched.
  auto msg = run(set_tag_enabled_job(job(), true));
  const auto& saved = std::get<tag_msg::TagSettingsSaved>(msg);
  ASSERT_FALSE(saved.result);
  // For a 429 the fixed text stands in place of the hub's own "slow down".
  EXPECT_EQ(saved.result.error().message, "rate limited \u2014 try again shortly");
}

TEST_F(HandleJobs, SuggestionsAskWithoutABaseAndAFailurePostsNothing) {
  reply(200, R"({"suggestions":["alice_2"]})");
  auto got = run(fetch_suggestions_job(job()));
  ASSERT_TRUE(got);
  EXPECT_EQ(std::get<tag_msg::Suggestions>(*got).handles, (std::vector<std::string>{"alice_2"}));
  // A missing list is still an answer and gives a message with no handles, unlike the failures
  // below, which give no message at all.
  reply(200, R"({})");
  got = run(fetch_suggestions_job(job()));
  ASSERT_TRUE(got);
  EXPECT_TRUE(std::get<tag_msg::Suggestions>(*got).handles.empty());
  for (const auto& [status, body] : std::vector<std::pair<unsigned, std::string>>{{500, "{}"}, {200, "not json"}}) {
    reply(status, body);
    EXPECT_FALSE(run(fetch_suggestions_job(job())).has_value()) << body;
  }
  for (const StubRequest& r : stub_.requests()) EXPECT_EQ(r.target, "/tag/suggest");
}

TEST_F(HandleJobs, OfferCreationSendsTheFilesAndReadsTheReply) {
  reply(200, R"({"offerId":"o1","expiresAt":1700000000})");
  auto msg = run(create_offer_job(job(), "bob", {{"a.txt", 3}, {"b c", 5}}, 8));
  const auto& made = std::get<tag_msg::OfferCreated>(msg);
  ASSERT_TRUE(made.result) << made.result.error().display();
  // Only the id and the expiry come from the reply. The peer and the total of 8 are the arguments
  // handed in, and the offer starts as pending with no room.
  EXPECT_EQ(*made.result, (tag::OutgoingOffer{.id = "o1", .to = "bob", .total_bytes = 8, .state = "pending",
                                              .room = std::nullopt, .expires_at = 1700000000}));
  EXPECT_EQ(stub_.requests().back().body,
            R"({"to":"bob","files":[{"n":"a.txt","s":3},{"n":"b c","s":5}],"totalBytes":8})");

  // Without an offerId there is nothing to cancel or track later, so a 200 is still an error.
  reply(200, R"({"expiresAt":1})");
  msg = run(create_offer_job(job(), "bob", {}, 0));
  const auto& odd = std::get<tag_msg::OfferCreated>(msg);
  ASSERT_FALSE(odd.result);
  EXPECT_TRUE(tag::format_tag_error(odd.result.error()).starts_with("bad response: ")) << odd.result.error().display();
  // An empty file list is sent as [] and the field is not left out.
  EXPECT_NE(stub_.requests().back().body.find(R"("files":[])"), std::string::npos) << stub_.requests().back().body;
}

TEST_F(HandleJobs, OfferIdsStayOneSegment) {
  StderrLines err;
  reply(200, "{}");
  // A bare question mark would end the path and start a query, so it goes out as %3F. A cancel or
  // decline that succeeds has no message to post, hence the empty result.
  EXPECT_FALSE(run(cancel_offer_job(job(), "a?b", std::nullopt)).has_value());
  EXPECT_EQ(stub_.requests().back().target, "/tag/offers/a%3Fb/cancel");
  EXPECT_FALSE(run(decline_offer_job(job(), "a?b", std::nullopt)).has_value());
  EXPECT_EQ(stub_.requests().back().target, "/tag/offers/a%3Fb/decline");
  const std::size_t sent = stub_.requests().size();
  // A slash is refused before sending rather than encoded, for offers and messages alike; the
  // unchanged request count below shows that neither reached the stub.
  auto refused = run(cancel_offer_job(job(), "a/b", std::nullopt));
  ASSERT_TRUE(refused);
  EXPECT_EQ(std::get<tag_msg::OfferAnswerFailed>(*refused).offer_id, "a/b");
  // A deletion reports back through the same message type whether it worked or not, so the failure
  // is looked for in its error field.
  auto deleted = run(delete_message_job(job(), "m/1"));
  EXPECT_TRUE(std::get<tag_msg::MessageDeletion>(deleted).error.has_value());
  EXPECT_EQ(stub_.requests().size(), sent);
  ASSERT_TRUE(err.wait_for(1));
  EXPECT_TRUE(err.lines()[0].starts_with("[tag] offer cancel failed: ")) << err.lines()[0];
}

TEST_F(HandleJobs, RefusedAnswersPutTheOfferBackAndAFailedDeleteIsListed) {
  StderrLines err;
  TagEvent offer{.kind = std::string(TAG_OFFER), .id = "o1", .from = "ann"};
  state().inbox.push_back(offer);
  reply(500, R"({"error":"db down"})");
  start_decline_offer(state(), site(), f_.app().signal_url, "o1");
  // The offer leaves the inbox as soon as the decline starts, before any answer; the wait below is
  // therefore for its return.
  EXPECT_TRUE(state().inbox.empty());
  ASSERT_TRUE(drain_until([&] { return !state().inbox.empty(); }));
  EXPECT_EQ(testing::event_ids(state().inbox), "offer:o1:ann,");
  EXPECT_EQ(f_.app().tag_notices, (std::vector<std::string>{"Couldn't decline the offer from @ann: 500: db down"}));

  // A cancel the hub no longer knows: the notice only.
  reply(404, R"({"error":"not found"})");
  // The offer passed along supplies the peer's name for the notice.
  spawn_cancel_offer(state(), site(), f_.app().signal_url, "o2", tag::OutgoingOffer{.id = "o2", .to = "bob"});
  ASSERT_TRUE(drain_until([&] { return f_.app().tag_notices.size() == 2; }));
  EXPECT_EQ(f_.app().tag_notices[1], "Couldn't cancel the offer to @bob: not found");
  EXPECT_FALSE(state().sent_offer.has_value());

  reply(500, R"({"error":"db down"})");
  start_delete_message(state(), site(), f_.app().signal_url, "m1");
  ASSERT_TRUE(drain_until([&] { return !state().delete_errors.empty(); }));
  EXPECT_EQ(state().delete_errors[0], (DeleteError{"m1", "500: db down"}));
  EXPECT_EQ(stub_.requests().back().target, "/tag/messages/m1/delete");
  ASSERT_TRUE(err.wait_for(2));
  // The lines have a fixed order because the decline's outcome was waited for before the cancel
  // was started.
  EXPECT_EQ(err.lines()[0], "[tag] offer decline failed: 500: db down");
  EXPECT_EQ(err.lines()[1], "[tag] offer cancel failed: not found");
}

TEST_F(HandleJobs, TheIdentityKeyIsInstalledOncePerAccountAndAMintedOnePublished) {
  KeyringSession keyring;
  if (!keyring.ok()) GTEST_SKIP() << keyring.error();
  set_active_account("acct");
  state().account = "acct";
  reply(200, "{}");
  const Key32 own_key{};
  const std::string fingerprint(64, 'a');
  // With no seed installed beforehand, the proof made below depends on the one this load installs.
  set_identity_seed(std::nullopt);
  const tag::TagProfile with_key{.claimed = true, .tag = "ann", .has_key = true, .enabled = true};
  // Pushed into the queue as a finished profile fetch would be, with the current generation. The
  // profile says the hub has a key while this device holds no seed, which is the case where a new
  // one must be minted and published.
  state().job_tx.push(tag_msg::ProfileLoaded{state().generation, with_key});
  ASSERT_TRUE(drain_until([&] { return state().identity_key_installed; }))
      << (f_.app().tag_notices.empty() ? std::string("-") : f_.app().tag_notices[0]);
  const auto proof = make_identity_proof("t#room", fingerprint, own_key);
  ASSERT_TRUE(proof);
  const auto stored = tag::load_tag_seed();
  ASSERT_TRUE(stored && *stored);
  // The seed was minted here, so the hub's key is not this device's: it is published once.
  ASSERT_TRUE(drain_until([&] { return stub_.count("/tag/key") == 1; }));
  const std::string pubkey = stub_.requests().back().body;
  // The published key must be the one the proof carries, or a peer comparing the proof with the
  // hub's key would find a mismatch.
  EXPECT_EQ(pubkey, R"({"pubkey":")" + proof->idk + R"("})");
  // Again: nothing to do.
  state().job_tx.push(tag_msg::ProfileLoaded{state().generation, with_key});
  // Nothing happening gives no post to wait for, so a few frames are run to let a second load or
  // publication show itself.
  for (int i = 0; i < 5; ++i) f_.run_frame_with([](GuiApp& a, Frame& fr) { handle_tag_events(a, fr); });
  EXPECT_FALSE(state().identity_key_loading);
  EXPECT_EQ(stub_.count("/tag/key"), 1u);
  // The stored seed is compared too: a second minting would replace the identity even if nothing
  // were published.
  EXPECT_EQ(tag::load_tag_seed().value(), *stored);
}

TEST_F(HandleJobs, AKeyTheHubRefusesIsANoticeAndALine) {
  KeyringSession keyring;
  if (!keyring.ok()) GTEST_SKIP() << keyring.error();
  set_active_account("acct");
  StderrLines err;
  reply(500, R"({"error":"db down"})");
  start_register_key_job(state(), site(), f_.app().signal_url);
  ASSERT_TRUE(drain_until([&] { return !f_.app().tag_notices.empty(); }));
  EXPECT_EQ(f_.app().tag_notices, (std::vector<std::string>{"Couldn't register your identity key: 500: db down"}));
  // The whole list is compared, so the failure must be logged once and with nothing beside it.
  EXPECT_EQ(err.lines(), (std::vector<std::string>{"[tag] register_key failed: 500: db down"}));
  ASSERT_EQ(stub_.count("/tag/key"), 1u);
  EXPECT_TRUE(stub_.requests().back().body.starts_with(R"({"pubkey":")"));
}

}  // namespace
}  // namespace quarn::gui
