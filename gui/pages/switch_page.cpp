/*
 * Navigation state lives in GuiApp as a page number plus five view flags, and the functions here
 * change or read it. Both ways of navigating go through close_views, so opening a view leaves at
 * most one flag set. page_title tests flags before the page, so a view left open would keep its
 * heading after a switch.
 */
#include "gui/pages/switch_page.hpp"

#include "core/code.hpp"
#include "gui/i18n/i18n.hpp"

namespace quarn::gui {

void close_views(GuiApp& app) {
  app.show_settings = app.show_activity = app.show_start = app.show_speedtest = app.show_contacts = false;
}

void open_view(GuiApp& app, bool GuiApp::* view) {
  close_views(app);
  app.*view = true;
}

void switch_page(GuiApp& app, std::uint8_t page) {
  if (app.page == page) {
    close_views(app);
    return;
  }
  app.page = page;
  close_views(app);
  app.page_prompt.reset();
  // Returning here leaves the room code as it was: Send, Cloud, Send keeps the same code, while
  // Send, Receive, Send clears it and generates another.
  if (transfer_active(app) || page == PAGE_CLOUD || page == PAGE_CONNECTIONS || page == PAGE_REQUESTS) return;
  if (page == PAGE_SEND) {
    if (app.room_code.empty()) app.room_code = app.gen_words ? generate_word_code() : generate_code();
  } else {
    app.room_code.clear();
  }
}

SelectionMark selection_mark(const GuiApp& app) {
  SelectionMark m;
  m.page = app.page;
  // Shifts bind tighter than |, so each flag gets its own bit: show_start with show_activity gives
  // 1 | 4 = 5.
  m.views = static_cast<std::uint8_t>(app.show_start | app.show_settings << 1 | app.show_activity << 2 |
                                      app.show_speedtest << 3 | app.show_contacts << 4);
  m.collapsed = app.sidebar_collapsed;
  m.hardware_tab = app.speedtest_hardware_tab;
  m.vpn_dismissed = app.vpn_notice_dismissed;
  m.stop_dialog = app.stop_dialog_open;
  m.show_start_page = app.settings.show_start_page;
  m.notices = app.notices.size();
  m.room_code = app.room_code;
  return m;
}

std::string page_title(const GuiApp& app) {
  if (app.show_settings) return translate_or("settings.title", "Settings");
  if (app.show_activity) return translate_or("nav.activity", "Activity");
  if (app.show_speedtest) return translate_or("speedtest.title", "Speed test");
  if (app.show_contacts) return translate_or("nav.contacts", "Contacts");
  // Reached also when only show_start is set, which has no heading of its own.
  switch (app.page) {
    case PAGE_RECEIVE:
      return translate_or("page.receive_title", "Receive files");
    case PAGE_CLOUD:
      return translate_or("cloud.title", "qCloud");
    case PAGE_CONNECTIONS:
      return translate_or("nav.connections", "Storages");
    case PAGE_REQUESTS:
      return translate_or("request.title", "Request files");
    default:
      return translate_or("page.send_title", "Send files");
  }
}

}  // namespace quarn::gui
