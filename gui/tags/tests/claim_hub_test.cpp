// The account's own handle business against the hub program with PostgreSQL behind its tag service,
// sign-in required and a real Secret Service for the identity seed: the claim window of the whole
// frame claims a handle with a seed it mints, a seed minted for a handle claimed elsewhere is
// published, and the offer jobs meet what the hub and another account do.

#include <gtest/gtest.h>

#include <GLFW/glfw3.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "core/auth/sign_in_records.hpp"
#include "core/auth/token_store.hpp"
#include "core/base64.hpp"
#include "core/keychain.hpp"
#include "core/random.hpp"
#include "core/userdirs.hpp"
#include "gui/pages/tag_events.hpp"
#include "gui/tags/handle_jobs.hpp"
#include "gui/tags/offer_jobs.hpp"
#include "gui/tags/tests/tag_test_support.hpp"
#include "signal/bearer.hpp"
#include "tag/operations.hpp"
#include "tag/seed.hpp"
#include "tag/tests/hub_fixture.hpp"
#include "tests/support/gui/gui_frames.hpp"
#include "tests/support/keyring.hpp"

namespace quarn::gui {
namespace {

using namespace std::chrono_literals;

class ClaimHub : public tag::test::TagHubTest {
 protected:
  void SetUp() override {
    TagHubTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    keyring_.emplace();
    if (!keyring_->ok()) GTEST_SKIP() << keyring_->error();
    frames_.emplace();
    recorder_.emplace(app().repaint);
    app().security_level = SecurityProfile::Standard;
    app().signal_url = signal_url_;
    app().tag_enabled = true;
  }
  void TearDown() override {
    if (frames_) {
      reset_tag_state(state());
      recorder_.reset();
      frames_.reset();
    }
    set_signal_bearer(std::nullopt);
    set_active_account(std::nullopt);
    set_identity_seed(std::nullopt);
    keyring_.reset();
    TagHubTest::TearDown();
  }
  // The window signed in as `sub`, for the frame and for the process's seed store.
  void sign_in(const std::string& sub) {
    const tag::TagClient client = as(sub);
    auto token = run(client.token());
    ASSERT_TRUE(token);
    set_signal_bearer(*token);
    app().tag_view.token = client.token;
    // Stored as a sign-in stores it, or the window's account watch (which reads this keyring) would
    // sign the window out at its next look; the generation drops a look already under way.
    const auth::Stored login{.refresh_token = "unused", .subject = sub, .username = sub,
                             .issuer = "http://127.0.0.1:9", .client_id = "quarn-test"};
    ASSERT_TRUE(token_store()->write(auth::TOKENS_ENTRY, auth::encode_stored(login)));
    app().sign_in.with([&](SignInState& s) {
      s.account_id = sub;
      ++s.generation;
    });
    set_active_account(sub);
    app().account_id = sub;  // the frame's own record of it: no reload of the settings
  }

  GuiApp& app() { return frames_->app(); }
  TagState& state() { return app().tag_view; }
  TagJobSite site() { return TagJobSite{app().runtime->executor(), app().repaint}; }
  // Whole frames, each after a job asked for one, until `done` holds (60 s at most).
  bool frames_until(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
      const std::uint64_t seen = recorder_->posts();
      frames_->run_frame();
      if (done()) return true;
      recorder_->wait_for_post_after(seen, 300ms);
    }
    return done();
  }
  std::string stored_key() {
    auto text = tag::load_tag_seed();
    if (!text || !*text) return "-";
    auto bytes = base64_decode(**text);
    if (!bytes || bytes->size() != 32) return "-";
    Ed25519Seed seed{};
    std::copy(bytes->begin(), bytes->end(), seed.begin());
    return tag::tag_public_key_text(seed);
  }
  std::string claim_with_random_key(const std::string& sub, const std::string& handle) {
    Ed25519Seed seed{};
    random_bytes(seed);
    const std::string key = tag::tag_public_key_text(seed);
    auto claimed = run(tag::claim_tag(as(sub), handle, key));
    EXPECT_TRUE(claimed) << claimed.error().display();
    return key;
  }

