#pragma once
// The speed-test page's network tab: the controls card (server, transport, streams, seconds,
// multiconnect, start and stop), the result card (the live gauge, the failure line or a run's
// result) and the previous runs' table.

#include <optional>

#include "agent/speedtest/speedtest.hpp"
#include "gui/app/gui_app.hpp"

namespace quarn::gui {

// The run the result card shows once no test runs and none failed: the selected history row while
// it exists, else after a finished run the newest; none otherwise.
std::optional<SpeedtestReport> speedtest_shown_run(const SpeedtestSnapshot& snap, std::optional<std::uint32_t> selected);

}  // namespace quarn::gui
