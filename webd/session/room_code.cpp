/*
 * Refuses a room code by its first broken rule, size before characters, and hands the caller an
 * Invalid error with the text to show.
 */
#include "webd/session/room_code.hpp"

#include <string>

namespace quarn::webd {

Result<void> validate_public_code(std::string_view code) {
  if (code.size() < PUBLIC_CODE_MIN)
    return fail(ErrorKind::Invalid, "code is too short for a public signaling server: have " +
                                        std::to_string(code.size()) + " chars, need at least " +
                                        std::to_string(PUBLIC_CODE_MIN));
  if (code.size() > PUBLIC_CODE_MAX)
    return fail(ErrorKind::Invalid, "code is too long: max " + std::to_string(PUBLIC_CODE_MAX) + " chars");
  // Plain ASCII ranges keep the locale out of it; a UTF-8 letter such as "é" fails on its first
  // byte.
  for (const char c : code) {
    const bool ok = c == '_' || c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!ok) return fail(ErrorKind::Invalid, "code may only contain letters, digits, '-' and '_'");
  }
  return {};
}

}  // namespace quarn::webd
