/*
 * Limits how fast a client address can move from one code to another. check_rate_limit keeps one
 * entry per address with an allowance that refills over time, the fingerprint of the last accepted
 * code and the time of the last call. Repeating that code is free, another one costs 1, and a
 * refusal is counted. A single mutex guards the map; hashing the code and reading the clock happen
 * before it is taken.
 */
#include "signal-server/join_throttle.hpp"

#include <algorithm>
#include <cstring>

namespace quarn::hub {
namespace {

// `b` has to be 1 to 63, since a shift by 64 is undefined.
constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0, v1, v2, v3;
  // One SipHash round. The order of the steps matters, as later ones read words that earlier ones
  // changed.
  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
  void absorb(std::uint64_t m) {
    v3 ^= m;
    round();  // one compression round
    v0 ^= m;
  }
};

// Builds the word byte by byte, so the result does not depend on the machine's byte order: 01 02
// gives 0x0201. `n` may be 0 to 8.
std::uint64_t load_le(const unsigned char* p, std::size_t n) {
  std::uint64_t m = 0;
  for (std::size_t i = 0; i < n; ++i) m |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return m;
}

}  // namespace

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view bytes) {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) s.absorb(load_le(p + i, 8));
  // The last word holds the 0 to 7 bytes left over, with the length modulo 256 in its top byte.
  // Ten bytes make one full block, then two bytes and a 10 on top.
  s.absorb(load_le(p + i, n - i) | (static_cast<std::uint64_t>(n & 0xff) << 56));
  s.v2 ^= 0xff;
  for (int r = 0; r < 3; ++r) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::uint64_t code_fingerprint(std::string_view code) {
  std::string bytes;
  bytes.reserve(code.size() + 1);
  bytes.append(code);
  bytes.push_back(static_cast<char>(0xff));
  // Codes are compared by this hash alone, so two with equal fingerprints count as the same code.
  return siphash13(0, 0, bytes);
}

std::size_t IpAddrHash::operator()(const IpAddr& a) const noexcept {
  const std::string_view bytes(reinterpret_cast<const char*>(a.bytes()), a.bit_count() / 8);
  return static_cast<std::size_t>(siphash13(0, a.is_v6(), bytes));
}

bool JoinThrottle::check_rate_limit(const IpAddr& client, std::string_view code) {
  const std::uint64_t fingerprint = code_fingerprint(code);
  const auto now = clock_->mono_now();
  std::lock_guard lock(mutex_);
  if (entries_.size() > JOIN_PRUNE_ABOVE)
    std::erase_if(entries_, [](const auto& item) { return item.second.allowance >= JOIN_ALLOWANCE_CAP; });
  // A new address starts full with this code as its last one, so its first join is free.
  JoinEntry& e = entries_.try_emplace(client, JoinEntry{JOIN_ALLOWANCE_CAP, fingerprint, now}).first->second;
  // The clock was read before the lock, so a call can arrive here with an earlier time than the
  // entry holds; it then adds nothing instead of a negative amount.
  const double elapsed = now > e.last_update ? std::chrono::duration<double>(now - e.last_update).count() : 0.0;
  e.allowance = std::min(JOIN_ALLOWANCE_CAP, e.allowance + JOIN_REFILL_PER_SEC * elapsed);
  e.last_update = now;
  if (e.last_code == fingerprint) return true;
  // With 1.4 left a new code passes and leaves 0.4; the next different one is refused until 0.6
  // has refilled. A refusal keeps `last_code`, so the earlier code stays free.
  if (e.allowance >= 1.0) {
    e.allowance -= 1.0;
    e.last_code = fingerprint;
    return true;
  }
  refused_.fetch_add(1, std::memory_order_relaxed);
  return false;
}

std::size_t JoinThrottle::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::optional<JoinEntry> JoinThrottle::entry(const IpAddr& client) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(client);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

}  // namespace quarn::hub
