#pragma once
// The cards under a chat's history: each incoming file offer with Accept and Decline, the user's
// own offer waiting for the peer (Cancel until it is accepted), and the transfer running with the
// peer with its progress bar. One frame for all three: 6 pt inside, the widgets' rounding and
// stroke, no fill.

#include <functional>
#include <string>
#include <string_view>

#include "gui/pages/contacts/chat_actions.hpp"
#include "gui/pages/contacts/chat_gate.hpp"
#include "gui/widgets/kit_items.hpp"

namespace quarn::gui {

// The title in strong text over the line in weak text.
void title_subtitle(ItemTable& items, std::string_view title, std::string_view subtitle);

// An incoming card's row: title and line at the left, Accept at the right end and Decline left of
// it, centred on the row's height.
enum class FooterClick { None, Accept, Decline };
FooterClick offer_card_footer(ItemTable& items, std::string_view title, std::string_view subtitle);

// The outgoing card's line: the size text, " — ", and the status.
std::string outgoing_card_line(const OutgoingView& outgoing);

// The cards' frame around `body`.
void offer_card_frame(std::string_view id, const std::function<void()>& body);

void incoming_offer_card(ItemTable& items, const TagEvent& offer, ChatActions& actions);
void outgoing_offer_card(ItemTable& items, const OutgoingView& outgoing, ChatActions& actions);
// "Transferring" with the rate and "Open activity" at the row's end, then the bar at the
// fraction, held to 0 … 1.
void conversation_transfer_line(ItemTable& items, const ProgressView& progress, ChatActions& actions);

}  // namespace quarn::gui
