#include "gui/pages/dialog_bodies.hpp"

#include <string>

#include <imgui.h>

#include "gui/i18n/i18n.hpp"
#include "agent/report/progress.hpp"
#include "gui/pages/frames.hpp"
#include "gui/pages/transfer_role.hpp"
#include "gui/widgets/fonts.hpp"
#include "gui/widgets/kit.hpp"

namespace quarn::gui {

std::string stop_question(std::size_t queued_jobs) {
  if (queued_jobs == 0)
    return translate_or("activity.stop_body", "The current transfer will stop. Partially received data may remain.");
  const std::string n = std::to_string(queued_jobs);
  return translate_args("activity.stop_queue_body",
                        "The current transfer and {n} queued job(s) will stop. The queue will be cleared.", {{"n", n}});
}

StopWording stop_wording(bool idle, std::size_t queued_jobs) {
  if (!idle || queued_jobs > 0)
    return {translate_or("activity.stop_title", "Stop current transfer?"), stop_question(queued_jobs),
            "activity.stop_confirm", translate_or("activity.stop_confirm", "Stop transfer")};
  return {translate_or("activity.stop_hosting_title", "Stop hosting?"),
          translate_or("activity.stop_hosting_body",
                       "Nothing is being sent right now. The code stops working: anyone who joins with it later finds "
                       "nothing to receive."),
          "activity.stop_hosting_confirm", translate_or("activity.stop_hosting_confirm", "Stop hosting")};
}

bool hosting_idle(const GuiApp& app) {
  if (stop_role(transfer_role(app.transfer_page), transfer_role(app.page)) != TransferRole::Hosting) return false;
  return app.transfer.with([](const SessionStatus& s) {
    if (s.state == SESSION_CONNECTING) return true;  // waiting for a receiver
    if (s.state != SESSION_CONNECTED) return false;
    if (!s.route.empty() || s.counts.total_chunks > 0) return false;
    for (const ReceiverRow& r : s.receivers)
      if (r.total_bytes > 0 && r.done_bytes < r.total_bytes) return false;
    return true;
  });
}

StopAnswer draw_stop_dialog_body(GuiApp& app, const StopWording& wording) {
  const float width = 420 * pt_scale();
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width);
  ImGui::TextWrapped("%s", wording.body.c_str());
  app.items.add_text(wording.body);
  ImGui::PopTextWrapPos();
  ImGui::Dummy(ImVec2(0, 12 * pt_scale()));
  StopAnswer answer;
  answer.cancel = kit_button(app.items, "common.cancel", translate_or("common.cancel", "Cancel"));
  ImGui::SameLine();
  ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(185 / 255.0f, 45 / 255.0f, 55 / 255.0f, 1));
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, ImVec4(205 / 255.0f, 60 / 255.0f, 70 / 255.0f, 1));
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, ImVec4(165 / 255.0f, 35 / 255.0f, 45 / 255.0f, 1));
  ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(1, 1, 1, 1));
  answer.stop = kit_button(app.items, wording.confirm_key, wording.confirm);
  ImGui::PopStyleColor(4);
  return answer;
}

void draw_activity_header(const std::function<void()>& title_row, const std::function<void()>& status_line) {
  ImGui::BeginGroup();
  title_row();
  ImGui::EndGroup();
  status_line();
}

void draw_sas_code(GuiApp& app, std::string_view code) {
  sized_text(app.items, code, 34, current_palette().text, fonts().mono);
}

}  // namespace quarn::gui
