#pragma once
// The one place where tag job results and hub tag events enter the state. Called once per frame on
// the UI thread: it drains the job channel, drops every message whose stamp is not the current
// generation, and applies the rest in arrival order.

#include <string_view>

#include "gui/tags/tag_jobs.hpp"
#include "gui/tags/tag_state.hpp"

namespace quarn::gui {

// `site` and `hub_url` only start the key registration when the hub lacks the user's key.
void handle_tag_event(TagState& s, const TagJobSite& site, std::string_view hub_url);

// One message, already known to carry the current stamp.
void apply_tag_msg(TagState& s, const TagJobSite& site, std::string_view hub_url, TagMsg msg);

// One hub event.
void apply_hub_event(TagState& s, TagEvent event);

}  // namespace quarn::gui
