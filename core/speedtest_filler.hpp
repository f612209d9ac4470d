#pragma once
// The bytes a speed test sends: one process-wide 1 MiB block, the BLAKE3 extendable output of a
// fixed text, so the hub and the clients agree on it byte for byte and it does not compress.

#include <cstddef>
#include <cstdint>
#include <span>

namespace quarn {

inline constexpr std::size_t SPEEDTEST_FILLER_SIZE = 1024 * 1024;

// The first call computes the block (concurrent first callers wait for it); every call returns the
// same read-only view, valid for the life of the process.
std::span<const std::uint8_t> speedtest_filler();

}  // namespace quarn
