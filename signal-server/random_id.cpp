#include "signal-server/random_id.hpp"

#include <array>

#include "core/random.hpp"

namespace quarn::hub {

std::string lower_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const auto b : bytes) {
    out += HEX[b >> 4];
    out += HEX[b & 0x0F];
  }
  return out;
}

std::string random_hex_id() {
  // The process's generator aborts rather than hand out predictable bytes, so there is no weaker
  // source to fall back on and nothing to report.
  std::array<std::uint8_t, 16> bytes{};
  random_bytes(bytes);
  return lower_hex(bytes);
}

}  // namespace quarn::hub
