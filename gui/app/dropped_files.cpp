#include "gui/app/dropped_files.hpp"

#include <imgui.h>

#include "gui/app/receive_start.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/pages/send_page.hpp"
#include "gui/pages/send_scan.hpp"
#include "gui/pages/switch_page.hpp"

namespace quarn::gui {

void handle_dropped_files(GuiApp& app, Frame& frame) {
  // The choosers and scans finish between frames; their results land here first.
  take_picked_paths(app);
  take_accept_folder(app);
  take_scan_reports(app);
  if (frame.dropped_paths.empty()) return;
  // Only the Send page takes drops into the send list, also while a view covers it.
  if (app.page == PAGE_SEND) {
    scan_send_catalog(app, frame.dropped_paths);
    if (app.show_start) switch_page(app, PAGE_SEND);
  }
}

void draw_drop_overlay(GuiApp& app, Frame& frame) {
  if (!frame.files_hovered || app.page != PAGE_SEND) return;
  const std::string hint = translate_or("host.drop_hint", "Drop files or folders to add them");
  const ImVec2 size = ImGui::GetIO().DisplaySize;
  ImDrawList* draw = ImGui::GetForegroundDrawList();
  draw->AddRectFilled(ImVec2(0, 0), size, IM_COL32(0, 0, 0, 120));
  const ImVec2 text = ImGui::CalcTextSize(hint.c_str());
  draw->AddText(ImVec2((size.x - text.x) / 2, (size.y - text.y) / 2), IM_COL32(255, 255, 255, 255), hint.c_str());
  app.items.add_text(hint);
}

}  // namespace quarn::gui
