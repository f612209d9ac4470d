/*
 * Draws one row of large controls and turns their clicks into transfer actions within the same
 * frame. transfer_action_row branches on `running`: an idle row gets the start buttons, a running
 * one gets the stop button and, after the route switch, the speed test. State is kept in GuiApp,
 * so a click on one control is already seen by the code drawn after it. route_switch comes before
 * the speed test and the closing cursor fix because both need the row top it returns.
 */
#include "gui/pages/action_row.hpp"

#include <algorithm>
#include <chrono>

#include <imgui.h>

#include "core/clock.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/pages/code_form.hpp"
#include "gui/pages/frames.hpp"
#include "gui/pages/offer_lines.hpp"
#include "gui/pages/page_bodies.hpp"
#include "gui/transfer/transfer_start.hpp"
#include "gui/pages/transfer_role.hpp"
#include "gui/widgets/bodies/page_bodies.hpp"
#include "gui/widgets/controls.hpp"
#include "gui/widgets/kit.hpp"

namespace quarn::gui {

namespace {

// Sizes are in points and get multiplied by pt_scale() where they are used. The widths and heights
// are minimums, since big_button grows to fit a longer translation.
constexpr float PRIMARY_W = 200, PRIMARY_H = 40, STOP_W = 140, STOP_H = 40, SPEEDTEST_GAP = 16, ROUTE_GAP = 16;

// ImGui takes colour channels from 0 to 1, so STOP_RED's red of 185 becomes about 0.73.
ImVec4 vec(Rgba c) { return ImVec4(c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, c.a / 255.0f); }

// A button of at least `w` × `h` points, recorded under its key (and `id`, when given: the sidebar
// uses the same keys).
bool big_button(GuiApp& app, const char* key, const std::string& label, bool enabled, float w, float h,
                const char* id = nullptr) {
  const float s = pt_scale();
  const ImGuiStyle& style = ImGui::GetStyle();
  const ImVec2 text = ImGui::CalcTextSize(label.c_str());
  // At scale 1, a label 230 wide with a frame padding of 8 needs 246, so a 200-point button
  // becomes 246 wide. A `w` of 0 leaves the width to the label alone.
  const ImVec2 size(std::max(w * s, text.x + 2 * style.FramePadding.x), std::max(h * s, text.y + 2 * style.FramePadding.y));
  if (!enabled) ImGui::BeginDisabled();
  // ImGui hides the text from "##" on but hashes it into the widget's ID, so the key keeps buttons
  // with equal labels apart.
  const bool clicked = ImGui::Button((label + "##" + key).c_str(), size);
  if (!enabled) ImGui::EndDisabled();
  // These calls describe the last item submitted, so no other widget may come between the button
  // and this line.
  const ImVec2 min = ImGui::GetItemRectMin(), rect = ImGui::GetItemRectSize();
  app.items.add_item({id ? id : key, key, label, {min.x, min.y, rect.x, rect.y}, enabled});
  return clicked && enabled;
}

// Needs send_catalog to be set. The lock covers just this one look at the entries, so the answer
// holds for the moment it is taken.
bool catalog_empty(const GuiApp& app) {
  std::lock_guard lock(app.send_catalog->entries_mutex);
  return app.send_catalog->catalog_entries.empty();
}

bool session_receives(const GuiApp& app) { return app.session_target && app.session_target->incoming; }

void primary(GuiApp& app, bool enabled) {
  const bool send = app.page == PAGE_SEND;
  const char* key = send ? "lan.send" : "lan.receive";
  if (!big_button(app, key, translate_or(key, send ? "Send" : "Receive"), enabled, PRIMARY_W, PRIMARY_H,
                  "action.primary"))
    return;
  // Three cases follow. With no session target, a person gets an offer and a code starts a
  // session. With an incoming target, sending to a person makes a new offer, as that session runs
  // the other way. In the remaining cases the existing target is used and the session starts
  // directly.
  const bool by_tag = tag_send(app);
  if (!app.session_target) {
    if (by_tag)
      create_tag_offer(app);
    else
      start_transfer_session(app);
  } else if (by_tag && session_receives(app)) {
    create_tag_offer(app);
  } else {
    // An earlier offer is dropped before the session starts, so offer_waiting no longer counts it.
    if (by_tag) app.outgoing_offer.reset();
    start_transfer_session(app);
  }
}

// Returns the row's top, where the items after the switch start.
float route_switch(GuiApp& app, bool running) {
  std::string tip = translate_or("web.route_hint", "Off: internet with automatic fallback. On: local network only.") +
                    "\n\n" + translate_or("lan.hint", "Both sides switch to LAN and share the code.");
  if (running) tip += "\n\n" + translate_or("settings.applies_next_transfer", "Available after the current transfer");
  const auto hover = [&] {
    // Disabled items don't normally count as hovered; the flag keeps the tooltip available while a
    // transfer runs.
    if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) ImGui::SetTooltip("%s", tip.c_str());
  };
  const Palette& p = current_palette();
  Rgba dim = p.text;
  // An alpha of 120 out of 255 draws the route not chosen at a little under half strength.
  dim.a = 120;
  const auto label = [&](const char* key, const char* english, bool chosen) {
    const std::string text = translate_or(key, english);
    ImGui::PushStyleColor(ImGuiCol_Text, vec(chosen ? p.text : dim));
    const bool clicked = ImGui::Selectable((text + "##" + key).c_str(), false, 0, ImGui::CalcTextSize(text.c_str()));
    ImGui::PopStyleColor();
    hover();
    const ImVec2 min = ImGui::GetItemRectMin(), rect = ImGui::GetItemRectSize();
    app.items.add_item({key, key, text, {min.x, min.y, rect.x, rect.y}, !running});
    return clicked && !running;
  };
  // The switch and its labels sit on the middle of the row's 40-point buttons.
  ImGui::SameLine(0, ROUTE_GAP * pt_scale());
  // Read after SameLine, when the cursor is back at the top of the buttons, and before the
  // centring below moves it.
  const float top = ImGui::GetCursorPosY();
  // With a scale of 1 and a frame height of 20, the switch moves down (40 - 20) / 2 = 10. A frame
  // taller than the buttons gives 0, not a shift upwards.
  ImGui::SetCursorPosY(top + std::max(0.0f, (PRIMARY_H * pt_scale() - ImGui::GetFrameHeight()) / 2));
  ImGui::AlignTextToFramePadding();
  if (running) ImGui::BeginDisabled();
  // The labels set a fixed route while the switch flips it, so clicking the label already chosen
  // changes nothing. `internet` is computed after this click, so the switch shows the new route in
  // the same frame.
  if (label("tabs.lan", "LAN", app.local_network)) app.local_network = true;
  ImGui::SameLine();
  bool internet = !app.local_network;
  if (toggle_switch(app.items, "route.switch", internet, &app.repaint).changed && !running)
    app.local_network = !internet;
  hover();
  ImGui::SameLine();
  if (label("nav.route_internet", "Internet", !app.local_network)) app.local_network = false;
  if (running) ImGui::EndDisabled();
  app.items.add_text(tip);
  return top;
}

void speed_test_button(GuiApp& app, float row_top) {
  // Takes the session state and the download flag in one visit, so that both describe the same
  // moment. File state 1 is the one for which receive_lines shows a percentage.
  const auto status = app.transfer.with([](const SessionStatus& s) {
    bool downloading = false;
    for (const FileRow& f : s.files) downloading |= f.state == 1;
    return std::pair{s.state, downloading};
  });
  const bool connected = status.first == SESSION_CONNECTED;
  const bool testing = app.progress && app.progress->speedtest_running.load();
  const bool peer_takes = app.progress && app.progress->peer_st_invite.load();
  const bool send = app.page == PAGE_SEND;
  // The sending side needs the peer to have announced that it takes invitations; the receiving
  // side must have no file in state 1. Either way the session must be connected and no test
  // running.
  const bool enabled = connected && !testing && (send ? peer_takes : !status.second);
  ImGui::SameLine(0, SPEEDTEST_GAP * pt_scale());
  // SameLine alone would leave this button at the lowered height of the centred switch.
  ImGui::SetCursorPosY(row_top);
  const std::string label = translate_or("client.speedtest", "\xE2\x9A\xA1 Speedtest");
  const bool clicked = big_button(app, "client.speedtest", label, enabled, 0, PRIMARY_H);
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
    // The text about the peer appears just when the peer is what holds the button back. Before the
    // connection stands, the ordinary tip is shown.
    const std::string tip =
        send && connected && !peer_takes
            ? translate_or("speedtest.peer_old",
                           "The other side's quarn is too old for a host-started test \xE2\x80\x94 ask "
                           "them to press Speedtest, or update their quarn.")
            : translate_or("client.speedtest_tip", "Measure throughput to the host (nothing is written to disk)");
    ImGui::SetTooltip("%s", tip.c_str());
    app.items.add_text(tip);
  }
  if (!clicked) return;
  if (send) {
    // The host's next look at its flags invites the receiver to the test.
    if (app.host_flags) app.host_flags->invite_requested = true;
  } else if (app.file_requests && app.file_requests->size() < FILE_REQUEST_CAPACITY) {
    // A stop left from an earlier run is not this one's (the receiving phase keeps a stop that
    // comes before it begins).
    if (app.progress) app.progress->speedtest_cancel.store(false);
    (void)app.file_requests->offer({SPEED_TEST_SELECTION});
  }
  start_speedtest_run(app);
}

}  // namespace

