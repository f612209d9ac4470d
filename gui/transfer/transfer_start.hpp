#pragma once
// The one place a transfer of the Send or the Receive page starts: refused while one runs, else
// the room code settled, every option gathered from the settings, the shared records replaced and
// the session driver started on the runtime. It returns at once.

#include <cstdint>
#include <optional>

#include "gui/app/gui_app.hpp"
#include "gui/transfer/session_request.hpp"

namespace quarn::gui {

// The options of a start from the application's settings and switches; `offer_taken` says whether
// a person's offer is served (no fan-out, no local-network mode then). Reads the TURN override
// from the environment.
SessionOptions session_options(const GuiApp& app, bool offer_taken, std::optional<std::uint8_t> page = std::nullopt);

// The start for the page shown, or for `page` (the host queue hosts whatever page is shown).
void start_transfer_session(GuiApp& app, std::optional<std::uint8_t> page = std::nullopt);
inline void start_receive_session(GuiApp& app) { start_transfer_session(app); }

}  // namespace quarn::gui
