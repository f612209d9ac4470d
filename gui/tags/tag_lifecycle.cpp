/*
 * Each pass of keep_tags_in_step compares the state with the hub, account and switch handed in,
 * resets on a mismatch, then starts what is lacking: a profile job or the subscription. The resets
 * come first, so whatever starts afterwards works with the new generation.
 * subscription_out_of_step makes the same subscription decision without acting on it.
 */
#include "gui/tags/tag_lifecycle.hpp"

#include "core/clock.hpp"
#include "core/identity.hpp"
#include "gui/tags/tag_subscription.hpp"

namespace quarn::gui {

namespace {

bool subscription_wanted(const TagState& s, bool tag_switch_on) {
  return s.profile_loaded && s.my_tag && s.handle_enabled && tag_switch_on;
}

}  // namespace

void retire_subscription(TagState& s, ChatState& chat) {
  // The stamp moves before the abort because the abort is only posted: events the old task still
  // pushes are already stale.
  bump_tag_generation(s);
  if (s.subscription) s.subscription->abort();
  s.subscription.reset();
  s.subscribed = false;
  // Only offers leave the inbox; events of other kinds stay for the user.
  std::erase_if(s.inbox, [](const TagEvent& e) { return e.kind == TAG_OFFER; });
  s.offer_popups.clear();
  s.unseen_offers = 0;
  // The results these guards wait for carry the old stamp now.
  s.profile_fetching = s.contacts_refreshing = s.lookup_running = false;
  if (std::holds_alternative<ClaimChecking>(s.claim_status) || std::holds_alternative<ClaimClaiming>(s.claim_status))
    s.claim_status = ClaimIdle{};
  for (auto& [peer, conversation] : chat.conversations) conversation.loading = false;
}

bool subscription_out_of_step(const TagState& s, bool tag_switch_on) {
  const bool running = s.subscription && !s.subscription->finished();
  // A finished task counts both ways: when wanted it must be restarted, and when unwanted its
  // leftover handle must still be retired.
  return subscription_wanted(s, tag_switch_on) ? !running : s.subscription.has_value();
}

TagUpkeepReport keep_tags_in_step(TagState& s, ChatState& chat, const TagJobSite& site, const TagUpkeepInput& in) {
  TagUpkeepReport report;
  s.tag_switch_on = in.tag_switch_on;
  // An empty URL means no client has been cached, so a first pass does not reset here.
  if (!s.cached_client_url.empty() && s.cached_client_url != in.hub_url) {
    s.cached_client.reset();
    s.cached_client_url.clear();
    reset_tag_state(s);
    report.reset = true;
  }
  if (s.account != in.account) {
    s.account = in.account;
    reset_tag_state(s);
    set_identity_seed(std::nullopt);  // the next account's transfers never present this one's key
    report.reset = true;
  }

  const auto now = app_clock().mono_now();
  // The wait counts from the start of an attempt: one begun at 0 s that fails at 4 s is repeated
  // from 15 s on, not 19 s.
  if (s.account && !s.profile_loaded && !s.profile_fetching &&
      (!s.profile_fetched_at || now - *s.profile_fetched_at >= TAG_PROFILE_RETRY)) {
    s.profile_fetching = true;
    s.profile_fetched_at = now;
    start_profile_job(s, site, in.hub_url);
  }

  if (subscription_wanted(s, s.tag_switch_on)) {
    if (!s.subscription || s.subscription->finished()) {
      auto job = run_tag_subscription(s.job_tx, s.generation, s.shared_generation, in.hub_url, site.repaint,
                                      s.subscription_options);
      s.subscription = TagTask::spawn(site.executor, std::move(job));
    }
  } else if (s.subscription) {
    retire_subscription(s, chat);
    report.subscription_retired = true;
  }
  return report;
}

}  // namespace quarn::gui
