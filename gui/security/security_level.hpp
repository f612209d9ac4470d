#pragma once
// The security level: the three levels with their texts, the first-run introduction in which a
// person who never chose one picks it (nothing applies until Continue), and the pieces of the
// settings page's security section, where a click applies at once.

#include <array>
#include <string>

#include "core/settings/security_profile.hpp"
#include "gui/app/gui_app.hpp"

namespace quarn::gui {

struct LevelEntry {
  SecurityProfile level;
  std::string label;
  std::string hint;
};

// Simple, Standard, Paranoid, translated afresh on each call.
std::array<LevelEntry, 3> security_profile_picker();

// The introduction's body, 460 pt wide: a radio click changes only `choice`; `confirm` is set in
// the frame Continue is clicked.
void security_intro(GuiApp& app, SecurityProfile& choice, bool& confirm);
bool security_continue_button(ItemTable& items);

// The level in force (the first-run dialog's and the settings section's rule): the record and the
// level each new job is given.
void apply_security_level(GuiApp& app, SecurityProfile level);

// The settings page's security section: the heading, the radios (a click applies at once, and
// drawing it while no level is set stores the one shown), the note that the code always shows,
// the enforce-verification row and its note.
void security_section(GuiApp& app);

// The enforce-verification checkbox, greyed when `enabled` is false; true in the frame the person
// changed `shown`.
bool enforce_verification_row(ItemTable& items, bool enabled, bool& shown);

}  // namespace quarn::gui
