/*
 * Works in the 256-element field through one set of lookup tables and runs the bulk byte loops
 * through function pointers. Both the tables and the pointers are function-local statics, built on
 * first use and read-only afterwards, so threads can share them without a lock. Single-element
 * calls go straight to the logarithm tables. Bulk calls first settle the factors 0 and 1, then
 * jump to the chosen kernel, which looks up each byte as two 4-bit halves. The vector kernels pass
 * their leftover tail to the scalar ones, so n need not be a multiple of anything.
 */
#include "core/raptorq/gf256.hpp"

#include <array>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "core/env.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QUARN_RQ_X86 1
#endif

namespace quarn::raptorq::gf {
namespace {

struct Tables {
  // Powers of the generator 2, stored past one full period so that a sum of two logarithms can
  // index it without a modulo: the largest sum is 254 + 254 = 508.
  std::array<std::uint8_t, 512> exp{};
  // Entry 0 stays 0 although zero has no logarithm, which is the same value as log[1]; callers
  // must handle zero before they look here.
  std::array<std::uint8_t, 256> log{};
  // Products of every factor with the low and the high nibble, for the shuffle kernels.
  alignas(32) std::array<std::array<std::uint8_t, 32>, 256> nibble{};

  // The order matters: mul_raw reads exp and log, so both must be complete before the nibble
  // products are filled in.
  Tables() {
    unsigned x = 1;
    for (unsigned i = 0; i < 255; ++i) {
      exp[i] = static_cast<std::uint8_t>(x);
      log[x] = static_cast<std::uint8_t>(i);
      x <<= 1;
      // Reduces by the field polynomial once bit 8 appears, keeping x within a byte: after 0x80
      // the shift gives 0x100, which becomes 0x1D, so exp[8] is 0x1D.
      if (x & 0x100) x ^= 0x11D;
    }
    for (unsigned i = 255; i < 512; ++i) exp[i] = exp[i - 255];
    for (unsigned c = 0; c < 256; ++c) {
      for (unsigned v = 0; v < 16; ++v) {
        nibble[c][v] = mul_raw(c, v);
        nibble[c][16 + v] = mul_raw(c, v << 4);
      }
    }
  }
  // Adds logarithms to multiply: 0x80 * 2 has logarithms 7 and 1, and exp[8] gives 0x1D.
  std::uint8_t mul_raw(unsigned a, unsigned b) const {
    if (a == 0 || b == 0) return 0;
    return exp[log[a] + log[b]];
  }
};

const Tables& tables() {
  static const Tables t;
  return t;
}

// XORs eight bytes at a time, then the rest singly. The memcpy calls allow any alignment, and byte
// order does not matter because XOR carries nothing between bytes.
void add_scalar(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t a, b;
    std::memcpy(&a, dst + i, 8);
    std::memcpy(&b, src + i, 8);
    a ^= b;
    std::memcpy(dst + i, &a, 8);
  }
  for (; i < n; ++i) dst[i] ^= src[i];
}

// Multiplication distributes over XOR, so c * 0xA7 is c * 0x07 ^ c * 0xA0: entry 7 of the row's
// low half and entry 16 + 10 of its high half.
void mul_add_scalar(std::uint8_t* dst, const std::uint8_t* src, std::uint8_t c, std::size_t n) {
  const auto& row = tables().nibble[c];
  for (std::size_t i = 0; i < n; ++i) dst[i] ^= row[src[i] & 15] ^ row[16 + (src[i] >> 4)];
}

void scale_scalar(std::uint8_t* dst, std::uint8_t c, std::size_t n) {
  const auto& row = tables().nibble[c];
  for (std::size_t i = 0; i < n; ++i) dst[i] = row[dst[i] & 15] ^ row[16 + (dst[i] >> 4)];
}

#ifdef QUARN_RQ_X86
__attribute__((target("avx2"))) void add_avx2(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) {
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(dst + i));
    __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(dst + i + 32));
    __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
    __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i + 32));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), _mm256_xor_si256(a0, b0));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i + 32), _mm256_xor_si256(a1, b1));
  }
  for (; i + 32 <= n; i += 32) {
    __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(dst + i));
    __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), _mm256_xor_si256(a, b));
  }
  // Fewer than 32 bytes are left here; the scalar routine also covers n == 0.
  add_scalar(dst + i, src + i, n - i);
}

__attribute__((target("avx2"))) void mul_add_avx2(std::uint8_t* dst, const std::uint8_t* src, std::uint8_t c,
                                                  std::size_t n) {
  const auto& row = tables().nibble[c];
  const __m128i lo128 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row.data()));
  const __m128i hi128 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row.data() + 16));
  // The AVX2 byte shuffle looks up within each 128-bit lane separately, so both lanes need their
  // own copy of the 16-entry table.
  const __m256i lo = _mm256_broadcastsi128_si256(lo128);
  const __m256i hi = _mm256_broadcastsi128_si256(hi128);
  const __m256i mask = _mm256_set1_epi8(0x0F);
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
    __m256i l = _mm256_shuffle_epi8(lo, _mm256_and_si256(s, mask));
    // There is no per-byte shift, so the 64-bit shift drags bits in from the neighbouring byte.
    // The mask removes them, and also keeps bit 7 clear, which would make the shuffle return zero.
    __m256i h = _mm256_shuffle_epi8(hi, _mm256_and_si256(_mm256_srli_epi64(s, 4), mask));
    __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(dst + i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), _mm256_xor_si256(d, _mm256_xor_si256(l, h)));
  }
  mul_add_scalar(dst + i, src + i, c, n - i);
}

