#pragma once
// The peer speed test's window content: the 300-point gauge of the rate measured between the two
// peers of a session with its status line, the host's and the client's figures and the ping, and
// the window's buttons.

#include <optional>
#include <string>

#include "gui/app/repaint.hpp"
#include "gui/widgets/kit_items.hpp"

namespace quarn::gui {

enum class PeerGaugeStatus { Average, Measuring, PeerTooOld };

// The line under the gauge: "average" once finished; the spinner while data flows or the peer has
// not yet been given up on; else the notice that the peer's program is too old.
PeerGaugeStatus peer_gauge_status(bool finished, bool data_flowing, bool peer_too_old);

// The gauge and its status line; the scale from the rate by the gauge-scale rule.
void draw_peer_speedtest_gauge(ItemTable& items, double rate, bool finished, bool data_flowing, bool peer_too_old,
                               const RepaintHandle* repaint);

// One side's figures: a value (its public address) and a detail (its location).
struct PeerSide {
  std::optional<std::string> value;
  std::optional<std::string> detail;
};

struct PeerPanelInput {
  double rate = 0;
  bool finished = false;
  bool data_flowing = false;
  bool peer_too_old = false;
  bool started_here = false;  // this side started the test: its figures go on the host row
  PeerSide own, peer;
  std::optional<float> rtt_ms;
};

// "value  · detail", the value alone, or "—" when there is none.
std::string peer_row_text(const PeerSide& side);

// The whole panel; `open` is cleared by OK and by Cancel.
void draw_peer_speedtest_panel(ItemTable& items, const PeerPanelInput& in, bool& open, const RepaintHandle* repaint);

}  // namespace quarn::gui
