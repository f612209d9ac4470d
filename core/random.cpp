#include "core/random.hpp"

#include <cstdlib>

#include <openssl/rand.h>

#include "core/notices.hpp"

namespace quarn {

void random_bytes(std::span<std::uint8_t> out) {
  if (out.empty()) return;
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    // Nothing that needs a secret can go on: the last line goes to the program's log, then the end.
    write_notice("quarn: system random generator failed\n");
    std::abort();
  }
}

std::uint64_t random_below(std::uint64_t bound) {
  if (bound <= 1) return 0;
  // Reject draws from the incomplete top range so every residue is equally likely.
  const std::uint64_t limit = UINT64_MAX - (UINT64_MAX % bound);
  while (true) {
    std::uint64_t v;
    random_bytes({reinterpret_cast<std::uint8_t*>(&v), sizeof v});
    if (v < limit) return v % bound;
  }
}

}  // namespace quarn
