#pragma once
// The start page that covers the central panel: a running-transfer row, the VPN notice, the title,
// three large cards that lead to Send, Receive and Request files, and the how-it-works and tips
// cards; below its scroll area the footer with the show-at-startup box and the firewall card.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "gui/app/gui_app.hpp"
#include "gui/shell/frame.hpp"

namespace quarn::gui {

void draw_start_page(GuiApp& app, Frame& frame, bool transfer_active, float scroll_height);
void draw_start_footer(GuiApp& app);

// The green dot, "A transfer is already running", Open activity, and the stop button of the
// transfer's page (Send or Receive only).
void draw_running_row(GuiApp& app);

// How many cards a row holds and how wide each is, for an available width in points.
struct StartCardLayout {
  int per_row = 1;
  float card_width = 0;
};
StartCardLayout start_card_layout(float width);

// A clipboard text (trimmed first) that names a room: 26 to 120 bytes of upper-case base32, or at
// least twelve lower-case words joined by single hyphens.
bool is_room_code_text(std::string_view text);

// Whether an adapter's name looks like a VPN's, and the first such interface of the list.
bool looks_like_vpn(std::string_view name);
std::optional<std::string> find_vpn_interface(std::span<const NetInterface> interfaces);

// The Receive card's click: the Receive page, then, with a save folder and no transfer running, a
// room code from the clipboard starts receiving at once.
void receive_from_clipboard(GuiApp& app, Frame& frame, bool transfer_active);

}  // namespace quarn::gui
