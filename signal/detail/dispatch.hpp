#pragma once
// What the readers make of one text message: the event to queue and the stores to do. No I/O.

#include <cstdint>
#include <optional>
#include <string_view>

#include "signal/client.hpp"
#include "signal/detail/slot.hpp"

namespace quarn::detail {

// The TURN, limits and relay-port slots a connection's reader shares with its handle.
template <class T>
using SharedSlot = Slot<T>;

// Room connection: decodes the envelope and its payload, replaces the TURN, limits or relay-port
// slot and the process-wide records where the kind says so, and gives the event to queue, if any.
// Anything that does not decode gives nothing.
std::optional<SignalEvent> dispatch_room_text(std::string_view text, SharedSlot<TurnConfig>& turn,
                                              SharedSlot<Limits>& limits, SharedSlot<std::uint16_t>& relay_tcp_port);

// Tag connection: only "limits" and "tagEvent" count; no slot or process-wide record is touched.
struct TagMessage {
  std::optional<Limits> limits;
  std::optional<TagEvent> event;
};
TagMessage dispatch_tag_text(std::string_view text);

}  // namespace quarn::detail
