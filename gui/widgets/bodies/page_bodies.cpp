#include "gui/widgets/bodies/page_bodies.hpp"

#include <algorithm>
#include <string>

#include <imgui.h>
#include <imgui_internal.h>

#include "gui/app/repaint.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/widgets/kit.hpp"

namespace quarn::gui {
namespace {

// Points to pixels: the body font is made at 15 pt times the content scale.
float pt() { return ImGui::GetIO().FontDefault ? ImGui::GetIO().FontDefault->FontSize / 15.0f : 1.0f; }

ImU32 col(Rgba c) { return IM_COL32(c.r, c.g, c.b, c.a); }
Rgba with_alpha(Rgba c, std::uint8_t a) { return {c.r, c.g, c.b, a}; }
ImFont* body_font() { return ImGui::GetIO().FontDefault ? ImGui::GetIO().FontDefault : ImGui::GetFont(); }

void record_last(ItemTable& items, std::string id, std::string key, std::string label) {
  const ImVec2 min = ImGui::GetItemRectMin(), size = ImGui::GetItemRectSize();
  const bool enabled = (ImGui::GetCurrentContext()->CurrentItemFlags & ImGuiItemFlags_Disabled) == 0;
  items.add_item({std::move(id), std::move(key), std::move(label), {min.x, min.y, size.x, size.y}, enabled});
}

// The last item's hover text, also while it is greyed; recorded as a drawn text while shown.
void hover(ItemTable& items, const std::string& text) {
  if (!ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) return;
  ImGui::SetTooltip("%s", text.c_str());
  items.add_text(text);
}

}  // namespace

NavItemResponse sidebar_nav_item(ItemTable& items, std::string_view key, bool selected, bool collapsed,
                                 std::string_view glyph, std::string_view label) {
  const float s = pt();
  const Palette& p = current_palette();
  const std::string id(key);
  ImGui::PushID(id.c_str());
  const float width = std::max(1.0f, ImGui::GetContentRegionAvail().x);
  NavItemResponse r;
  r.clicked = ImGui::InvisibleButton("##nav", ImVec2(width, 34 * s));
  r.hovered = ImGui::IsItemHovered();
  ImGui::PopID();
  const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
  r.rect = {min.x, min.y, max.x - min.x, max.y - min.y};
  ImDrawList* draw = ImGui::GetWindowDrawList();
  const float cy = (min.y + max.y) / 2;
  if (selected) {
    draw->AddRectFilled(min, max, col(with_alpha(p.selection_bg, 48)), 5 * s);
    draw->AddRectFilled(ImVec2(min.x, cy - 8 * s), ImVec2(min.x + 3 * s, cy + 8 * s), col(p.selection_bg), 2 * s);
  } else if (r.hovered) {
    draw->AddRectFilled(min, max, col(p.hovered.weak_bg_fill), 5 * s);
  }
  ImFont* font = body_font();
  const std::string icon(glyph), text(label);
  if (collapsed) {
    const float px = 17 * s;
    const ImVec2 size = font->CalcTextSizeA(px, 1e9f, 0, icon.c_str());
    draw->AddText(font, px, ImVec2((min.x + max.x - size.x) / 2, cy - size.y / 2), col(p.text), icon.c_str());
    if (r.hovered) {
      ImGui::SetTooltip("%s", text.c_str());
      items.add_text(text);
    }
  } else {
    const float icon_px = 15 * s, label_px = 14.5f * s;
    const ImVec2 isize = font->CalcTextSizeA(icon_px, 1e9f, 0, icon.c_str());
    draw->AddText(font, icon_px, ImVec2(min.x + 12 * s, cy - isize.y / 2), col(p.text), icon.c_str());
    const ImVec2 lsize = font->CalcTextSizeA(label_px, 1e9f, 0, text.c_str());
    draw->AddText(font, label_px, ImVec2(min.x + 38 * s, cy - lsize.y / 2), col(p.text), text.c_str());
    items.add_text(text);
  }
  items.add_item({id, id, text, r.rect, true});
  return r;
}

void circle_image(float size_pt, std::optional<std::uintptr_t> texture, Rgba fill, std::string_view initials) {
  const float side = size_pt * pt();
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(side, side));
  ImDrawList* draw = ImGui::GetWindowDrawList();
  if (texture && *texture != 0) {
    draw->AddImageRounded(reinterpret_cast<ImTextureID>(*texture), at, ImVec2(at.x + side, at.y + side), ImVec2(0, 0),
                          ImVec2(1, 1), IM_COL32_WHITE, side / 2);
    return;
  }
  const ImVec2 centre(at.x + side / 2, at.y + side / 2);
  draw->AddCircleFilled(centre, side / 2, col(fill), 32);
  const std::string text(initials);
  ImFont* font = ImGui::GetFont();
  const float size = side * 0.42f;
  const ImVec2 q = font->CalcTextSizeA(size, 1e9f, 0, text.c_str());
  draw->AddText(font, size, ImVec2(centre.x - q.x / 2, centre.y - q.y / 2), IM_COL32_WHITE, text.c_str());
}