// Same lookup as mul_add_avx2, but the product replaces dst instead of being XORed into it.
__attribute__((target("avx2"))) void scale_avx2(std::uint8_t* dst, std::uint8_t c, std::size_t n) {
  const auto& row = tables().nibble[c];
  const __m256i lo = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row.data())));
  const __m256i hi =
      _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row.data() + 16)));
  const __m256i mask = _mm256_set1_epi8(0x0F);
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(dst + i));
    __m256i l = _mm256_shuffle_epi8(lo, _mm256_and_si256(s, mask));
    __m256i h = _mm256_shuffle_epi8(hi, _mm256_and_si256(_mm256_srli_epi64(s, 4), mask));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), _mm256_xor_si256(l, h));
  }
  scale_scalar(dst + i, c, n - i);
}

__attribute__((target("ssse3"))) void add_ssse3(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) {
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dst + i));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_xor_si128(a, b));
  }
  add_scalar(dst + i, src + i, n - i);
}

// Same method as the AVX2 version with one 16-byte lane, so the table halves are used without
// broadcasting.
__attribute__((target("ssse3"))) void mul_add_ssse3(std::uint8_t* dst, const std::uint8_t* src, std::uint8_t c,
                                                    std::size_t n) {
  const auto& row = tables().nibble[c];
  const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row.data()));
  const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row.data() + 16));
  const __m128i mask = _mm_set1_epi8(0x0F);
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    __m128i l = _mm_shuffle_epi8(lo, _mm_and_si128(s, mask));
    __m128i h = _mm_shuffle_epi8(hi, _mm_and_si128(_mm_srli_epi64(s, 4), mask));
    __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dst + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_xor_si128(d, _mm_xor_si128(l, h)));
  }
  mul_add_scalar(dst + i, src + i, c, n - i);
}

__attribute__((target("ssse3"))) void scale_ssse3(std::uint8_t* dst, std::uint8_t c, std::size_t n) {
  const auto& row = tables().nibble[c];
  const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row.data()));
  const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row.data() + 16));
  const __m128i mask = _mm_set1_epi8(0x0F);
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dst + i));
    __m128i l = _mm_shuffle_epi8(lo, _mm_and_si128(s, mask));
    __m128i h = _mm_shuffle_epi8(hi, _mm_and_si128(_mm_srli_epi64(s, 4), mask));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_xor_si128(l, h));
  }
  scale_scalar(dst + i, c, n - i);
}
#endif

// The defaults are the scalar set, which stays in place when no vector set is chosen. The three
// pointers and the name are switched together so that the name matches what runs.
struct Kernels {
  void (*add)(std::uint8_t*, const std::uint8_t*, std::size_t) = add_scalar;
  void (*mul_add)(std::uint8_t*, const std::uint8_t*, std::uint8_t, std::size_t) = mul_add_scalar;
  void (*scale)(std::uint8_t*, std::uint8_t, std::size_t) = scale_scalar;
  const char* name = "scalar";

  Kernels() {
    const std::string want = env_or_empty("QUARN_RAPTORQ_SIMD");
#ifdef QUARN_RQ_X86
    __builtin_cpu_init();
    // Any value other than "scalar" or "ssse3" leaves the choice to the processor. A request
    // cannot enable a set the processor lacks: "ssse3" without SSSE3 support ends up scalar.
    if (want != "scalar" && want != "ssse3" && __builtin_cpu_supports("avx2")) {
      add = add_avx2, mul_add = mul_add_avx2, scale = scale_avx2, name = "avx2";
    } else if (want != "scalar" && __builtin_cpu_supports("ssse3")) {
      add = add_ssse3, mul_add = mul_add_ssse3, scale = scale_ssse3, name = "ssse3";
    }
#endif
  }
};

const Kernels& kernels() {
  static const Kernels k;
  return k;
}

}  // namespace

std::uint8_t mul(std::uint8_t a, std::uint8_t b) { return tables().mul_raw(a, b); }
// Subtracts logarithms. The added 255 is one full period, which keeps the index between 1 and 509:
// div(1, 2) reads exp[0 + 255 - 1] = exp[254] = 0x8E.
std::uint8_t div(std::uint8_t a, std::uint8_t b) {
  if (a == 0) return 0;
  const auto& t = tables();
  return t.exp[t.log[a] + 255 - t.log[b]];
}
std::uint8_t inv(std::uint8_t a) { return div(1, a); }
// The powers repeat every 255 steps, not 256, because zero is not a power of the generator.
std::uint8_t exp(unsigned i) { return tables().exp[i % 255]; }
std::uint8_t log(std::uint8_t a) { return tables().log[a]; }

void add(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) { kernels().add(dst, src, n); }
void mul_add(std::uint8_t* dst, const std::uint8_t* src, std::uint8_t c, std::size_t n) {
  // Adding zero times src changes nothing, and a factor of 1 needs only the cheaper XOR kernel.
  if (c == 0) return;
  if (c == 1) return kernels().add(dst, src, n);
  kernels().mul_add(dst, src, c, n);
}
void scale(std::uint8_t* dst, std::uint8_t c, std::size_t n) {
  if (c == 1) return;
  // Clears the bytes directly, so the kernels see only factors from 2 up.
  if (c == 0) return static_cast<void>(std::memset(dst, 0, n));
  kernels().scale(dst, c, n);
}
const char* kernel_name() { return kernels().name; }

}  // namespace quarn::raptorq::gf
