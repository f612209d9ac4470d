#include "gui/pages/contacts/chat_gate.hpp"

#include <algorithm>
#include <utility>

#include <fmt/core.h>
#include <imgui.h>

#include "core/display_text.hpp"
#include "gui/app/notices.hpp"
#include "gui/app/receive_start.hpp"
#include "gui/app/view_helpers.hpp"
#include "gui/format/format.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/pages/contacts/contacts_side.hpp"
#include "gui/pages/conversation/conversation.hpp"
#include "gui/pages/frames.hpp"
#include "gui/pages/page_bodies.hpp"
#include "gui/pages/send_scan.hpp"
#include "gui/pages/sign_in_job.hpp"
#include "gui/pages/tag_events.hpp"
#include "gui/security/offer_services.hpp"
#include "gui/tags/contact_jobs.hpp"
#include "gui/tags/offer_jobs.hpp"
#include "gui/tags/pieces/chat_pieces.hpp"
#include "gui/widgets/kit.hpp"
#include "gui/widgets/palette.hpp"

namespace quarn::gui {
namespace {

using namespace std::chrono_literals;

void space(float points) { ImGui::Dummy(ImVec2(0, points * pt_scale())); }

TagJobSite job_site(GuiApp& app) { return TagJobSite{app.runtime->executor(), app.repaint}; }

// The attach button: the chooser opens on its own thread; the offer is being prepared from this
// click on, so a second click meets the notice rather than a second offer.
void send_files_to(GuiApp& app, std::string peer) {
  if (transfer_active(app)) {
    push_notice(app, translate_or("offer.busy_later", "A transfer is already running \u2014 accept the offer once it finishes."));
    return;
  }
  if (app.offer_sending || app.outgoing_offer) {
    push_notice(app, translate_or("chat.offer_pending_first",
                                  "A file offer is already waiting \u2014 cancel it or wait for the answer."));
    return;
  }
  if (!app.chat_files_picker.open({platform::PickKind::Files, "", "", std::nullopt},
                                  [repaint = app.repaint] { repaint.request(); }))
    return;
  app.offer_sending = true;
  app.chat_offer_peer = std::move(peer);
}

void end_offer_preparation(GuiApp& app) {
  app.offer_sending = false;
  app.chat_offer_peer.reset();
}

// The message in a centred column with space above; whether its button was clicked.
bool gate_column(GuiApp& app, std::string_view text, const std::optional<GateButton>& button) {
  const float s = pt_scale();
  const float width = std::min(ImGui::GetContentRegionAvail().x, 420 * s);
  space(60);
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (ImGui::GetContentRegionAvail().x - width) / 2));
  ImGui::BeginGroup();
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width);
  std::vector<NoticeButton> clicked;
  chat_gate_notice(app.items, text, button, clicked);
  ImGui::PopTextWrapPos();
  ImGui::EndGroup();
  return !clicked.empty();
}

void draw_gate(GuiApp& app, ChatGate gate, ChatActions& actions) {
  switch (gate) {
    case ChatGate::SignIn:
      if (gate_column(app, translate_or("chat.signin", "Sign in to use contacts and chat."),
                      GateButton{"settings.sign_in", translate_or("settings.sign_in", "Sign in")}))
        actions.push_back(chat_action::SignIn{});
      break;
    case ChatGate::Claim:
      if (gate_column(app,
                      translate_or("chat.claim_first",
                                   "Choose your @tag first \xE2\x80\x94 contacts and chat are tied to it."),
                      GateButton{"tag.claim_cta", translate_or("tag.claim_cta", "Claim")}))
        actions.push_back(chat_action::OpenClaim{});
      break;
    case ChatGate::Unsupported:
      gate_column(app, translate_or("chat.unsupported", "This server does not support chat."), std::nullopt);
      break;
    case ChatGate::Body: break;
  }
}

void draw_body(GuiApp& app, const ChatView& view, ChatActions& actions) {
  const float height = ImGui::GetContentRegionAvail().y;
  ContactsSideInput side;
  side.contacts = &app.tag_view.contacts;
  side.height = height;
  side.loading = app.tag_view.contacts_refreshing && app.tag_view.contacts.empty();
  side.menu = [&app](ChatState& chat, const std::string& tag, ChatActions& a) { chat_row_menu(app, chat, tag, a); };
  side.repaint = &app.repaint;
  chat_body_panes(
      height, [&] { draw_contacts_side(app.items, app.chat, side, actions); },
      [&] { draw_conversation(app, view, actions, height); });
}

