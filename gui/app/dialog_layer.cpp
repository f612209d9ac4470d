#include "gui/app/dialog_layer.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <ranges>
#include <string>

#include <imgui.h>
#include <imgui_internal.h>

namespace quarn::gui {

namespace {

// The title as the window's name: ImGui reads "##" as the start of a hidden identity, so a file
// name holding it gets a hair space between the two signs and shows whole.
std::string window_name(std::string_view title) {
  std::string out;
  out.reserve(title.size());
  for (std::size_t i = 0; i < title.size(); ++i) {
    out += title[i];
    if (title[i] == '#' && i + 1 < title.size() && title[i + 1] == '#') out += "\u200a";
  }
  return out;
}

}  // namespace

void note_dialog_window(GuiApp& app) {
  if (ImGuiWindow* w = ImGui::GetCurrentWindowRead()) app.dialog_windows.push_back(w->ID);
}

void ask_frame_to_fit(GuiApp& app) {
  const ImGuiWindow* w = ImGui::GetCurrentWindowRead();
  // A window on its first frames measures itself hidden, and the frames that show it come anyway.
  if (w == nullptr || w->Appearing || w->Hidden) return;
  const ImVec2 reach(std::max(w->DC.CursorMaxPos.x, w->DC.IdealMaxPos.x) - w->DC.CursorStartPos.x,
                     std::max(w->DC.CursorMaxPos.y, w->DC.IdealMaxPos.y) - w->DC.CursorStartPos.y);
  if (std::abs(std::floor(reach.x) - w->ContentSizeIdeal.x) >= 1 ||
      std::abs(std::floor(reach.y) - w->ContentSizeIdeal.y) >= 1)
    app.repaint.request();
}

void raise_dialog_windows(GuiApp& app) {
  for (unsigned id : std::views::reverse(app.dialog_windows))
    if (ImGuiWindow* w = ImGui::FindWindowByID(id)) ImGui::BringWindowToDisplayFront(w);
}

}  // namespace quarn::gui

namespace quarn::gui {

bool dialog_window(GuiApp& app, std::string_view shown_title, const std::function<void()>& body) {
  const std::string title = window_name(shown_title);
  const ImGuiStyle& style = ImGui::GetStyle();
  const float title_width = ImGui::CalcTextSize(title.c_str(), nullptr, true).x + ImGui::GetFontSize() +
                            style.FramePadding.x * 4 + style.ItemInnerSpacing.x;
  ImGui::SetNextWindowSizeConstraints(ImVec2(title_width, 0), ImVec2(FLT_MAX, FLT_MAX));
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(ImVec2(vp->WorkPos.x + vp->WorkSize.x / 2, vp->WorkPos.y + vp->WorkSize.y / 2),
                          ImGuiCond_Appearing, ImVec2(0.5f, 0.5f));
  bool open = true;
  if (ImGui::Begin(title.c_str(), &open,
                   ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings)) {
    note_dialog_window(app);
    body();
    ask_frame_to_fit(app);
    ImGuiWindow* w = ImGui::GetCurrentWindow();
    // Placed when it appeared; a main window made smaller since must not hide part of it.
    const ImVec2 low = vp->WorkPos, high(vp->WorkPos.x + vp->WorkSize.x, vp->WorkPos.y + vp->WorkSize.y);
    const ImVec2 pos(std::max(low.x, std::min(w->Pos.x, high.x - w->Size.x)),
                     std::max(low.y, std::min(w->Pos.y, high.y - w->Size.y)));
    if (pos.x != w->Pos.x || pos.y != w->Pos.y) ImGui::SetWindowPos(pos);
  }
  ImGui::End();
  return open;
}

}  // namespace quarn::gui
