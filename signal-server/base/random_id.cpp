#include "signal-server/base/random_id.hpp"

#include <array>

#include "core/digest.hpp"
#include "core/random.hpp"

namespace quarn::hub {

std::string random_hex_id() {
  // The process's generator aborts rather than hand out predictable bytes, so there is no weaker
  // source to fall back on and nothing to report.
  std::array<std::uint8_t, 16> bytes{};
  random_bytes(bytes);
  return hex_encode(bytes);
}

}  // namespace quarn::hub