  std::optional<quarn::testing::KeyringSession> keyring_;
  std::optional<testing::GuiFrames> frames_;
  std::optional<testing::RepaintRecorder> recorder_;
};

TEST_F(ClaimHub, TheWindowClaimsWithAMintedSeedAndASecondAccountFindsTheHandleTaken) {
  sign_in("gui-sub");
  ASSERT_EQ(tag::load_tag_seed().value(), std::nullopt);
  // The hub's suggestions come in their own time and add a row to the dialog, which is centred:
  // it grows and the input moves up. The input is clicked once they are in and the window is sized
  // to them, or the click may land beside it and the typing go nowhere.
  ASSERT_TRUE(frames_until([&] {
    return app().items.find("tag.claim_input") != nullptr && !state().handle_suggestions.empty();
  })) << testing::tag_digest(state());
  frames_->settle(3);  // the window sized to its content
  ASSERT_TRUE(frames_->click("tag.claim_input"));
  frames_->type("@Alice");
  frames_->run_frame();
  frames_->run_frame(400ms);
  ASSERT_TRUE(frames_until([&] { return state().claim_status == ClaimStatus(ClaimAvailable{"alice"}); }))
      << testing::tag_digest(state());
  frames_->run_frame();
  ASSERT_TRUE(frames_->click("tag.claim_cta"));
  ASSERT_TRUE(frames_until([&] { return state().my_tag == std::optional<std::string>("alice"); }))
      << testing::tag_digest(state());
  frames_->run_frame();
  ASSERT_TRUE(app().toast);
  EXPECT_EQ(app().toast->first, "You are @alice now");
  EXPECT_EQ(app().items.find("tag.claim_input"), nullptr);
  EXPECT_FALSE(app().dialog_in_front);

  // The seed the claim minted is stored, and its key is the one the hub gives out for @alice.
  const std::string key = stored_key();
  ASSERT_EQ(key.size(), 44u);
  auto resolved = run(tag::resolve_tag(as("zed-sub"), "alice"));
  ASSERT_TRUE(resolved) << resolved.error().display();
  EXPECT_EQ(resolved->pubkey, key);
  auto me = run(tag::fetch_tag_profile(as("gui-sub")));
  ASSERT_TRUE(me);
  EXPECT_EQ(*me, (tag::TagProfile{.claimed = true, .tag = "alice", .has_key = true, .enabled = true}));

  // Another account: the hub says taken and offers others.
  auto taken = run(claim_tag_job(TagJob{as("zed-sub"), 0}, "alice"));
  const auto& claimed = std::get<tag_msg::Claimed>(taken);
  ASSERT_FALSE(claimed.result);
  EXPECT_EQ(claimed.result.error().variant, tag::TagError::Variant::Taken);
  EXPECT_FALSE(claimed.result.error().suggestions.empty());
  auto spaced = run(check_availability_job(TagJob{as("zed-sub"), 0}, "a b"));
  EXPECT_EQ(std::get<tag_msg::AvailabilityChecked>(spaced).handle, "a b");
}

TEST_F(ClaimHub, ASeedMintedForAHandleClaimedElsewhereIsPublishedOnce) {
  const std::string old_key = claim_with_random_key("cli-sub", "cli");
  sign_in("cli-sub");
  ASSERT_EQ(tag::load_tag_seed().value(), std::nullopt);
  ASSERT_TRUE(frames_until([&] { return state().identity_key_installed; })) << testing::tag_digest(state());
  const std::string key = stored_key();
  ASSERT_EQ(key.size(), 44u);
  ASSERT_NE(key, old_key);
  std::optional<std::string> published;
  ASSERT_TRUE(frames_until([&] {
    auto r = run(tag::resolve_tag(as("zed-sub"), "cli"));
    if (r) published = r->pubkey;
    return published == key;
  }));
  for (int i = 0; i < 5; ++i) frames_->run_frame(1s);
  EXPECT_EQ(stored_key(), key);
  EXPECT_EQ(run(tag::resolve_tag(as("zed-sub"), "cli"))->pubkey, key);
}

TEST_F(ClaimHub, OfferJobsMeetTheHubAndTheOtherAccount) {
  claim_with_random_key("gui-sub", "gui");
  claim_with_random_key("cli-sub", "cli");
  const tag::TagClient gui = as("gui-sub"), cli = as("cli-sub");
  ASSERT_TRUE(run(tag::request_contact(cli, "gui")));
  ASSERT_TRUE(run(tag::accept_contact(gui, "cli")));
  sign_in("gui-sub");
  ASSERT_TRUE(frames_until([&] { return state().my_tag.has_value(); })) << testing::tag_digest(state());
  testing::StderrLines err;

  // An empty offer: the hub's refusal is the outgoing offer's text, which the frame makes a notice.
  const std::size_t before = app().notices.size();
  start_offer_job(state(), site(), signal_url_, "cli", {}, 0);
  ASSERT_TRUE(frames_until([&] { return app().notices.size() > before; }));
  EXPECT_FALSE(app().notices.back().empty());
  EXPECT_FALSE(app().outgoing_offer);

  // A decline the hub takes: gone from its pending offers.
  auto made = run(tag::create_tag_offer(cli, "gui", {{"a.txt", 3}}, 3));
  ASSERT_TRUE(made) << made.error().display();
  ASSERT_TRUE(frames_until([&] { return !state().inbox.empty(); })) << testing::tag_digest(state());
  start_decline_offer(state(), site(), signal_url_, made->offer_id);
  EXPECT_TRUE(state().inbox.empty());
  ASSERT_TRUE(frames_until([&] {
    auto offers = run(tag::list_tag_offers(gui));
    return offers && offers->incoming.empty();
  }));

  // A cancel of an offer the other side declined already: the notice only.
  auto second = run(tag::create_tag_offer(gui, "cli", {{"b.txt", 4}}, 4));
  ASSERT_TRUE(second) << second.error().display();
  ASSERT_TRUE(run(tag::decline_tag_offer(cli, second->offer_id)));
  const std::size_t notices = app().notices.size();
  spawn_cancel_offer(state(), site(), signal_url_, second->offer_id,
                     tag::OutgoingOffer{.id = second->offer_id, .to = "cli", .total_bytes = 4, .state = "pending"});
  ASSERT_TRUE(frames_until([&] {
    return std::ranges::any_of(app().notices, [](const std::string& n) { return n.starts_with("Couldn't cancel the offer to @cli: "); });
  })) << notices;
  EXPECT_FALSE(app().outgoing_offer && app().outgoing_offer->id == second->offer_id) << app().notices.back();

  // With the hub gone, a decline comes back with its notice.
  auto third = run(tag::create_tag_offer(cli, "gui", {{"c.txt", 5}}, 5));
  ASSERT_TRUE(third) << third.error().display();
  ASSERT_TRUE(frames_until([&] {
    return std::ranges::any_of(state().inbox, [&](const TagEvent& e) { return e.id == third->offer_id; });
  }));
  hub_.reset();
  start_decline_offer(state(), site(), signal_url_, third->offer_id);
  ASSERT_TRUE(frames_until([&] {
    return std::ranges::any_of(state().inbox, [&](const TagEvent& e) { return e.id == third->offer_id; });
  }));
  EXPECT_TRUE(std::ranges::any_of(app().notices, [](const std::string& n) {
    return n.starts_with("Couldn't decline the offer from @cli: network: ");
  }));
  // And a cancel: the offer back as the page showed it.
  const tag::OutgoingOffer mine{.id = "o-gone", .to = "cli", .total_bytes = 7, .state = "pending"};
  spawn_cancel_offer(state(), site(), signal_url_, mine.id, mine);
  ASSERT_TRUE(frames_until([&] { return app().outgoing_offer == mine; }));
  EXPECT_TRUE(std::ranges::any_of(app().notices, [](const std::string& n) {
    return n.starts_with("Couldn't cancel the offer to @cli: network: ");
  }));
  const auto lines = err.lines();
  EXPECT_TRUE(std::ranges::any_of(lines, [](const std::string& l) { return l.starts_with("[tag] offer decline failed: network: "); }));
  EXPECT_TRUE(std::ranges::any_of(lines, [](const std::string& l) { return l.starts_with("[tag] offer cancel failed: "); }));
}

}  // namespace
}  // namespace quarn::gui
