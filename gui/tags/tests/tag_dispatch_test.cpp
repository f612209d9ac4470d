// The tag job channel's drain on headless frames: each message's effect on the state, the same
// message dropped when its stamp is not the current one, and the hub's events with their
// de-duplication, counts and notices.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "gui/app/chat_upkeep.hpp"
#include "gui/app/notices.hpp"
#include "gui/app/person_offers.hpp"
#include "gui/pages/tag_events.hpp"
#include "gui/tags/tag_dispatch.hpp"
#include "gui/tags/tests/tag_test_support.hpp"
#include "tests/support/gui/gui_frames.hpp"

namespace quarn::gui {
namespace {

using namespace std::chrono_literals;
using testing::GuiFrames;
using testing::RepaintRecorder;
using testing::StderrLines;
using testing::tag_digest;
using tag::TagError;

// Builds an event with the fields the drain tells events apart by. Without the last argument the
// event is live; true marks one the hub sends again, which is listed but not announced.
TagEvent hub_event(std::string kind, std::string id, std::string from, bool replay = false) {
  return TagEvent{.kind = std::move(kind), .id = std::move(id), .from = std::move(from), .replay = replay};
}

// Drives the tag state the way the app does, through its job channel. A test puts messages in with
// post or post_event, nothing changes until drain runs a frame, and the test then reads the state.
// Several messages posted before one drain are taken in the order they were posted.
class TagDispatch : public ::testing::Test {
 protected:
  // Nothing this test starts may leave the machine.
  TagDispatch() { f_.app().signal_url = "ws://127.0.0.1:1/ws"; }
  TagState& state() { return f_.app().tag_view; }
  // One frame whose only step is the drain.
  void drain() {
    f_.run_frame_with([](GuiApp& app, Frame&) {
      handle_tag_event(app.tag_view, TagJobSite{app.runtime->executor(), app.repaint}, app.signal_url);
    });
  }
  void post(TagMsg msg) { state().job_tx.push(std::move(msg)); }
  // A fresh state (the reset keeps the notices: the frame takes them).
  void fresh() {
    reset_tag_state(state());
    state().tag_notices.clear();
  }
  // Stamps the event with the generation current at the time of the post, so the drain accepts it;
  // a test of stale messages has to build its message itself.
  void post_event(TagEvent e) { post(tag_msg::HubEvent{state().generation, std::move(e)}); }

