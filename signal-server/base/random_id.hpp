#pragma once
// The hub's identifiers for new records: offer and message ids, room tokens, cloud tokens and
// grants all draw from here.

#include <string>

namespace quarn::hub {

// 32 lower-case hex digits from 16 bytes of the process's secure generator.
std::string random_hex_id();

}  // namespace quarn::hub
