/*
 * Draws the choice of security level in two places that share the same radios but treat a click
 * differently. The introduction writes only to the caller's `choice` and `confirm`, while the
 * settings section passes the clicked level straight to apply_security_level. That function is the
 * one place here that writes the application's level fields. The settings section then derives the
 * enforcement checkbox and its note from the level selected in the same frame.
 */
#include "gui/security/security_level.hpp"

#include <imgui.h>

#include "gui/i18n/i18n.hpp"
#include "gui/pages/frames.hpp"
#include "gui/security/texts.hpp"
#include "gui/widgets/controls.hpp"
#include "gui/widgets/kit.hpp"

namespace quarn::gui {
namespace {

// This text and the ones after it are the English defaults given to translate_or beside their
// keys.
constexpr std::string_view INTRO =
    "quarn shows an 8-digit security code for every transfer, so you can check with the other person that nobody is "
    "sitting in the middle. Choose how strictly that check is applied — you can change it later in Settings → "
    "Security.";
constexpr std::string_view SAS_ALWAYS =
    "The 8-digit code is always shown, whichever you choose — this only decides whether a transfer waits for it.";
constexpr std::string_view ENFORCE_HINT =
    "When on, every new transfer pauses on a modal until you confirm the 8-digit security code matches the other "
    "side (compared out of band), and the other side is asked to confirm too — even if their own setting is off. "
    "When off, the transfer proceeds without pausing.";
constexpr std::string_view ENFORCE_NOTE =
    "The transfer is always end-to-end encrypted, certificate-pinned and BLAKE3-verified. This adds the manual "
    "man-in-the-middle check: it pauses each transfer until you confirm the code. The code is shown in the status "
    "area either way, so you can still compare it when this is off.";
constexpr std::string_view ENFORCE_LOCKED =
    "The Paranoid security level already pauses every transfer for this check, so it cannot be switched off here. "
    "Choose Simple or Standard to control it separately.";

void space(float points) { ImGui::Dummy(ImVec2(0, points * pt_scale())); }

// The words are lower case because they become part of item ids and translation keys. The return
// after the switch covers a value outside the three enumerators.
std::string_view level_word(SecurityProfile level) {
  switch (level) {
    case SecurityProfile::Simple: return "simple";
    case SecurityProfile::Standard: return "standard";
    case SecurityProfile::Paranoid: return "paranoid";
  }
  return "standard";
}

// A radio button recorded like the kit's buttons: its id is "security.level." and the level's word.
bool level_radio(ItemTable& items, const LevelEntry& entry, bool selected) {
  const std::string id = "security.level." + std::string(level_word(entry.level));
  // ImGui hides what follows "##" but hashes the whole string, so two radios with equal labels
  // would still be distinct widgets.
  const std::string text = entry.label + "##" + id;
  const bool clicked = ImGui::RadioButton(text.c_str(), selected);
  const ImVec2 min = ImGui::GetItemRectMin(), size = ImGui::GetItemRectSize();
  // For Paranoid the id is "security.level.paranoid" and the key "security.paranoid", the same key
  // the picker translates for the label.
  items.add_item({id, "security." + std::string(level_word(entry.level)), entry.label, {min.x, min.y, size.x, size.y}, true});
  return clicked;
}

// The radios with their hints; gives the level clicked in this frame, if any.
std::optional<SecurityProfile> level_radios(ItemTable& items, SecurityProfile selected, float gap) {
  std::optional<SecurityProfile> clicked;
  for (const LevelEntry& entry : security_profile_picker()) {
    // The mark follows `selected` as passed in, so a click moves it to the new radio in the next
    // frame.
    if (level_radio(items, entry, entry.level == selected)) clicked = entry.level;
    wrapped_text(items, entry.hint, true);
    space(gap);
  }
  return clicked;
}

}  // namespace

std::array<LevelEntry, 3> security_profile_picker() {
  return {{
      {SecurityProfile::Simple, translate("security.simple"), translate("security.simple_hint")},
      {SecurityProfile::Standard, translate("security.standard"), translate("security.standard_hint")},
      {SecurityProfile::Paranoid, translate("security.paranoid"), translate("security.paranoid_hint")},
  }};
}

bool security_continue_button(ItemTable& items) {
  return kit_button(items, "security.continue", translate_or("security.continue", "Continue"));
}

void security_intro(GuiApp& app, SecurityProfile& choice, bool& confirm) {
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 460 * pt_scale());
  wrapped_text(app.items, translate_or("security.intro", INTRO));
  space(12);
  // With no click the optional is empty and the earlier choice stands, so Continue confirms
  // whatever `choice` already held.
  if (auto clicked = level_radios(app.items, choice, 8)) choice = *clicked;
  wrapped_text(app.items, translate_or("security.sas_always", SAS_ALWAYS));
  ImGui::PopTextWrapPos();
  space(12);
  if (security_continue_button(app.items)) confirm = true;
}

// The three fields are written together so that they cannot disagree: security_section falls back
// from the first to the second when it looks for the level to show.
void apply_security_level(GuiApp& app, SecurityProfile level) {
  app.security_level = level;
  app.security_choice = level;
  app.active_security_profile = level;
}

bool enforce_verification_row(ItemTable& items, bool enabled, bool& shown) {
  // `enabled` must have the same value here and at EndDisabled, since each Begin needs its End.
  if (!enabled) ImGui::BeginDisabled();
  const std::string label = translate_or("settings.enforce_verification", "Enforce verification code check");
  const std::string text = label + "##settings.enforce_verification";
  const bool changed = ImGui::Checkbox(text.c_str(), &shown);
  const ImVec2 min = ImGui::GetItemRectMin(), size = ImGui::GetItemRectSize();
  items.add_item({"settings.enforce_verification", "settings.enforce_verification", label,
                  {min.x, min.y, size.x, size.y}, enabled});
  // A disabled item normally reports no hover; the flag lets the hint appear on the greyed row as
  // well.
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
    ImGui::SetTooltip("%s", translate_or("settings.enforce_verification_hint", ENFORCE_HINT).c_str());
  if (!enabled) ImGui::EndDisabled();
  return changed && enabled;
}

void security_section(GuiApp& app) {
  ItemTable& items = app.items;
  heading_label(items, translate_or("security.level", "Security level"));
  space(4);
  // The level in force comes first, then a choice made but not applied, then Standard.
  const SecurityProfile shown_level = app.security_level.value_or(app.security_choice.value_or(SecurityProfile::Standard));
  // Without a click this is the shown level again, so once a level is stored the next line writes
  // nothing on ordinary frames. A click on Paranoid counts at once, and the checkbox below is
  // locked in the same frame.
  const SecurityProfile selected = level_radios(items, shown_level, 6).value_or(shown_level);
  if (!app.security_level || selected != *app.security_level) apply_security_level(app, selected);
  wrapped_text(items, translate_or("security.sas_always", SAS_ALWAYS));
  space(12);

  const bool paranoid = selected == SecurityProfile::Paranoid;
  // A copy for the checkbox to change. With the flag off, Paranoid shows the box ticked, and going
  // back to Simple shows it unticked again.
  bool shown = paranoid || app.enforce_verification;
  // Under Paranoid the box only shows the check as on; the flag itself stays as it was.
  if (enforce_verification_row(items, !paranoid, shown)) app.enforce_verification = shown;
  space(4);
  wrapped_text(items, paranoid ? translate_or("settings.enforce_verification_locked", ENFORCE_LOCKED)
                               : translate_or("settings.enforce_verification_note", ENFORCE_NOTE));
  space(12);
}

}  // namespace quarn::gui
