#pragma once
// The status bar row inside the bottom panel: the state badge, the code to compare (or the verified
// peer), the network path, the firewall shield, the plan's usage line and, against the right edge,
// the rate-and-link meter. Everything is drawn from this frame's snapshot and copies taken under
// short locks; four pieces are clickable.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "gui/app/gui_app.hpp"
#include "gui/format/upper_case.hpp"
#include "gui/shell/frame.hpp"
#include "gui/widgets/kit_items.hpp"
#include "gui/widgets/palette.hpp"

namespace quarn::gui {

// The colours of every state dot, the path label, the shield and the link badge.
inline constexpr Rgba STATUS_GREEN{60, 180, 75, 255};
inline constexpr Rgba STATUS_AMBER{220, 170, 30, 255};
inline constexpr Rgba STATUS_RED{210, 70, 70, 255};
inline constexpr Rgba STATUS_GREY{160, 160, 160, 255};

struct StateBadge {
  std::string_view key;
  std::string_view fallback;
  Rgba colour;
};
// The badge of a session state. Connected hosts when `role_page` (the transfer's page while it has
// one, else the current page) is the Send page.
StateBadge state_badge(std::uint8_t state, std::uint8_t role_page);

// What the network indicator is drawn from.
struct NetworkInputs {
  std::uint8_t state = SESSION_IDLE;
  bool lan = false;
  bool relayed = false;
  std::uint8_t transport_kind = 0;  // 0 not known yet, 1 QUIC, anything else TLS over TCP
  bool ipv6 = false;
  bool cloud_line_flag = false;          // the Cloud or Requests page shows, nothing covers it
  std::optional<std::string> cloud_line;  // the cloud page's transport line, when it has one
};

struct NetworkLabel {
  std::string text;
  std::optional<Rgba> dot;  // only while connected
  bool ipv6_tag = false;    // "IPv6" follows the text
  bool cloud = false;       // the text is the cloud line (weak, with its own tip)
  bool weak = false;
};
NetworkLabel network_label(const NetworkInputs& in);

// The indicator itself: the dot and text while connected (and "IPv6"), else the cloud line with its
// tip, else "—". Gives the rectangle it used, in pixels.
KitRect status_bar_network(ItemTable& items, const NetworkInputs& in);

// The Connection window's path text: as the indicator while connected, " · IPv6" appended; "—"
// otherwise.
std::string connection_path_text(std::uint8_t state, bool lan, bool relayed, std::uint8_t transport_kind, bool ipv6);

// Whether the indicator may show the cloud line: the Cloud or Requests page, with no settings,
// activity or speed-test view over it.
bool show_cloud_protocol(const GuiApp& app);


// "Verified @tag", the handle with its unsafe characters as escapes.
std::string verified_peer_text(std::string_view tag);

// "Plan: PRO · Storage: 1.0 GB / unlimited · ⬆ … · ⬇ …"; none without a plan.
std::optional<std::string> usage_line_text(const AccountUsage& usage);

// The row of the bar, in the panel the frame loop opened.
void draw_status_bar(const StatusSnapshot& snapshot, GuiApp& app, Frame& frame);

}  // namespace quarn::gui
