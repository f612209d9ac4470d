/*
 * Shows that a transfer session is already running and lets the user end it, keep it or look at
 * its activity. draw_transfer_conflict picks between a full card and a slim strip by comparing the
 * page the user chose to keep with the page the session belongs to. The card only reports a wish
 * to disconnect through a flag, and the teardown happens after the card has been drawn.
 */
#include "gui/pages/conflict.hpp"

#include <algorithm>
#include <string>

#include <imgui.h>

#include "gui/format/format.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/pages/frames.hpp"
#include "gui/pages/page_bodies.hpp"
#include "gui/transfer/session_updates.hpp"
#include "gui/widgets/bodies/page_bodies.hpp"
#include "gui/widgets/controls.hpp"
#include "gui/widgets/kit.hpp"
#include "gui/widgets/layout.hpp"

namespace quarn::gui {

namespace {

constexpr Rgba DISCONNECT_RED{196, 43, 28, 255};
constexpr Rgba DOT_GREEN{60, 180, 75, 255};

// Converts 8-bit channels to ImGui's 0 to 1 floats, so 255 becomes 1.0.
ImVec4 vec(Rgba c) { return ImVec4(c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, c.a / 255.0f); }

void open_activity_button(GuiApp& app) {
  running_strip_activity_button(app.items, app.show_activity, app.show_speedtest, app.show_contacts);
}

}  // namespace

// Sets disconnect to true on a click and never clears it, so the caller must start it at false.
void draw_conflict_card(GuiApp& app, std::string_view title, bool& disconnect) {
  heading_label(app.items, title);
  const std::string body = translate_or(
      "conflict.body",
      "Disconnect it to work here, or keep it running in the background \xE2\x80\x94 the green dot on the left shows "
      "where it lives, and Activity has the details.");
  ImGui::TextWrapped("%s", body.c_str());  // within the card's width
  app.items.add_text(body);
  ImGui::Dummy(ImVec2(0, 8 * pt_scale()));
  // Four colours are pushed for this one button, and the pop below must match that count.
  ImGui::PushStyleColor(ImGuiCol_Button, vec(DISCONNECT_RED));
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, vec(Rgba{216, 63, 48, 255}));
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, vec(Rgba{176, 33, 18, 255}));
  ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(1, 1, 1, 1));
  if (kit_button(app.items, "conflict.disconnect", translate_or("conflict.disconnect", "Disconnect session")))
    disconnect = true;
  ImGui::PopStyleColor(4);
  ImGui::SameLine();
  // Stores the session's page, so the next frame takes the strip branch in draw_transfer_conflict.
  if (kit_button(app.items, "conflict.keep", translate_or("conflict.keep", "Keep session")))
    app.conflict_kept_page = app.transfer_page;
  ImGui::SameLine();
  open_activity_button(app);
}

void draw_session_strip(GuiApp& app) {
  const float s = pt_scale();
  // One row as tall as its button, the dot and the texts centred on it.
  const float top = ImGui::GetCursorPosY();
  // Relates the default font's size to 15, so a size of 18 gives 1.2. Without a default font the
  // factor is 1.
  const float body_scale = ImGui::GetIO().FontDefault ? ImGui::GetIO().FontDefault->FontSize / 15.0f : 1.0f;
  const float row = std::max(ImGui::GetFrameHeight(), Metrics::interact_height * body_scale);
  const float text_top = top + (row - ImGui::GetTextLineHeight()) / 2;
  // Reserves the dot's column and fixes the row's height. The circle is drawn inside it, centred
  // at 5.5 with radius 4.5, so it covers 1 to 10 of the 11 points.
  ImGui::Dummy(ImVec2(11 * s, row));
  const ImVec2 lo = ImGui::GetItemRectMin();
  ImGui::GetWindowDrawList()->AddCircleFilled(ImVec2(lo.x + 5.5f * s, lo.y + row / 2), 4.5f * s,
                                              ImGui::ColorConvertFloat4ToU32(vec(DOT_GREEN)));
  ImGui::SameLine();
  // Repeated after each SameLine, which returns to the line's own top and would lose the centring.
  ImGui::SetCursorPosY(text_top);
  strong_label(app.items, app.transfer_page != PAGE_SEND
                              ? translate_or("conflict.strip_receive", "Receive session running")
                              : translate_or("conflict.strip_send", "Send session running"));
  const TransferCounts counts = transfer_counts(app);
  const std::uint64_t total = counts.total_bytes;
  // With no known total the progress text is left out, which also avoids dividing by zero.
  if (total > 0) {
    const std::uint64_t done = counts.done_bytes;
    // For 50 of 200 bytes this gives 25. The cast to int below drops the fraction, so 99.9 shows
    // as 99 and 100 appears only when everything is done.
    const double percent = std::clamp(static_cast<double>(done) / static_cast<double>(total) * 100.0, 0.0, 100.0);
    ImGui::SameLine();
    ImGui::SetCursorPosY(text_top);
    muted_label(app.items, std::to_string(static_cast<int>(percent)) + " %  \xC2\xB7  " +
                               format_rate(app.rate_meter.rate_ewma));
  }
  ImGui::SameLine();
  // The button goes back to the row's top instead of the lower text line.
  ImGui::SetCursorPosY(top);
  open_activity_button(app);
}

void draw_transfer_conflict(GuiApp& app) {
  if (app.conflict_kept_page == app.transfer_page) {
    card_frame("conflict.strip", [&] { draw_session_strip(app); }, 12);
    ImGui::Dummy(ImVec2(0, 8 * pt_scale()));
    return;
  }
  const std::string title = app.transfer_page == PAGE_SEND
                                ? translate_or("conflict.send_active_title", "A Send session is running")
                                : translate_or("conflict.receive_active_title", "A Receive session is running");
  bool disconnect = false;
  // The lambda captures by reference, so the flag holds the card's answer once this call returns.
  card_frame("conflict.card", [&] { draw_conflict_card(app, title, disconnect); }, 18);
  if (!disconnect) return;
  // The queue goes first, so the frame loop starts no queued job once the session has stopped.
  app.queue_running = false;
  // Drops the waiting jobs for good; keeping the session leaves them untouched.
  app.job_queue.clear();
  disconnect_session(app);
}

}  // namespace quarn::gui
