#pragma once
// The handle claim window's logic and body. The frame step (gui/app) asks claim_dialog_shows, runs
// claim_dialog_prepare, draws claim_dialog_body inside the modal frame and hands what the body
// queued, with this frame's Escape, to apply_claim_actions. The body never starts work itself.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "gui/tags/tag_jobs.hpp"
#include "gui/widgets/kit_items.hpp"
#include "gui/widgets/palette.hpp"

namespace quarn::gui {

inline constexpr std::chrono::milliseconds CLAIM_DEBOUNCE{400};
inline constexpr float CLAIM_BODY_WIDTH = 420;  // points

namespace claim_action {
struct PickSuggestion {
  std::string handle;
  friend bool operator==(const PickSuggestion&, const PickSuggestion&) = default;
};
struct Claim {
  std::string handle;
  friend bool operator==(const Claim&, const Claim&) = default;
};
struct Later {
  friend bool operator==(const Later&, const Later&) = default;
};
}  // namespace claim_action
using ClaimAction = std::variant<claim_action::PickSuggestion, claim_action::Claim, claim_action::Later>;

// A signed-in account whose profile is known, on a hub with the tag service, without a handle, and
// either asked for the window or has the switch on and did not dismiss it.
bool claim_dialog_shows(const TagState& s);

// The frame's steps before drawing: the suggestions fetched once per state, and the check of what
// was typed once 400 ms passed without an edit (a frame asked for at that moment until then).
void claim_dialog_prepare(TagState& s, const TagJobSite& site, std::string_view hub_url);

// What the body may touch.
struct ClaimView {
  std::string& input;
  ClaimStatus& status;
  std::optional<TagInstant>& edited_at;
  const std::vector<std::string>& suggestions;
  std::vector<ClaimAction>& actions;
  bool busy = false;  // a claim runs
};
ClaimView claim_view(TagState& s, std::vector<ClaimAction>& actions);

// The handle the Claim button carries: the available one, while the field still names it exactly.
std::optional<std::string> claimable_handle(std::string_view input, const ClaimStatus& status);

// The format hint's colour: the theme's warning colour while the text breaks the rules, else weak.
Rgba claim_hint_colour(const ClaimStatus& status);

// The window's content, at most 420 points wide.
void claim_dialog_body(ClaimView& view, ItemTable& items, const RepaintHandle* repaint);

// The queued actions in order, then Escape as Later.
void apply_claim_actions(TagState& s, const TagJobSite& site, std::string_view hub_url,
                         const std::vector<ClaimAction>& actions, bool escape);

}  // namespace quarn::gui
