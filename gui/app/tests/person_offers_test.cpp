// Offers to a person in the frame, on headless frames: the outgoing offer's expiry, an accepted
// offer of either direction becoming the session target (started at once when idle, a notice while
// a session runs), the order between the two directions, closed ids, and the person-room code left
// behind once no session runs.

#include <gtest/gtest.h>

#include <fmt/core.h>

#include <string>

#include "gui/app/person_offers.hpp"
#include "tests/support/gui/gui_frames.hpp"

namespace quarn::gui {
namespace {

using namespace std::chrono_literals;
using testing::GuiFrames;

class PersonOffers : public ::testing::Test {
 protected:
  PersonOffers() {
    app().sign_in.with([](SignInState& s) { s.account_id = "gui-sub"; });
    app().signal_url = "ws://127.0.0.1:9/ws";  // nothing listens: a started session only tries
  }
  GuiApp& app() { return f_.app(); }
  std::int64_t now() {
    return std::chrono::duration_cast<std::chrono::seconds>(f_.clock().wall.time_since_epoch()).count();
  }
  // The steps of the frame that carry offers, in their order.
  void frame() {
    f_.run_frame_with([](GuiApp& a, Frame& fr) {
      forget_offer_on_reset(a, fr);
      take_offer_create_result(a, fr);
      expire_outgoing_offer(a, fr);
      take_accepted_outgoing_offers(a, fr);
      take_closed_offer_ids(a, fr);
      take_accepted_incoming_offer(a, fr);
      clear_receive_badge(a, fr);
    });
  }
  void offer(std::int64_t expires_at, std::string id = "of1") {
    app().tag_view.sent_offer = tag::OutgoingOffer{id, "bob", 10, "pending", std::nullopt, expires_at};
  }
  void accepted_event(std::string id = "of1", std::string room = "t#out") {
    TagEvent e;
    e.kind = std::string(TAG_OFFER_ACCEPTED);
    e.id = std::move(id);
    e.from = "bob";
    e.room = std::move(room);
    app().tag_view.accepted_offers.push_back(std::move(e));
  }
  void incoming_accepted(std::string room = "t#in") {
    app().tag_view.accept_outcome = AcceptOutcome{"in1", "carl", tag::AcceptResult{std::move(room), true}};
  }
  void running() {
    app().transfer.with([](SessionStatus& s) { s.state = SESSION_CONNECTED; });
  }
  void one_file() {
    std::lock_guard lock(app().send_catalog->entries_mutex);
    app().send_catalog->catalog_entries.push_back(PendingEntry{.key = 1, .name = "a.bin", .rel_path = "a.bin", .size = 10});
  }
  std::optional<std::string> peer_of_session() {
    return app().transfer_peer.with([](const TransferPeer& p) { return p.tag; });
  }

