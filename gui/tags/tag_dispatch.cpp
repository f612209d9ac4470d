/*
 * Turns job results and hub events into changes of TagState, with a handler of its own for a
 * message that needs more than a few lines. Control runs from the channel through handle_tag_event
 * and apply_tag_msg to a handler; hub events go on to apply_hub_event. The profile, claim and
 * identity key handlers may also start a further job, whose result comes back the same way. The
 * user's key takes such a path: a claimed profile or a claim has it loaded, and the loaded key may
 * then be published.
 */
#include "gui/tags/tag_dispatch.hpp"

#include <algorithm>
#include <utility>

#include "core/clock.hpp"
#include "core/display_text.hpp"
#include "core/identity.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/tags/tag_log.hpp"

namespace quarn::gui {
namespace {

using tag::TagError;
using Variant = TagError::Variant;

bool has_id(const std::vector<TagEvent>& list, std::string_view id) {
  return std::any_of(list.begin(), list.end(), [&](const TagEvent& e) { return e.id == id; });
}

// Tells how many entries went, which the unseen count needs; a template because the inbox, the
// popups and the accepted offers need not be the same kind of list.
template <class List>
std::size_t remove_id(List& list, std::string_view id) {
  return std::erase_if(list, [&](const TagEvent& e) { return e.id == id; });
}

// The claim window back at its start, after a claim went through.
void claim_window_to_start(TagState& s) {
  s.claim_input.clear();
  s.claim_status = ClaimIdle{};
  s.handle_suggestions.clear();
  s.claim_edited_at.reset();
  s.claim_dialog_requested = s.claim_prompt_dismissed = s.suggestions_requested = false;
}

void on_profile(TagState& s, const TagJobSite& site, std::string_view hub_url, tag_msg::ProfileLoaded& m) {
  s.profile_fetching = false;
  if (!m.result) {
    const TagError& e = m.result.error();
    // These two errors count as an answer: the profile is loaded and tags are unsupported. Any
    // other error is only logged and leaves the earlier profile values standing, my_tag among
    // them.
    if (e.variant == Variant::NotFound || e.variant == Variant::Unsupported) {
      s.profile_loaded = s.tag_unsupported = true;
      s.my_tag.reset();
    } else {
      write_stderr_line("[tag] profile fetch failed: " + tag::format_tag_error(e));
    }
    return;
  }
  const tag::TagProfile& p = *m.result;
  s.profile_loaded = true;
  s.tag_unsupported = false;
  s.tag_claimed = p.claimed;
  if (!p.claimed) {
    s.my_tag.reset();
    return;
  }
  s.my_tag = p.tag;
  s.handle_enabled = p.enabled;
  s.enabled_choice = p.enabled ? 1 : 0;
  // The key goes to the hub once the installation has loaded it, so the two never mint at once.
  if (p.has_key) {
    s.key_registered = true;
  } else if (!s.key_registered) {
    // Set before the key is sent, so that another profile arriving meanwhile without a key does
    // not queue a second publication; key_publish_due carries the wish to on_identity_key.
    s.key_registered = true;
    s.key_publish_due = true;
  }
  install_identity_key(s, site);
}

// The identity seed loaded off the frame: installed for transfers; a seed this process minted, or
// one the hub lacks, published once. A failing store says so on every load, and once per cause
// among the notices.
void on_identity_key(TagState& s, const TagJobSite& site, std::string_view hub_url, tag_msg::IdentityKeyLoaded& m) {
  s.identity_key_loading = false;
  if (!m.result) {
    const std::string& cause = m.result.error();
    write_stderr_line("[tag] identity key unavailable (" + cause + ") \u2014 transfers verify via SAS only");
    if (s.key_publish_due) {
      s.key_publish_due = false;
      write_stderr_line("[tag] identity key unavailable (" + cause + ") \u2014 key not registered");
    }
    // Only the last cause is remembered: the same cause twice in a row gives one notice, causes A,
    // B, A give three, and a successful load forgets it.
    if (s.identity_key_failure != cause) {
      s.identity_key_failure = cause;
      s.tag_notices.push_back(translate_args("tag.key_unavailable",
                                             "Identity key unavailable ({cause}) \u2014 transfers verify via SAS only",
                                             {{"cause", cause}}));
    }
    return;
  }
  set_identity_seed(m.result->bytes);
  s.identity_key_installed = true;
  s.identity_key_failure.reset();
  // A minted key that was also due goes out in one job, because the flag is cleared in the same
  // step.
  if (m.minted || s.key_publish_due) {
    s.key_publish_due = false;
    start_register_key_job(s, site, hub_url);
  }
}

void on_availability(TagState& s, tag_msg::AvailabilityChecked& m) {
  const auto* checking = std::get_if<ClaimChecking>(&s.claim_status);
  // Only the reply for the handle now being checked counts: with the status already on a check of
  // "annab", a late reply for "anna" changes nothing, and neither does one after the status left
  // ClaimChecking.
  if (!checking || checking->handle != m.handle) return;
  if (m.result) {
    if (m.result->available) s.claim_status = ClaimAvailable{m.handle};
    else s.claim_status = ClaimTaken{m.handle, std::move(m.result->suggestions)};
  } else if (m.result.error().variant == Variant::Taken) {
    s.claim_status = ClaimTaken{m.handle, std::move(m.result.error().suggestions)};
  } else {
    s.claim_status = ClaimFailed{tag::format_tag_error(m.result.error())};
  }
}

void on_claimed(TagState& s, const TagJobSite& site, tag_msg::Claimed& m) {
  if (!m.result) {
    if (m.result.error().variant == Variant::Taken) s.claim_status = ClaimTaken{m.handle, std::move(m.result.error().suggestions)};
    else s.claim_status = ClaimFailed{tag::format_tag_error(m.result.error())};
    return;
  }
  const tag::TagProfile& p = *m.result;
  // Falls back to the handle asked for when the reply names none, so my_tag holds a value when the
  // toast dereferences it.
  s.my_tag = p.tag.value_or(m.handle);
  s.handle_enabled = p.enabled;
  s.enabled_choice = p.enabled ? 1 : 0;
  s.key_registered = true;  // the claim sends the key
  s.tag_claimed = true;
  install_identity_key(s, site);
  s.claim_toast = translate_args("tag.claimed_toast", "You are {tag} now", {{"tag", handle_label(*s.my_tag)}});
  claim_window_to_start(s);
}

// Pins from a read older than the ones shown are stale: a pin written between the two would go.
void take_pins(TagState& s, std::optional<std::vector<PinnedEntry>>& pins, std::uint64_t pins_read) {
  // With read 5 shown, pins of read 4 are dropped and those of read 5 or later replace the list.
  // Absent pins leave both the list and its number alone.
  if (!pins || pins_read < s.pins_shown_read) return;
  s.pins = std::move(*pins);
  s.pins_shown_read = pins_read;
}

void on_contacts(TagState& s, tag_msg::ContactsLoaded& m) {
  s.contacts_refreshing = false;
  // Stamped for a failed fetch as well, which keeps the contacts shown before. The pins come in
  // their own optional and are taken whether or not the contacts arrived.
  s.contacts_refreshed_at = app_clock().mono_now();
  take_pins(s, m.pins, m.pins_read);
  if (m.result) s.contacts = std::move(*m.result);
  else write_stderr_line("[tag] contacts fetch failed: " + tag::format_tag_error(m.result.error()));
}

void on_resolved(TagState& s, tag_msg::Resolved& m) {
  s.lookup_running = false;
  if (m.result) {
    s.lookup = LookupOutcome{m.handle, LookupFound{std::move(m.result->tag), std::move(m.result->pubkey)}};
  } else if (m.result.error().variant == Variant::NotFound) {
    s.lookup = LookupOutcome{m.handle, LookupNotFound{}};
  } else {
    s.lookup = LookupOutcome{m.handle, LookupFailed{tag::format_tag_error(m.result.error())}};
  }
}

// A refused cancel or decline: the notice, and the offer back where the user saw it, unless the hub
// no longer knows it.
void on_answer_failed(TagState& s, tag_msg::OfferAnswerFailed& m) {
  const std::string error = tag::format_tag_error(m.error);
  // The hub answers an offer that is no longer open with a conflict, one it never had (or forgot)
  // with not found: either way there is nothing to put back.
  const bool gone = m.error.variant == Variant::NotFound || m.error.variant == Variant::Conflict;
  if (m.answer == tag_msg::Answer::Decline) {
    const std::string from = m.declined ? m.declined->from : std::string();
    s.tag_notices.push_back(translate_args("offer.decline_failed", "Couldn't decline the offer from {tag}: {error}",
                                           {{"tag", handle_label(from)}, {"error", error}}));
    // The hub may have sent the same offer again while the decline was under way, hence the id
    // check. The offer returns to the inbox's end without a popup and without counting as unseen.
    if (!gone && m.declined && !has_id(s.inbox, m.declined->id)) s.inbox.push_back(std::move(*m.declined));
  } else {
    const std::string to = m.canceled ? m.canceled->to : std::string();
    s.tag_notices.push_back(translate_args("offer.cancel_failed", "Couldn't cancel the offer to {tag}: {error}",
                                           {{"tag", handle_label(to)}, {"error", error}}));
    if (!gone && m.canceled) s.sent_offer = std::move(*m.canceled);
  }
}

}  // namespace

void apply_hub_event(TagState& s, TagEvent event) {
  // A replayed event restores lists but stays quiet: popups, the unseen count, notifications and
  // notices belong to live ones.
  const bool fresh = !event.replay;
  if (event.kind == TAG_OFFER) {
    // A duplicate ends here, before the popup and the count, so an offer is not announced again
    // while it is in the inbox.
    if (has_id(s.inbox, event.id)) return;
    if (fresh) {
      s.offer_popups.push_back(event);
      ++s.unseen_offers;
      s.notifications.push_back(event);
    }
    // Moved only now, after the popup and the notification have taken their copies.
    s.inbox.push_back(std::move(event));
  } else if (event.kind == TAG_MESSAGE || event.kind == TAG_MESSAGE_DELETED) {
    // Messages and deletions share one list, so their order of arrival is kept for its reader.
    s.message_events.push_back(std::move(event));
  } else if (event.kind == TAG_OFFER_ACCEPTED) {
    if (!has_id(s.accepted_offers, event.id)) s.accepted_offers.push_back(std::move(event));
  } else if (event.kind == TAG_OFFER_DECLINED || event.kind == TAG_OFFER_CANCELED) {
    if (!event.id.empty()) s.closed_offers.push_back(event.id);
    remove_id(s.accepted_offers, event.id);
    const std::size_t from_inbox = remove_id(s.inbox, event.id);
    remove_id(s.offer_popups, event.id);
    // The subtraction is unsigned and must not wrap: 3 unseen less 1 gives 2, while 0 unseen less
    // 1, for an offer that came as a replay, stays 0.
    s.unseen_offers = from_inbox >= s.unseen_offers ? 0 : s.unseen_offers - static_cast<std::uint32_t>(from_inbox);
    // A replay, or an event that names no sender, cleans the lists with no word to the user.
    if (fresh && !event.from.empty()) {
      const bool declined = event.kind == TAG_OFFER_DECLINED;
      s.tag_notices.push_back(declined ? translate_args("offer.declined_by", "{tag} declined your file offer.",
                                                        {{"tag", handle_label(event.from)}})
                                       : translate_args("offer.canceled_by", "{tag} canceled their file offer.",
                                                        {{"tag", handle_label(event.from)}}));
    }
  } else if (event.kind == TAG_CONTACT_REQUEST) {
    // Requests are matched by sender, not by id, so a second one from the same person adds nothing
    // while the first is in the inbox.
    const bool known = std::any_of(s.inbox.begin(), s.inbox.end(), [&](const TagEvent& e) {
      return e.kind == TAG_CONTACT_REQUEST && e.from == event.from;
    });
    // The subscription replays open requests when it connects; one from a person already trusted
    // here was answered meanwhile and asks nothing more. A live request always counts.
    const bool answered = !fresh && std::any_of(s.contacts.begin(), s.contacts.end(), [&](const ContactEntry& c) {
      return c.tag == event.from && c.state == CONTACT_TRUSTED;
    });
    if (known || answered) return;
    if (fresh) s.notifications.push_back(event);
    s.inbox.push_back(std::move(event));
  } else if (event.kind == TAG_CONTACT_ACCEPTED) {
    // Clears the time of the last contacts fetch, as a successful contact action does, and does so
    // for a replay too.
    s.contacts_refreshed_at.reset();
    if (fresh) s.notifications.push_back(std::move(event));
  }
}

void apply_tag_msg(TagState& s, const TagJobSite& site, std::string_view hub_url, TagMsg msg) {
  // The lambda takes the message by mutable reference, so handlers can move its strings and lists
  // into the state.
  std::visit(
      [&](auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, tag_msg::ProfileLoaded>) {
          on_profile(s, site, hub_url, m);
        } else if constexpr (std::is_same_v<M, tag_msg::AvailabilityChecked>) {
          on_availability(s, m);
        } else if constexpr (std::is_same_v<M, tag_msg::Suggestions>) {
          s.handle_suggestions = std::move(m.handles);
        } else if constexpr (std::is_same_v<M, tag_msg::Claimed>) {
          on_claimed(s, site, m);
        } else if constexpr (std::is_same_v<M, tag_msg::TagSettingsSaved>) {
          if (m.result) {
            s.handle_enabled = *m.result;
            s.enabled_choice = *m.result ? 1 : 0;  // the switch follows the hub's answer
          } else {
            s.tag_notices.push_back(tag::format_tag_error(m.result.error()));
          }
        } else if constexpr (std::is_same_v<M, tag_msg::HubConnected>) {
          s.subscribed = true;
          s.hub_caps = std::move(m.caps);
        } else if constexpr (std::is_same_v<M, tag_msg::HubEvent>) {
          apply_hub_event(s, std::move(m.event));
        } else if constexpr (std::is_same_v<M, tag_msg::HubDisconnected>) {
          s.subscribed = false;
        } else if constexpr (std::is_same_v<M, tag_msg::ContactsLoaded>) {
          on_contacts(s, m);
        } else if constexpr (std::is_same_v<M, tag_msg::Resolved>) {
          on_resolved(s, m);
        } else if constexpr (std::is_same_v<M, tag_msg::OfferCreated>) {
          s.sent_offer = std::move(m.result);
        } else if constexpr (std::is_same_v<M, tag_msg::OfferAccepted>) {
          s.accept_outcome = AcceptOutcome{std::move(m.offer_id), std::move(m.sender), std::move(m.result)};
        } else if constexpr (std::is_same_v<M, tag_msg::MessageSent>) {
          s.send_results.push_back({std::move(m.peer), std::move(m.local_id), std::move(m.result)});
        } else if constexpr (std::is_same_v<M, tag_msg::MessagesLoaded>) {
          s.history_results.push_back({m.before, std::move(m.peer), std::move(m.result)});
        } else if constexpr (std::is_same_v<M, tag_msg::ContactAction>) {
          if (m.result) {
            s.contacts_refreshed_at.reset();
            // Any successful contact action counts as an answer, so the person's open request
            // leaves the inbox, found by sender.
            std::erase_if(s.inbox, [&](const TagEvent& e) { return e.kind == TAG_CONTACT_REQUEST && e.from == m.tag; });
          } else {
            s.contact_errors.push_back({std::move(m.tag), tag::format_tag_error(m.result.error())});
          }
        } else if constexpr (std::is_same_v<M, tag_msg::MessageDeletion>) {
          if (m.error) s.delete_errors.push_back({std::move(m.message_id), std::move(*m.error)});
        } else if constexpr (std::is_same_v<M, tag_msg::OfferAnswerFailed>) {
          on_answer_failed(s, m);
        } else if constexpr (std::is_same_v<M, tag_msg::IdentityKeyLoaded>) {
          on_identity_key(s, site, hub_url, m);
        } else if constexpr (std::is_same_v<M, tag_msg::PinsLoaded>) {
          take_pins(s, m.pins, m.pins_read);
        } else {
          // The last branch takes whatever type is left and reads its text: a new message type
          // needs its own branch above, or it fails to compile or shows as a key failure.
          s.tag_notices.push_back(translate_args("tag.key_register_failed",
                                                 "Couldn't register your identity key: {error}", {{"error", m.text}}));
        }
      },
      msg);
}

void handle_tag_event(TagState& s, const TagJobSite& site, std::string_view hub_url) {
  while (auto msg = s.job_rx.try_next()) {
    // The generation is read for each message. A dropped one clears no flag, so whoever changes
    // the generation must also reset those its jobs would have ended, such as profile_fetching or
    // lookup_running.
    if (tag_msg_stamp(*msg) != s.generation) continue;
    apply_tag_msg(s, site, hub_url, std::move(*msg));
  }
}

}  // namespace quarn::gui
