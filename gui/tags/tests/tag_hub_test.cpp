// The identity-tag machinery of the frame against the hub program with PostgreSQL behind its tag
// service and sign-in required: the frame's upkeep and drain, signed in as @gui, open the
// subscription; another account, @cli, sends what `quarn tag` sends (a contact request, an offer,
// its cancel) and the frame shows each once, the contact request also on the desktop while the
// window is unfocused. The hub killed and started again: the subscription goes down, comes back,
// and the hub's replay adds nothing twice. The recipient lookup finds a claimed handle with its key.
// @cli's offers reach the offer dialog of the whole frame, one after the other; one put off waits
// on the Receive page, whose Decline reaches the hub.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "core/random.hpp"
#include "gui/app/notices.hpp"
#include "gui/app/tag_upkeep.hpp"
#include "gui/pages/switch_page.hpp"
#include "gui/pages/tag_events.hpp"
#include "gui/tags/resolve_job.hpp"
#include "gui/tags/tests/tag_test_support.hpp"
#include "signal/bearer.hpp"
#include "tag/operations.hpp"
#include "tag/seed.hpp"
#include "tag/tests/hub_fixture.hpp"
#include "tests/support/gui/gui_frames.hpp"
#include "tests/support/gui/notification_recorder.hpp"
#include "tests/support/gui/private_bus.hpp"
#include "tests/support/scoped_env.hpp"

namespace quarn::gui {
namespace {

using namespace std::chrono_literals;

std::size_t count_kind(const std::vector<TagEvent>& events, std::string_view kind) {
  return std::count_if(events.begin(), events.end(), [&](const TagEvent& e) { return e.kind == kind; });
}

class TagHub : public tag::test::TagHubTest {
 protected:
  void SetUp() override {
    TagHubTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(bus_.ok()) << bus_.error();
    for (const char* who : {"gui", "cli", "zed"}) {
      Ed25519Seed seed{};
      random_bytes(seed);
      keys_.push_back(tag::tag_public_key_text(seed));
      auto claimed = run(tag::claim_tag(as(std::string(who) + "-sub"), who, keys_.back()));
      ASSERT_TRUE(claimed) << who << ": " << claimed.error().display();
    }
    cli_ = as("cli-sub");
    const tag::TagClient gui = as("gui-sub");
    auto token = run(gui.token());
    ASSERT_TRUE(token);
    set_signal_bearer(*token);  // what the sign-in leaves for the dial
    frames_.emplace();
    recorder_.emplace(app().repaint);
    app().signal_url = signal_url_;
    app().tag_view.token = gui.token;
    app().tag_enabled = true;
    app().sign_in.with([](SignInState& s) { s.account_id = "gui-sub"; });
    notifications_.emplace(bus_.address());
    ASSERT_TRUE(notifications_->ok());
  }
  void TearDown() override {
    if (frames_) {
      reset_tag_state(state());  // the subscription ends before the runtime goes
      frames_.reset();
    }
    set_signal_bearer(std::nullopt);
    TagHubTest::TearDown();
  }

  GuiApp& app() { return frames_->app(); }
  TagState& state() { return app().tag_view; }
  // The frame's tag steps: the upkeep, the drain with its hand-over, the cards of the events.
  void frame() {
    frames_->frame().focused = false;
    frames_->run_frame_with(
        [](GuiApp& a, Frame& fr) {
          tag_upkeep(a, fr);
          handle_tag_events(a, fr);
          cards_for_tag_events(a, fr);
        },
        16ms);
  }
  // Frames, each after a job asked for one, until `done` holds (90 s at most).
  template <class F>
  bool frames_until(F done) {
    const auto until = std::chrono::steady_clock::now() + 90s;
    while (std::chrono::steady_clock::now() < until) {
      const std::uint64_t seen = recorder_->posts();
      frame();
      if (done()) return true;
      recorder_->wait_for_post_after(seen, 500ms);
    }
    return done();
  }
  // Whole frames of the application, each after a job asked for one or half a second, until
  // `done` holds (90 s at most).
  bool full_frames_until(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + 90s;
    while (std::chrono::steady_clock::now() < until) {
      const std::uint64_t seen = recorder_->posts();
      frames_->run_frame();
      if (done()) return true;
      recorder_->wait_for_post_after(seen, 500ms);
    }
    return done();
  }
  bool subscribed() {
    const auto& caps = state().hub_caps;
    return state().subscribed && caps && std::ranges::count(*caps, "tag") == 1 && std::ranges::count(*caps, "chat") == 1;
  }
  // The offer dialog's queue, ids in order.
  std::string dialog_queue() {
    std::string ids;
    for (const records::IncomingOffer& o : app().incoming_offers) ids += o.id + ",";
    return ids;
  }
  std::string offer_from_cli(std::uint64_t bytes) {
    auto made = run(tag::create_tag_offer(cli_, "gui", {{"a.txt", bytes}}, bytes));
    EXPECT_TRUE(made) << made.error().display();
    return made ? made->offer_id : std::string();
  }

