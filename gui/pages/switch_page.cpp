#include "gui/pages/switch_page.hpp"

#include "core/code.hpp"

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
  if (transfer_active(app) || page == PAGE_CLOUD || page == PAGE_CONNECTIONS || page == PAGE_REQUESTS) return;
  if (page == PAGE_SEND) {
    if (app.room_code.empty()) app.room_code = app.gen_words ? generate_word_code() : generate_code();
  } else {
    app.room_code.clear();
  }
}

}  // namespace quarn::gui
