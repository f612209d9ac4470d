#pragma once
// Two frame steps that keep the window in step with the running session: the engine's notices
// into the notices list, and the host queue, which ends a job's session once a receiver got its
// files and hosts the next banked job under its own code, until none is left.

#include "gui/app/gui_app.hpp"

namespace quarn::gui {

void collect_transfer_notices(GuiApp& app);

// While the queue runs: once the session is connecting or hosting (the host drops to connecting
// as soon as a receiver leaves) with a completed transfer, the session ends and the oldest job
// starts, or with none left the status reads "queue complete" (done) and the queue stops.
void advance_host_queue(GuiApp& app);

}  // namespace quarn::gui
