#pragma once
// What every fuzz target checks besides "no crash, no sanitizer report": a refusal is an error value
// that says what went wrong, and an accepted record re-encodes to text that decodes to itself.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"

namespace quarn::fuzz {

[[noreturn]] inline void fault(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "fuzz invariant: %s %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

inline void require(bool ok, const char* what) {
  if (!ok) fault(what);
}

inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Outside input that does not decode is Invalid (or the profile is Locked), with a message.
inline void check_refusal(const Error& e) {
  if (e.message.empty()) fault("refusal without a message");
  if (e.kind != ErrorKind::Invalid && e.kind != ErrorKind::Locked) fault("refusal of another kind:", e.message);
}

inline void check_refusal(const json::JsonError& e) {
  if (e.message.empty()) fault("JSON refusal without a message");
  if (static_cast<int>(e.code) < 0 || e.code > json::ErrorCode::UnknownVariant) fault("JSON refusal of no kind");
}

// decode(encode(decode(text))) gives the same record: compared by encoding it once more.
template <class Decode, class Encode>
void check_round_trip(const auto& record, Decode decode, Encode encode) {
  const auto once = encode(record);
  auto again = decode(once);
  if (!again) fault("re-encoded record does not decode:", std::string_view(once));
  if (encode(*again) != once) fault("re-encoded record decodes to another:", std::string_view(once));
}

// One decoder of outside text: a refusal as check_refusal asks, an accepted record round-trips.
template <class Decode, class Encode>
void check_record(std::string_view text, Decode decode, Encode encode) {
  auto r = decode(text);
  if (!r) {
    check_refusal(r.error());
    return;
  }
  check_round_trip(*r, decode, encode);
}

// Splits the input at the first byte 0x00 into two texts (for decoders that take two inputs).
inline std::pair<std::string_view, std::string_view> split_nul(std::string_view all) {
  const auto nul = all.find('\0');
  if (nul == std::string_view::npos) return {all, {}};
  return {all.substr(0, nul), all.substr(nul + 1)};
}

}  // namespace quarn::fuzz

// The largest single allocation made while one of these is alive (sanitizer malloc hooks), for the
// "no allocation beyond what the input carries" checks.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                                          void (*free_hook)(const volatile void*));
namespace quarn::fuzz {

inline std::size_t g_largest_allocation = 0;
inline bool g_watching = false;

class AllocationWatch {
 public:
  AllocationWatch() {
    static const bool installed = [] {
      __sanitizer_install_malloc_and_free_hooks(
          [](const volatile void*, std::size_t n) {
            if (g_watching && n > g_largest_allocation) g_largest_allocation = n;
          },
          [](const volatile void*) {});
      return true;
    }();
    (void)installed;
    g_largest_allocation = 0;
    g_watching = true;
  }
  ~AllocationWatch() { g_watching = false; }
  AllocationWatch(const AllocationWatch&) = delete;
  AllocationWatch& operator=(const AllocationWatch&) = delete;

  std::size_t largest() const { return g_largest_allocation; }
  // Fails when one allocation was larger than `limit` bytes.
  void require_at_most(std::size_t limit, const char* what) const {
    if (g_largest_allocation > limit) {
      std::fprintf(stderr, "fuzz invariant: %s: one allocation of %zu bytes, allowed %zu\n", what,
                   g_largest_allocation, limit);
      std::abort();
    }
  }
};

}  // namespace quarn::fuzz