  GuiFrames f_;
};

TEST_F(PersonOffers, AnOfferExpiresSixtySecondsAfterTheHub) {
  const struct {
    std::int64_t expires_from_now;
    bool zero;
    bool kept;
  } cases[] = {{-60, false, true}, {-61, false, false}, {0, true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.expires_from_now, c.zero));
    app().notices.clear();
    offer(c.zero ? 0 : now() + c.expires_from_now);
    frame();
    EXPECT_EQ(app().outgoing_offer.has_value(), c.kept);
    if (!c.kept) EXPECT_EQ(app().notices, std::vector<std::string>{"Your offer to @bob expired without an answer."});
    else EXPECT_TRUE(app().notices.empty());
  }
}

TEST_F(PersonOffers, AnAcceptedOfferDuringATransferWaitsForSend) {
  app().offer_sending = true;
  offer(0);
  frame();
  EXPECT_FALSE(app().offer_sending);
  running();
  accepted_event();
  frame();
  ASSERT_TRUE(app().session_target);
  EXPECT_EQ(app().session_target->room, "t#out");
  EXPECT_EQ(app().session_target->peer, "bob");
  EXPECT_FALSE(app().session_target->incoming);
  EXPECT_TRUE(app().offer_start_pending);
  ASSERT_TRUE(app().outgoing_offer);
  EXPECT_EQ(app().outgoing_offer->state, "accepted");
  EXPECT_EQ(app().notices.back(), "@bob accepted your offer \u2014 press Send to start the transfer.");
  EXPECT_NE(app().room_code, "t#out") << "nothing started";
}

TEST_F(PersonOffers, AnAcceptedOfferWhenIdleStartsOnTheSendPage) {
  one_file();
  app().page = PAGE_RECEIVE;
  offer(0);
  frame();
  accepted_event();
  frame();
  EXPECT_EQ(app().page, PAGE_SEND);
  EXPECT_FALSE(app().outgoing_offer);
  EXPECT_FALSE(app().session_target) << "the start took it";
  EXPECT_EQ(app().room_code, "t#out");
  EXPECT_EQ(peer_of_session(), "bob");
  EXPECT_TRUE(app().transfer_task);

  // A mismatched id or an event without a room is dropped.
  app().transfer.with([](SessionStatus& s) { s.state = SESSION_IDLE; });
  offer(0, "of2");
  frame();
  accepted_event("other");
  accepted_event("of2", "");
  frame();
  EXPECT_FALSE(app().session_target);
  EXPECT_TRUE(app().tag_view.accepted_offers.empty());
}

// The peer may accept before the hub's answer to the offer has reached the frame: the acceptance
// waits for it, and once the offer is known it starts the send; without an offer in the making it
// is dropped.
TEST_F(PersonOffers, AnAcceptanceAheadOfTheHubsAnswerWaitsForTheOffer) {
  one_file();
  app().offer_sending = true;
  accepted_event();
  frame();
  EXPECT_FALSE(app().session_target);
  EXPECT_EQ(app().tag_view.accepted_offers.size(), 1u) << "kept for the offer in the making";
  offer(0);
  frame();
  EXPECT_EQ(app().page, PAGE_SEND);
  EXPECT_EQ(app().room_code, "t#out");
  EXPECT_EQ(peer_of_session(), "bob");
  EXPECT_TRUE(app().tag_view.accepted_offers.empty());

  app().transfer.with([](SessionStatus& s) { s.state = SESSION_IDLE; });
  accepted_event("of9");
  frame();
  EXPECT_TRUE(app().tag_view.accepted_offers.empty()) << "no offer in the making";
}

TEST_F(PersonOffers, TheTwoDirectionsWaitForEachOther) {
  // An outgoing accept waits while an incoming target exists.
  running();
  incoming_accepted();
  frame();
  ASSERT_TRUE(app().session_target && app().session_target->incoming);
  EXPECT_EQ(app().notices.back(), "Ready to receive from @carl \u2014 press Receive to start.");
  offer(0);
  frame();
  accepted_event();
  frame();
  frame();
  EXPECT_TRUE(app().session_target->incoming);
  EXPECT_EQ(app().tag_view.accepted_offers.size(), 1u) << "kept for a later frame";
  app().session_target.reset();
  frame();
  ASSERT_TRUE(app().session_target);
  EXPECT_FALSE(app().session_target->incoming);

  // Accepting incoming while the outgoing target waits: only the notice.
  const std::size_t notices = app().notices.size();
  incoming_accepted();
  frame();
  ASSERT_EQ(app().notices.size(), notices + 1);
  EXPECT_EQ(app().notices.back(),
            "Your offer to @bob is ready to send \u2014 start or cancel it before accepting an incoming offer.");
  EXPECT_FALSE(app().session_target->incoming);
  EXPECT_EQ(app().session_target->room, "t#out");
}

TEST_F(PersonOffers, AnIncomingAcceptWhenIdleReceivesAtOnceAndClosedIdsDropTargets) {
  app().show_contacts = true;
  app().room_code = "typed";
  incoming_accepted();
  frame();
  EXPECT_EQ(app().page, PAGE_RECEIVE);
  EXPECT_FALSE(app().show_contacts);
  EXPECT_EQ(app().room_code, "t#in");
  EXPECT_EQ(peer_of_session(), "carl");

  // A failed accept is its notice; a closed id drops the offer and the target it names.
  app().transfer.with([](SessionStatus& s) { s.state = SESSION_IDLE; });
  app().tag_view.accept_outcome = AcceptOutcome{"in2", "carl", std::unexpected(tag::TagError::not_found())};
  frame();
  EXPECT_EQ(app().notices.back(), "not found");
  running();
  offer(0, "of3");
  frame();
  accepted_event("of3");
  frame();
  ASSERT_TRUE(app().session_target);
  app().tag_view.closed_offers = {"of3"};
  frame();
  EXPECT_FALSE(app().session_target);
  EXPECT_FALSE(app().outgoing_offer);
}

TEST_F(PersonOffers, ALeftOverPersonRoomCodeIsReplacedOnceIdle) {
  const struct {
    std::uint8_t page;
    bool words;
    bool running;
    std::string expect;  // "fresh": a new code of the kind chosen
  } cases[] = {
      {PAGE_SEND, false, false, "fresh"},
      {PAGE_SEND, true, false, "fresh"},
      {PAGE_RECEIVE, false, false, ""},
      {PAGE_CLOUD, false, false, ""},
      {PAGE_RECEIVE, false, true, "t#abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("page {} words {} running {}", c.page, c.words, c.running));
    app().page = c.page;
    app().gen_words = c.words;
    app().transfer.with([&](SessionStatus& s) { s.state = c.running ? SESSION_CONNECTED : SESSION_IDLE; });
    app().room_code = "t#abc";
    f_.run_frame_with([](GuiApp& a, Frame& fr) { replace_person_room_code(a, fr); });
    if (c.expect != "fresh") {
      EXPECT_EQ(app().room_code, c.expect);
      continue;
    }
    EXPECT_FALSE(app().room_code.starts_with("t#"));
    if (c.words) EXPECT_EQ(std::ranges::count(app().room_code, '-') + 1, 12) << app().room_code;
    else EXPECT_EQ(app().room_code.size(), 30u);
  }
  // "t" alone is no person-room code.
  app().transfer.with([](SessionStatus& s) { s.state = SESSION_IDLE; });
  app().room_code = "t";
  f_.run_frame_with([](GuiApp& a, Frame& fr) { replace_person_room_code(a, fr); });
  EXPECT_EQ(app().room_code, "t");
}

TEST_F(PersonOffers, AResetOrASignOutForgetsOffersAndTargets) {
  offer(0);
  frame();
  app().session_target = SessionTarget{"t#x", "bob", "of1", false};
  app().target_tag = "bob";
  app().transfer_peer.set(TransferPeer{"bob", "of1", false});
  app().session_reset_requested = true;
  frame();
  EXPECT_FALSE(app().outgoing_offer || app().session_target || app().target_tag);
  EXPECT_FALSE(peer_of_session());
  EXPECT_FALSE(app().session_reset_requested);
  offer(0);
  frame();
  app().sign_in.with([](SignInState& s) { s.account_id.reset(); });
  frame();
  EXPECT_FALSE(app().outgoing_offer);
}

}  // namespace
}  // namespace quarn::gui
