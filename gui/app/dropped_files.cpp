/*
 * Collects what the file choosers and scans have finished, routes dropped paths by the current
 * page, and draws the hint shown while files hover over the window. Dropped paths go to the send
 * list or become cloud uploads. The hint is chosen by the same tests of page, covering view and
 * cloud readiness as the drop itself, so the two have to change together or the overlay would
 * promise a drop that does nothing.
 */
#include "gui/app/dropped_files.hpp"

#include <system_error>

#include <imgui.h>

#include "gui/app/receive_start.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/pages/cloud/cloud_transfers.hpp"
#include "gui/pages/contacts/chat_gate.hpp"
#include "gui/pages/send_page.hpp"
#include "gui/pages/send_scan.hpp"
#include "gui/pages/switch_page.hpp"
#include "gui/pages/frames.hpp"

namespace quarn::gui {

namespace {

// A view can cover a page while app.page keeps its value, so testing the page alone would let a
// hidden Cloud page take a drop.
bool view_open(const GuiApp& app) {
  return app.show_settings || app.show_activity || app.show_start || app.show_speedtest || app.show_contacts;
}

// The error_code overload returns false for a path that is gone or unreadable instead of throwing,
// so such a path goes on as a file.
bool is_directory(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

}  // namespace

// "a/b" gives "b" and "a" stays whole, while "a/" and an empty path both fall back to the root's
// name.
std::string cloud_drop_hint(std::string_view cwd) {
  const std::size_t slash = cwd.rfind('/');
  std::string folder(slash == std::string_view::npos ? cwd : cwd.substr(slash + 1));
  if (folder.empty()) folder = translate_or("cloud.root", "Cloud");
  return translate_args("cloud.drop_upload_hint", "Drop to upload into \u201c{folder}\u201d", {{"folder", folder}});
}

void handle_dropped_files(GuiApp& app, Frame& frame) {
  // The choosers and scans finish between frames; their results land here first.
  take_picked_paths(app);
  take_accept_folder(app);
  take_scan_reports(app);
  take_chat_offer_files(app);
  // This return stands after the four calls above because their results must be collected in
  // frames without a drop too.
  if (frame.dropped_paths.empty()) return;
  // The Send page takes drops into the send list, also while a view covers it.
  if (app.page == PAGE_SEND) {
    scan_send_catalog(app, frame.dropped_paths);
    if (app.show_start) switch_page(app, PAGE_SEND);
    return;
  }
  // The Cloud page uploads them into the folder it shows, when nothing else waits there.
  if (app.page == PAGE_CLOUD && !view_open(app)) {
    // Paths dropped while the view is not ready are let go; nothing here keeps them for a later
    // frame.
    if (!cloud_ready_for_drop(app.cloud)) return;
    std::vector<UploadItem> items;
    for (const std::string& path : frame.dropped_paths) items.push_back({path, is_directory(path)});
    upload_dropped_paths(app.cloud, app, std::move(items));
  }
}

std::optional<std::string> drop_overlay_hint(const GuiApp& app) {
  if (app.page == PAGE_SEND) return translate_or("host.drop_hint", "Drop files or folders to add them");
  if (app.page == PAGE_CLOUD && !view_open(app) && cloud_ready_for_drop(app.cloud)) return cloud_drop_hint(app.cloud.cwd);
  return std::nullopt;
}

void draw_drop_overlay(GuiApp& app, Frame& frame) {
  if (!frame.files_hovered) return;
  const std::optional<std::string> hint = drop_overlay_hint(app);
  if (!hint) return;
  const ImVec2 size = ImGui::GetIO().DisplaySize;
  // The foreground list is painted over all windows, so this step can run before the panels and
  // still cover them.
  ImDrawList* draw = ImGui::GetForegroundDrawList();
  draw->AddRectFilled(ImVec2(0, 0), size, IM_COL32(0, 0, 0, 160));
  ImFont* font = ImGui::GetFont();
  const float font_size = 22 * pt_scale();
  const ImVec2 text = font->CalcTextSizeA(font_size, FLT_MAX, 0, hint->c_str());
  draw->AddText(font, font_size, ImVec2((size.x - text.x) / 2, (size.y - text.y) / 2), IM_COL32(255, 255, 255, 255),
                hint->c_str());
  // Text painted straight into a draw list is not recorded by itself; adding it here puts it among
  // the texts of items.json.
  app.items.add_text(*hint);
}

}  // namespace quarn::gui
