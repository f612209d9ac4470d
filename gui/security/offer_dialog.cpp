/*
 * Shows the file offer at the head of the queue as a modal dialog and carries out the answer.
 * show_incoming_offer runs each frame: it gives way to more pressing dialogs, settles how the
 * trust box starts, draws through modal_frame and then acts on the answer code. An answer of 0
 * means none yet, so the same offer is drawn again next frame. Names of files are escaped before
 * they are shown, as they come with the offer.
 */
#include "gui/security/offer_dialog.hpp"

#include <array>
#include <string>

#include <imgui.h>

#include "core/display_text.hpp"
#include "gui/format/format.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/pages/frames.hpp"
#include "gui/pages/offer_lines.hpp"
#include "gui/security/modal_frame.hpp"
#include "gui/security/offer_services.hpp"
#include "gui/security/texts.hpp"
#include "gui/widgets/controls.hpp"
#include "gui/widgets/kit.hpp"

namespace quarn::gui {
namespace {

constexpr Rgba AMBER{220, 160, 40, 255};

void space(float points) { ImGui::Dummy(ImVec2(0, points * pt_scale())); }

void file_lines(ItemTable& items, const records::IncomingOffer& offer) {
  for (const TagFile& f : offer.files) wrapped_text(items, offer_file_line(f), true);
}

bool accept_button(ItemTable& items) {
  const float s = pt_scale();
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 6 * s);
  ImGui::PushStyleColor(ImGuiCol_Button, ImGui::GetStyle().Colors[ImGuiCol_ButtonActive]);
  const std::string label = translate_or("offer.accept", "Accept");
  const std::string text = label + "##offer.accept";
  // The button is at least 110 pt wide and grows with a longer translation, leaving 24 pt around
  // the text. The part after "##" belongs to the id and is not drawn.
  const bool clicked = ImGui::Button(text.c_str(), ImVec2(std::max(110 * s, ImGui::CalcTextSize(label.c_str()).x + 24 * s), 32 * s));
  const ImVec2 min = ImGui::GetItemRectMin(), size = ImGui::GetItemRectSize();
  items.add_item({"offer.accept", "offer.accept", label, {min.x, min.y, size.x, size.y}, true});
  ImGui::PopStyleColor();
  ImGui::PopStyleVar();
  return clicked;
}

}  // namespace

std::string incoming_offer_body(const records::IncomingOffer& offer) {
  const std::string tag = handle_label(offer.from);
  const std::string size = format_bytes(static_cast<std::int64_t>(offer.total_bytes));
  // Exactly one file is named in the sentence; any other number, 0 included, is given as a count.
  if (offer.files.size() == 1)
    return translate_args("offer.incoming_body", "{tag} wants to send you “{file}” ({size}).",
                          {{"tag", tag}, {"file", escape_unsafe_chars(offer.files[0].name)}, {"size", size}});
  return translate_args("offer.incoming_body_multi", "{tag} wants to send you {n} files ({size}).",
                        {{"tag", tag}, {"n", std::to_string(offer.files.size())}, {"size", size}});
}

std::string offer_file_line(const TagFile& file) {
  return "• " + escape_unsafe_chars(file.name) + "  (" + format_bytes(static_cast<std::int64_t>(file.size)) + ")";
}

