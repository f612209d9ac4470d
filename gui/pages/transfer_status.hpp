#pragma once
// The status line under a running session: the relay-throttle warning, the progress bar with its
// two text lines and the likely bottleneck, one row per active link, the receivers of a fan-out
// host, the text of a session connecting again, and the failure text. It keeps nothing between
// frames: one copy of the session's status under its lock, then the transfer's meter and the
// frame's rate meter, read without one.

#include <string>

#include "gui/app/gui_app.hpp"
#include "gui/widgets/palette.hpp"

namespace quarn::gui {

inline constexpr Rgba RELAY_WARNING{220, 160, 60, 255};
inline constexpr Rgba FAILURE_RED{220, 80, 80, 255};
inline constexpr float PROGRESS_BAR_PT = 420;
inline constexpr float RECEIVER_BAR_PT = 140;
// Bytes this session must have moved past its baseline before a bottleneck is named.
inline constexpr std::uint64_t BOTTLENECK_MIN_BYTES = 64ull << 20;

// H:MM:SS from one hour up, else M:SS; "—" for an infinite or undefined time. Negative times are 0.
std::string status_duration(double seconds);

// "  " and the link's name, then its rate, on one row.
void link_rate_row(ItemTable& items, const LinkRate& link);

// "#" and the identity after its last "#", "SAS:", the code, "(via relay)" when relayed, then
// "idle" while the receiver's meter has no total, else a 140 pt bar and its rate.
void receiver_row(ItemTable& items, const ReceiverRow& row);

// The whole line, drawn top to bottom where the page's cursor stands.
void draw_status_line(GuiApp& app);

}  // namespace quarn::gui
