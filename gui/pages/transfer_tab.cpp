/*
 * Lays out the page body from top to bottom and decides which parts show. The Storages page and a
 * transfer that belongs to the other page each replace the whole form, so they return early.
 * Otherwise the form is drawn, and below it whatever the session's state calls for.
 */
#include "gui/pages/transfer_tab.hpp"

#include <algorithm>
#include <utility>

#include <imgui.h>

#include "gui/app/view_helpers.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/pages/code_form.hpp"
#include "gui/pages/frames.hpp"
#include "gui/pages/offer_lines.hpp"
#include "gui/pages/page_bodies.hpp"
#include "gui/pages/receive_page.hpp"
#include "gui/pages/send_page.hpp"
#include "gui/pages/transfer_panel_pieces.hpp"
#include "gui/pages/transfer_status.hpp"
#include "gui/widgets/controls.hpp"
#include "gui/widgets/kit.hpp"

namespace quarn::gui {

namespace {

void space(float points) { ImGui::Dummy(ImVec2(0, points * pt_scale())); }

void separator() {
  space(6);
  ImGui::Separator();
  space(6);
}

}  // namespace

std::optional<std::string> code_length_warning(std::string_view code) {
  // The length is counted in bytes, so a letter outside ASCII counts more than once.
  if (code.empty() || code.size() >= MIN_CODE_BYTES) return std::nullopt;
  return translate_args("form.code_min", "Code needs \xE2\x89\xA5 {n} characters.", {{"n", std::to_string(MIN_CODE_BYTES)}});
}

// A room of 1000 pt gives 530; anything under 750 gives the floor of 280.
float transfer_form_width(float available) { return std::max(available - 470, 280.0f); }
// A room of 400 pt gives 250; the list stops growing at 670 pt of room.
float transfer_list_height(float available) { return std::clamp(available - 150, 120.0f, 520.0f); }

void draw_transfer_tab(GuiApp& app, Frame& frame, bool active) {
  update_download_url(app);
  notice_frame(app);
  if (app.page == PAGE_CONNECTIONS) return draw_storage_view(app);
  if (active && app.transfer_page != PAGE_NONE && app.transfer_page != app.page) return draw_transfer_conflict(app);

  const bool send = app.page == PAGE_SEND;
  // send_to_person counts only together with this flag, since it can still be set while the
  // chooser is not shown, as on the Receive page.
  const bool chooser = send && app.own_tag && app.tag_enabled;
  if (chooser) {
    send_target_chooser(app.items, !active, app.send_to_person);
    space(6);
  }
  if (app.page == PAGE_RECEIVE) draw_incoming_offers(app);
  if (!(chooser && app.send_to_person))
    if (auto warning = code_length_warning(app.room_code)) coloured_label(app.items, *warning, CODE_WARNING_AMBER);

  space(10);
  transfer_panel_entry(app, frame, active, chooser && app.send_to_person);

  // Both values come from one visit under the lock, so the text flag belongs to the state it is
  // tested with.
  const auto [state, has_text] =
      app.transfer.with([](const SessionStatus& st) { return std::pair(st.state, !st.status_text.empty()); });
  // A connecting session without text is left out, or a separator would stand above an empty line.
  if (state == SESSION_FAILED || (state == SESSION_CONNECTED && send) || (state == SESSION_CONNECTING && has_text)) {
    separator();
    draw_status_line(app);
  } else if (state == SESSION_CONNECTED) {
    separator();
    draw_receive_files(app);
    // On the Receive page the status line is handed over as a callback, to go below the list of
    // received files.
    draw_below_receive_list(app, [&] {
      separator();
      draw_status_line(app);
    });
  }
}

}  // namespace quarn::gui
