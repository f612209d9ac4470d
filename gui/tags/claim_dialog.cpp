#include "gui/tags/claim_dialog.hpp"

#include <algorithm>

#include <imgui.h>
#include <imgui_stdlib.h>

#include "core/clock.hpp"
#include "core/display_text.hpp"
#include "core/tag.hpp"
#include "core/text.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/pages/frames.hpp"
#include "gui/tags/handle_jobs.hpp"
#include "gui/tags/pieces/chat_pieces.hpp"
#include "gui/widgets/controls.hpp"
#include "gui/widgets/fonts.hpp"
#include "gui/widgets/kit.hpp"

namespace quarn::gui {
namespace {

constexpr Rgba AVAILABLE_GREEN{60, 160, 60, 255};
constexpr Rgba CLAIM_ERROR_RED{200, 90, 90, 255};

void space(float points) { ImGui::Dummy(ImVec2(0, points * pt_scale())); }

Rgba style_colour(ImGuiCol which) {
  const ImVec4 c = ImGui::GetStyle().Colors[which];
  auto byte = [](float v) { return static_cast<std::uint8_t>(std::clamp(v, 0.0f, 1.0f) * 255 + 0.5f); };
  return Rgba{byte(c.x), byte(c.y), byte(c.z), byte(c.w)};
}

ImU32 col(Rgba c) { return IM_COL32(c.r, c.g, c.b, c.a); }

void claim_handle_row(ClaimView& v, ItemTable& items) {
  const float s = pt_scale();
  sized_text(items, "@", 18, style_colour(ImGuiCol_TextDisabled));
  ImGui::SameLine();
  ImGui::SetNextItemWidth(240 * s);
  const bool changed = ImGui::InputText("##tag.claim_input", &v.input);
  const ImVec2 min = ImGui::GetItemRectMin(), size = ImGui::GetItemRectSize();
  items.add_item({"tag.claim_input", "", v.input, {min.x, min.y, size.x, size.y}, true});
  if (changed) {
    v.edited_at = app_clock().mono_now();
    v.status = ClaimIdle{};
  }
}

void claim_checking_row(ItemTable& items, const RepaintHandle* repaint) {
  spinner(16, repaint);
  ImGui::SameLine();
  muted_label(items, translate_or("tag.checking", "Checking\u2026"));
}

void status_line(const ClaimView& v, ItemTable& items, const RepaintHandle* repaint) {
  std::visit(
      [&](const auto& st) {
        using S = std::decay_t<decltype(st)>;
        if constexpr (std::is_same_v<S, ClaimChecking> || std::is_same_v<S, ClaimClaiming>) {
          claim_checking_row(items, repaint);
        } else if constexpr (std::is_same_v<S, ClaimAvailable>) {
          coloured_label(items, "\u2713 " + translate_or("tag.available", "Available"), AVAILABLE_GREEN);
        } else if constexpr (std::is_same_v<S, ClaimTaken>) {
          coloured_label(items, handle_label(st.handle) + " \u2014 " + translate_or("tag.taken", "Already taken"),
                         current_palette().warn);
        } else if constexpr (std::is_same_v<S, ClaimFailed>) {
          coloured_label(items,
                         translate_args("tag.claim_error", "Could not claim the tag: {error}", {{"error", st.text}}),
                         CLAIM_ERROR_RED);
        }
      },
      v.status);
}

// Later, then the accent-filled Claim.
void claim_action_buttons(ClaimView& v, ItemTable& items) {
  const float s = pt_scale();
  if (kit_button(items, "tag.later", translate_or("tag.later", "Later"), !v.busy)) v.actions.push_back(claim_action::Later{});
  const float row_height = ImGui::GetItemRectSize().y;  // Claim stands as tall as Later
  ImGui::SameLine();
  const std::optional<std::string> handle = claimable_handle(v.input, v.status);
  const bool enabled = handle && !v.busy;
  const std::string label = translate_or("tag.claim_cta", "Claim");
  const ImGuiStyle& style = ImGui::GetStyle();
  const ImVec2 text = ImGui::CalcTextSize(label.c_str());
  const ImVec2 size(std::max(120 * s, text.x + 2 * style.FramePadding.x), std::max({32 * s, row_height, text.y + 2 * style.FramePadding.y}));
  const Rgba accent = current_palette().selection_bg;
  const Rgba hovered{static_cast<std::uint8_t>(std::min(255, accent.r + 20)), static_cast<std::uint8_t>(std::min(255, accent.g + 20)),
                     static_cast<std::uint8_t>(std::min(255, accent.b + 20)), 255};
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 6 * s);
  ImGui::PushStyleColor(ImGuiCol_Button, ImGui::ColorConvertU32ToFloat4(col(accent)));
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, ImGui::ColorConvertU32ToFloat4(col(hovered)));
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, ImGui::ColorConvertU32ToFloat4(col(accent)));
  ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(1, 1, 1, 1));
  if (!enabled) ImGui::BeginDisabled();
  const bool clicked = ImGui::Button((label + "##tag.claim_cta").c_str(), size);
  if (!enabled) ImGui::EndDisabled();
  ImGui::PopStyleColor(4);
  ImGui::PopStyleVar();
  const ImVec2 min = ImGui::GetItemRectMin(), rect = ImGui::GetItemRectSize();
  items.add_item({"tag.claim_cta", "tag.claim_cta", label, {min.x, min.y, rect.x, rect.y}, enabled});
  if (clicked && enabled) v.actions.push_back(claim_action::Claim{*handle});
}

}  // namespace

