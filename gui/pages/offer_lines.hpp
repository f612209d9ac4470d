#pragma once
// Offers between people on the transfer pages: the rules every accept follows, the Receive page's
// card of offers not answered yet with the ready-to-receive notice after an accept, the card of
// the user's own offer while it waits for an answer, and the pieces of the send-to-person field
// (the query its suggestions are matched by, when they show, the not-a-contact note).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gui/app/gui_app.hpp"
#include "gui/widgets/palette.hpp"

namespace quarn::gui {

inline constexpr Rgba OFFER_AMBER{220, 160, 40, 255};

// The sender's entry in the contact list, asked or not.
bool sender_is_contact(const TagState& s, std::string_view handle);

// An accept of `offer`, from the offer window or the Receive page's card: refused with its notice
// while a transfer runs or while the user's own accepted offer waits to be sent; else accepted
// (`also_trust` keeps the sender as a trusted contact). Whether it was accepted.
bool answer_accept(GuiApp& app, const records::IncomingOffer& offer, bool also_trust);

// The offers of the identity-tag inbox in list order (the offers not answered yet).
std::vector<const TagEvent*> pending_offer_events(const TagState& s);

// The card's file summary: nothing, the name, both names, or the first two and " +n"; the names
// with their unsafe characters as escapes.
std::string offer_file_summary(const std::vector<TagFile>& files);

// What one pending offer's row asks of the card.
struct PendingOfferRequests {
  std::optional<std::size_t> accept;
  std::optional<std::size_t> decline;
};
// One pending offer's row: "@sender" (amber for a sender who is not trusted), the files, the size,
// the warning, Decline and Accept, which record `index`.
void draw_pending_offer_row(ItemTable& items, const TagEvent& offer, std::size_t index, bool trusted,
                            PendingOfferRequests& requests);
// "{n} pending file offer(s)" and one row per offer in list order.
PendingOfferRequests draw_pending_offers(GuiApp& app, const std::vector<const TagEvent*>& offers);

// The Receive page's card of pending offers, its answers applied, then the ready-to-receive notice.
void draw_incoming_offers(GuiApp& app);

// Offers the send list's files to the chosen person through the hub: `offer_sending` until the
// answer, which the frame records as the outgoing offer (or a notice). Nothing without a person.
void create_tag_offer(GuiApp& app);

// The spinner and "Offer sent to @tag — waiting for them to accept…".
void draw_offer_waiting_line(ItemTable& items, std::string_view tag, const RepaintHandle* repaint);
// The user's own offer takes its leave: `outgoing_offer` empty, the hub told (a refusal brings it
// back with its notice).
void cancel_outgoing_offer(GuiApp& app);
// The send form's card while the own offer awaits an answer: the waiting line, the keep-open note
// and, once the offer reached the hub, Cancel offer.
void draw_offer_waiting(GuiApp& app);
// An own offer that waits for an answer: present and not accepted.
bool own_offer_waiting(const GuiApp& app);

// The handle field's query: its text without leading at-signs, ASCII capitals lowered.
std::string offer_query(std::string_view text);
// The suggestion popup shows while the field has the focus or no recipient is chosen, and there is
// something to list or look up.
bool offer_popup_shown(bool focused, bool chosen, bool lists, bool query);
// The chosen recipient is not byte for byte one of the contacts.
bool offer_needs_contact_note(const std::optional<std::string>& chosen, const std::vector<std::string>& contact_tags);

}  // namespace quarn::gui
