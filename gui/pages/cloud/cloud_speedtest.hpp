#pragma once
// The cloud view's speed test: the task around the client's run (four streams, phases into the
// view's shared phase text, a cancellation that still cleans up), the window's body (the phase
// line while it runs; the head line, three gauge cards on one full scale and the stored note
// after), and the line of the record stored for this hub with its "Forget measurement" button.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cloud/speedtest.hpp"
#include "gui/app/gui_app.hpp"
#include "gui/state/cloud_tab.hpp"
#include "gui/widgets/kit_items.hpp"

namespace quarn::gui {

// The streams the view's test asks for.
inline constexpr std::uint32_t CLOUD_SPEEDTEST_STREAMS = 4;
// The gauge width of each result card, the space between cards and the row of three, in points.
inline constexpr float CLOUD_SPEEDTEST_GAUGE = 168;
inline constexpr float CLOUD_SPEEDTEST_GAP = 8;
inline constexpr float CLOUD_SPEEDTEST_ROW = 3 * (CLOUD_SPEEDTEST_GAUGE + 16) + 2 * CLOUD_SPEEDTEST_GAP;

// One result card: its title, the lane under it, the rate its gauge shows and the detail line.
struct SpeedCard {
  std::string title;
  std::string subtitle;
  double rate = 0;
  std::string detail;
};

// The phase line's text for the run's phase code; an unknown or empty code reads "testing…".
std::string speedtest_phase_text(std::string_view code);
// The gauges' one full scale for a result in the display unit: 1,000 up to 980, then 10,000 up
// to 9,800, 100,000 up to 98,000, else 1,000,000.
double speedtest_full_scale(const quarn::cloud::SpeedtestRecord& result, bool bytes_mode);
// How long ago `at` was at Unix time `now`: "earlier", "just now", "{n} h ago", "{n} days ago".
std::string speedtest_age_text(std::int64_t at, std::uint64_t now);
// The stored record's line.
std::string stored_speedtest_text(const std::optional<quarn::cloud::SpeedtestRecord>& stored, std::uint64_t now);

// Whether a closed test is still cleaning up (the start control stays off meanwhile).
bool speedtest_winding_down(const CloudTab& tab);

// --- Drawing, inside a frame ---

// "Speedtest · {mb} MiB × {n} parallel".
void speedtest_heading(ItemTable& items, std::uint64_t mb, std::uint32_t streams);
// The three cards in three equal columns of a row `width_pt` wide (8 pt between them), each
// card's lines and gauge centred in its column, all gauges on `full_scale`. The cards are
// recorded as "cloud.st_card.<i>" and their gauges as "cloud.st_gauge.<i>".
void speedtest_result_columns(ItemTable& items, std::span<const SpeedCard, 3> cards, double full_scale,
                              float width_pt);
// The window's close button, at least 140 × 32 pt on the selection colour: Cancel while the test
// runs, OK after. True when clicked or activated from the keyboard.
bool speedtest_close_button(ItemTable& items, bool running);
// The spinner and the phase text of the running test.
void draw_cloud_speedtest_phase(CloudTab& tab, GuiApp& app);
// The stored record's line and its Forget button (ForgetSpeedtests), off while `busy`.
void stored_speedtest_line(const std::optional<quarn::cloud::SpeedtestRecord>& stored, bool busy, ItemTable& items,
                           CloudSlot& slot);

}  // namespace quarn::gui
