/*
 * Draws the security-code question anew each frame and reports the answer through `decision`,
 * which is written only in a frame where a button or key answers. The body picks its warning and
 * lines from the SasBody flags, draws the code as a clickable item, then hands the same two key
 * flags to the answer row. Those flags decide which pair of buttons appears and whether the
 * keyboard can answer. When both flags are set, the changed key wins in the title and in the
 * button text.
 */
#include "gui/security/sas_body.hpp"

#include <array>

#include <imgui.h>
#include <imgui_internal.h>

#include "gui/i18n/i18n.hpp"
#include "gui/pages/dialog_bodies.hpp"
#include "gui/pages/frames.hpp"
#include "gui/security/texts.hpp"
#include "gui/widgets/dialog_keys.hpp"
#include "gui/widgets/fonts.hpp"
#include "gui/widgets/kit.hpp"

namespace quarn::gui {
namespace {

constexpr Rgba WARNING_TITLE{210, 70, 70, 255};
const ImVec4 ABORT_FILL{185 / 255.0f, 45 / 255.0f, 55 / 255.0f, 1};
const ImVec4 ABORT_HOVER{205 / 255.0f, 60 / 255.0f, 70 / 255.0f, 1};
const ImVec4 ABORT_ACTIVE{160 / 255.0f, 35 / 255.0f, 45 / 255.0f, 1};

// A zero-width item that only moves the layout down; points are scaled to pixels here, so callers
// pass unscaled values.
void space(float points) { ImGui::Dummy(ImVec2(0, points * pt_scale())); }

void warning(ItemTable& items, const std::string& title, const std::string& body) {
  sized_text(items, title, 16, WARNING_TITLE);
  wrapped_text(items, body);
  space(6);
}

// The four colours pushed here must match the count given to PopStyleColor, or the red fill would
// leak into the widgets drawn afterwards.
bool abort_button(ItemTable& items) {
  ImGui::PushStyleColor(ImGuiCol_Button, ABORT_FILL);
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, ABORT_HOVER);
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, ABORT_ACTIVE);
  ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(1, 1, 1, 1));
  const bool clicked = kit_button(items, "sas.abort", translate_or("sas.abort", "Abort"));
  ImGui::PopStyleColor(4);
  return clicked;
}

}  // namespace

void sas_dialog_buttons(ItemTable& items, bool key_changed, bool key_missing, std::uint8_t& decision) {
  if (key_changed || key_missing) {
    // Enter or Space reach Abort whenever no widget holds the keyboard.
    const bool keyboard_free = ImGui::GetActiveID() == 0;
    const bool enter = dialog_key_actions({}).confirm;
    // The false turns key repeat off, so holding Space down counts as one press.
    const bool space_key = ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Space), false);
    // The button call stands first because || stops at the first true operand: with the key test
    // in front, Abort would not be drawn in the frame a key answers.
    if (abort_button(items) || (keyboard_free && (enter || space_key))) decision = SAS_REJECT;
    if (keyboard_free) {
      // The rectangle is that of the last item, so this outline must come after Abort and before
      // the second button. It lies 2 pt outside the button on each side and shows that Enter and
      // Space act on it.
      const ImVec2 lo = ImGui::GetItemRectMin(), hi = ImGui::GetItemRectMax();
      const float d = 2 * pt_scale();
      ImGui::GetWindowDrawList()->AddRect(ImVec2(lo.x - d, lo.y - d), ImVec2(hi.x + d, hi.y + d),
                                          ImGui::GetColorU32(ImGuiCol_NavHighlight), ImGui::GetStyle().FrameRounding, 0,
                                          2 * pt_scale());
    }
    ImGui::SameLine();
    // A missing key offers the same id and text as the plain question's confirmation; only a
    // changed key gets its own wording.
    const bool trust = key_changed ? kit_button(items, "sas.trust_new_key", translate_or("sas.trust_new_key", "Trust new key"))
                                   : kit_button(items, "sas.accept", translate_or("sas.accept", "Codes match — continue"));
    if (trust) decision = SAS_ACCEPT;
    return;
  }
  if (kit_button(items, "sas.reject", translate_or("sas.reject", "Codes differ — cancel"))) decision = SAS_REJECT;
  ImGui::SameLine();
  if (kit_button(items, "sas.accept", translate_or("sas.accept", "Codes match — continue"))) decision = SAS_ACCEPT;
}

void sas_dialog_body(GuiApp& app, Frame& frame, const SasBody& body, std::uint8_t& decision) {
  ItemTable& items = app.items;
  const std::string tag = body.handle_text.value_or("");
  // Holds views into `tag`, which therefore has to outlive each use below. Without a handle the
  // placeholder is filled with nothing.
  const std::array<std::pair<std::string_view, std::string_view>, 1> with_tag{{{"tag", tag}}};
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 380 * pt_scale());

  if (body.key_changed) {
    warning(items, fill_placeholders(translate_or("sas.key_changed_title", "{tag}'s security key has CHANGED"), with_tag),
            translate_or("sas.key_changed_body", KEY_CHANGED_BODY));
  } else if (body.key_missing) {
    warning(items, fill_placeholders(translate_or("sas.key_missing_title", "{tag} presented no identity key"), with_tag),
            translate_or("sas.key_missing_body", KEY_MISSING_BODY));
  }
  wrapped_text(items, body.is_sender ? translate_or("sas.you_are_sending", "You are the sender.")
                                     : translate_or("sas.you_are_receiving", "You are the receiver."));
  // Both warnings already name the peer in their title, so this line is left to the plain
  // question.
  if (!body.key_changed && !body.key_missing && body.handle_text)
    wrapped_text(items, fill_placeholders(translate_or("sas.with_peer", "Verifying with {tag}"), with_tag), true);
  if (body.relayed) wrapped_text(items, translate_or("sas.relayed_note", RELAYED_NOTE));
  wrapped_text(items, translate_or("sas.compare_hint", COMPARE_HINT));

  space(10);
  const float width = sized_text_width(body.code, 34, fonts().mono);
  const float room = 380 * pt_scale();
  // Centres the code in the 380 pt column: at a scale of 1, a code 200 wide moves right by (380 -
  // 200) / 2 = 90. A code wider than the column stays at the left edge.
  if (room > width) ImGui::SetCursorPosX(ImGui::GetCursorPosX() + (room - width) / 2);
  draw_sas_code(app, body.code);
  // The hover and click tests refer to the item drawn last, so nothing may be drawn between the
  // code and these two lines. The "%s" keeps a percent sign in a translation from being read as a
  // format.
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", translate_or("sas.click_copy", "Click to copy the code to the clipboard.").c_str());
  if (ImGui::IsItemClicked(ImGuiMouseButton_Left)) frame.set_clipboard_text(body.code);

  if (body.handle_text && body.first_time) {
    space(4);
    wrapped_text(items,
                 fill_placeholders(translate_or("sas.first_time_note",
                                                "First transfer with {tag} — confirming pins their key for next time."),
                                   with_tag),
                 true);
  }
  ImGui::PopTextWrapPos();
  space(12);
  sas_dialog_buttons(items, body.key_changed, body.key_missing, decision);
}

}  // namespace quarn::gui
