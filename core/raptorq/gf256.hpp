#pragma once
// Arithmetic in GF(256) with the RaptorQ field polynomial x^8 + x^4 + x^3 + x^2 + 1, and the bulk
// symbol kernels (XOR and multiply-add) that carry every coding step. The kernels pick AVX2, SSSE3
// or plain code once, from what the processor offers.

#include <cstddef>
#include <cstdint>

namespace quarn::raptorq::gf {

std::uint8_t mul(std::uint8_t a, std::uint8_t b);
std::uint8_t div(std::uint8_t a, std::uint8_t b);  // b != 0
std::uint8_t inv(std::uint8_t a);                   // a != 0
std::uint8_t exp(unsigned i);                        // alpha^i, any i
std::uint8_t log(std::uint8_t a);                    // a != 0

// dst[i] ^= src[i]
void add(std::uint8_t* dst, const std::uint8_t* src, std::size_t n);
// dst[i] ^= c * src[i]
void mul_add(std::uint8_t* dst, const std::uint8_t* src, std::uint8_t c, std::size_t n);
// dst[i] = c * dst[i]
void scale(std::uint8_t* dst, std::uint8_t c, std::size_t n);

// Which kernel set runs: "avx2", "ssse3" or "scalar". QUARN_RAPTORQ_SIMD=scalar|ssse3 forces a
// lower one (for tests and benchmarks).
const char* kernel_name();

}  // namespace quarn::raptorq::gf
