/*
 * Draws one dialog as two ImGui windows, the dimming layer first and the dialog over it, and runs
 * the caller's content inside the second. The content is called before modal_frame returns, so it
 * may capture the caller's locals by reference. The outcome only reports what was pressed; closing
 * the dialog is left to the caller.
 */
#include "gui/security/modal_frame.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include "gui/app/dialog_layer.hpp"

namespace quarn::gui {

ModalOutcome modal_frame(GuiApp& app, const ModalLook& look, const std::function<void()>& content) {
  ModalOutcome out;
  // With repeat off, a held key counts in the frame it goes down and not again.
  out.escapes = ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false) ? 1 : 0;

  const ImGuiViewport* screen = ImGui::GetMainViewport();
  const std::string layer_name = "##backdrop." + look.id;
  ImGui::SetNextWindowPos(screen->Pos);
  ImGui::SetNextWindowSize(screen->Size);
  // The window's own background is invisible; the black is painted below with the caller's alpha.
  ImGui::SetNextWindowBgAlpha(0);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0);
  // The layer takes the pointer, so nothing behind it reacts while the dialog shows.
  constexpr ImGuiWindowFlags layer_flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                           ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoFocusOnAppearing |
                                           ImGuiWindowFlags_NoNav | ImGuiWindowFlags_NoBringToFrontOnFocus;
  ImGui::Begin(layer_name.c_str(), nullptr, layer_flags);
  ImGui::GetWindowDrawList()->AddRectFilled(screen->Pos, ImVec2(screen->Pos.x + screen->Size.x, screen->Pos.y + screen->Size.y),
                                            IM_COL32(0, 0, 0, look.backdrop_alpha));
  const ImGuiID layer = ImGui::GetCurrentWindowRead()->ID;
  ImGui::End();
  ImGui::PopStyleVar(3);

  // ImGui takes the id from "###" onward, so a title in another language keeps the same window.
  const std::string window_name = look.title + "###modal." + look.id;
  // The pivot of one half puts the window's middle on the point, and it is set each frame because
  // the window resizes itself to its content.
  ImGui::SetNextWindowPos(ImVec2(screen->Pos.x + screen->Size.x / 2, screen->Pos.y + screen->Size.y / 2),
                          ImGuiCond_Always, ImVec2(0.5f, 0.5f));
  bool open = true;
  constexpr ImGuiWindowFlags window_flags = ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings |
                                            ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoMove;
  // Without a close button ImGui gets no flag to clear, so `closed` stays false. End is due
  // whatever Begin returns.
  if (ImGui::Begin(window_name.c_str(), look.close_button ? &open : nullptr, window_flags)) {
    content();
    ask_frame_to_fit(app);
  }
  app.dialog_windows.push_back(ImGui::GetCurrentWindowRead()->ID);
  ImGui::End();
  app.dialog_windows.push_back(layer);
  out.closed = !open;
  return out;
}

}  // namespace quarn::gui