bool tag_send(const GuiApp& app) {
  return app.page == PAGE_SEND && app.own_tag && app.tag_enabled && app.send_to_person;
}

// Every state other than "accepted" counts as waiting, so an offer blocks a new start by tag until
// it is accepted or removed.
bool offer_waiting(const GuiApp& app) {
  return app.offer_sending || (app.outgoing_offer && app.outgoing_offer->state != "accepted");
}

bool start_enabled(const GuiApp& app, bool running) {
  if (running) return false;
  if (app.page == PAGE_SEND) {
    // A send to a person ignores room_code. It needs files, no waiting offer, and either a chosen
    // tag or a session target that is outgoing.
    if (tag_send(app))
      return !catalog_empty(app) && !offer_waiting(app) &&
             (app.target_tag || (app.session_target && !app.session_target->incoming));
    return app.room_code.size() >= MIN_CODE_BYTES && !catalog_empty(app);
  }
  if (app.save_dir.empty()) return false;
  // An incoming session can replace a code of full length, but just while the field is empty or
  // holds a "t#" code. Something else typed there that is too short keeps the button off, even
  // with that session set.
  return app.room_code.size() >= MIN_CODE_BYTES ||
         (session_receives(app) && (app.room_code.empty() || app.room_code.starts_with("t#")));
}

