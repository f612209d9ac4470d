#include "gui/pages/firewall_views.hpp"

#include <algorithm>

#include <imgui.h>

#include "core/firewall.hpp"
#include "gui/app/firewall_worker.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/pages/frames.hpp"
#include "gui/pages/page_bodies.hpp"
#include "gui/pages/status_bar.hpp"
#include "gui/security/modal_frame.hpp"
#include "gui/widgets/controls.hpp"
#include "gui/widgets/fonts.hpp"
#include "gui/widgets/kit.hpp"

namespace quarn::gui {

namespace {

constexpr float DOT_AREA_PT = 11, DOT_RADIUS_PT = 4.5f;
constexpr float DIALOG_MIN_WIDTH_PT = 420;

void gap(float points) { ImGui::Dummy(ImVec2(0, points * pt_scale())); }

void dot_line(ItemTable& items, Rgba colour, const std::string& text) {
  ImGui::AlignTextToFramePadding();
  firewall_status_dot(colour);
  ImGui::SameLine();
  kit_label(items, text);
}

// Small weak text wrapped at the body's width.
void weak_note(ItemTable& items, const std::string& text) {
  ImGui::PushFont(fonts().small);
  ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyle().Colors[ImGuiCol_TextDisabled]);
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + DIALOG_MIN_WIDTH_PT * pt_scale());
  ImGui::TextWrapped("%s", text.c_str());
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
  ImGui::PopFont();
  items.add_text(text);
}

}  // namespace

void firewall_status_dot(Rgba colour) {
  const float s = pt_scale();
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float h = ImGui::GetFrameHeight();
  ImGui::Dummy(ImVec2(DOT_AREA_PT * s, h));
  ImGui::GetWindowDrawList()->AddCircleFilled(ImVec2(at.x + DOT_AREA_PT * s / 2, at.y + h / 2), DOT_RADIUS_PT * s,
                                              IM_COL32(colour.r, colour.g, colour.b, colour.a));
}

void firewall_state_line(ItemTable& items, bool on) {
  if (on)
    dot_line(items, STATUS_GREEN, translate_or("firewall.enabled_line", "Windows Firewall is ON"));
  else
    dot_line(items, STATUS_GREY, translate_or("firewall.disabled_line", "Windows Firewall is OFF"));
}

void firewall_rule_row(ItemTable& items, bool present) {
  if (present)
    dot_line(items, STATUS_GREEN, translate_or("firewall.rule_line_present", "quarn exception: added"));
  else
    dot_line(items, STATUS_AMBER, translate_or("firewall.rule_line_absent", "quarn exception: not added"));
}

void firewall_adding_row(GuiApp& app) {
  spinner(14, &app.repaint);
  ImGui::SameLine();
  kit_label(app.items, translate_or("firewall.adding", "Adding firewall exception\u2026 approve the UAC prompt."));
}

void firewall_dialog_body(GuiApp& app, const FirewallSnapshot& snap) {
  ImGui::Dummy(ImVec2(DIALOG_MIN_WIDTH_PT * pt_scale(), 0));
  firewall_state_line(app.items, snap.enabled);
  firewall_rule_row(app.items, snap.rule_present);
  if (const auto path = program_path_text()) weak_note(app.items, *path);
  gap(6);
  weak_note(app.items, translate_or("firewall.ports_note",
                                    "Ports: transfers use dynamic UDP (QUIC/ICE/STUN) and TCP ports \u2014 covered by a "
                                    "program-wide exception for this executable, not fixed port openings."));
  if (snap.message) {
    gap(4);
    kit_label(app.items, *snap.message);
  }
  gap(8);
  if (snap.adding) {
    firewall_adding_row(app);
  } else if (snap.rule_present) {
    if (kit_button(app.items, "firewall.remove_button", translate_or("firewall.remove_button", "Remove exception")))
      spawn_remove_firewall_rule(app);
  } else {
    if (kit_button(app.items, "firewall.add_button", translate_or("firewall.add_button", "Add exception")))
      spawn_add_firewall_rule(app);
  }
  const std::string close = translate_or("common.close", "Close");
  const float close_w = ImGui::CalcTextSize(close.c_str()).x + 2 * ImGui::GetStyle().FramePadding.x;
  ImGui::SameLine(std::max(ImGui::GetCursorPosX(), ImGui::GetWindowContentRegionMax().x - close_w));
  if (kit_button(app.items, "common.close", close)) app.firewall_window_open = false;
}

void draw_firewall_window(GuiApp& app) {
  if (!app.firewall_window_open) return;
  const FirewallSnapshot snap = app.firewall_state.with([](const FirewallState& s) {
    return FirewallSnapshot{s.message, s.firewall_on, s.rule_present, s.adding};
  });
  const ModalLook look{"firewall", translate_or("firewall.modal_title", "Windows Firewall"), 170, true};
  const ModalOutcome out = modal_frame(app, look, [&] { firewall_dialog_body(app, snap); });
  if (out.escapes > 0 || out.closed) app.firewall_window_open = false;
}

void firewall_start_card(GuiApp& app) {
  struct Copy {
    bool known, enabled, rule_present, adding;
  };
  const Copy f = app.firewall_state.with([](const FirewallState& s) {
    return Copy{s.checked, s.firewall_on, s.rule_present, s.adding};
  });
  if (!f.known || !f.enabled) return;
  std::string key, text;
  Rgba colour;
  if (f.adding) {
    key = "firewall.adding";
    text = translate_or(key, "Adding firewall exception\u2026 approve the UAC prompt.");
    colour = STATUS_AMBER;
  } else if (f.rule_present) {
    key = "start.fw_ready";
    text = translate_or(key, "Firewall: ready");
    colour = STATUS_GREEN;
  } else {
    key = "start.fw_action";
    text = translate_or(key, "Firewall: exception needed");
    colour = STATUS_RED;
  }
  // One control over the whole row: the dimmed text, then the coloured dot.
  const float s = pt_scale();
  const float h = ImGui::GetFrameHeight();
  const ImVec2 text_size = ImGui::CalcTextSize(text.c_str());
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const ImVec2 size(text_size.x + spacing + DOT_AREA_PT * s, h);
  const bool pressed = ImGui::InvisibleButton("start.firewall_card", size);
  const bool activated = pressed || keyboard_activated();
  if (ImGui::IsItemHovered()) {
    ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    ImGui::SetTooltip("%s", translate_or("firewall.prompt",
                                         "\u26A0 Windows Firewall is on \u2014 allow quarn to receive connections?")
                                .c_str());
  }
  ImDrawList* draw = ImGui::GetWindowDrawList();
  draw->AddText(ImVec2(at.x, at.y + (h - text_size.y) / 2), ImGui::GetColorU32(ImGuiCol_TextDisabled), text.c_str());
  const float dot_x = at.x + text_size.x + spacing + DOT_AREA_PT * s / 2;
  draw->AddCircleFilled(ImVec2(dot_x, at.y + h / 2), DOT_RADIUS_PT * s, IM_COL32(colour.r, colour.g, colour.b, colour.a));
  app.items.add_item({"start.firewall_card", key, text, {at.x, at.y, size.x, size.y}, true});
  app.items.add_text(text);
  if (activated) app.firewall_window_open = true;
}

}  // namespace quarn::gui
