/*
 * Keeps the generation stamp and what depends on it: a bump makes earlier results stale, and a
 * reset bumps before clearing. The client cache stands apart, keyed by the hub text alone, and a
 * reset leaves it in place.
 */
#include "gui/tags/tag_state.hpp"

#include <utility>

#include "core/sealed.hpp"

namespace quarn::gui {

tag_msg::IdentitySeed::~IdentitySeed() { wipe_bytes(bytes.data(), bytes.size()); }

TagState::TagState() : shared_generation(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

std::uint64_t tag_msg_stamp(const TagMsg& msg) {
  // Each alternative of the variant needs a `stamp` member, or this does not compile.
  return std::visit([](const auto& m) { return m.stamp; }, msg);
}

std::uint64_t bump_tag_generation(TagState& s) {
  ++s.generation;  // unsigned: wraps
  // The atomic copy is what a running subscription compares with. After a bump from 4 to 5, one
  // started with 4 finds itself outdated.
  s.shared_generation->store(s.generation, std::memory_order_seq_cst);
  return s.generation;
}

void reset_tag_state(TagState& s) {
  bump_tag_generation(s);
  if (s.subscription) s.subscription->abort();
  s.subscription.reset();
  s.subscribed = s.contacts_refreshing = s.lookup_running = s.key_registered = false;
  s.identity_key_installed = s.profile_loaded = s.tag_unsupported = s.profile_fetching = false;
  s.identity_key_loading = s.tag_claimed = s.key_publish_due = false;
  s.identity_key_failure.reset();
  // Unlike the flags above, this one starts true; the subscription still waits for profile_loaded
  // and my_tag.
  s.handle_enabled = true;
  s.enabled_choice = ENABLED_NOTHING_NEW;
  s.reset_pending = true;
  s.my_tag.reset();
  s.hub_caps.reset();
  s.lookup.reset();
  s.accept_outcome.reset();
  s.sent_offer.reset();
  // Without a fetch time the next upkeep may fetch the profile at once instead of waiting out the
  // retry interval.
  s.profile_fetched_at.reset();
  s.contacts_refreshed_at.reset();
  s.inbox.clear();
  s.offer_popups.clear();
  s.accepted_offers.clear();
  s.contacts.clear();
  s.pins.clear();
  s.closed_offers.clear();
  s.message_events.clear();
  s.send_results.clear();
  s.history_results.clear();
  s.notifications.clear();
  s.contact_errors.clear();
  s.delete_errors.clear();
  s.unseen_offers = 0;
  s.claim_status = ClaimIdle{};
  s.claim_input.clear();
  s.handle_suggestions.clear();
  s.claim_edited_at.reset();
  s.claim_dialog_requested = s.claim_prompt_dismissed = s.suggestions_requested = false;
}

tag::TagClient cached_tag_client(TagState& s, std::string_view hub_url) {
  if (!s.cached_client || s.cached_client_url != hub_url) {
    tag::TagClient client = tag::tag_client(hub_url);
    // Set only while building, so a later change of s.token does not reach a client already
    // cached.
    if (s.token) client.token = s.token;
    s.cached_client = std::move(client);
    s.cached_client_url = std::string(hub_url);
  }
  return *s.cached_client;
}

}  // namespace quarn::gui