void transfer_action_row(GuiApp& app, Frame& frame, bool running) {
  const bool send = app.page == PAGE_SEND;
  const bool enabled = start_enabled(app, running);
  if (!running) {
    primary(app, enabled);
    // Sending to a person goes by offer, so there is no code to copy and this button is left out.
    if (send && !tag_send(app)) {
      ImGui::SameLine();
      if (big_button(app, "host.send_copy", translate_or("host.send_copy", "Send and copy code"), enabled, 0, PRIMARY_H)) {
        start_transfer_session(app);
        // Only a session that started has the fresh code to hand over.
        if (transfer_active(app)) {
          frame.set_clipboard_text(app.room_code);
          app.toast = std::pair{translate_or("common.copied", "Copied to clipboard"), app_clock().mono_now()};
        }
      }
    } else if (!send) {
      ImGui::SameLine();
      // The button stays enabled without a valid code or folder, because the code is known only
      // after the click. The conditions are therefore checked below.
      if (big_button(app, "client.paste_receive", translate_or("client.paste_receive", "Paste code and receive"), true,
                     0, PRIMARY_H)) {
        // A clipboard without text starts nothing, rather than a session with the old code.
        if (auto text = frame.clipboard_text()) {
          app.room_code = trim_unicode_white_space(*text);
          // The pasted text has replaced room_code by now, even if it is too short or no save
          // folder is set; just the start is held back.
          if (app.room_code.size() >= MIN_CODE_BYTES && !app.save_dir.empty()) start_transfer_session(app);
        }
      }
    }
  } else {
    // The session may belong to the other page than the one shown, so the label is chosen from
    // both roles.
    const StopLabel stop = transfer_stop_label(transfer_role(app.transfer_page), transfer_role(app.page));
    ImGui::PushStyleColor(ImGuiCol_Button, vec(STOP_RED));
    if (big_button(app, stop.key, translate_or(stop.key, stop.english), true, STOP_W, STOP_H))
      app.stop_dialog_open = true;
    ImGui::PopStyleColor();
  }
  const float row_top = route_switch(app, running);
  if (running) speed_test_button(app, row_top);
  // The centred switch's baseline must not make the row taller than its buttons.
  const float row_end = row_top + PRIMARY_H * pt_scale() + ImGui::GetStyle().ItemSpacing.y;
  // With a row top of 100, a scale of 1 and a spacing of 4, the next row starts no lower than 144.
  // A cursor already above that is left alone.
  if (ImGui::GetCursorPosY() > row_end) ImGui::SetCursorPosY(row_end);
}

}  // namespace quarn::gui
