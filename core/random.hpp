#pragma once
// The process's cryptographically secure random source (OpenSSL's per-thread DRBG, seeded from the OS).

#include <cstdint>
#include <span>

namespace quarn {

// Fills the buffer; aborts the process if the system generator is unavailable (nothing safe to do then).
void random_bytes(std::span<std::uint8_t> out);

// Uniform value in [0, bound) for bound >= 1, without modulo bias.
std::uint64_t random_below(std::uint64_t bound);

}  // namespace quarn