bool claim_dialog_shows(const TagState& s) {
  if (!s.account || !s.profile_loaded || s.tag_unsupported || s.tag_claimed || s.my_tag) return false;
  return s.claim_dialog_requested || (s.tag_switch_on && !s.claim_prompt_dismissed);
}

void claim_dialog_prepare(TagState& s, const TagJobSite& site, std::string_view hub_url) {
  if (!s.suggestions_requested) {
    s.suggestions_requested = true;
    start_fetch_suggestions(s, site, hub_url);
  }
  if (!s.claim_edited_at) return;
  const auto elapsed = app_clock().mono_now() - *s.claim_edited_at;
  if (elapsed < CLAIM_DEBOUNCE) {
    site.repaint.request_after(std::chrono::ceil<std::chrono::milliseconds>(CLAIM_DEBOUNCE - elapsed));
    return;
  }
  s.claim_edited_at.reset();
  const std::string_view typed = trim_white_space(s.claim_input);
  if (typed.empty()) {
    s.claim_status = ClaimIdle{};
    return;
  }
  auto handle = normalize_tag(typed);
  if (!handle) {
    s.claim_status = ClaimInvalid{};
    return;
  }
  s.claim_status = ClaimChecking{*handle};
  start_check_availability(s, site, hub_url, std::move(*handle));
}

ClaimView claim_view(TagState& s, std::vector<ClaimAction>& actions) {
  return ClaimView{s.claim_input, s.claim_status, s.claim_edited_at, s.handle_suggestions, actions,
                   std::holds_alternative<ClaimClaiming>(s.claim_status)};
}

std::optional<std::string> claimable_handle(std::string_view input, const ClaimStatus& status) {
  const auto* available = std::get_if<ClaimAvailable>(&status);
  if (!available) return std::nullopt;
  auto typed = normalize_tag(input);
  if (!typed || *typed != available->handle) return std::nullopt;
  return available->handle;
}

Rgba claim_hint_colour(const ClaimStatus& status) {
  return std::holds_alternative<ClaimInvalid>(status) ? current_palette().warn : style_colour(ImGuiCol_TextDisabled);
}

void claim_dialog_body(ClaimView& v, ItemTable& items, const RepaintHandle* repaint) {
  const float s = pt_scale();
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + CLAIM_BODY_WIDTH * s);
  kit_label(items, translate_or("tag.claim_body",
                                "A quarntag is your @name on quarn \u2014 people who know it can send you files directly, "
                                "no codes needed. You approve every offer."));
  space(10);
  claim_handle_row(v, items);
  ImGui::PushStyleColor(ImGuiCol_Text, ImGui::ColorConvertU32ToFloat4(col(claim_hint_colour(v.status))));
  small_label(items, translate_or("tag.format_hint", "3\u201332 characters: a\u2013z, 0\u20139 and _, starting with a letter."));
  ImGui::PopStyleColor();
  space(6);
  status_line(v, items, repaint);
  const auto* taken = std::get_if<ClaimTaken>(&v.status);
  const std::vector<std::string>& list = taken ? taken->suggestions : v.suggestions;
  if (!list.empty()) {
    space(4);
    muted_label(items, translate_or("tag.suggestions_label", "Suggestions:"));
    tag_suggestion_buttons(items, list, v.actions);
  }
  space(12);
  claim_action_buttons(v, items);
  ImGui::PopTextWrapPos();
}

void apply_claim_actions(TagState& s, const TagJobSite& site, std::string_view hub_url,
                         const std::vector<ClaimAction>& actions, bool escape) {
  auto later = [&] {
    s.claim_dialog_requested = false;
    s.claim_prompt_dismissed = true;
  };
  for (const ClaimAction& action : actions) {
    if (const auto* pick = std::get_if<claim_action::PickSuggestion>(&action)) {
      s.claim_input = pick->handle;
      s.claim_edited_at.reset();
      s.claim_status = ClaimChecking{pick->handle};
      start_check_availability(s, site, hub_url, pick->handle);
    } else if (const auto* claim = std::get_if<claim_action::Claim>(&action)) {
      s.claim_status = ClaimClaiming{};
      start_claim(s, site, hub_url, claim->handle);
    } else {
      later();
    }
  }
  if (escape) later();
}

}  // namespace quarn::gui