bool notices_header_row(ItemTable& items, Rgba accent) {
  // The sign at 15 pt, drawn by hand so it keeps its own size whatever font is pushed.
  ImFont* font = body_font();
  const std::string_view sign = "\u26A0";
  const float px = 15 * pt();
  const ImVec2 size = font->CalcTextSizeA(px, 1e9f, 0, sign.data(), sign.data() + sign.size());
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::Dummy(size);
  ImGui::GetWindowDrawList()->AddText(font, px, at, col(accent), sign.data(), sign.data() + sign.size());
  items.add_text(std::string(sign));
  ImGui::SameLine();
  ImGui::AlignTextToFramePadding();
  kit_label(items, translate_or("notices.header", "Some items weren't transferred:"));
  ImGui::SameLine();
  const bool clicked = kit_button(items, "common.dismiss", translate_or("common.dismiss", "Dismiss"));
  return keyboard_activated() || clicked;
}

void send_target_group(bool locked, const std::function<void()>& body) {
  if (locked) ImGui::BeginDisabled();
  body();
  if (locked) ImGui::EndDisabled();
}

bool running_strip_activity_button(ItemTable& items, bool& activity, bool& other_a, bool& other_b) {
  if (!kit_button(items, "activity.open", translate_or("activity.open", "Open activity"))) return false;
  activity = true;
  other_a = other_b = false;
  return true;
}

bool any_file_to_download(std::span<const HostFileFlags> files) {
  return std::any_of(files.begin(), files.end(), [](const HostFileFlags& f) { return !f.saved && !f.requested; });
}

void host_files_header(ItemTable& items, std::span<const HostFileFlags> files, bool& download_all) {
  ImGui::AlignTextToFramePadding();
  kit_label(items, translate_or("client.files_header", "Files on the host \xE2\x80\x94 click Download:"));
  ImGui::SameLine();
  if (kit_button(items, "client.download_all", translate_or("client.download_all", "Download all"),
                 any_file_to_download(files)))
    download_all = true;
}

void folder_choice_row(ItemTable& items, std::string_view id, std::string& folder, platform::FilePicker& picker,
                       const RepaintHandle& repaint) {
  if (auto picked = picker.take(); picked && *picked && !(*picked)->empty()) folder = (*picked)->front();
  const float s = pt();
  const ImVec2 button(36 * s, 30 * s);
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  const std::string field_id = std::string(id) + ".path";
  ImGui::SetNextItemWidth(std::max(ImGui::GetContentRegionAvail().x - button.x - spacing, 40 * s));
  // The field as tall as the button, so both sit on one centre line.
  const float pad_y = std::max(ImGui::GetStyle().FramePadding.y, (button.y - ImGui::GetTextLineHeight()) / 2);
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(ImGui::GetStyle().FramePadding.x, pad_y));
  char buffer[1024];
  const std::size_t n = std::min(folder.size(), sizeof buffer - 1);
  std::copy_n(folder.data(), n, buffer);
  buffer[n] = '\0';
  if (ImGui::InputText(("##" + field_id).c_str(), buffer, sizeof buffer)) folder = buffer;
  ImGui::PopStyleVar();
  record_last(items, field_id, "", folder);
  ImGui::SameLine();
  const std::string button_id = std::string(id) + ".choose";
  const bool clicked = ImGui::Button(("\xE2\x80\xA6##" + button_id).c_str(), button);
  record_last(items, button_id, "common.choose", "\xE2\x80\xA6");
  const std::string choose = translate_or("common.choose", "Choose\xE2\x80\xA6");
  hover(items, choose);
  if (!clicked) return;
  (void)picker.open({platform::PickKind::Folder, choose, ""}, [repaint] { repaint.request(); });
}

void bounded_scroll_area(std::string_view id, float min_width_pt, float max_height_pt, const std::function<void()>& body) {
  const float s = pt();
  const std::string name(id);
  const float width = std::max(min_width_pt * s, ImGui::GetContentRegionAvail().x);
  const float most = max_height_pt * s;
  ImGuiStorage* seen = ImGui::GetStateStorage();
  const ImGuiID key = ImGui::GetID((name + ".content").c_str());
  const float content = seen->GetFloat(key, -1);
  if (content < 0) {
    // Shown for the first time: drawn in place and measured, so what follows it does not move
    // in the next frame unless the content is taller than the bound.
    ImGui::BeginGroup();
    body();
    ImGui::EndGroup();
    seen->SetFloat(key, std::max(ImGui::GetItemRectSize().y, 1.0f));
    return;
  }
  ImGui::BeginChild(name.c_str(), ImVec2(width, std::clamp(content, 1.0f, most)), false);
  body();
  // The cursor past the last item, less the spacing after it, is the content's height.
  const float drawn = ImGui::GetCursorPosY() - ImGui::GetStyle().ItemSpacing.y;
  ImGui::EndChild();
  seen->SetFloat(key, std::max(drawn, 1.0f));
}

TransferRole stop_role(TransferRole current, TransferRole stored) {
  return current != TransferRole::None ? current : stored;
}

StopLabel transfer_stop_label(TransferRole current, TransferRole stored) {
  if (stop_role(current, stored) == TransferRole::Hosting) return {"host.stop", "Stop hosting"};
  return {"client.disconnect", "Disconnect"};
}

void transfer_stop_button(ItemTable& items, TransferRole current, TransferRole stored, bool& stop_requested) {
  const StopLabel label = transfer_stop_label(current, stored);
  if (kit_button(items, label.key, translate_or(label.key, label.english))) stop_requested = true;
}

}  // namespace quarn::gui
