#pragma once
// The frames the hub composes itself on a signalling connection: compact JSON with a fixed member
// order for the template frames (assign, error, peerJoined, bye), the refusal texts of its error
// frames, and the sub-room ids of one-to-many rooms.

#include <cstdint>
#include <string>
#include <string_view>

namespace quarn::hub {

// Refusal texts of the hub's error frames.
inline constexpr std::string_view MSG_SERVER_BUSY = "server busy: connection limit reached";
inline constexpr std::string_view MSG_SESSION_EXPIRED_REAUTH = "session expired — re-authenticate";
inline constexpr std::string_view MSG_SESSION_EXPIRED_RECONNECT = "session expired — reconnect";
inline constexpr std::string_view MSG_ALREADY_JOINED = "already joined";
inline constexpr std::string_view MSG_CODE_TOO_LONG = "code too long";
inline constexpr std::string_view MSG_JOIN_THROTTLED = "too many different codes attempted — slow down";
inline constexpr std::string_view MSG_CODE_IN_USE = "this code is already in use";
inline constexpr std::string_view MSG_TAG_ROOM_REFUSED = "tag room not authorized";
inline constexpr std::string_view MSG_TAG_NEEDS_SIGN_IN = "tag requires sign-in";
inline constexpr std::string_view MSG_RELAY_DISABLED = "data relay disabled";
inline constexpr std::string_view MSG_RELAY_RATE = "relay rate limit exceeded";

// The text as a JSON string literal, quotes included: `"` and `\` escaped, the short escapes for
// 0x08, 0x09, 0x0A, 0x0C and 0x0D, \u00xx for the other bytes below 0x20; everything else, multi-byte
// characters included, copied unchanged.
std::string json_string(std::string_view text);

std::string assign_frame(std::string_view code, std::string_view room);
std::string error_frame(std::string_view code, std::string_view message);
// With the TCP relay's port when the hub has one ({"payload":{"relayTcpPort":N}}), so the pair
// dial the relay where it listens; 0 leaves the payload out.
std::string peer_joined_frame(std::string_view code, std::uint16_t relay_tcp_port = 0);
std::string bye_frame(std::string_view code);

// The code, "#" and 32 lower-case hex digits of 16 fresh random bytes.
std::string new_room_id(std::string_view code);

}  // namespace quarn::hub
