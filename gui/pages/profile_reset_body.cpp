/*
 * Neither flag is ever lowered here, so the caller has to start both at false and reset them once
 * it has acted on one. The explanation goes into the item table as well as onto the screen.
 */
#include "gui/pages/profile_reset_body.hpp"

#include <imgui.h>

#include "gui/i18n/i18n.hpp"
#include "gui/pages/frames.hpp"
#include "gui/widgets/kit.hpp"

namespace quarn::gui {

void draw_profile_reset_body(ItemTable& items, bool& cancel, bool& confirm) {
  const float pt = pt_scale();
  ImGui::BeginGroup();
  // ImGui takes the wrap position in window coordinates, not as a width, so the cursor's own X is
  // added to it.
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + PROFILE_RESET_WIDTH * pt);
  const std::string body = translate_or(
      "account.reset_profile_body",
      "This profile is encrypted with a key this machine can no longer obtain, so its contents cannot be recovered. "
      "Starting over deletes the local settings, the Storages list and their saved secrets, quarntag pins and chat "
      "preferences for this account. Nothing stored on the server is affected.");
  // Going through "%s" keeps a percent sign in a translation from being read as a format.
  ImGui::TextWrapped("%s", body.c_str());
  items.add_text(body);
  ImGui::PopTextWrapPos();
  ImGui::Dummy(ImVec2(0, 12 * pt));
  if (kit_button(items, "common.cancel", translate_or("common.cancel", "Cancel"))) cancel = true;
  ImGui::SameLine();
  if (kit_button(items, "account.reset_profile_confirm", translate_or("account.reset_profile_confirm", "Start over")))
    confirm = true;
  ImGui::EndGroup();
}

}  // namespace quarn::gui
