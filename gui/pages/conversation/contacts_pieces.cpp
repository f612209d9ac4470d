#include "gui/pages/conversation/contacts_pieces.hpp"

#include <algorithm>

#include <imgui.h>

#include "gui/pages/frames.hpp"

namespace quarn::gui {

void contacts_search_results(ItemTable& items, float width, const ContactSearch& search,
                             std::optional<std::string>& target) {
  const float s = pt_scale();
  const float w = std::max(width, SEARCH_RESULTS_MIN_PT * s);
  // The area is as tall as its rows were in the frame before, from 64 pt up to 180 pt, then scrolls.
  ImGuiStorage* storage = ImGui::GetStateStorage();
  const ImGuiID key = ImGui::GetID("contacts.search_results.height");
  const float content = storage->GetFloat(key, SEARCH_RESULTS_MIN_PT * s);
  const float height = std::clamp(content, SEARCH_RESULTS_MIN_PT * s, SEARCH_RESULTS_MAX_PT * s);
  ImGui::BeginChild("contacts.search_results", ImVec2(w, height), false);
  const ImVec2 min = ImGui::GetWindowPos(), size = ImGui::GetWindowSize();
  items.add_item({"contacts.search_results", {}, {}, {min.x, min.y, size.x, size.y}, true});
  contact_search_list(items, search, target);
  const float used = ImGui::GetCursorPosY();
  ImGui::EndChild();
  storage->SetFloat(key, used);
}

}  // namespace quarn::gui
