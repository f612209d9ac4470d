#pragma once
// The small line under a speed-test result: the server, the transport with its streams or links,
// the seconds per direction, when it ran and, when known, this device's public address.

#include <string>

#include "agent/speedtest/speedtest.hpp"
#include "gui/widgets/kit_items.hpp"

namespace quarn::gui {

// "HTTPS ×8", or with multiconnect "QUIC · 3×2": the links (at least 1) and the streams per link
// (at least 1), as the history table names a run's transport.
std::string speedtest_transport_label(const SpeedtestReport& report);

// "Frankfurt · QUIC · 3×2 · 10 s · 14.05 09:30 · IP 203.0.113.7"; without an address it ends with
// the time.
std::string speedtest_detail_text(const SpeedtestReport& report);

// The line at 10.5 points in the dimmed text colour.
void speedtest_detail_line(ItemTable& items, const SpeedtestReport& report);

}  // namespace quarn::gui
