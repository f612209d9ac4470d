#include "gui/app/dropped_files.hpp"

#include "gui/pages/send_page.hpp"
#include "gui/pages/send_scan.hpp"
#include "gui/pages/switch_page.hpp"

namespace quarn::gui {

void handle_dropped_files(GuiApp& app, Frame& frame) {
  // The Send page's chooser and scans finish between frames; their results land here first.
  take_picked_paths(app);
  take_scan_reports(app);
  if (frame.dropped_paths.empty()) return;
  // Only the Send page takes drops into the send list, also while a view covers it.
  if (app.page == PAGE_SEND) {
    scan_send_catalog(app, frame.dropped_paths);
    if (app.show_start) switch_page(app, PAGE_SEND);
  }
}

void draw_drop_overlay(GuiApp&, Frame&) {}

}  // namespace quarn::gui
