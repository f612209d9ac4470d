#pragma once
// The window's answer to the transfer engine's security-code question. A peer whose key equals a
// verified pin passes at once when the settings do not insist on asking; every other session puts
// a prompt on the queue the frame draws and waits for the user's answer, at most five minutes.

#include <chrono>

#include "agent/session/sas.hpp"
#include "gui/app/repaint.hpp"
#include "gui/state/app_records.hpp"
#include "gui/state/session_status.hpp"
#include "gui/state/shared.hpp"

namespace quarn::gui {


inline constexpr std::chrono::milliseconds SAS_ANSWER_BOUND = std::chrono::minutes(5);

struct SecurityCodeCells {
  Shared<SasPrompts> prompts;
  Shared<TransferPeer> peer;
  RepaintHandle repaint;
  std::chrono::milliseconds answer_bound = SAS_ANSWER_BOUND;  // tests shorten it
};

// The handler over the cells: true when the code may pass. A prompt that is dropped unanswered (a
// disconnect empties the queue) or not answered within the bound answers false.
SasHandler security_code_handler(SecurityCodeCells cells);

}  // namespace quarn::gui
