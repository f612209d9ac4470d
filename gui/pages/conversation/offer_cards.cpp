/*
 * Draws the cards for file offers and for a running transfer, and turns clicks on them into
 * ChatActions. The cards share one outlined frame. Inside it a body notes where its row starts and
 * ends, draws the texts from the left and then places the buttons from the right at absolute
 * positions. That leaves the cursor beside the last button, so each row has to set it again before
 * anything follows. No state is kept here between frames.
 */
#include "gui/pages/conversation/offer_cards.hpp"

#include <algorithm>

#include <imgui.h>

#include "gui/i18n/i18n.hpp"
#include "gui/pages/frames.hpp"
#include "gui/pages/status_row.hpp"
#include "gui/tags/chat_logic.hpp"
#include "gui/widgets/controls.hpp"
#include "gui/widgets/kit.hpp"
#include "gui/widgets/layout.hpp"
#include "gui/widgets/palette.hpp"

namespace quarn::gui {
namespace {

// Buttons laid out leftwards from the row's right end, centred on `top` … `top + height`; the
// index of the one clicked, or -1.
int buttons_from_right(ItemTable& items, std::initializer_list<std::pair<std::string_view, std::string>> buttons,
                       float right, float top, float height) {
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  const float button_h = Metrics::interact_height * pt_scale();
  // The first button listed ends up rightmost. With `right` at 400, widths of 80 and 70 and a
  // spacing of 8, the first starts at 320 and the second at 242.
  float x = right;
  int clicked = -1, i = 0;
  for (const auto& [key, label] : buttons) {
    x -= kit_button_width(label);
    ImGui::SetCursorScreenPos(ImVec2(x, top + std::max(0.0f, (height - button_h) / 2)));
    // The loop goes on after a click, so the remaining buttons are still drawn in that frame.
    if (kit_button(items, key, label)) clicked = i;
    x -= spacing;
    ++i;
  }
  return clicked;
}

}  // namespace

void title_subtitle(ItemTable& items, std::string_view title, std::string_view subtitle) {
  // The group makes the two labels one item, so a caller can read their joint size with
  // GetItemRectSize.
  ImGui::BeginGroup();
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 2 * pt_scale()));
  strong_label(items, title);
  coloured_label(items, subtitle, weak_text_colour());
  ImGui::PopStyleVar();
  ImGui::EndGroup();
}

FooterClick offer_card_footer(ItemTable& items, std::string_view title, std::string_view subtitle) {
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const float right = start.x + ImGui::GetContentRegionAvail().x;
  title_subtitle(items, title, subtitle);
  // This must be read before the buttons are drawn, since they become the last item. A row is
  // never lower than a button, even when its texts are.
  const float height = std::max(ImGui::GetItemRectSize().y, Metrics::interact_height * pt_scale());
  const int clicked = buttons_from_right(items,
                                         {{"chat.accept", translate_or("chat.accept", "Accept")},
                                          {"chat.decline", translate_or("chat.decline", "Decline")}},
                                         right, start.y, height);
  ImGui::SetCursorScreenPos(start);
  // One dummy over the whole row gives the card its full width and height and puts the next item
  // below the row.
  ImGui::Dummy(ImVec2(right - start.x, height));
  return clicked == 0 ? FooterClick::Accept : clicked == 1 ? FooterClick::Decline : FooterClick::None;
}

std::string outgoing_card_line(const OutgoingView& outgoing) {
  // An offer of "12 MB" not yet accepted reads "12 MB — waiting for accept" in the fallback
  // wording.
  return outgoing.size_text + " \xE2\x80\x94 " +
         (outgoing.accepted ? translate_or("chat.offer_accepted", "accepted \xE2\x80\x94 transfer starting")
                            : translate_or("chat.offer_waiting", "waiting for accept"));
}

void offer_card_frame(std::string_view id, const std::function<void()>& body) {
  const Palette& p = current_palette();
  CardLook look;
  // A fill with zero alpha leaves only the outline visible.
  look.fill = Rgba{0, 0, 0, 0};
  look.stroke = p.noninteractive.bg_stroke.colour;
  look.rounding = p.noninteractive.rounding;
  look.margin = 6;
  card(id, look, body);
}

void incoming_offer_card(ItemTable& items, const TagEvent& offer, ChatActions& actions) {
  // The offer's id is part of the card's id, which keeps several incoming cards apart.
  offer_card_frame("chat.offer." + offer.id, [&] {
    const FooterClick click = offer_card_footer(
        items, translate_or("chat.offer_card_incoming", "Incoming files"), offer_summary(offer.files, offer.total_bytes));
    // Accepting passes the whole offer on, while declining needs only its id.
    if (click == FooterClick::Accept) actions.push_back(chat_action::AcceptOffer{offer});
    else if (click == FooterClick::Decline) actions.push_back(chat_action::DeclineOffer{offer.id});
  });
}

void outgoing_offer_card(ItemTable& items, const OutgoingView& outgoing, ChatActions& actions) {
  offer_card_frame("chat.outgoing", [&] {
    const ImVec2 start = ImGui::GetCursorScreenPos();
    const float right = start.x + ImGui::GetContentRegionAvail().x;
    title_subtitle(items, translate_or("chat.offer_card_outgoing", "Outgoing files"), outgoing_card_line(outgoing));
    const float height = std::max(ImGui::GetItemRectSize().y, Metrics::interact_height * pt_scale());
    // The test for acceptance comes first, so the Cancel button is not even drawn once the offer
    // is accepted.
    if (!outgoing.accepted &&
        buttons_from_right(items, {{"common.cancel", translate_or("common.cancel", "Cancel")}}, right, start.y,
                           height) == 0)
      actions.push_back(chat_action::CancelOffer{outgoing.id});
    ImGui::SetCursorScreenPos(start);
    ImGui::Dummy(ImVec2(right - start.x, height));
  });
}

void conversation_transfer_line(ItemTable& items, const ProgressView& progress, ChatActions& actions) {
  offer_card_frame("chat.transfer", [&] {
    const ImVec2 start = ImGui::GetCursorScreenPos();
    const float right = start.x + ImGui::GetContentRegionAvail().x;
    const float height = Metrics::interact_height * pt_scale();
    // The text is centred on the button's height: a row of 24 px and a line of 14 px put it 5 px
    // down.
    const float text_y = start.y + (height - ImGui::GetTextLineHeight()) / 2;
    ImGui::SetCursorScreenPos(ImVec2(start.x, text_y));
    strong_label(items, translate_or("chat.transfer_active", "Transferring"));
    ImGui::SameLine();
    coloured_label(items, progress.rate, weak_text_colour());
    if (buttons_from_right(items, {{"activity.open", translate_or("activity.open", "Open activity")}}, right, start.y,
                           height) == 0)
      actions.push_back(chat_action::OpenActivity{});
    // The button left the cursor at the right, so the bar is placed explicitly, one item spacing
    // below the row.
    ImGui::SetCursorScreenPos(ImVec2(start.x, start.y + height + ImGui::GetStyle().ItemSpacing.y));
    // The fraction is held within 0 to 1, and the empty overlay keeps ImGui from writing its own
    // percentage on the bar.
    ImGui::ProgressBar(std::clamp(progress.fraction, 0.0f, 1.0f), ImVec2(right - start.x, 6 * pt_scale()), "");
  });
}

}  // namespace quarn::gui
