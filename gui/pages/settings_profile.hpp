#pragma once
// The settings page's Profile section: who is signed in with Sign in and Sign out, the account
// jobs' last error, the plan line, the account site's links, and the @tag group with the
// "Receive files by @tag" switch. It keeps nothing of its own: every row comes from the
// application's cells each frame.

#include <string>
#include <string_view>

#include "gui/app/gui_app.hpp"

namespace quarn::gui {

// "Signed in: {user}" with the account's name, and "Your tag: {tag}" with the "@tag" label; the
// provider's name and the hub's handle with their unsafe characters as escapes.
std::string signed_in_line(std::string_view name);
std::string own_tag_line(std::string_view tag);

// The row offered while no tag is claimed but the account's tag profile is known: the weak
// "No tag claimed yet." and the button that opens the claim dialog.
void draw_tag_claim_row(GuiApp& app);

// The switch moved to `on`: the two flags follow; with a claimed tag a switch to off stops the
// inbox now, and the hub is told the new value through a tag job. Without a tag nothing is sent.
void apply_tag_switch(GuiApp& app, bool on);

}  // namespace quarn::gui
