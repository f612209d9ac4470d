#pragma once
// The record a side writes on a control connection it never used, as it closes the connection:
// the application code and reason that QUIC would carry in its close frame. Control traffic is
// made of frames whose first byte is a frame type from 1 up, so a first byte of 0 can only be
// this record.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.hpp"

namespace quarn {

inline constexpr std::uint8_t CLOSE_RECORD_MARK = 0;
inline constexpr std::size_t CLOSE_RECORD_HEADER = 7;  // mark, code (4, big-endian), reason length (2)
inline constexpr std::size_t CLOSE_REASON_LIMIT = 1024;

// A longer reason is cut at the limit.
std::vector<std::uint8_t> encode_close_record(std::uint32_t code, std::string_view reason);

struct CloseRecordIncomplete {
  std::size_t need = 0;  // bytes the whole record takes, once its header is known
};
// The peer's close as the connection reports it: "closed by peer: {code}" and ": {reason}" when
// there is one, with the wire kind a settling reason names. A record that breaks its own layout
// reads as the peer having closed without one.
using CloseRecordParse = std::variant<Error, CloseRecordIncomplete>;
CloseRecordParse parse_close_record(std::span<const std::uint8_t> bytes);

// The peer ended its side of the control connection without a record.
Error peer_closed_error();

}  // namespace quarn
