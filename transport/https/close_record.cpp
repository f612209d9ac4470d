/*
 * Turns a close code and reason into the bytes of a close record and reads them back as the Error
 * the connection reports. The parser works on whatever prefix has arrived: it answers with an
 * Error once the outcome is settled, or with the total size to collect first, so a caller can ask
 * again with more bytes until it gets an Error.
 */
#include "transport/https/close_record.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "core/error_class.hpp"

namespace quarn {

std::vector<std::uint8_t> encode_close_record(std::uint32_t code, std::string_view reason) {
  reason = reason.substr(0, std::min(reason.size(), CLOSE_REASON_LIMIT));
  const auto len = static_cast<std::uint16_t>(reason.size());
  std::vector<std::uint8_t> out{CLOSE_RECORD_MARK,
                                static_cast<std::uint8_t>(code >> 24),
                                static_cast<std::uint8_t>(code >> 16),
                                static_cast<std::uint8_t>(code >> 8),
                                static_cast<std::uint8_t>(code),
                                static_cast<std::uint8_t>(len >> 8),
                                static_cast<std::uint8_t>(len)};
  out.insert(out.end(), reason.begin(), reason.end());
  return out;
}

CloseRecordParse parse_close_record(std::span<const std::uint8_t> bytes) {
  if (bytes.empty() || bytes[0] != CLOSE_RECORD_MARK) return peer_closed_error();
  if (bytes.size() < CLOSE_RECORD_HEADER) return CloseRecordIncomplete{CLOSE_RECORD_HEADER};
  const std::uint32_t code = std::uint32_t{bytes[1]} << 24 | std::uint32_t{bytes[2]} << 16 |
                             std::uint32_t{bytes[3]} << 8 | std::uint32_t{bytes[4]};
  // Length bytes 1 and 44 give 1 * 256 + 44 = 300, so the whole record takes 307 bytes.
  const std::size_t len = std::size_t{bytes[5]} << 8 | std::size_t{bytes[6]};
  // Checked before more bytes are asked for, so need stays at 1031 or less.
  if (len > CLOSE_REASON_LIMIT) return peer_closed_error();
  if (bytes.size() < CLOSE_RECORD_HEADER + len) return CloseRecordIncomplete{CLOSE_RECORD_HEADER + len};
  const std::string reason(bytes.begin() + CLOSE_RECORD_HEADER, bytes.begin() + static_cast<std::ptrdiff_t>(CLOSE_RECORD_HEADER + len));
  Error e(ErrorKind::Closed, fmt::format("closed by peer: {}{}", code, reason.empty() ? "" : ": " + reason));
  e.wire = settling_close_kind(reason);
  return e;
}

Error peer_closed_error() { return Error(ErrorKind::Closed, "connection closed by peer"); }

}  // namespace quarn