void draw_incoming_offer(GuiApp& app, const records::IncomingOffer& offer, bool trusted, bool& add_trusted,
                         std::uint8_t& answer) {
  ItemTable& items = app.items;
  // Lines wrap 440 pt from the cursor, which also bounds a dialog that sizes itself to its
  // content. The matching pop comes after the last wrapped text.
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 440 * pt_scale());
  wrapped_text(items, incoming_offer_body(offer));
  // A single file already stands in the sentence above. Two or three are listed outright, and from
  // four on they go behind a header that can be folded, so a long offer does not push the buttons
  // away.
  if (offer.files.size() != 1) {
    const std::string n = std::to_string(offer.files.size());
    if (offer.files.size() > 3) {
      const std::string header = translate_args("host.file_count", "{n} file(s)", {{"n", n}});
      const bool open = ImGui::CollapsingHeader((header + "##offer.files").c_str());
      const ImVec2 min = ImGui::GetItemRectMin(), extent = ImGui::GetItemRectSize();
      items.add_item({"offer.files", "host.file_count", header, {min.x, min.y, extent.x, extent.y}, true});
      if (open) file_lines(items, offer);
    } else {
      file_lines(items, offer);
    }
  }
  if (!trusted) {
    space(6);
    // ImGui takes colour parts from 0 to 1, so the 220 of red becomes about 0.86.
    ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(AMBER.r / 255.0f, AMBER.g / 255.0f, AMBER.b / 255.0f, 1));
    wrapped_text(items, "⚠ " + translate_or("offer.unknown_sender",
                                             "This sender is not a trusted contact. Accept only if you know who this is."));
    ImGui::PopStyleColor();
  }
  ImGui::PopTextWrapPos();
  space(8);
  const std::string box = translate_or("contacts.add_trusted", "Add as trusted contact");
  ImGui::Checkbox((box + "##contacts.add_trusted").c_str(), &add_trusted);
  const ImVec2 min = ImGui::GetItemRectMin(), extent = ImGui::GetItemRectSize();
  items.add_item({"contacts.add_trusted", "contacts.add_trusted", box, {min.x, min.y, extent.x, extent.y}, true});
  space(12);
  // `answer` is written only on a click and otherwise stays as the caller set it.
  if (kit_button(items, "offer.later", translate_or("offer.later", "Later"))) answer = OFFER_LATER;
  ImGui::SameLine();
  if (kit_button(items, "offer.decline", translate_or("offer.decline", "Decline"))) answer = OFFER_DECLINE;
  ImGui::SameLine();
  if (accept_button(items)) answer = OFFER_ACCEPT;
}

void show_incoming_offer(GuiApp& app, Frame&) {
  if (!app.security_level || app.stop_dialog_open) return;
  // Pending SAS prompts go first; the offer stays queued and shows once they are gone.
  if (app.sas_prompts.with([](const SasPrompts& q) { return !q.empty(); })) return;
  if (app.incoming_offers.empty()) {
    // With no offer left the mark is cleared, so the next one starts its box afresh.
    app.add_trusted_offer.reset();
    return;
  }
  // A copy, because acting on the answer can take the entry out of the queue while its fields are
  // still needed.
  const records::IncomingOffer offer = app.incoming_offers.front();
  poll_tag_updates(app, app.signal_url, std::chrono::seconds(60));
  // The box starts at the contact rule for each offer and keeps the person's choice after. The
  // first read of the contact list may still be on its way when an offer comes right after the
  // sign-in: until it is in, the rule is read again each frame.
  if (app.add_trusted_offer != offer.id) {
    app.add_trusted = offer.is_contact || sender_is_contact(app.tag_view, offer.from);
    // The id marks the box as settled. While contacts are being refreshed it stays unset, so the
    // line above runs again next frame with whatever has arrived.
    if (!app.tag_view.contacts_refreshing) app.add_trusted_offer = offer.id;
  }
  const bool trusted = sender_trusted(app, offer.from);

  std::uint8_t answer = 0;
  // Kept to notice a click on the box. If it changes during a contact refresh, the offer is marked
  // as settled below, or the next frame would put the rule's value back over the person's choice.
  const bool box_before = app.add_trusted;
  const ModalOutcome shown =
      modal_frame(app, {"incoming_offer", translate_or("offer.incoming_title", "Incoming file offer"), 180, false},
                  [&] { draw_incoming_offer(app, offer, trusted, app.add_trusted, answer); });
  if (app.add_trusted != box_before) app.add_trusted_offer = offer.id;  // the person's own choice
  // Escape counts as Later, but a button pressed in the same frame wins.
  if (answer == 0 && shown.escapes > 0) answer = OFFER_LATER;
  if (answer == 0) return;

  const auto drop_front = [&] {
    // The front is compared by id first, so that only this offer is removed and not one that has
    // moved up into its place.
    if (!app.incoming_offers.empty() && app.incoming_offers.front().id == offer.id) app.incoming_offers.pop_front();
  };
  if (answer == OFFER_LATER) {
    drop_front();  // it stays in the Receive page's pending offers
  } else if (answer == OFFER_DECLINE) {
    // The queue is not touched here for a declined or a successfully accepted offer; drop_front
    // serves only the other two outcomes.
    decline_offer(app, offer.id);
  } else if (!answer_accept(app, offer, app.add_trusted)) {
    drop_front();  // refused with its notice: it waits on the Receive page
  }
  // Clearing the mark makes the next offer start from the contact rule, and the repaint brings up
  // the next frame without waiting for input.
  app.add_trusted_offer.reset();
  app.repaint.request();
}

}  // namespace quarn::gui
