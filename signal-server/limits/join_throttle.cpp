/*
 * Limits how fast a client address can move between codes, in a table split into shards with a
 * mutex each. The address hash picks the shard, so a join locks just one. In a shard `order` runs
 * from the least to the most recently joined entry and `index` maps an address to its place there;
 * both have to change together under the lock. A join first drops refilled entries from the front,
 * then finds or adds the caller's, refills it and decides by the code.
 */
#include "signal-server/limits/join_throttle.hpp"

#include <algorithm>
#include <cstring>

namespace quarn::hub {
namespace {

constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0, v1, v2, v3;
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

// Reads the lowest byte first on any machine: 0a 0b 0c gives 0x0c0b0a, and no bytes give 0.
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
  // This word is absorbed even when nothing is left over: 16 bytes make two blocks and then a word
  // with only the length, 16, in its top byte.
  s.absorb(load_le(p + i, n - i) | (static_cast<std::uint64_t>(n & 0xff) << 56));
  // Separates the finishing rounds from the absorbing ones, so it belongs after the last word and
  // before the three rounds.
  s.v2 ^= 0xff;
  for (int r = 0; r < 3; ++r) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::uint64_t code_fingerprint(std::string_view code) {
  std::string bytes;
  bytes.reserve(code.size() + 1);
  bytes.append(code);
  bytes.push_back(static_cast<char>(0xff));
  return siphash13(0, 0, bytes);
}

std::size_t IpAddrHash::operator()(const IpAddr& a) const noexcept {
  const std::string_view bytes(reinterpret_cast<const char*>(a.bytes()), a.bit_count() / 8);
  return static_cast<std::size_t>(siphash13(0, a.is_v6(), bytes));
}

namespace {

// The division rounds down, so the shards together never hold more than JOIN_TABLE_MAX: 1000
// entries over 16 shards would allow 62 in each.
constexpr std::size_t SHARD_MAX = JOIN_TABLE_MAX / JOIN_SHARDS;

// Works out the allowance as of `now` without changing the entry. The dropping of old entries and
// the caller's own refill both use it and so agree on what counts as full.
double refilled(const JoinEntry& e, std::chrono::steady_clock::time_point now) {
  const double elapsed = now > e.last_update ? std::chrono::duration<double>(now - e.last_update).count() : 0.0;
  return std::min(JOIN_ALLOWANCE_CAP, e.allowance + JOIN_REFILL_PER_SEC * elapsed);
}

}  // namespace

JoinThrottle::Shard& JoinThrottle::shard_of(const IpAddr& client) {
  return shards_[IpAddrHash{}(client) % JOIN_SHARDS];
}

// Has to choose as the other overload does, or `entry` would search a shard that joins do not
// write to.
const JoinThrottle::Shard& JoinThrottle::shard_of(const IpAddr& client) const {
  return shards_[IpAddrHash{}(client) % JOIN_SHARDS];
}

bool JoinThrottle::check_rate_limit(const IpAddr& client, std::string_view code) {
  const std::uint64_t fingerprint = code_fingerprint(code);
  const auto now = clock_->mono_now();
  Shard& shard = shard_of(client);
  std::lock_guard lock(shard.mutex);
  // The least recently joined entries that have refilled to the ceiling by now would answer just
  // like new ones: drop them (all but the caller's own, whose last code still counts). Each entry
  // is dropped once, so this costs nothing per call on average.
  while (!shard.order.empty() && !(shard.order.front().addr == client) &&
         refilled(shard.order.front().entry, now) >= JOIN_ALLOWANCE_CAP) {
    // The index goes first because its key is read from the front entry, which pop_front destroys.
    shard.index.erase(shard.order.front().addr);
    shard.order.pop_front();
  }
  auto found = shard.index.find(client);
  if (found == shard.index.end()) {
    // Keeps the shard within its cap by giving up the least recently joined entry, refilled or
    // not.
    if (shard.order.size() >= SHARD_MAX) {
      shard.index.erase(shard.order.front().addr);
      shard.order.pop_front();
    }
    // A new address starts full with this code as its last one, so its first join is free.
    shard.order.push_back(Held{client, JoinEntry{JOIN_ALLOWANCE_CAP, fingerprint, now}});
    found = shard.index.emplace(client, std::prev(shard.order.end())).first;
  } else {
    // Moves the node to the back without copying it, so the iterator kept in `index` stays valid.
    // The dropping loop counts on this order.
    shard.order.splice(shard.order.end(), shard.order, found->second);
  }
  JoinEntry& e = found->second->entry;
  // Has to run before `last_update` is overwritten, since the refill is measured from the old
  // time.
  e.allowance = refilled(e, now);
  e.last_update = now;
  // Tested before the allowance, so repeating the last accepted code passes even with nothing
  // left.
  if (e.last_code == fingerprint) return true;
  if (e.allowance >= 1.0) {
    e.allowance -= 1.0;
    e.last_code = fingerprint;
    return true;
  }
  refused_.fetch_add(1, std::memory_order_relaxed);
  return false;
}

// Locks one shard after another, so while other threads join the sum need not match the table at
// any single moment.
std::size_t JoinThrottle::size() const {
  std::size_t n = 0;
  for (const auto& shard : shards_) {
    std::lock_guard lock(shard.mutex);
    n += shard.order.size();
  }
  return n;
}

// Returns a copy taken under the lock. Its allowance is the one stored at the last join, without
// the refill since then.
std::optional<JoinEntry> JoinThrottle::entry(const IpAddr& client) const {
  const Shard& shard = shard_of(client);
  std::lock_guard lock(shard.mutex);
  auto it = shard.index.find(client);
  if (it == shard.index.end()) return std::nullopt;
  return it->second->entry;
}

}  // namespace quarn::hub
