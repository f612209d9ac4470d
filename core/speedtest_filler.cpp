#include "core/speedtest_filler.hpp"

#include <array>
#include <string_view>

#include <blake3.h>

namespace quarn {

std::span<const std::uint8_t> speedtest_filler() {
  // A function-local static: built once under the language's initialisation guard, never freed.
  static const auto* block = [] {
    auto* out = new std::array<std::uint8_t, SPEEDTEST_FILLER_SIZE>{};
    constexpr std::string_view seed = "quarn-speedtest-garbage";
    blake3_hasher h;
    blake3_hasher_init(&h);
    blake3_hasher_update(&h, seed.data(), seed.size());
    blake3_hasher_finalize_seek(&h, 0, out->data(), out->size());
    return out;
  }();
  return {block->data(), block->size()};
}

}  // namespace quarn
