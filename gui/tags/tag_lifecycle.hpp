#pragma once
// The frame's upkeep of the identity-tag state, before the drain: the cached client dropped when
// the hub changes, the state reset when the account changes, the profile fetched until it is
// known (at most every 15 s), and the hub event subscription kept while the account has an enabled
// handle and the switch is on.

#include <chrono>
#include <optional>
#include <string>

#include "gui/tags/tag_jobs.hpp"
#include "gui/tags/tag_state.hpp"

namespace quarn::gui {

inline constexpr std::chrono::seconds TAG_PROFILE_RETRY{15};

// What the frame hands over.
struct TagUpkeepInput {
  std::optional<std::string> account;  // the signed-in account, none when signed out
  std::string hub_url;
  bool tag_switch_on = false;  // the application's "Receive files by @tag"
};

// What the frame must do about its own fields.
struct TagUpkeepReport {
  bool reset = false;                 // the state was reset (hub or account changed)
  bool subscription_retired = false;  // the application's incoming offers and badge go too
};

TagUpkeepReport keep_tags_in_step(TagState& s, ChatState& chat, const TagJobSite& site, const TagUpkeepInput& in);

// Whether the hub subscription should be started or stopped: the upkeep's next pass would act.
// A result drained after the upkeep ran (the profile, a switch) asks for a frame by it, or an idle
// window would never open the subscription.
bool subscription_out_of_step(const TagState& s, bool tag_switch_on);

// Stops the subscription: a new stamp (every result in flight is dropped), the task aborted, the
// offers it delivered dropped and the guards of the dropped results cleared, so nothing waits for
// an answer that will never be applied.
void retire_subscription(TagState& s, ChatState& chat);

}  // namespace quarn::gui
