#include "gui/app/dialog_layer.hpp"

#include <ranges>

#include <imgui.h>
#include <imgui_internal.h>

namespace quarn::gui {

void note_dialog_window(GuiApp& app) {
  if (ImGuiWindow* w = ImGui::GetCurrentWindowRead()) app.dialog_windows.push_back(w->ID);
}

void raise_dialog_windows(GuiApp& app) {
  for (unsigned id : std::views::reverse(app.dialog_windows))
    if (ImGuiWindow* w = ImGui::FindWindowByID(id)) ImGui::BringWindowToDisplayFront(w);
}

}  // namespace quarn::gui