  GuiFrames f_;
};

// One message and its effect. The message is made from a stamp passed in, so the same row serves
// for the accepted message and for the stale ones.
struct VariantCase {
  const char* name;
  // Sets fields the message is expected to change or keep; may be empty, so test it before
  // calling.
  std::function<void(TagState&)> prepare;
  std::function<TagMsg(std::uint64_t stamp)> make;
  // Runs after the message with the current stamp; the stale ones are judged by the state digest
  // instead.
  std::function<void(const TagState&)> check;
};

// The table behind EachMessageTakesEffectAndAStaleOneNone. Each row starts from a fresh state with
// key_registered already set, so a row names just the fields that matter to it. A new kind of
// message needs a row for its success and one for each failure that is handled differently.
std::vector<VariantCase> variant_cases() {
  using namespace tag_msg;
  // Disabled on purpose: a claimed profile must carry its own enabled flag into the state, not
  // switch the handle on because it exists.
  const tag::TagProfile ann{.claimed = true, .tag = "ann", .has_key = true, .enabled = false};
  return {
      {"profile claimed", [](TagState& s) { s.profile_fetching = true; },
       [=](std::uint64_t st) { return ProfileLoaded{st, ann}; },
       [](const TagState& s) {
         EXPECT_FALSE(s.profile_fetching);
         EXPECT_TRUE(s.profile_loaded);
         EXPECT_FALSE(s.tag_unsupported);
         EXPECT_EQ(s.my_tag, "ann");
         EXPECT_FALSE(s.handle_enabled);
         // The choice left for the frame to take: 0 for a disabled handle, 1 for an enabled one,
         // and ENABLED_NOTHING_NEW when the profile has nothing to say.
         EXPECT_EQ(s.enabled_choice, 0);
         EXPECT_TRUE(s.key_registered);
       }},
      {"profile unclaimed", [](TagState& s) { s.my_tag = "old"; },
       [](std::uint64_t st) { return ProfileLoaded{st, tag::TagProfile{.claimed = false}}; },
       [](const TagState& s) {
         EXPECT_TRUE(s.profile_loaded);
         // The account's profile replaces what was known, so an unclaimed one clears the old
         // handle and does not leave "old" showing.
         EXPECT_EQ(s.my_tag, std::nullopt);
         EXPECT_EQ(s.enabled_choice, ENABLED_NOTHING_NEW);
       }},
      {"profile not supported", [](TagState& s) { s.profile_fetching = true; },
       [](std::uint64_t st) { return ProfileLoaded{st, std::unexpected(TagError::unsupported())}; },
       [](const TagState& s) {
         // Unsupported is a final answer and counts as loaded, as does "not found" in the next
         // row. A network error does not: FailedFetchesWriteTheirLines expects profile_loaded to
         // stay false there.
         EXPECT_TRUE(s.profile_loaded);
         EXPECT_TRUE(s.tag_unsupported);
         EXPECT_FALSE(s.profile_fetching);
       }},
      {"profile not found", {}, [](std::uint64_t st) { return ProfileLoaded{st, std::unexpected(TagError::not_found())}; },
       [](const TagState& s) { EXPECT_TRUE(s.profile_loaded && s.tag_unsupported); }},
      {"available", [](TagState& s) { s.claim_status = ClaimChecking{"ann"}; },
       [](std::uint64_t st) { return AvailabilityChecked{st, "ann", tag::TagAvailability{.available = true}}; },
       [](const TagState& s) { EXPECT_EQ(s.claim_status, ClaimStatus(ClaimAvailable{"ann"})); }},
      {"unavailable", [](TagState& s) { s.claim_status = ClaimChecking{"ann"}; },
       [](std::uint64_t st) {
         // A handle can be reported as gone in two ways, by this reply or by a "taken" error as in
         // the next row. Both end in ClaimTaken with the suggestions that came along: "ann1" here,
         // "ann2" there.
         return AvailabilityChecked{st, "ann", tag::TagAvailability{.available = false, .suggestions = {"ann1"}}};
       },
       [](const TagState& s) { EXPECT_EQ(s.claim_status, ClaimStatus(ClaimTaken{"ann", {"ann1"}})); }},
      {"availability taken", [](TagState& s) { s.claim_status = ClaimChecking{"ann"}; },
       [](std::uint64_t st) { return AvailabilityChecked{st, "ann", std::unexpected(TagError::taken({"ann2"}))}; },
       [](const TagState& s) { EXPECT_EQ(s.claim_status, ClaimStatus(ClaimTaken{"ann", {"ann2"}})); }},
      {"availability failed", [](TagState& s) { s.claim_status = ClaimChecking{"ann"}; },
       [](std::uint64_t st) { return AvailabilityChecked{st, "ann", std::unexpected(TagError::rate_limited())}; },
       [](const TagState& s) {
         // An error other than "taken" says nothing about the handle, so the status holds the
         // formatted error text and no suggestions.
         EXPECT_EQ(s.claim_status, ClaimStatus(ClaimFailed{tag::format_tag_error(TagError::rate_limited())}));
       }},
      {"suggestions", {}, [](std::uint64_t st) { return Suggestions{st, {"a1", "a2"}}; },
       [](const TagState& s) { EXPECT_EQ(s.handle_suggestions, (std::vector<std::string>{"a1", "a2"})); }},
      {"claimed",
       [](TagState& s) {
         // Every trace of an open claim dialog is set here, so that the check can tell a field
         // that was cleared from one that was never filled.
         s.claim_status = ClaimClaiming{};
         s.claim_input = "ann";
         s.handle_suggestions = {"x"};
         s.claim_dialog_requested = s.claim_prompt_dismissed = s.suggestions_requested = true;
       },
       [](std::uint64_t st) { return Claimed{st, "ann", tag::TagProfile{.claimed = true, .enabled = true}}; },
       [](const TagState& s) {
         EXPECT_EQ(s.my_tag, "ann");  // the handle asked for, the profile naming none
         EXPECT_TRUE(s.handle_enabled);
         EXPECT_EQ(s.enabled_choice, 1);
         EXPECT_TRUE(s.key_registered);
         EXPECT_EQ(s.claim_toast, "You are @ann now");
         EXPECT_EQ(s.claim_status, ClaimStatus(ClaimIdle{}));
         // A successful claim ends the whole dialog: input, suggestions and the three flags go
         // back to empty, so reopening it would start anew.
         EXPECT_TRUE(s.claim_input.empty() && s.handle_suggestions.empty());
         EXPECT_FALSE(s.claim_dialog_requested || s.claim_prompt_dismissed || s.suggestions_requested);
       }},
      {"claim taken", [](TagState& s) { s.claim_status = ClaimClaiming{}; },
       [](std::uint64_t st) { return Claimed{st, "ann", std::unexpected(TagError::taken({"ann3"}))}; },
       [](const TagState& s) { EXPECT_EQ(s.claim_status, ClaimStatus(ClaimTaken{"ann", {"ann3"}})); }},
      {"claim failed", [](TagState& s) { s.claim_status = ClaimClaiming{}; },
       [](std::uint64_t st) { return Claimed{st, "ann", std::unexpected(TagError::other(ErrorKind::Io, "network: x"))}; },
       [](const TagState& s) { EXPECT_EQ(s.claim_status, ClaimStatus(ClaimFailed{"network: x"})); }},
      {"settings saved", [](TagState& s) { s.handle_enabled = true; },
       [](std::uint64_t st) { return TagSettingsSaved{st, false}; },
       [](const TagState& s) {
         // The reply holds the value the service saved, and the state follows it: enabled before,
         // false in the reply, disabled after.
         EXPECT_FALSE(s.handle_enabled);
         EXPECT_TRUE(s.tag_notices.empty());
       }},
      {"settings failed", {}, [](std::uint64_t st) { return TagSettingsSaved{st, std::unexpected(tag::TagError::other(ErrorKind::Other, "nope"))}; },
       [](const TagState& s) { EXPECT_EQ(s.tag_notices, (std::vector<std::string>{"nope"})); }},
      {"hub connected", {}, [](std::uint64_t st) { return HubConnected{st, {"tag", "chat"}}; },
       [](const TagState& s) {
         // The capability list comes with the connection, and the subscription counts as running
         // from this message until HubDisconnected.
         EXPECT_TRUE(s.subscribed);
         EXPECT_EQ(s.hub_caps, (std::vector<std::string>{"tag", "chat"}));
       }},
      {"hub event", {}, [](std::uint64_t st) { return HubEvent{st, hub_event("message", "m1", "bob")}; },
       [](const TagState& s) { ASSERT_EQ(s.message_events.size(), 1u); }},
      {"hub disconnected", [](TagState& s) { s.subscribed = true; },
       [](std::uint64_t st) { return HubDisconnected{st}; }, [](const TagState& s) { EXPECT_FALSE(s.subscribed); }},
      {"contacts", [](TagState& s) { s.contacts_refreshing = true; },
       [](std::uint64_t st) { return ContactsLoaded{st, std::vector<ContactEntry>{{.tag = "bob", .online = true}}}; },
       [](const TagState& s) {
         EXPECT_FALSE(s.contacts_refreshing);
         // The time of the refresh is stored with the list; a contact action clears it again to
         // ask for a new one.
         EXPECT_TRUE(s.contacts_refreshed_at.has_value());
         ASSERT_EQ(s.contacts.size(), 1u);
         EXPECT_EQ(s.contacts[0].tag, "bob");
       }},
      {"contacts failed",
       [](TagState& s) {
         s.contacts_refreshing = true;
         s.contacts = {ContactEntry{.tag = "kept"}};
       },
       [](std::uint64_t st) { return ContactsLoaded{st, std::unexpected(TagError::rate_limited())}; },
       [](const TagState& s) {
         EXPECT_FALSE(s.contacts_refreshing);
         // A failed refresh stores its time and ends the running flag just as a good one does, but
         // the contacts already shown stay.
         EXPECT_TRUE(s.contacts_refreshed_at.has_value());
         ASSERT_EQ(s.contacts.size(), 1u);
         EXPECT_EQ(s.contacts[0].tag, "kept");
       }},
      {"pins loaded",
       [](TagState& s) {
         // Pin lists carry the number of the read they came from. Read 1 is shown here and read 2
         // arrives, so "old" gives way to "ann" and the shown number moves to 2.
         s.pins = {PinnedEntry{.tag = "old", .pubkey = "key-O"}};
         s.pins_shown_read = 1;
       },
       [](std::uint64_t st) { return PinsLoaded{st, std::vector<PinnedEntry>{{.tag = "ann", .pubkey = "key-A"}}, 2}; },
       [](const TagState& s) {
         ASSERT_EQ(s.pins.size(), 1u);
         EXPECT_EQ(s.pins[0].pubkey, "key-A");
         EXPECT_EQ(s.pins_shown_read, 2u);
         EXPECT_FALSE(s.contacts_refreshed_at.has_value());  // the contacts are not refreshed by it
       }},
      {"pins read failed", [](TagState& s) { s.pins = {PinnedEntry{.tag = "kept", .pubkey = "key-K"}}; },
       [](std::uint64_t st) { return PinsLoaded{st, std::nullopt, 2}; },
       [](const TagState& s) {
         // No list at all means the read failed, which differs from an empty list: the pins shown
         // are kept, since dropping them would make a pinned key look unknown.
         ASSERT_EQ(s.pins.size(), 1u);
         EXPECT_EQ(s.pins[0].tag, "kept");
       }},
      // A refresh that read the pins before the window pinned a key answers after the reload.
      {"contacts with pins of an older read",
       [](TagState& s) {
         s.pins = {PinnedEntry{.tag = "ann", .pubkey = "key-A"}};
         s.pins_shown_read = 3;
       },
       [](std::uint64_t st) {
         // The empty pin list comes from read 2 while read 3 is shown. Taking it would remove the
         // key pinned in between, so the pins stay and just the contacts are used.
         return ContactsLoaded{st, std::vector<ContactEntry>{{.tag = "bob"}}, std::vector<PinnedEntry>{}, 2};
       },
       [](const TagState& s) {
         ASSERT_EQ(s.pins.size(), 1u);
         EXPECT_EQ(s.pins[0].tag, "ann");
         ASSERT_EQ(s.contacts.size(), 1u);
       }},
      {"contacts with pins of a newer read",
       [](TagState& s) {
         s.pins = {PinnedEntry{.tag = "ann", .pubkey = "key-A"}};
         s.pins_shown_read = 3;
       },
       [](std::uint64_t st) {
         // Read 4 is newer than the shown read 3, so its pins replace the old ones even though
         // they arrive with the contacts: key-A becomes key-B.
         return ContactsLoaded{st, std::vector<ContactEntry>{{.tag = "bob"}},
                               std::vector<PinnedEntry>{{.tag = "ann", .pubkey = "key-B"}}, 4};
       },
       [](const TagState& s) {
         ASSERT_EQ(s.pins.size(), 1u);
         EXPECT_EQ(s.pins[0].pubkey, "key-B");
         EXPECT_EQ(s.pins_shown_read, 4u);
       }},
      {"resolved", [](TagState& s) { s.lookup_running = true; },
       [](std::uint64_t st) { return Resolved{st, tag::TagResolution{"bob", "KEY"}, "bob"}; },
       [](const TagState& s) {
         // The running flag ends with the answer, and the outcome keeps the handle that was asked
         // for, so it can be matched to the input it belongs to.
         EXPECT_FALSE(s.lookup_running);
         EXPECT_EQ(s.lookup, (LookupOutcome{"bob", LookupFound{"bob", "KEY"}}));
       }},
      {"resolved not found", [](TagState& s) { s.lookup_running = true; },
       [](std::uint64_t st) { return Resolved{st, std::unexpected(TagError::not_found()), "zed"}; },
       [](const TagState& s) { EXPECT_EQ(s.lookup, (LookupOutcome{"zed", LookupNotFound{}})); }},
      {"resolved failed", [](TagState& s) { s.lookup_running = true; },
       [](std::uint64_t st) { return Resolved{st, std::unexpected(TagError::unsupported()), "zed"}; },
       [](const TagState& s) {
         EXPECT_EQ(s.lookup, (LookupOutcome{"zed", LookupFailed{"this server does not support quarntag"}}));
       }},
      {"offer created", {},
       [](std::uint64_t st) { return OfferCreated{st, tag::OutgoingOffer{.id = "o1", .to = "bob", .state = "pending"}}; },
       [](const TagState& s) {
         // Two layers are checked: that an answer was stored at all, and that it holds an offer
         // and not an error. Reading the id needs both.
         ASSERT_TRUE(s.sent_offer && *s.sent_offer);
         EXPECT_EQ((*s.sent_offer)->id, "o1");
       }},
      {"offer accepted", {},
       [](std::uint64_t st) { return OfferAccepted{st, tag::AcceptResult{"t#r", true}, "o2", "ann"}; },
       [](const TagState& s) {
         // The outcome keeps the offer's id and sender beside the result, because the result
         // itself names neither.
         EXPECT_EQ(s.accept_outcome, (AcceptOutcome{"o2", "ann", tag::AcceptResult{"t#r", true}}));
       }},
      {"message sent", {},
       [](std::uint64_t st) { return MessageSent{st, tag::SentMessage{"m9", 7}, "bob", "tmp-1"}; },
       [](const TagState& s) {
         // "tmp-1" travels with the request and comes back beside the hub's own id "m9", which
         // ties the result to the message it was sent as.
         EXPECT_EQ(s.send_results, (std::vector<SendResult>{{"bob", "tmp-1", tag::SentMessage{"m9", 7}}}));
       }},
      {"messages loaded", {},
       [](std::uint64_t st) { return MessagesLoaded{st, std::vector<tag::ChatMessage>{{.id = "m1"}}, "bob", 40}; },
       [](const TagState& s) {
         ASSERT_EQ(s.history_results.size(), 1u);
         // The position asked for is kept with the page, so the result can be matched to its
         // request as well as to its peer.
         EXPECT_EQ(s.history_results[0].before, 40u);
         EXPECT_EQ(s.history_results[0].peer, "bob");
       }},
      {"contact action",
       [](TagState& s) {
         s.contacts_refreshed_at = std::chrono::steady_clock::now();
         // Three entries to show how narrow the removal is: bob's request is answered and goes,
         // while his offer and cy's request stay.
         s.inbox = {hub_event("contactRequest", "", "bob"), hub_event("offer", "o1", "bob"),
                    hub_event("contactRequest", "", "cy")};
       },
       [](std::uint64_t st) { return ContactAction{st, {}, "bob"}; },
       [](const TagState& s) {
         // Clearing the time marks the contact list as due for a refresh, since the action has
         // changed it on the service's side.
         EXPECT_FALSE(s.contacts_refreshed_at.has_value());
         // event_ids writes each entry as kind:id:from and a comma. A contact request has no id,
         // hence the two colons in a row.
         EXPECT_EQ(testing::event_ids(s.inbox), "offer:o1:bob,contactRequest::cy,");
       }},
      {"contact action failed",
       [](TagState& s) {
         s.contacts_refreshed_at = std::chrono::steady_clock::now();
         s.inbox = {hub_event("contactRequest", "", "bob")};
       },
       [](std::uint64_t st) { return ContactAction{st, std::unexpected(TagError::not_found()), "bob"}; },
       [](const TagState& s) {
         EXPECT_TRUE(s.contacts_refreshed_at.has_value());  // no refresh
         // The request stays in the inbox after a refusal, so it can be answered again; the error
         // is stored under the person's handle.
         EXPECT_EQ(s.inbox.size(), 1u);
         EXPECT_EQ(s.contact_errors, (std::vector<ContactError>{{"bob", "not found"}}));
       }},
      {"message deleted", {}, [](std::uint64_t st) { return MessageDeletion{st, "m1", std::nullopt}; },
       [](const TagState& s) { EXPECT_TRUE(s.delete_errors.empty()); }},
      {"message deletion failed", {}, [](std::uint64_t st) { return MessageDeletion{st, "m1", "gone"}; },
       [](const TagState& s) { EXPECT_EQ(s.delete_errors, (std::vector<DeleteError>{{"m1", "gone"}})); }},
      {"decline refused", {},
       [](std::uint64_t st) {
         // The failed answer brings back what was answered. A decline carries the inbox event, a
         // cancel the outgoing offer, and the other slot is empty.
         return OfferAnswerFailed{st, "o5", Answer::Decline, TagError::rate_limited(), hub_event("offer", "o5", "ann"),
                                  std::nullopt};
       },
       [](const TagState& s) {
         EXPECT_EQ(testing::event_ids(s.inbox), "offer:o5:ann,");
         // The offer returns to the inbox without raising the count: it was seen before it was
         // declined.
         EXPECT_EQ(s.unseen_offers, 0u);
         EXPECT_EQ(s.tag_notices,
                   (std::vector<std::string>{"Couldn't decline the offer from @ann: rate limited \u2014 try again shortly"}));
       }},
      {"cancel refused", {},
       [](std::uint64_t st) {
         return OfferAnswerFailed{st, "o6", Answer::Cancel, TagError::other(ErrorKind::Io, "network: down"), std::nullopt,
                                  tag::OutgoingOffer{.id = "o6", .to = "bob", .state = "pending"}};
       },
       [](const TagState& s) {
         // A cancel that did not go through leaves the offer standing, so it is shown as sent
         // again, with a notice saying why.
         ASSERT_TRUE(s.sent_offer && *s.sent_offer);
         EXPECT_EQ((*s.sent_offer)->id, "o6");
         EXPECT_EQ(s.tag_notices, (std::vector<std::string>{"Couldn't cancel the offer to @bob: network: down"}));
       }},
      {"answer for an offer the hub no longer has", {},
       [](std::uint64_t st) {
         return OfferAnswerFailed{st, "o7", Answer::Decline, TagError::not_found(), hub_event("offer", "o7", "ann"),
                                  std::nullopt};
       },
       [](const TagState& s) {
         // "Not found" means there is no offer left to answer. Putting it back would leave an
         // entry that could never be answered, so just the notice is given.
         EXPECT_TRUE(s.inbox.empty());
         EXPECT_EQ(s.tag_notices, (std::vector<std::string>{"Couldn't decline the offer from @ann: not found"}));
       }},
  };
}

// Runs each row three times: once with the current stamp, where the row's check must hold, and
// twice with another stamp, where the state must stay as it was. The reset between the runs keeps
// one run's effect out of the next.
TEST_F(TagDispatch, EachMessageTakesEffectAndAStaleOneNone) {
  StderrLines quiet;  // the register-key and failure lines are the next tests'
  for (const VariantCase& c : variant_cases()) {
    SCOPED_TRACE(c.name);
    fresh();
    state().key_registered = true;  // no key registration from the profile answers here
    // Rows without preparation hold an empty std::function, and calling one throws
    // std::bad_function_call.
    if (c.prepare) c.prepare(state());
    post(c.make(state().generation));
    drain();
    c.check(state());

    // Adding the largest 64-bit value wraps round and equals subtracting one: with generation 5,
    // offset 1 gives stamp 6 and the other gives 4. Both must be refused, so the stamp has to be
    // equal, not merely recent.
    for (std::uint64_t offset : {std::uint64_t(1), ~std::uint64_t(0)}) {  // a newer and an older stamp
      fresh();
      state().key_registered = true;
      if (c.prepare) c.prepare(state());
      // Taken after the preparation and before the post, so that a difference can come from the
      // drained message alone.
      const std::string before = tag_digest(state());
      post(c.make(state().generation + offset));
      drain();
      EXPECT_EQ(tag_digest(state()), before) << "stamp offset " << offset;
    }
  }
}

// The stamp alone is not enough for availability answers, as the input can change within one
// generation. An answer counts while the status is still ClaimChecking for the very same handle.
TEST_F(TagDispatch, AvailabilityForAHandleNoLongerCheckedIsIgnored) {
  // The user has typed on from "ann" to "annie", so the answer for "ann" must not mark the longer
  // handle as available.
  state().claim_status = ClaimChecking{"annie"};
  post(tag_msg::AvailabilityChecked{state().generation, "ann", tag::TagAvailability{.available = true}});
  drain();
  EXPECT_EQ(state().claim_status, ClaimStatus(ClaimChecking{"annie"}));
  // With no check running, a late answer must not bring a status back.
  state().claim_status = ClaimIdle{};
  post(tag_msg::AvailabilityChecked{state().generation, "ann", tag::TagAvailability{.available = true}});
  drain();
  EXPECT_EQ(state().claim_status, ClaimStatus(ClaimIdle{}));
}

// Both failures are posted before a single drain, so their lines must appear in the order of the
// posts.
TEST_F(TagDispatch, FailedFetchesWriteTheirLines) {
  StderrLines err;
  post(tag_msg::ProfileLoaded{state().generation, std::unexpected(TagError::other(ErrorKind::Io, "network: refused"))});
  post(tag_msg::ContactsLoaded{state().generation, std::unexpected(TagError::rate_limited())});
  drain();
  ASSERT_TRUE(err.wait_for(2));
  EXPECT_EQ(err.lines(), (std::vector<std::string>{"[tag] profile fetch failed: network: refused",
                                                   "[tag] contacts fetch failed: rate limited \u2014 try again shortly"}));
  EXPECT_FALSE(state().profile_loaded);  // fetched again later
}

// No identity seed can be had here (no account is signed in to the process): every installation
// says so on standard error, the notices hold it once, and the key the hub lacks is given up on once.
TEST_F(TagDispatch, AProfileWithoutKeyStartsTheKeyRegistrationOnce) {
  StderrLines err;
  RepaintRecorder recorder(f_.app().repaint);
  // Runs frames until that many lines are on standard error or 30 s have passed. A frame is needed
  // each time because the background work reports through the channel, which is emptied by a
  // drain; between frames the wait ends early when a repaint is posted.
  auto drain_until = [&](std::size_t lines) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (err.lines().size() < lines && std::chrono::steady_clock::now() < until) {
      const std::uint64_t seen = recorder.posts();
      drain();
      if (err.lines().size() < lines) recorder.wait_for_post_after(seen, 300ms);
    }
    return err.lines().size() >= lines;
  };
  const tag::TagProfile no_key{.claimed = true, .tag = "ann", .has_key = false, .enabled = true};
  post(tag_msg::ProfileLoaded{state().generation, no_key});
  drain();
  // Set as soon as the registration starts, not when it succeeds. That is what keeps the second
  // profile from starting it again.
  EXPECT_TRUE(state().key_registered);
  // The first profile gives two lines: the installation's and the registration's.
  ASSERT_TRUE(drain_until(2));
  post(tag_msg::ProfileLoaded{state().generation, no_key});
  drain();
  // The second profile adds one line, for the installation alone.
  ASSERT_TRUE(drain_until(3));
  // One more frame before the count, so that a message still waiting in the channel could add its
  // line and fail the test.
  drain();
  const auto lines = err.lines();
  ASSERT_EQ(lines.size(), 3u);
  const std::string cause = "quarntag identity needs a signed-in account";
  EXPECT_EQ(lines[0], "[tag] identity key unavailable (" + cause + ") \u2014 transfers verify via SAS only");
  EXPECT_EQ(lines[1], "[tag] identity key unavailable (" + cause + ") \u2014 key not registered");
  EXPECT_EQ(lines[2], lines[0]);
  EXPECT_EQ(state().tag_notices,
            (std::vector<std::string>{"Identity key unavailable (" + cause + ") \u2014 transfers verify via SAS only"}));
  // Both flags are down after the failure, which is why the second profile could try the
  // installation again.
  EXPECT_FALSE(state().identity_key_installed);
  EXPECT_FALSE(state().identity_key_loading);
}

// The hub may send an offer live and repeat it after a reconnect. The id decides: the second copy
// adds nothing to the inbox, the popups, the notifications or the count.
TEST_F(TagDispatch, AnOfferLiveThenReplayedIsCountedOnce) {
  TagEvent offer = hub_event("offer", "o1", "ann");
  offer.files = {{"a.txt", 10}};
  post_event(offer);
  // The same offer with the replay mark, posted before the drain, so both copies are handled in
  // one frame.
  offer.replay = true;
  post_event(offer);
  drain();
  EXPECT_EQ(testing::event_ids(state().inbox), "offer:o1:ann,");
  EXPECT_EQ(testing::event_ids(state().offer_popups), "offer:o1:ann,");
  EXPECT_EQ(testing::event_ids(state().notifications), "offer:o1:ann,");
  EXPECT_EQ(state().unseen_offers, 1u);

  // Replayed only (a reconnect after the window missed it live): listed, not announced.
  post_event(hub_event("offer", "o2", "bob", true));
  drain();
  EXPECT_EQ(testing::event_ids(state().inbox), "offer:o1:ann,offer:o2:bob,");
  // The popups and the count still stand at one, from o1; o2 is found in the inbox alone.
  EXPECT_EQ(state().offer_popups.size(), 1u);
  EXPECT_EQ(state().unseen_offers, 1u);
}

// An offer that is canceled or declined must vanish wherever it is held, or the window would show
// something that can no longer be answered. The notice is a separate matter: it needs a live event
// and a sender to name.
TEST_F(TagDispatch, ClosedOffersLeaveEveryListAndTellOnlyWhenLive) {
  struct Case {
    const char* name;
    TagEvent closing;
    // The count falls by one, 2 to 1, but stops at zero. It is unsigned, so going below zero would
    // turn it into 4294967295.
    std::uint32_t unseen_before;
    std::uint32_t unseen_after;
    std::vector<std::string> notices;
  };
  const std::vector<Case> cases = {
      {"canceled live", hub_event("offerCanceled", "o1", "bob"), 2, 1, {"@bob canceled their file offer."}},
      {"canceled, count already seen", hub_event("offerCanceled", "o1", "bob"), 0, 0, {"@bob canceled their file offer."}},
      {"declined live", hub_event("offerDeclined", "o1", "bob"), 1, 0, {"@bob declined your file offer."}},
      {"declined replayed", hub_event("offerDeclined", "o1", "bob", true), 1, 0, {}},
      {"canceled without a sender", hub_event("offerCanceled", "o1", ""), 1, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    // o2 is there to show that the removal goes by id and leaves other offers in place.
    state().inbox = {hub_event("offer", "o1", "bob"), hub_event("offer", "o2", "cy")};
    state().offer_popups = {hub_event("offer", "o1", "bob")};
    state().accepted_offers = {hub_event("offerAccepted", "o1", "")};
    state().unseen_offers = c.unseen_before;
    post_event(c.closing);
    drain();
    EXPECT_EQ(testing::event_ids(state().inbox), "offer:o2:cy,");
    EXPECT_TRUE(state().offer_popups.empty());
    EXPECT_TRUE(state().accepted_offers.empty());
    // The id is also noted as closed, so that code holding the offer elsewhere can learn of it.
    EXPECT_EQ(state().closed_offers, (std::vector<std::string>{"o1"}));
    EXPECT_EQ(state().unseen_offers, c.unseen_after);
    EXPECT_EQ(state().tag_notices, c.notices);
  }
}

// Contact requests have no id, so they are told apart by sender; acceptances go by the offer's id.
// A replayed request is dropped if its sender is already trusted, but kept for one still pending,
// like fay.
TEST_F(TagDispatch, ContactsAndAcceptancesAreTakenOnce) {
  // eve is trusted already: her replayed request was answered, a live one from her still counts.
  state().contacts = {ContactEntry{.tag = "eve", .state = CONTACT_TRUSTED}, ContactEntry{.tag = "fay", .state = CONTACT_PENDING_IN}};
  post_event(hub_event("contactRequest", "", "eve", true));
  post_event(hub_event("contactRequest", "", "fay", true));
  post_event(hub_event("contactRequest", "", "ann"));
  post_event(hub_event("contactRequest", "", "ann"));
  post_event(hub_event("contactRequest", "", "bob", true));
  post_event(hub_event("offerAccepted", "o1", "cy"));
  post_event(hub_event("offerAccepted", "o1", "cy", true));
  post_event(hub_event("messageDeleted", "m1", "cy"));
  // A kind the drain does not know must pass without entering any of the lists checked below.
  post_event(hub_event("somethingNew", "x", "cy"));
  // Set so that the clearing can be seen: dee's acceptance changes the contacts and has to ask for
  // a refresh.
  state().contacts_refreshed_at = std::chrono::steady_clock::now();
  post_event(hub_event("contactAccepted", "", "dee"));
  drain();
  EXPECT_EQ(testing::event_ids(state().inbox), "contactRequest::fay,contactRequest::ann,contactRequest::bob,");
  // Live events notify, once each: ann's second request adds nothing, and the replays from fay and
  // bob stay silent though they are in the inbox.
  EXPECT_EQ(testing::event_ids(state().notifications), "contactRequest::ann,contactAccepted::dee,");
  EXPECT_EQ(testing::event_ids(state().accepted_offers), "offerAccepted:o1:cy,");
  EXPECT_EQ(testing::event_ids(state().message_events), "messageDeleted:m1:cy,");
  EXPECT_FALSE(state().contacts_refreshed_at.has_value());
  // The same sender that was dropped as a replay above; being live, her request is listed although
  // she is trusted.
  post_event(hub_event("contactRequest", "", "eve"));
  drain();
  EXPECT_EQ(testing::event_ids(state().inbox), "contactRequest::fay,contactRequest::ann,contactRequest::bob,contactRequest::eve,");
}

// The drain leaves its results in the tag state, and handle_tag_events moves them to the app's own
// fields. Each of the four messages feeds another part of that hand-over: the enabled setting, the
// toast, the notices and the offer events.
TEST_F(TagDispatch, TheFrameTakesWhatTheDrainLeft) {
  GuiApp& app = f_.app();
  state().identity_key_installed = true;  // no load of the key, whose notice would join these
  // Starts as false so that the profile's enabled flag is seen to arrive.
  app.tag_enabled = false;
  app.receive_badge = 0;
  post(tag_msg::ProfileLoaded{state().generation, tag::TagProfile{.claimed = true, .tag = "ann", .has_key = true,
                                                                  .enabled = true}});
  post(tag_msg::Claimed{state().generation, "ann", tag::TagProfile{.claimed = true, .tag = "ann", .enabled = true}});
  post(tag_msg::TagSettingsSaved{state().generation, std::unexpected(tag::TagError::other(ErrorKind::Other, "settings refused"))});
  post_event(hub_event("offer", "o1", "bob"));
  f_.run_frame_with([](GuiApp& a, Frame& fr) { handle_tag_events(a, fr); });
  EXPECT_TRUE(app.tag_enabled);
  // The choice is used up once taken; left standing, it would override a later change of the
  // setting in every frame.
  EXPECT_EQ(state().enabled_choice, ENABLED_NOTHING_NEW);
  EXPECT_EQ(app.tag_notices, (std::vector<std::string>{"settings refused"}));
  EXPECT_EQ(app.tag_toast, "You are @ann now");
  EXPECT_EQ(testing::event_ids(app.tag_other_events), "offer:o1:bob,");
  EXPECT_EQ(app.receive_badge, 1u);
  EXPECT_EQ(app.own_tag, "ann");
  // What has been handed over is gone from the tag state, so the next frame cannot show it a
  // second time.
  EXPECT_TRUE(state().tag_notices.empty() && state().notifications.empty() && !state().claim_toast);

  // The whole frame: the notice reaches the list, the toast the status toast, the offer a card.
  post(tag_msg::TagSettingsSaved{state().generation, std::unexpected(tag::TagError::other(ErrorKind::Other, "again refused"))});
  app.tag_enabled = false;  // no subscription from this frame
  f_.run_frame();
  // Stops the test here if the list is empty, since back() on an empty vector is undefined.
  ASSERT_FALSE(app.notices.empty());
  EXPECT_EQ(app.notices.back(), "again refused");
}

// Every notice that names a person names them through the escaped "@tag": a handle from the hub
// with a direction override shows the override as its escape, an ordinary one as it is.
TEST_F(TagDispatch, OutsideHandlesInTheNoticesShowAsTheirEscapes) {
  // One way a handle gets into a text, and the sentence expected around it. The cause receives the
  // raw handle and the sentence its escaped "@" form, so a text that skipped the escaping cannot
  // match.
  struct Case {
    const char* what;
    std::function<void(GuiApp&, const std::string& handle)> cause;
    std::function<std::string(const std::string& at)> shown;
  };
  const Case cases[] = {
      {"declined by the peer",
       [&](GuiApp&, const std::string& h) { post_event(hub_event("offerDeclined", "o1", h)); },
       [](const std::string& at) { return at + " declined your file offer."; }},
      {"a refused decline",
       [&](GuiApp&, const std::string& h) {
         post(tag_msg::OfferAnswerFailed{state().generation, "o1", tag_msg::Answer::Decline, TagError::not_found(),
                                         hub_event("offer", "o1", h), std::nullopt});
       },
       [](const std::string& at) { return "Couldn't decline the offer from " + at + ": not found"; }},
      {"a claim",
       [&](GuiApp&, const std::string& h) {
         post(tag_msg::Claimed{state().generation, h, tag::TagProfile{.claimed = true, .tag = h, .enabled = true}});
       },
       [](const std::string& at) { return "You are " + at + " now"; }},
      {"a refused contact action",
       [&](GuiApp&, const std::string& h) {
         post(tag_msg::ContactAction{state().generation, std::unexpected(TagError::not_found()), h});
       },
       [](const std::string& at) { return at + ": not found"; }},
      {"a contact request's card",
       [](GuiApp& a, const std::string& h) { a.tag_other_events = {hub_event("contactRequest", "", h)}; },
       [](const std::string& at) { return at + " wants to add you as a contact"; }},
      {"a message's card",
       [](GuiApp& a, const std::string& h) {
         // Put straight into the state instead of the channel, because the card is made from the
         // stored event. The handle is part of the id, so the two passes use different messages.
         a.tag_view.message_events = {TagEvent{.kind = "message", .id = "m-" + h, .from = h, .body = "hi"}};
       },
       [](const std::string& at) { return "New message from " + at; }},
      {"an expired offer",
       [](GuiApp& a, const std::string& h) {
         a.sign_in.with([](SignInState& s) { s.account_id = "gui-sub"; });
         a.outgoing_offer = tag::OutgoingOffer{"of1", h, 10, "pending", std::nullopt, 1};
       },
       [](const std::string& at) { return "Your offer to " + at + " expired without an answer."; }},
  };
  const struct {
    // U+202E makes the text after it run from right to left, so the first handle would be drawn as
    // "bobexe.png" while really ending in ".exe". The escape makes the character visible; plain
    // "bob" must come out unchanged.
    std::string handle, at;
  } handles[] = {{"bob\u202egnp.exe", "@bob\\u{202e}gnp.exe"}, {"bob", "@bob"}};
  GuiApp& app = f_.app();
  app.tag_enabled = false;
  // Seven causes with two handles each make 14 passes.
  for (const Case& c : cases)
    for (const auto& h : handles) {
      SCOPED_TRACE(std::string(c.what) + " / " + h.at);
      fresh();
      state().identity_key_installed = true;  // no load of the key, whose notice would join these
      // These belong to the app and not to the tag state, so fresh() does not empty them, and a
      // text from the previous pass would be counted in this one.
      app.notices.clear();
      app.tag_notices.clear();
      app.notice_cards.clear();
      app.tag_toast.reset();
      // Some causes post a message and others write the app's fields directly; both happen before
      // the frame that has to pick them up.
      c.cause(app, h.handle);
      f_.run_frame_with([](GuiApp& a, Frame& fr) {
        fr.focused = true;
        // All four steps run for every cause, so a text made by more than one of them would show
        // up as an extra entry.
        handle_tag_events(a, fr);
        cards_for_tag_events(a, fr);
        take_chat_events(a, fr);
        expire_outgoing_offer(a, fr);
      });
      // Gathers the places a text can end up in: both notice lists, the cards' titles and the
      // toast. Comparing with a list of one proves that the sentence appears, and that it appears
      // once.
      std::vector<std::string> texts = app.notices;
      texts.insert(texts.end(), app.tag_notices.begin(), app.tag_notices.end());
      for (const NoticeCard& card : app.notice_cards) texts.push_back(card.title);
      if (app.tag_toast) texts.push_back(*app.tag_toast);
      EXPECT_EQ(texts, std::vector<std::string>{c.shown(h.at)});
    }
}

}  // namespace
}  // namespace quarn::gui
