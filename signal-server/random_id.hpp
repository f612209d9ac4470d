#pragma once
// The hub's identifiers for new records: offer and message ids, room tokens, cloud tokens and
// grants all draw from here.

#include <cstdint>
#include <span>
#include <string>

namespace quarn::hub {

// Two lower-case hex digits per byte, high nibble first.
std::string lower_hex(std::span<const std::uint8_t> bytes);

// 32 lower-case hex digits from 16 bytes of the process's secure generator.
std::string random_hex_id();

}  // namespace quarn::hub