void remove_message(ChatState& chat, const std::string& peer, const std::string& id) {
  chat.conversations[peer].messages.erase_if([&](const ChatLine& m) { return m.id == id; });
}

}  // namespace

std::uint8_t chat_support(const std::optional<std::vector<std::string>>& caps) {
  if (!caps) return 2;
  return std::ranges::find(*caps, "chat") != caps->end() ? 1 : 0;
}

ChatGate chat_gate(bool signed_in, bool has_tag, std::uint8_t support) {
  if (!signed_in) return ChatGate::SignIn;
  if (!has_tag) return ChatGate::Claim;
  if (support == 0) return ChatGate::Unsupported;
  return ChatGate::Body;
}

ChatView chat_view_of(GuiApp& app, bool signed_in) {
  const TagState& s = app.tag_view;
  ChatView v;
  v.my_tag = s.my_tag.value_or("");
  v.has_tag = s.my_tag.has_value();
  v.signed_in = signed_in;
  v.subscribed = s.subscribed;
  v.chat_support = chat_support(s.hub_caps);
  if (!app.chat.selected_chat) return v;
  const std::string& peer = *app.chat.selected_chat;
  for (const TagEvent& e : s.inbox)
    if (e.kind == TAG_OFFER && e.from == peer) v.offers.push_back(e);
  if (app.outgoing_offer && app.outgoing_offer->to == peer)
    v.outgoing = OutgoingView{app.outgoing_offer->id, format_size(app.outgoing_offer->total_bytes),
                              app.outgoing_offer->state == "accepted"};
  if (transfer_active(app)) {
    const auto peer_tag = app.transfer_peer.with([](const TransferPeer& p) { return p.tag; });
    if (peer_tag && *peer_tag == peer) {
      const TransferCounts counts = transfer_counts(app);
      const std::uint64_t done = counts.done_bytes;
      const std::uint64_t total = counts.total_bytes;
      ProgressView pv;
      pv.fraction = total == 0 ? 0.0f : std::clamp(static_cast<float>(static_cast<double>(done) / total), 0.0f, 1.0f);
      pv.rate = format_rate(app.rate_meter.rate_ewma);
      v.progress = std::move(pv);
    }
  }
  return v;
}

void delete_confirmation(GuiApp& app, ChatActions& actions) {
  if (!app.chat.pending_delete) return;
  PendingDelete& pending = *app.chat.pending_delete;
  const std::string title = translate_or("chat.delete_title", "Do you want to delete this message?");
  ImGui::SetNextWindowPos(ImGui::GetMainViewport()->GetCenter(), ImGuiCond_Appearing, ImVec2(0.5f, 0.5f));
  bool close = false;
  const std::string window = title + "###chat.delete";
  if (ImGui::Begin(window.c_str(), nullptr,
                   ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings)) {
    kit_label(app.items, title);
    space(8);
    bool for_peer = pending.also_for_peer;
    const std::string box = translate_args("chat.delete_for_peer", "Also delete for {tag}", {{"tag", handle_label(pending.peer)}});
    ImGui::Checkbox(box.c_str(), &for_peer);
    const ImVec2 min = ImGui::GetItemRectMin(), size = ImGui::GetItemRectSize();
    app.items.add_item({"chat.delete_for_peer", "chat.delete_for_peer", box, {min.x, min.y, size.x, size.y}, true});
    space(10);
    if (kit_button(app.items, "common.cancel", translate_or("common.cancel", "Cancel"))) {
      close = true;
    } else {
      ImGui::SameLine();
      const Rgba err = current_palette().error;
      ImGui::PushStyleColor(ImGuiCol_Text, IM_COL32(err.r, err.g, err.b, err.a));
      const bool del = kit_button(app.items, "chat.delete_message", translate_or("chat.delete_message", "Delete"));
      ImGui::PopStyleColor();
      if (del) {
        remove_message(app.chat, pending.peer, pending.message_id);
        // A message the hub has not confirmed yet has no copy there to delete.
        if (for_peer && !is_local_id(pending.message_id))
          actions.push_back(chat_action::DeleteMessage{pending.peer, pending.message_id});
        else remember_deleted(app.chat, pending.peer, pending.message_id);
        close = true;
      } else if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false)) {
        close = true;
      } else {
        pending.also_for_peer = for_peer;
      }
    }
  }
  ImGui::End();
  if (close) app.chat.pending_delete.reset();
}

