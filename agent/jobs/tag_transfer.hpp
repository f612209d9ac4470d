#pragma once
// The connection of a transfer to or from a person: the room the hub made for an accepted offer is
// waited for longer than a typed code's, and only the settings' relay choices reach it.

#include <chrono>

#include "core/settings/settings.hpp"
#include "nat/session_records.hpp"

namespace quarn {

// How long a transfer to or from a person waits for the other side to reach the room.
inline constexpr std::chrono::seconds TAG_ROOM_WAIT{600};

// The room wait, the TURN servers the environment names, and `relay`, `no_fallback` and
// `force_turn` from `settings` (off when unset); nothing else of the settings.
ConnectOptions tag_transfer_options(const AppSettings& settings);
// The same from the settings file as it reads now.
ConnectOptions tag_transfer_options();

}  // namespace quarn
