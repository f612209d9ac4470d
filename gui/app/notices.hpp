#pragma once
// Notices, toasts handed over from views, and notification cards.

#include <string>
#include <vector>

#include "gui/app/gui_app.hpp"
#include "gui/shell/frame.hpp"

namespace quarn::gui {

// The notices list keeps the newest this many after a batch.
inline constexpr std::size_t NOTICES_KEPT = 50;
inline constexpr std::size_t NOTICE_CARDS_KEPT = 4;

// The views' pending toasts go to the status toast: branding over requests over the tag view.
void hand_over_toasts(GuiApp& app, Frame& frame);
// A batch of lines onto the notices list, which then keeps its newest 50.
void push_notices(GuiApp& app, std::vector<std::string> lines);
// One line, untrimmed (the next batch trims).
void push_notice(GuiApp& app, std::string line);
// The identity-tag view's notices into the notices list.
void move_tag_notices(GuiApp& app, Frame& frame);

// A card (the oldest goes past four) and, while the window is not focused, the attention request
// and a desktop notification; asks for a frame.
void notify(GuiApp& app, Frame& frame, std::string title, std::string body, NoticeAction action);

// Contact requests and accepted contacts always raise a card, offers only while unfocused and not
// muted.
void cards_for_tag_events(GuiApp& app, Frame& frame);
// More waiting security-code confirmations than last frame while unfocused raise a card.
void cards_for_confirmations(GuiApp& app, Frame& frame);
// Expire (8 s), draw, and carry out the one card clicked this frame.
void draw_notice_cards(GuiApp& app, Frame& frame);

// The card text of an offer: its first file names (unsafe characters as escapes) and its total size.
std::string offer_summary(const TagEvent& offer);

}  // namespace quarn::gui
