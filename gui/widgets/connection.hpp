#pragma once
// The small connection pieces other views place: the two interface lists (the settings' bonding
// addresses and the speed test's chooser), the transport radios, the codec entries, the Connection
// window's and the clear-diagnostics confirmation's bodies, a dismissable card's header and the
// one-button closers. They edit only the values they are given.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gui/widgets/kit_items.hpp"
#include "platform/lan_addresses.hpp"

namespace quarn::gui {

// --- Interface lists ---

// One checkbox of a list: the interface's name and address text.
struct InterfaceCandidate {
  std::string name;
  std::string address;
  friend bool operator==(const InterfaceCandidate&, const InterfaceCandidate&) = default;
};

// The settings' bonding addresses: usable, non-virtual addresses of interfaces that are up, an interface with a usable IPv4
// address offering only its IPv4 ones (IPv6 everywhere when none has IPv4).
std::vector<InterfaceCandidate> bondable_addresses(std::span<const NetInterface> interfaces);
// One checkbox per bondable address, ticked when `selected` holds its text byte for byte; ticking
// appends it, unticking removes every equal entry. Without any: the dimmed "no interfaces" line.
// Addresses no longer present stay in `selected`, unticked and unseen. True when it changed.
bool bond_interface_list(ItemTable& items, std::vector<std::string>& selected, std::span<const NetInterface> interfaces);

// The speed test's candidates: addresses of interfaces that are up, not loopback, IPv4 first per interface (an
// interface's IPv6 addresses only when it has no IPv4).
std::vector<InterfaceCandidate> chooser_candidates(std::span<const NetInterface> interfaces);
// Its checklist over a caller's selection, where empty means all: every box ticked then, and
// unticking one from "all" leaves the others selected. True when it changed.
bool bond_interface_chooser(ItemTable& items, std::span<const NetInterface> interfaces,
                            std::vector<std::string>& selection);

// --- Transport and codec ---

// 0 auto, 1 QUIC, 2 HTTPS, and the settings' words for them ("auto", "quic", "https").
std::uint8_t transport_byte(std::string_view setting);
std::string_view transport_setting(std::uint8_t byte);
// The three radios writing `transport`; greyed and inert unless `enabled`. True when it changed.
bool transport_choice(ItemTable& items, bool enabled, std::uint8_t& transport);

// 0 off, 1 zstd, 2 lz4, and the settings' words ("off", "zstd", "lz4").
std::uint8_t codec_byte(std::string_view setting);
std::string_view codec_setting(std::uint8_t byte);
// The codec drop-down's two entries, "zstd" (1) and "lz4" (2), writing `codec`. True when picked.
bool codec_choices(ItemTable& items, std::uint8_t& codec);

// --- Window bodies ---

// The Connection window: the current path, the transport radios (greyed with the note while a
// transfer runs) and OK, which clears `open`.
void connection_window_body(ItemTable& items, std::string_view path, bool transfer_running, std::uint8_t& transport,
                            bool& open);

// The clear-diagnostics confirmation: the count and size, Cancel and the red Clear button.
void diagnostics_clear_body(ItemTable& items, std::uint64_t records, std::uint64_t bytes, bool& cancel, bool& clear);

// A dismissable card's header: title and detail on the left (at most 256 pt wide), "✕" at the
// right edge storing `index` in `dismiss`.
void card_header(ItemTable& items, std::size_t index, std::string_view title, std::string_view detail,
                 std::optional<std::size_t>& dismiss);

// "Close" and "OK": a click clears `open`.
void close_button(ItemTable& items, bool& open);
void ok_button(ItemTable& items, bool& open);

}  // namespace quarn::gui
