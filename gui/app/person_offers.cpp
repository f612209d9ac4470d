#include "gui/app/person_offers.hpp"

#include <chrono>
#include <utility>

#include "core/clock.hpp"
#include "core/code.hpp"
#include "core/display_text.hpp"
#include "gui/app/notices.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/pages/switch_page.hpp"
#include "gui/transfer/transfer_start.hpp"
#include "tag/error.hpp"

namespace quarn::gui {
namespace {

// An outgoing offer's answer may come this long after the hub's own expiry.
constexpr std::int64_t EXPIRY_GRACE_SECS = 60;

bool signed_in(GuiApp& app) {
  return app.sign_in.with([](const SignInState& s) { return s.account_id.has_value(); });
}

void forget_offers(GuiApp& app) {
  app.outgoing_offer.reset();
  app.offer_sending = false;
  app.chat_offer_peer.reset();  // files still being chosen or scanned for an offer go nowhere
  app.session_target.reset();
  app.target_tag.reset();
}

bool offer_accepted(const records::OutgoingOffer& o) { return o.state == "accepted"; }

}  // namespace

void forget_offer_on_reset(GuiApp& app, Frame&) {
  // A reset of the tag state (another account or hub) forgets this account's offers as well.
  const bool tag_reset = std::exchange(app.tag_view.reset_pending, false);
  if (std::exchange(app.session_reset_requested, false) || tag_reset) {
    forget_offers(app);
    if (!transfer_active(app)) app.transfer_peer.with([](TransferPeer& p) { p.tag.reset(), p.offer_id.reset(); });
  }
  if (!signed_in(app)) forget_offers(app);
}

void take_offer_create_result(GuiApp& app, Frame&) {
  auto result = std::exchange(app.tag_view.sent_offer, std::nullopt);
  if (!result) return;
  app.offer_sending = false;
  if (!*result) {
    push_notice(app, tag::format_tag_error(result->error()));
    return;
  }
  app.outgoing_offer = std::move(**result);
}

void expire_outgoing_offer(GuiApp& app, Frame&) {
  if (!app.outgoing_offer || offer_accepted(*app.outgoing_offer)) return;
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(app_clock().wall_now().time_since_epoch()).count();
  const std::int64_t expires = app.outgoing_offer->expires_at;
  if (expires <= 0 || expires + EXPIRY_GRACE_SECS >= now) return;
  const std::string to = app.outgoing_offer->to;
  app.outgoing_offer.reset();
  push_notice(app, translate_args("offer.expired", "Your offer to {tag} expired without an answer.", {{"tag", handle_label(to)}}));
}

void take_accepted_outgoing_offers(GuiApp& app, Frame&) {
  std::vector<TagEvent> events = std::exchange(app.tag_view.accepted_offers, {});
  for (TagEvent& e : events) {
    // The hub's answer to the offer may come after the peer's acceptance of it: until it has,
    // the acceptance waits for the offer it may belong to.
    if (!app.outgoing_offer && app.offer_sending && !e.room.empty()) {
      app.tag_view.accepted_offers.push_back(std::move(e));
      continue;
    }
    if (!app.outgoing_offer || e.id != app.outgoing_offer->id || e.room.empty()) continue;
    if (app.session_target && app.session_target->incoming) {
      app.tag_view.accepted_offers.push_back(std::move(e));  // once the incoming session is done
      continue;
    }
    const std::string peer = e.from.empty() ? app.outgoing_offer->to : e.from;
    app.session_target = SessionTarget{e.room, peer, e.id, false};
    app.outgoing_offer->state = "accepted";
    app.offer_start_pending = true;
    if (transfer_active(app)) {
      push_notice(app, translate_args("offer.accepted_start",
                                      "{tag} accepted your offer \u2014 press Send to start the transfer.",
                                      {{"tag", handle_label(peer)}}));
      continue;
    }
    switch_page(app, PAGE_SEND);
    app.outgoing_offer.reset();
    start_receive_session(app);
  }
}

void take_closed_offer_ids(GuiApp& app, Frame&) {
  for (const std::string& id : std::exchange(app.tag_view.closed_offers, {})) {
    if (app.outgoing_offer && app.outgoing_offer->id == id) app.outgoing_offer.reset();
    if (app.session_target && !app.session_target->offer_id.empty() && app.session_target->offer_id == id)
      app.session_target.reset();
  }
}

void take_accepted_incoming_offer(GuiApp& app, Frame&) {
  auto outcome = std::exchange(app.tag_view.accept_outcome, std::nullopt);
  if (!outcome) return;
  if (app.session_target && !app.session_target->incoming) {
    push_notice(app, translate_args("offer.send_ready_first",
                                    "Your offer to {tag} is ready to send \u2014 start or cancel it before accepting "
                                    "an incoming offer.",
                                    {{"tag", handle_label(app.session_target->peer)}}));
    return;
  }
  if (!outcome->result) {
    push_notice(app, tag::format_tag_error(outcome->result.error()));
    return;
  }
  app.session_target = SessionTarget{outcome->result->room, outcome->sender, outcome->offer_id, true};
  if (transfer_active(app)) {
    push_notice(app, translate_args("offer.accepted_ready", "Ready to receive from {tag} \u2014 press Receive to start.",
                                    {{"tag", handle_label(outcome->sender)}}));
    return;
  }
  close_views(app);
  if (app.page != PAGE_RECEIVE) {
    app.page = PAGE_RECEIVE;
    app.page_prompt.reset();
  }
  app.room_code.clear();
  start_receive_session(app);
}

void clear_receive_badge(GuiApp& app, Frame&) {
  if (app.page != PAGE_RECEIVE) return;
  if (app.show_settings || app.show_activity || app.show_start || app.show_speedtest || app.show_contacts) return;
  app.receive_badge = 0;
  app.tag_view.unseen_offers = 0;
}

// Each new session starts without the Keep choice made for the one before.
void clear_conflict_kept_page(GuiApp& app, Frame&) {
  if (!transfer_active(app)) app.conflict_kept_page = PAGE_NONE;
}

void replace_person_room_code(GuiApp& app, Frame&) {
  if (transfer_active(app) || app.room_code.size() < 2 || !app.room_code.starts_with("t#")) return;
  if (app.page == PAGE_SEND) app.room_code = app.gen_words ? generate_word_code() : generate_code();
  else app.room_code.clear();
}

}  // namespace quarn::gui
