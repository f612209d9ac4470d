#pragma once
// Small drawing pieces of the settings page, the speed-test page and the peer speed-test window,
// each one row or box that reports the user's choice through a value it is lent, and the texts
// they show.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/bench/bench_report.hpp"
#include "agent/speedtest/speedtest.hpp"
#include "gui/app/gui_app.hpp"

namespace quarn::gui {

// The hardware test's order: 1 "By speed", 2 "By name", else "Default order" (translated).
std::string bench_order_face(std::uint8_t order);

// The Network and Hardware tab labels; a click writes 0 or 1 to `chosen`.
void speedtest_tabs(ItemTable& items, bool hardware, std::optional<std::uint8_t>& chosen);

// One result column: the caption at 12 points, the dial, the rate at 16 points, each centred in a
// column `column_px` wide (0: left-aligned).
void speed_gauge_column(ItemTable& items, std::string_view caption_key, std::string_view fallback, double rate,
                        float gauge_pt, double full_scale, float column_px = 0);

// What the detail lines under a network result read.
struct ResultDetails {
  std::optional<double> rtt_ms;
  std::optional<std::string> from, to;
  std::string server_label;  // in place of `to` when that is absent
  std::vector<SpeedtestLinkRate> links;
};
// "Ping (RTT) 12.3 ms", "a → b", and one line per link; none for a result without them.
std::vector<std::string> speedtest_result_lines(const ResultDetails& details);
// The lines in small (10.5) dimmed text.
void speedtest_result_details(ItemTable& items, const ResultDetails& details);

// The stored runs and their exports, in the collapsible "Previous runs" section.
void speedtest_history_body(GuiApp& app);

// The report's time and the 150-point order chooser.
void bench_sort_row(ItemTable& items, const BenchReport& report, std::uint8_t& order);

// The peer window's endpoint grid.
struct PeerEndpoint {
  std::optional<std::string> name, address;
};
struct PeerEndpoints {
  PeerEndpoint host, client;
  std::optional<std::uint32_t> rtt_ms;
};
// The name or "—", two spaces, and "· address" when there is one.
std::string peer_endpoint_text(const PeerEndpoint& endpoint);
// "12 ms", or "—".
std::string peer_rtt_text(std::optional<std::uint32_t> rtt_ms);
void peer_speedtest_endpoints(ItemTable& items, const PeerEndpoints& endpoints);

// OK once the test finished, Cancel while it runs, at least 140 × 32 points; a click sets
// `close_requested`.
void peer_speedtest_close_button(ItemTable& items, bool finished, bool& close_requested);

}  // namespace quarn::gui
