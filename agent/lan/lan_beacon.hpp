#pragma once
// The LAN discovery beacon: the small authenticated datagram two peers that typed the same room code
// multicast on the local network to find each other without the hub. Only tags under a key derived
// from the code travel; the code itself never does.
//
// Wire layout (A, B: the two text lengths; 50 + A + B bytes):
//   "QRNL" | version 3 | advertises | window (8, big-endian) | compat_level | capability |
//   A | fingerprint | B | address list | HMAC-SHA256 of everything before it (32)

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarn {

// The salt's domain label. A wire constant: every build that must find another uses exactly these
// bytes, so it is frozen.
inline constexpr std::string_view LAN_BEACON_DOMAIN_LABEL = "quarn-lan-v3";
static_assert(LAN_BEACON_DOMAIN_LABEL.size() == 12);

inline constexpr std::uint8_t LAN_BEACON_VERSION = 3;
inline constexpr std::size_t LAN_BEACON_MIN_SIZE = 50;
inline constexpr std::size_t LAN_BEACON_TAG_SIZE = 32;
inline constexpr std::size_t LAN_BEACON_TEXT_MAX = 255;
inline constexpr std::uint32_t LAN_BEACON_KEY_ITERATIONS = 200'000;
// The LAN protocol revision this build speaks, as its lowest and highest.
inline constexpr std::uint8_t LAN_REVISION = 1;
// Beacons from more windows away than this are stale (or from a badly set clock).
inline constexpr std::uint64_t LAN_WINDOW_TOLERANCE = 2;
inline constexpr std::chrono::seconds LAN_WINDOW_LENGTH{30};

using LanBeaconKey = std::array<std::uint8_t, 32>;

struct LanBeacon {
  std::uint8_t advertises = 0;    // 1 from the receiver (which lists its addresses), 0 from the sender
  std::uint64_t window = 0;       // lan_time_window of the sending moment
  std::uint8_t compat_level = LAN_REVISION;  // lowest revision the peer speaks
  std::uint8_t capability = LAN_REVISION;    // highest revision the peer speaks
  std::string cert_fingerprint;   // the certificate the peer presents on the QUIC connection
  std::string addr_list;          // "a.b.c.d:port,..." from the receiver; empty from the sender
  friend bool operator==(const LanBeacon&, const LanBeacon&) = default;
};

// PBKDF2-HMAC-SHA256 over the code's bytes, 200,000 iterations, salt SHA-256(be32(12) || label).
// Costly on purpose: derive it once per discovery run, never per datagram.
LanBeaconKey lan_beacon_tag(std::string_view room_code);

// The encoded datagram with its tag. Each text is cut to 255 bytes (callers keep them shorter).
std::vector<std::uint8_t> build_lan_beacon(const LanBeaconKey& key, const LanBeacon& beacon);

// The beacon, or nothing when the datagram is short, has another magic or version, has lengths that
// leave no room for the tag, carries a tag that is not ours (compared in constant time), lies more
// than two windows from `current_window`, or holds a text that is not UTF-8. Bytes after the tag
// are ignored.
std::optional<LanBeacon> parse_lan_beacon(const LanBeaconKey& key, std::span<const std::uint8_t> datagram,
                                          std::uint64_t current_window);

// Whether the peer's revision range holds ours; a beacon failing this comes from another version.
bool lan_revision_compatible(const LanBeacon& beacon);

// Whole 30-second periods since the Unix epoch; 0 for a clock set before it.
std::uint64_t lan_time_window(std::chrono::system_clock::time_point now);

namespace detail {
// How many keys this process has derived: lets a test see that a run derives one.
std::uint64_t lan_key_derivations();
}  // namespace detail

}  // namespace quarn