void run_chat_actions(GuiApp& app, ChatActions& actions) {
  const auto contact = [&](ContactVerb verb, std::string tag) {
    if (app.runtime) start_contact_action(app.tag_view, job_site(app), app.signal_url, verb, std::move(tag));
  };
  for (ChatAction& action : actions) {
    std::visit(
        [&](auto& a) {
          using A = std::decay_t<decltype(a)>;
          if constexpr (std::is_same_v<A, chat_action::RequestContact>) {
            contact(ContactVerb::Request, std::move(a.tag));
          } else if constexpr (std::is_same_v<A, chat_action::AcceptContact>) {
            contact(ContactVerb::Accept, std::move(a.tag));
          } else if constexpr (std::is_same_v<A, chat_action::DeclineContact>) {
            contact(ContactVerb::Decline, std::move(a.tag));
          } else if constexpr (std::is_same_v<A, chat_action::RemoveContact>) {
            contact(ContactVerb::Remove, std::move(a.tag));
          } else if constexpr (std::is_same_v<A, chat_action::DeleteMessage>) {
            app.chat.deleting[a.message_id] = a.peer;
            if (app.runtime) start_delete_message(app.tag_view, job_site(app), app.signal_url, std::move(a.message_id));
          } else if constexpr (std::is_same_v<A, chat_action::AcceptOffer>) {
            accept_offer(app, incoming_offer_of(app.tag_view, std::move(a.offer)), false);
          } else if constexpr (std::is_same_v<A, chat_action::DeclineOffer>) {
            decline_offer(app, a.offer_id);
          } else if constexpr (std::is_same_v<A, chat_action::CancelOffer>) {
            if (app.runtime) spawn_cancel_offer(app.tag_view, job_site(app), app.signal_url, a.offer_id);
            if (app.outgoing_offer && app.outgoing_offer->id == a.offer_id) app.outgoing_offer.reset();
          } else if constexpr (std::is_same_v<A, chat_action::OpenActivity>) {
            app.show_activity = true;
            app.show_contacts = false;
          } else if constexpr (std::is_same_v<A, chat_action::SignIn>) {
            spawn_sign_in(app);
          } else if constexpr (std::is_same_v<A, chat_action::OpenClaim>) {
            app.tag_view.claim_dialog_requested = true;
          } else if constexpr (std::is_same_v<A, chat_action::SendFiles>) {
            send_files_to(app, std::move(a.peer));
          } else {
            run_conversation_action(app, std::move(a));
          }
        },
        action);
  }
}

void take_chat_offer_files(GuiApp& app) {
  if (std::optional<platform::PickResult> picked = app.chat_files_picker.take()) {
    if (!*picked) push_notice(app, picked->error().message);
    if (!*picked || (*picked)->empty() || !app.chat_offer_peer) {
      end_offer_preparation(app);
    } else {
      // The offer's files are the Send page's list, which the transfer sends once the peer accepts.
      app.send_catalog = new_shared_catalog();
      app.send_added_files.clear();
      app.target_tag = *app.chat_offer_peer;
      app.send_to_person = true;
      scan_send_catalog(app, std::move(**picked),
                        [slot = app.chat_offer_scanned, catalog = app.send_catalog] { slot.set(catalog); });
    }
  }
  const std::shared_ptr<SharedCatalog> scanned = app.chat_offer_scanned.take();
  if (!scanned || !app.chat_offer_peer) return;
  std::vector<TagFile> files;
  std::uint64_t total = 0;
  for (const EntryView& e : catalog_snapshot(*scanned)) {
    files.push_back({e.name, e.size});
    total += e.size;
  }
  std::string peer = std::move(*app.chat_offer_peer);
  app.chat_offer_peer.reset();
  if (files.empty() || !app.runtime) {
    app.offer_sending = false;
    if (files.empty()) push_notice(app, translate_or("chat.offer_no_files", "None of the chosen files can be read."));
    return;
  }
  start_offer_job(app.tag_view, job_site(app), app.signal_url, std::move(peer), std::move(files), total);
}

void draw_chat_gate(GuiApp& app) {
  poll_tag_updates(app, app.signal_url, 15s);
  update_download_url(app);
  notice_frame(app);
  const bool signed_in = app.sign_in.with([](const SignInState& s) { return s.account_id.has_value(); });
  const ChatView view = chat_view_of(app, signed_in);
  ChatActions actions;
  const ChatGate gate = chat_gate(view.signed_in, view.has_tag, view.chat_support);
  if (gate == ChatGate::Body) draw_body(app, view, actions);
  else draw_gate(app, gate, actions);
  delete_confirmation(app, actions);
  run_chat_actions(app, actions);
}

}  // namespace quarn::gui
