#pragma once
// The account and plan panel, the content of the account popup: who is signed in (or that nobody
// is), the plan with its per-file limit, the account site's links, the @tag with its copy, the
// two-factor set-up, the profile reset entry while the profile cannot be opened, sign-out, and the
// account jobs' last error and status lines. It acts only through the application's cells and
// flags; every job it starts runs on the runtime.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "gui/app/gui_app.hpp"
#include "gui/shell/frame.hpp"
#include "signal/limits.hpp"

namespace quarn::gui {

// Draws the panel into the current window.
void draw_plan_panel(GuiApp& app, Frame& frame);

// The account popup's content: the panel in an area at least `width` and at least 260 points wide.
void plan_panel_host(GuiApp& app, Frame& frame, float width);

// A spinner, then "Signing in…".
void signing_in_row(ItemTable& items, const RepaintHandle* repaint);

// What a menu row did this frame.
struct MenuRowResponse {
  bool clicked = false;
  bool hovered = false;
};

// One entry of the account menu: a button labelled `label` as wide as the room left but at least
// 200 points, and 26 high; `key` names it in the item table.
MenuRowResponse menu_row(ItemTable& items, std::string_view key, std::string_view label);

// "@tag" (escaped) as a strong label that copies itself (tooltip "Click to copy your tag."): true when clicked.
bool copy_tag_button(ItemTable& items, const std::string& tag);

// The account's name and address with the tag between them: the name (the display name before
// " <") strong, then the tag's copy label when there is a tag, then the address without its
// closing brackets, weak. Gives the text to copy ("@tag") in the frame the label was clicked.
std::optional<std::string> account_identity_line(ItemTable& items, const std::string& display_name,
                                                 const std::optional<std::string>& tag);

// The header's name lines beside the avatar: with a tag, "@tag" first; then the name and, when the
// display name reads "name <address>", the address without its closing brackets.
void draw_account_identity(ItemTable& items, const std::optional<std::string>& tag, const std::string& display_name);

// The display name split into the name and the address line (every trailing ">" gone), each with
// its unsafe characters as escapes; no address line when the name holds no " <".
std::pair<std::string, std::optional<std::string>> identity_lines(const std::string& display_name);

// The plan line's text: from the hub's last limits (its plan text, the size or the translated
// "unlimited" for 0), else from the stored plan word (its tier's word, "500 MB" for the free tier
// and "unlimited" untranslated otherwise); none without either.
std::optional<std::string> plan_line(const std::optional<HubPlan>& hub, const std::string& stored_plan);

}  // namespace quarn::gui
