/*
 * Turns the key's hex text into key bytes. The checks run in a fixed order, odd count, then bad
 * digit, then wrong length, and the first that fails gives the error.
 */
#include "tag/records.hpp"

#include <fmt/core.h>

#include "core/text.hpp"

namespace quarn::tag {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Result<ProfileKey> decode_profile_key(std::string_view key_hex, std::uint32_t gen) {
  // The hub may frame the digits with white space, a trailing newline most often.
  key_hex = trim_white_space(key_hex);
  if (key_hex.size() % 2 != 0)
    return fail(ErrorKind::Invalid, fmt::format("bad profile key encoding: odd number of digits ({})", key_hex.size()));
  KeyBytes bytes;
  const std::size_t length = key_hex.size() / 2;
  for (std::size_t i = 0; i < key_hex.size(); i += 2) {
    const int hi = hex_digit(key_hex[i]), lo = hex_digit(key_hex[i + 1]);
    if (hi < 0 || lo < 0)
      return fail(ErrorKind::Invalid,
                  fmt::format("bad profile key encoding: invalid digit at offset {}", hi < 0 ? i : i + 1));
    // Digits past the key's end are checked but not stored, so an overlong text reaches the length
    // check below without writing outside the array. The pair "a3" gives 10 * 16 + 3 = 163.
    if (i / 2 < bytes.bytes.size()) bytes.bytes[i / 2] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  if (length != bytes.bytes.size()) return fail(ErrorKind::Invalid, fmt::format("bad profile key length ({})", length));
  ProfileKey key;
  key.key = bytes;
  key.generation = gen;
  return key;
}

}  // namespace quarn::tag
