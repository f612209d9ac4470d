#pragma once
// Bodies the frame loop's dialogs and the activity page draw: the stop question, the activity
// header, and the security code itself.

#include <functional>
#include <string>
#include <string_view>

#include "gui/app/gui_app.hpp"

namespace quarn::gui {

// The stop confirmation's title, question and confirm button.
struct StopWording {
  std::string title;
  std::string body;
  const char* confirm_key;
  std::string confirm;
};

// The stop confirmation's body, at most 420 pt wide: the wording's question, 12 pt, and the row of
// Cancel and the wording's confirm button.
struct StopAnswer {
  bool cancel = false;
  bool stop = false;
};
StopAnswer draw_stop_dialog_body(GuiApp& app, const StopWording& wording);

// The stop question's text for the queue's length.
std::string stop_question(std::size_t queued_jobs);

// A host with nothing moving and no jobs queued is asked whether to stop hosting its code; any
// other session, whether to stop the transfer (and the queue, when jobs wait).
StopWording stop_wording(bool hosting_idle, std::size_t queued_jobs);
// The session is a host's, no receiver is connected and nothing moves: waiting for a receiver,
// one-receiver hosting without a route or counts, a fan-out host without a row mid-file.
bool hosting_idle(const GuiApp& app);

// The activity page's header: one row in which `title_row` draws the transfer's direction and
// title, then `status_line` below it (both the activity page's).
void draw_activity_header(const std::function<void()>& title_row, const std::function<void()>& status_line);
// The security code at 34 pt.
void draw_sas_code(GuiApp& app, std::string_view code);

}  // namespace quarn::gui