  quarn::testing::PrivateBus bus_;
  quarn::testing::ProcessEnv session_bus_{"DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str()};
  std::vector<std::string> keys_;  // @gui's, @cli's, @zed's
  tag::TagClient cli_;
  std::optional<testing::GuiFrames> frames_;
  std::optional<testing::RepaintRecorder> recorder_;
  std::optional<quarn::testing::NotificationRecorder> notifications_;
};

TEST_F(TagHub, EventsOfAnotherAccountReachTheFrameOnceAndSurviveAHubRestart) {
  ASSERT_TRUE(frames_until([&] { return subscribed(); })) << testing::tag_digest(state());
  EXPECT_EQ(state().my_tag, std::optional<std::string>("gui"));
  EXPECT_EQ(app().own_tag, std::optional<std::string>("gui"));

  // A contact request: one inbox entry, one desktop notification. The hub replays what waits
  // right after the subscription; a request stored before that replay's read comes as a replay,
  // which notifies nobody, and a later one is live for sure.
  ASSERT_TRUE(run(tag::request_contact(cli_, "gui")));
  ASSERT_TRUE(frames_until([&] { return count_kind(state().inbox, "contactRequest") == 1; }))
      << testing::tag_digest(state());
  EXPECT_EQ(state().inbox[0].from, "cli");
  std::size_t requests = 1;
  if (state().inbox[0].replay) {
    ASSERT_TRUE(run(tag::request_contact(as("zed-sub"), "gui")));
    requests = 2;
    ASSERT_TRUE(frames_until([&] { return count_kind(state().inbox, "contactRequest") == 2; }))
        << testing::tag_digest(state());
    EXPECT_FALSE(state().inbox[1].replay);
  }
  ASSERT_TRUE(notifications_->wait_for(1));
  frame();
  EXPECT_EQ(notifications_->received().size(), 1u);
  ASSERT_TRUE(run(tag::accept_contact(as("gui-sub"), "cli")));

  // An offer: the inbox, the popup and the badge; its cancel takes them away with the notice.
  const std::string first = offer_from_cli(3);
  ASSERT_TRUE(frames_until([&] { return count_kind(state().inbox, "offer") == 1; })) << testing::tag_digest(state());
  EXPECT_EQ(dialog_queue(), first + ",");
  EXPECT_EQ(state().unseen_offers, 1u);
  EXPECT_EQ(app().receive_badge, 1u);
  ASSERT_TRUE(run(tag::cancel_tag_offer(cli_, first)));
  ASSERT_TRUE(frames_until([&] { return count_kind(state().inbox, "offer") == 0; })) << testing::tag_digest(state());
  EXPECT_EQ(dialog_queue(), "");
  EXPECT_EQ(state().unseen_offers, 0u);
  EXPECT_EQ(app().receive_badge, 0u);
  EXPECT_EQ(std::ranges::count(app().tag_notices, std::string("@cli canceled their file offer.")), 1);

  // The hub goes and comes back on its port: down, up again, and the pending offer's replay is
  // the same offer. A live offer after the replay marks the end of it.
  const std::string kept = offer_from_cli(5);
  ASSERT_TRUE(frames_until([&] { return count_kind(state().inbox, "offer") == 1; })) << testing::tag_digest(state());
  const std::uint16_t port = static_cast<std::uint16_t>(std::stoi(signal_url_.substr(signal_url_.rfind(':') + 1)));
  hub_.reset();
  ASSERT_TRUE(frames_until([&] { return !state().subscribed; })) << testing::tag_digest(state());
  hub_.emplace(std::vector<std::string>{"-addr", "127.0.0.1:" + std::to_string(port)},
               std::map<std::string, std::string>{{"QUARN_PG", url()},
                                                  {"QUARN_REQUIRE_AUTH", "on"},
                                                  {"QUARN_OIDC_ISSUER", issuer()},
                                                  {"QUARN_OIDC_AUDIENCE", tag::test::HUB_AUDIENCE}});
  ASSERT_NE(hub_->wait_for_err("quarn-signal: auth"), "");
  ASSERT_TRUE(frames_until([&] { return subscribed(); })) << testing::tag_digest(state());
  const std::string after = offer_from_cli(7);
  ASSERT_TRUE(frames_until([&] {
    return std::ranges::any_of(state().inbox, [&](const TagEvent& e) { return e.id == after; });
  })) << testing::tag_digest(state());
  std::vector<TagEvent> offers = state().inbox;
  std::erase_if(offers, [](const TagEvent& e) { return e.kind != "offer"; });
  EXPECT_EQ(testing::event_ids(offers), "offer:" + kept + ":cli,offer:" + after + ":cli,");
  EXPECT_EQ(count_kind(state().inbox, "contactRequest"), requests);
  EXPECT_EQ(dialog_queue(), kept + "," + after + ",");
  EXPECT_EQ(state().unseen_offers, 2u);
}

// Whole frames of the application: two offers of @cli, made as `quarn tag send` makes them, show
// in the offer dialog one after the other; Later keeps the first listed in the inbox; the second,
// canceled by its sender, leaves the dialog.
TEST_F(TagHub, OffersOfAnotherAccountReachTheOfferDialog) {
  app().security_level = SecurityProfile::Standard;
  app().show_start = false;
  ASSERT_TRUE(full_frames_until([&] { return subscribed(); })) << testing::tag_digest(state());
  const std::string first = offer_from_cli(3);
  ASSERT_TRUE(full_frames_until([&] { return app().items.has_text("@cli wants to send you “a.txt” (3 B)."); }))
      << testing::tag_digest(state()) << dialog_queue();
  EXPECT_EQ(dialog_queue(), first + ",");
  const std::string second = offer_from_cli(5);
  ASSERT_TRUE(full_frames_until([&] { return dialog_queue() == first + "," + second + ","; }))
      << testing::tag_digest(state()) << dialog_queue();
  frames_->settle();  // the window takes its size in its second frame
  ASSERT_TRUE(frames_->click("offer.later"));
  ASSERT_TRUE(full_frames_until([&] { return app().items.has_text("@cli wants to send you “a.txt” (5 B)."); }))
      << dialog_queue();
  EXPECT_EQ(dialog_queue(), second + ",");
  EXPECT_EQ(count_kind(state().inbox, "offer"), 2u);  // the first still waits on the Receive tab
  ASSERT_TRUE(run(tag::cancel_tag_offer(cli_, second)));
  ASSERT_TRUE(full_frames_until([&] { return dialog_queue().empty() && !app().items.find("offer.accept"); }))
      << testing::tag_digest(state()) << dialog_queue();
  EXPECT_EQ(count_kind(state().inbox, "offer"), 1u);
}

// The Receive page's pending offers over the hub: an offer of three files from @cli, put off in
// the window, waits on the page in short, and its Decline there reaches the hub.
TEST_F(TagHub, AnOfferPutOffWaitsOnTheReceivePageWhoseDeclineReachesTheHub) {
  app().security_level = SecurityProfile::Standard;
  app().show_start = false;
  ASSERT_TRUE(full_frames_until([&] { return subscribed(); })) << testing::tag_digest(state());
  auto made = run(tag::create_tag_offer(cli_, "gui", {{"a.txt", 1}, {"b.txt", 2}, {"c.txt", 3}}, 6));
  ASSERT_TRUE(made) << made.error().display();
  const std::string id = made->offer_id;
  ASSERT_TRUE(full_frames_until([&] { return app().items.has_text("@cli wants to send you 3 files (6 B)."); }))
      << testing::tag_digest(state()) << dialog_queue();
  frames_->settle();  // the window takes its size in its second frame
  ASSERT_TRUE(frames_->click("offer.later"));
  switch_page(app(), PAGE_RECEIVE);
  ASSERT_TRUE(full_frames_until([&] { return app().items.find("offer.decline:0") != nullptr; }));
  EXPECT_TRUE(app().items.has_text("1 pending file offer(s)"));
  EXPECT_TRUE(app().items.has_text("a.txt, b.txt +1"));
  EXPECT_FALSE(app().items.find("offer.accept")) << "the window stays closed";
  // The hub lists the offer among @gui's incoming ones while it is open.
  const auto open_at_hub = [&] {
    auto listed = run(tag::list_tag_offers(as("gui-sub")));
    EXPECT_TRUE(listed) << listed.error().display();
    return listed && std::ranges::any_of(listed->incoming, [&](const auto& o) { return o.id == id; });
  };
  ASSERT_TRUE(open_at_hub());
  ASSERT_TRUE(frames_->click("offer.decline:0"));
  EXPECT_EQ(count_kind(state().inbox, "offer"), 0u);
  EXPECT_TRUE(dialog_queue().empty());
  ASSERT_TRUE(full_frames_until([&] { return !open_at_hub(); }));
  EXPECT_FALSE(app().items.find("offer.decline:0"));
  EXPECT_FALSE(std::ranges::any_of(app().notices, [](const std::string& n) { return n.starts_with("Couldn't decline"); }));
}

TEST_F(TagHub, TheLookupFindsAClaimedHandleWithItsKey) {
  frame();  // the account's reset comes first, or it would make the lookup's result stale
  const TagJobSite site{app().runtime->executor(), app().repaint};
  for (const char* handle : {"cli", "nobody_here"}) {
    SCOPED_TRACE(handle);
    state().lookup.reset();
    start_resolve(state(), site, signal_url_, handle);
    ASSERT_TRUE(frames_until([&] { return state().lookup.has_value(); })) << testing::tag_digest(state());
    EXPECT_FALSE(state().lookup_running);
    EXPECT_EQ(state().lookup->handle, handle);
    if (std::string(handle) == "cli")
      EXPECT_EQ(state().lookup->result,
                (std::variant<LookupFound, LookupNotFound, LookupFailed>(LookupFound{"cli", keys_[1]})));
    else
      EXPECT_TRUE(std::holds_alternative<LookupNotFound>(state().lookup->result));
  }
}

}  // namespace
}  // namespace quarn::gui
