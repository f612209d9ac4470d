#pragma once
// The peer speed test's window content: the 300-point gauge of the rate measured between the two
// peers of a session with its status line beside the host's and the client's figures and the ping,
// and the window's close button under both.

#include <cstdint>
#include <optional>
#include <string>

#include "gui/app/repaint.hpp"
#include "gui/pages/speedtest/speedtest_pieces.hpp"
#include "gui/widgets/kit_items.hpp"

namespace quarn::gui {

enum class PeerGaugeStatus { Average, Measuring, PeerTooOld };

// The line under the gauge: "average" once finished; the spinner while data flows or the peer has
// not yet been given up on; else the notice that the peer's program is too old.
PeerGaugeStatus peer_gauge_status(bool finished, bool data_flowing, bool peer_too_old);

// The gauge and its status line; the scale from the rate by the gauge-scale rule.
void draw_peer_speedtest_gauge(ItemTable& items, double rate, bool finished, bool data_flowing, bool peer_too_old,
                               const RepaintHandle* repaint);

struct PeerPanelInput {
  double rate = 0;
  bool finished = false;
  bool data_flowing = false;
  bool peer_too_old = false;
  bool started_here = false;  // this side started the test: its figures go on the host row
  // Each side's public address as its name and its location as its address line.
  PeerEndpoint own, peer;
  std::optional<std::uint32_t> rtt_ms;
};

// A connection's smoothed round-trip time in whole milliseconds, rounded to the nearest.
std::uint32_t peer_rtt_ms(std::uint64_t rtt_ns);

// The host's and the client's figures: this side's on the host row when it started the test.
PeerEndpoints peer_panel_endpoints(const PeerPanelInput& in);

// The whole panel; the close button sets `close_requested`.
void draw_peer_speedtest_panel(ItemTable& items, const PeerPanelInput& in, bool& close_requested,
                               const RepaintHandle* repaint);

}  // namespace quarn::gui
