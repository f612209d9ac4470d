/*
 * Lays out single rows in ImGui's immediate mode, with nothing kept between frames: what a row
 * shows comes in as arguments on each call. The header and the pinned bar share one scheme: they
 * save the cursor's start, centre their texts against a row height that is zero without controls,
 * then open a child area for the caller's callback to the right of the last text. The other pieces
 * follow the cursor as ImGui moves it.
 */
#include "gui/tags/pieces/chat_pieces.hpp"

#include <algorithm>

#include <imgui.h>

#include "core/display_text.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/pages/frames.hpp"
#include "gui/widgets/controls.hpp"
#include "gui/widgets/icons.hpp"
#include "gui/widgets/kit.hpp"
#include "gui/widgets/layout.hpp"

namespace quarn::gui {
namespace {

void space(float points) { ImGui::Dummy(ImVec2(0, points * pt_scale())); }

Rgba dimmed() {
  // The style's channels run from 0 to 1; adding 0.5 before the cast rounds instead of truncating,
  // so a channel of 0.5 gives 127.5 + 0.5 = 128.
  const ImVec4 c = ImGui::GetStyle().Colors[ImGuiCol_TextDisabled];
  return Rgba{static_cast<std::uint8_t>(c.x * 255 + 0.5f), static_cast<std::uint8_t>(c.y * 255 + 0.5f),
              static_cast<std::uint8_t>(c.z * 255 + 0.5f), static_cast<std::uint8_t>(c.w * 255 + 0.5f)};
}

// A code point as UTF-8.
std::string utf8(char16_t cp) {
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    // Three bytes carry 4, 6 and 6 bits: the pin 0xE718 splits into 0xE, 0x1C and 0x18 and comes
    // out as EE 9C 98.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

}  // namespace

void chat_gate_notice(ItemTable& items, std::string_view text, const std::optional<GateButton>& button,
                      std::vector<NoticeButton>& actions) {
  kit_label(items, text);
  space(10);
  if (button && kit_button(items, button->key, button->label)) actions.push_back(NoticeButton{});
}

// Puts the cursor so that a line `height` pixels tall sits in the middle of a row `row` pixels tall
// starting at `top`, at `x`.
static void centre_in_row(float x, float top, float row, float height) {
  // A line taller than its row starts at the top instead of above it: a height of 17 in a row of
  // 30 is lowered by 6.5, in a row of 0 by nothing.
  ImGui::SetCursorScreenPos(ImVec2(x, top + std::max(0.0f, (row - height) / 2)));
}

void conversation_header(ItemTable& items, std::string_view tag, Presence presence,
                         const std::function<void()>& controls) {
  const float s = pt_scale();
  const ImVec2 start = ImGui::GetCursorScreenPos();
  // With controls the row is as tall as a button, and the texts sit in its middle.
  const float row = controls ? Metrics::interact_height * s : 0;
  const float gap = ImGui::GetStyle().ItemSpacing.x;
  centre_in_row(start.x, start.y, row, 17 * s);
  // The handle is the hub's text: escaped, so no direction character reorders the header.
  sized_text(items, "@" + escape_unsafe_chars(tag), 17, strong_text_colour());
  float x = ImGui::GetItemRectMax().x + gap;
  if (presence != Presence::Unknown) {
    // Without controls the row is 0, so the presence is centred against the 17-point title
    // instead: at scale 1 a 13-pixel line goes down by 2.
    centre_in_row(x, start.y, std::max(row, 17 * s), ImGui::GetTextLineHeight());
    if (presence == Presence::Online) coloured_label(items, translate_or("chat.online", "online"), PRESENCE_ONLINE);
    else coloured_label(items, translate_or("chat.offline", "offline"), dimmed());
    x = ImGui::GetItemRectMax().x + gap;
  }
  if (!controls) return;
  ImGui::SetCursorScreenPos(ImVec2(x, start.y));
  // A width of 0 takes what is left of the line. ImGui wants EndChild after BeginChild whatever
  // the latter returned, so the result is not tested.
  ImGui::BeginChild("##conversation_header.controls", ImVec2(0, row), false,
                    ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
  controls();
  ImGui::EndChild();
}

void pinned_message_bar(ItemTable& items, std::string_view text, bool icon_font_loaded,
                        const std::function<void()>& controls) {
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const float row = controls ? ImGui::GetFrameHeight() : 0;
  const float line = ImGui::GetTextLineHeight();
  const std::string mark = icon_font_loaded ? utf8(ICON_FONT_PIN) : std::string(icon_glyph(Icon::Pin));
  centre_in_row(start.x, start.y, row, line);
  coloured_label(items, mark, dimmed());
  ImGui::SameLine();
  coloured_label(items, text, dimmed());
  if (!controls) return;
  ImGui::SetCursorScreenPos(ImVec2(ImGui::GetItemRectMax().x + ImGui::GetStyle().ItemSpacing.x, start.y));
  ImGui::BeginChild("##pinned_message_bar.controls", ImVec2(0, row), false,
                    ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
  controls();
  ImGui::EndChild();
}

void incoming_offer_row(const std::function<void()>& body) {
  // The group makes whatever the body draws one item, so a SameLine or a rectangle query after it
  // refers to the whole row.
  ImGui::BeginGroup();
  if (body) body();
  ImGui::EndGroup();
}

void offer_cancel_button(ItemTable& items, bool accepted, std::string_view offer_id,
                         std::optional<CancelOutgoingOffer>& slot) {
  if (accepted) return;
  if (kit_button(items, "common.cancel", translate_or("common.cancel", "Cancel")))
    slot = CancelOutgoingOffer{std::string(offer_id)};
}

void tag_suggestion_buttons(ItemTable& items, std::span<const std::string> handles, std::vector<ClaimAction>& actions) {
  const ImGuiStyle& style = ImGui::GetStyle();
  // Taken before the first button, while the cursor is still at the row's left edge; the loop
  // moves it.
  const float right = ImGui::GetCursorScreenPos().x + ImGui::GetContentRegionAvail().x;
  for (std::size_t i = 0; i < handles.size(); ++i) {
    const std::string label = handle_label(handles[i]);
    const float width = ImGui::CalcTextSize(label.c_str()).x + 2 * style.FramePadding.x;
    // The first button is never wrapped, however wide. For a later one, with the edge at 400, a
    // cursor at 330 and a width of 80 give 410, so it starts a new line.
    if (i > 0) {
      ImGui::SameLine();
      // Wrap when the next button would pass the row's end.
      if (ImGui::GetCursorScreenPos().x + width > right) ImGui::NewLine();
    }
    if (kit_button(items, "", label)) actions.push_back(claim_action::PickSuggestion{handles[i]});
  }
}

void contacts_loading_row(ItemTable& items, const RepaintHandle* repaint) {
  spinner(16, repaint);
  ImGui::SameLine();
  muted_label(items, translate_or("contacts.loading", "Loading\u2026"));
}

}  // namespace quarn::gui
