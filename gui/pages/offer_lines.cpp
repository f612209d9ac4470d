#include "gui/pages/offer_lines.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include <imgui.h>
#include <imgui_internal.h>

#include "agent/catalog/catalog.hpp"
#include "core/display_text.hpp"
#include "gui/app/notices.hpp"
#include "gui/app/receive_start.hpp"
#include "gui/format/format.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/pages/frames.hpp"
#include "gui/pages/status_row.hpp"
#include "gui/pages/tag_events.hpp"
#include "gui/security/offer_services.hpp"
#include "gui/tags/offer_jobs.hpp"
#include "gui/widgets/controls.hpp"
#include "gui/widgets/kit.hpp"
#include "gui/widgets/layout.hpp"

namespace quarn::gui {
namespace {

void space(float points) { ImGui::Dummy(ImVec2(0, points * pt_scale())); }

std::string unknown_sender_text() {
  return translate_or("offer.unknown_sender", "This sender is not a trusted contact. Accept only if you know who this is.");
}

void amber_wrapped(ItemTable& items, const std::string& text) {
  ImGui::PushStyleColor(ImGuiCol_Text, IM_COL32(OFFER_AMBER.r, OFFER_AMBER.g, OFFER_AMBER.b, OFFER_AMBER.a));
  ImGui::TextWrapped("%s", text.c_str());
  ImGui::PopStyleColor();
  items.add_text(text);
}

// Text from outside drawn as it is: nothing in it is read as a format or an id.
void plain_text(ItemTable& items, const std::string& text, std::optional<Rgba> colour = std::nullopt) {
  if (colour) ImGui::PushStyleColor(ImGuiCol_Text, IM_COL32(colour->r, colour->g, colour->b, colour->a));
  ImGui::TextUnformatted(text.c_str());
  if (colour) ImGui::PopStyleColor();
  items.add_text(text);
}

void ready_to_receive(GuiApp& app) {
  if (transfer_active(app) || !app.session_target || !app.session_target->incoming) return;
  card_frame("offer.ready", [&] {
    strong_label(app.items, translate_args("offer.accepted_ready", "Ready to receive from {tag} \xE2\x80\x94 press Receive to start.",
                                           {{"tag", handle_label(app.session_target->peer)}}));
  }, 6);
  space(8);
}

}  // namespace

bool sender_is_contact(const TagState& s, std::string_view handle) {
  return std::ranges::any_of(s.contacts, [&](const ContactEntry& c) { return c.tag == handle; });
}

bool answer_accept(GuiApp& app, const records::IncomingOffer& offer, bool also_trust) {
  if (transfer_active(app)) {
    push_notice(app, translate_or("offer.busy_later", "A transfer is already running \xE2\x80\x94 accept the offer once it finishes."));
    return false;
  }
  if (app.session_target && !app.session_target->incoming) {
    push_notice(app, translate_args("offer.send_ready_first",
                                    "Your offer to {tag} is ready to send \xE2\x80\x94 start or cancel it before "
                                    "accepting an incoming offer.",
                                    {{"tag", handle_label(app.session_target->peer)}}));
    return false;
  }
  accept_offer(app, offer, also_trust);
  return true;
}

std::vector<const TagEvent*> pending_offer_events(const TagState& s) {
  std::vector<const TagEvent*> out;
  for (const TagEvent& e : s.inbox)
    if (e.kind == TAG_OFFER) out.push_back(&e);
  return out;
}

std::string offer_file_summary(const std::vector<TagFile>& files) {
  if (files.empty()) return {};
  // The names are the sender's: escaped, so no direction character reorders the line.
  if (files.size() == 1) return escape_unsafe_chars(files[0].name);
  std::string out = escape_unsafe_chars(files[0].name) + ", " + escape_unsafe_chars(files[1].name);
  if (files.size() > 2) out += " +" + std::to_string(files.size() - 2);
  return out;
}

void draw_pending_offer_row(ItemTable& items, const TagEvent& offer, std::size_t index, bool trusted,
                            PendingOfferRequests& requests) {
  const ImGuiStyle& style = ImGui::GetStyle();
  const ImFont* body = ImGui::GetIO().FontDefault;
  const float scale = body ? body->FontSize / 15.0f : 1.0f;
  // The texts sit in the middle of the buttons' height; the file names give way to the buttons.
  const float row = std::max(ImGui::GetFrameHeight(), Metrics::interact_height * scale);
  const float text_dy = std::max(0.0f, (row - ImGui::GetTextLineHeight()) / 2);
  const auto button_width = [&](const std::string& label) {
    return std::max(ImGui::CalcTextSize(label.c_str()).x + 2 * style.FramePadding.x, Metrics::interact_width * scale);
  };
  const std::string from = handle_label(offer.from);
  const std::string size = format_bytes(static_cast<std::int64_t>(offer.total_bytes));
  const std::string decline = translate_or("offer.decline", "Decline");
  const std::string accept = translate_or("offer.accept", "Accept");
  const float gap = style.ItemSpacing.x;
  const float fixed = ImGui::CalcTextSize(from.c_str()).x + ImGui::CalcTextSize(size.c_str()).x + button_width(decline) +
                      button_width(accept) + 4 * gap;
  const std::string summary =
      fit_with_ellipsis(offer_file_summary(offer.files), std::max(0.0f, ImGui::GetContentRegionAvail().x - fixed - gap));

  ImGui::PushID(static_cast<int>(index));
  ImGui::BeginGroup();
  const float top = ImGui::GetCursorPosY();
  const auto text_at_middle = [&] { ImGui::SetCursorPosY(top + text_dy); };
  text_at_middle();
  if (trusted) {
    strong_label(items, from);
  } else {
    plain_text(items, from, OFFER_AMBER);
  }
  if (!summary.empty()) {
    ImGui::SameLine();
    text_at_middle();
    plain_text(items, summary);
  }
  ImGui::SameLine();
  text_at_middle();
  muted_label(items, size);
  ImGui::SameLine();
  ImGui::SetCursorPosY(top);
  const std::string suffix = ":" + std::to_string(index);
  if (kit_button(items, "offer.decline" + suffix, decline)) requests.decline = index;
  ImGui::SameLine();
  if (kit_button(items, "offer.accept" + suffix, accept)) requests.accept = index;
  if (!trusted) amber_wrapped(items, unknown_sender_text());
  ImGui::EndGroup();
  ImGui::PopID();
}

PendingOfferRequests draw_pending_offers(GuiApp& app, const std::vector<const TagEvent*>& offers) {
  PendingOfferRequests requests;
  kit_label(app.items, translate_args("offer.pending_notice", "{n} pending file offer(s)",
                                      {{"n", std::to_string(offers.size())}}));
  space(4);
  for (std::size_t i = 0; i < offers.size(); ++i)
    draw_pending_offer_row(app.items, *offers[i], i, sender_trusted(app, offers[i]->from), requests);
  return requests;
}

void draw_incoming_offers(GuiApp& app) {
  const std::vector<const TagEvent*> offers = pending_offer_events(app.tag_view);
  if (!offers.empty()) {
    poll_tag_updates(app, app.signal_url, std::chrono::seconds(60));
    PendingOfferRequests requests;
    card_frame("offer.pending", [&] { requests = draw_pending_offers(app, offers); }, 6);
    space(8);
    // The rows point into the inbox, which the answers change: copy the one answered first.
    if (requests.accept) {
      const TagEvent event = *offers[*requests.accept];
      const bool contact = sender_is_contact(app.tag_view, event.from);
      (void)answer_accept(app, incoming_offer_of(app.tag_view, event), contact);
    } else if (requests.decline) {
      const std::string id = offers[*requests.decline]->id;
      decline_offer(app, id);
    }
    if (requests.accept || requests.decline) app.repaint.request();
  }
  ready_to_receive(app);
}

void create_tag_offer(GuiApp& app) {
  if (!app.target_tag || app.offer_sending || !app.runtime || !app.send_catalog) return;
  std::vector<TagFile> files;
  std::uint64_t total = 0;
  for (const EntryView& e : catalog_snapshot(*app.send_catalog)) {
    files.push_back(TagFile{e.name, e.size});
    total = total > UINT64_MAX - e.size ? UINT64_MAX : total + e.size;
  }
  app.offer_sending = true;
  start_offer_job(app.tag_view, TagJobSite{app.runtime->executor(), app.repaint}, app.signal_url, *app.target_tag,
                  std::move(files), total);
  app.repaint.request();
}

void draw_offer_waiting_line(ItemTable& items, std::string_view tag, const RepaintHandle* repaint) {
  // The spinner sits on the middle of the text's first line, wherever the line lowers its text to
  // (a table row whose label lines up with a field lowers it by the frame padding).
  constexpr float SPINNER_PT = 16;
  const float top = ImGui::GetCursorPosY();
  const float lowered = ImGui::GetCurrentWindow()->DC.CurrLineTextBaseOffset;
  ImGui::SetCursorPosY(top + std::max(0.0f, lowered + (ImGui::GetTextLineHeight() - SPINNER_PT * pt_scale()) / 2));
  spinner(SPINNER_PT, repaint);
  ImGui::SameLine();
  ImGui::SetCursorPosY(top);
  const std::string text =
      translate_args("offer.waiting_for", "Offer sent to {tag} \xE2\x80\x94 waiting for them to accept\xE2\x80\xA6",
                     {{"tag", handle_label(tag)}});
  ImGui::TextWrapped("%s", text.c_str());
  items.add_text(text);
}

bool own_offer_waiting(const GuiApp& app) { return app.outgoing_offer && app.outgoing_offer->state != "accepted"; }

void cancel_outgoing_offer(GuiApp& app) {
  std::optional<records::OutgoingOffer> offer = std::exchange(app.outgoing_offer, std::nullopt);
  if (!offer) return;
  std::string id = offer->id;
  if (app.runtime)
    spawn_cancel_offer(app.tag_view, TagJobSite{app.runtime->executor(), app.repaint}, app.signal_url, std::move(id),
                       std::move(*offer));
  app.repaint.request();
}

void draw_offer_waiting(GuiApp& app) {
  const std::string tag = app.outgoing_offer ? app.outgoing_offer->to : app.target_tag.value_or("");
  draw_offer_waiting_line(app.items, tag, &app.repaint);
  muted_label(app.items,
              translate_or("offer.keep_open_note", "Keep this window open; the transfer starts as soon as they accept."));
  if (app.offer_sending) return;
  if (kit_button(app.items, "offer.cancel", translate_or("offer.cancel", "Cancel offer"))) cancel_outgoing_offer(app);
}

std::string offer_query(std::string_view text) {
  const std::size_t first = text.find_first_not_of('@');
  std::string out(first == std::string_view::npos ? std::string_view{} : text.substr(first));
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool offer_popup_shown(bool focused, bool chosen, bool lists, bool query) { return (focused || !chosen) && (lists || query); }

bool offer_needs_contact_note(const std::optional<std::string>& chosen, const std::vector<std::string>& contact_tags) {
  return chosen && std::ranges::find(contact_tags, *chosen) == contact_tags.end();
}

}  // namespace quarn::gui
