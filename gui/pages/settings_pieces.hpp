#pragma once
// The settings page's controls: the connection group with its option lists and speed-limit row,
// the language list, the account panel's signed-out header and the clear-diagnostics button. Each
// edits a field of the application record at once; the frame's settings saver writes the file.

#include <cstdint>
#include <string>
#include <string_view>

#include "gui/app/gui_app.hpp"

namespace quarn::gui {

// The connection policies in their list order.
enum RoutePolicy : std::uint8_t { ROUTE_AUTO = 0, ROUTE_DIRECT = 1, ROUTE_RELAY = 2, ROUTE_TURN = 3 };

// The policy the three route flags stand for: TURN, then Relay, then Direct, else Automatic.
RoutePolicy route_policy(const AppSettings& settings);
// The flags written back from one policy: exactly its own set, the others cleared.
void store_route_policy(AppSettings& settings, RoutePolicy policy);

// The four cipher names, shown as they are in every language.
inline constexpr std::string_view CIPHER_NAMES[] = {"Auto (negotiate best)", "AES-128-GCM", "AES-256-GCM",
                                                    "ChaCha20-Poly1305"};

// A check box recorded in the item table under its key; true in the frame it changed `value`.
bool settings_checkbox(ItemTable& items, std::string_view key, std::string_view label, bool& value,
                       bool enabled = true);

// The drop-down lists' entries, each a selectable value selected when equal; true in the frame
// the value changed.
bool route_policy_options(ItemTable& items, std::uint8_t& policy);
bool cipher_options(ItemTable& items, std::uint8_t& cipher);
// The compression drop-downs' faces: codec 2 "lz4", else "zstd"; level 0 "fast", 1 "default",
// else "max" (translated).
std::string_view codec_face(std::uint8_t codec);
std::string level_face(std::uint8_t level);
// The codec (90 points wide) and level drop-downs, both greyed while compression is off; a choice in
// either list sets `settings_changed`.
void compression_pickers(ItemTable& items, bool on, std::uint8_t& codec, std::uint8_t& level, bool& settings_changed);

// "auto" first, then the nine languages by their own names.
bool language_options(ItemTable& items, std::string& language);

// "Speed limit:", a drag field over 0 to 100,000 Mbit/s, and "(unlimited)" while it is 0 or less.
void speed_limit_row(ItemTable& items, double& mbps, bool enabled = true);

// The connection group, greyed and inert unless `enabled`; `policy` is this frame's derived value.
void connection_settings_group(GuiApp& app, bool enabled, std::uint8_t policy);

// "Not signed in" emphasised over the sign-in hint, small and dimmed.
void not_signed_in_block(ItemTable& items);

// A grey circle with "?" beside the not-signed-in block.
void signed_out_header(ItemTable& items);

// "Clear local diagnostics": greyed while nothing is recorded; a click opens the confirmation.
void diagnostics_clear_button(GuiApp& app, std::uint64_t records);

}  // namespace quarn::gui
