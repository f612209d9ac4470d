/*
 * Hashes share passwords with a bound on how many run at once, and decides from recent failures
 * and successes whether a client may try a password. hash_share_password takes a place at the
 * gate, runs the blocking hash on the pool and gives the place back. The record functions write
 * the tables that share_pass_locked_out and share_client_recent read. Each of these reads the
 * clock, then locks a table, prunes it and looks up its key; where several tables are involved
 * they are locked one after another, never two together, so no lock order is needed.
 */
#include "signal-server/limits/share_access.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include <sodium.h>

#include "core/async/wait_state.hpp"
#include "core/random.hpp"
#include "core/runtime.hpp"

namespace quarn::hub {

namespace asio = boost::asio;
using SteadyTime = std::chrono::steady_clock::time_point;

namespace {

// The hub's hashes in progress: a task waits here, without holding a thread, for one of the places.
class HashGate : public detail::WaitState {
 public:
  // Yields true once a place is held, which the caller must then release; on false no place is
  // held. The gate is passed by value so that the coroutine frame keeps it alive while suspended.
  static asio::awaitable<bool> acquire(std::shared_ptr<HashGate> gate) {
    {
      std::lock_guard lock(gate->mu);
      if (gate->take()) co_return true;
    }
    // The lock was given up after the first try, so the predicate tries again in case a place came
    // free in between.
    auto taken = wait_on(gate, [](HashGate& g) { return g.take(); });
    co_return co_await std::move(taken);
  }
  void release() {
    std::unique_lock lock(mu);
    auto next = take_first();
    if (!next) {
      // Only a place that nobody waits for is counted as free. When a waiter takes over, free_
      // stays as it is, so a newcomer cannot grab the place first and the number of running hashes
      // stays within the bound.
      ++free_;
      return;
    }
    lock.unlock();  // the place passes straight to the longest waiter
    complete(std::move(*next), {});
  }

 private:
  // Does not lock by itself: mu must be held, or two tasks could take the same last place.
  bool take() {
    if (free_ == 0) return false;
    --free_;
    return true;
  }
  std::size_t free_ = SHARE_HASHES_AT_ONCE;
};

const std::shared_ptr<HashGate>& hash_gate() {
  static const auto gate = std::make_shared<HashGate>();
  return gate;
}

bool sodium_ready() {
  // sodium_init gives 0 the first time and 1 when the library was already set up, so both count as
  // ready. The outcome is kept for the life of the process; a failure is not retried.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::size_t mix(std::size_t seed, std::size_t value) {
  return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

std::size_t hash_bytes(const std::uint8_t* bytes, std::size_t n) {
  return std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(bytes), n));
}

// Removes the entries that `stale` names on every 1024th access and on every access while the
// table is at capacity.
template <class Table, class Stale>
void prune(Table& table, Stale stale) {
  // The count includes accesses to an empty table. Wrapping keeps the rhythm, since 2^32 is a
  // multiple of 1024. The caller holds the table's lock.
  ++table.accesses;  // wraps
  if (table.entries.empty()) return;
  if (table.accesses % SHARE_TABLE_PRUNE_EVERY != 0 && table.entries.size() < SHARE_TABLE_CAPACITY) return;
  // Scans the whole table, which is why it is not done on each access. Expired entries can
  // therefore linger, and every lookup has to check the age itself.
  std::erase_if(table.entries, [&](const auto& kv) { return stale(kv.second); });
}

// Makes room for a new key at capacity: the 5,001 entries with the oldest instants go, ties in the
// order they were inserted.
template <class Table, class Instant>
void evict_oldest(Table& table, Instant instant) {
  // Runs before the insertion, under the table's lock. A full table drops from 50,000 to 44,999
  // entries, so the costly selection happens at most once in 5,001 insertions.
  if (table.entries.size() < SHARE_TABLE_CAPACITY) return;
  using Iter = typename decltype(table.entries)::iterator;
  // Iterators are collected rather than keys: erasing from an unordered_map invalidates only the
  // iterator erased, so the rest of the list stays usable in the loop below.
  std::vector<Iter> order;
  order.reserve(table.entries.size());
  for (auto it = table.entries.begin(); it != table.entries.end(); ++it) order.push_back(it);
  const auto older = [&](const Iter& a, const Iter& b) {
    const auto ta = instant(a->second), tb = instant(b->second);
    return ta != tb ? ta < tb : a->second.seq < b->second.seq;
  };
  // The table is at capacity here, so n is at least 1 and n - 1 below cannot wrap.
  const std::size_t n = std::min(SHARE_TABLE_EVICTED, order.size());
  std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(n - 1), order.end(), older);
  // nth_element leaves every element before the n-th no greater than it: exactly the n oldest.
  for (std::size_t i = 0; i < n; ++i) table.entries.erase(order[i]);
}

bool at_least(SteadyTime now, SteadyTime then, std::chrono::seconds age) {
  // An instant ahead of the clock is never old.
  return now >= then && now - then >= age;
}

SharePassKey pass_key(std::string_view token, const IpAddr& client) {
  return SharePassKey{std::string(token), rate_key(client)};
}

// Entries go at the same age at which locked_for stops counting them and count_failure starts a
// new window, so pruning never changes an answer.
void prune_share_pass_failures(ShareAccessTables& tables, SteadyTime now) {
  prune(tables.pass_attempts,
        [now](const SharePassEntry& e) { return at_least(now, e.window_start, SHARE_PASS_WINDOW); });
}

void prune_token_pass_failures(ShareAccessTables& tables, SteadyTime now) {
  prune(tables.token_pass_failures,
        [now](const SharePassEntry& e) { return at_least(now, e.window_start, SHARE_PASS_WINDOW); });
}

void prune_pass_successes(ShareAccessTables& tables, SteadyTime now) {
  prune(tables.pass_successes,
        [now](const SharePassTrust& e) { return at_least(now, e.succeeded, SHARE_PASS_TRUSTED_PERIOD); });
}

// The seconds left of a window that holds `limit` failures or more; none when it holds fewer or
// has run out.
std::optional<std::uint64_t> locked_for(const SharePassEntry& entry, std::uint32_t limit, SteadyTime now) {
  if (entry.failures < limit || at_least(now, entry.window_start, SHARE_PASS_WINDOW)) return std::nullopt;
  // A window that starts ahead of the clock counts as just begun, so the wait cannot exceed the
  // full 900 s.
  const auto elapsed = now >= entry.window_start ? now - entry.window_start : SteadyTime::duration::zero();
  const auto left = std::chrono::duration_cast<std::chrono::seconds>(SHARE_PASS_WINDOW - elapsed).count();
  // The cast cuts off fractions: 100.5 s into the window gives 799, and 899.6 s would give 0,
  // which is raised to 1 so that a lock still in force never reports no wait.
  return static_cast<std::uint64_t>(std::max<std::int64_t>(left, 1));
}

// One more failure in the key's window, a new window when the last one has run out.
template <class Table, class Key>
void count_failure(Table& table, Key key, SteadyTime now) {
  if (auto it = table.entries.find(key); it != table.entries.end()) {
    auto& entry = it->second;
    // The window runs from its first failure and later ones do not extend it: failures at 0 s and
    // 890 s are both forgotten at 900 s, and one at 900 s starts again at 1.
    if (at_least(now, entry.window_start, SHARE_PASS_WINDOW)) {
      entry.window_start = now;
      entry.failures = 1;
    } else if (entry.failures != std::numeric_limits<std::uint32_t>::max()) {
      ++entry.failures;
    }
    return;
  }
  // Only a new key can evict; a failure for a known key returned above, even with the table full.
  evict_oldest(table, [](const SharePassEntry& e) { return e.window_start; });
  table.entries.emplace(std::move(key), SharePassEntry{now, 1, table.next_seq++});
}

void prune_share_clients(ShareAccessTables& tables, SteadyTime now) {
  prune(tables.recent_downloads,
        [now](const ShareClientEntry& e) { return at_least(now, e.counted, SHARE_RECENT_PERIOD); });
}

}  // namespace

ShareSalt new_share_salt() {
  ShareSalt salt{};
  random_bytes(salt);
  return salt;
}

Result<ShareHash> share_password_hash(std::span<const std::uint8_t> salt, std::string_view password) {
  static_assert(crypto_pwhash_SALTBYTES == SHARE_SALT_BYTES);
  // crypto_pwhash takes the salt as a bare pointer and reads 16 bytes from it, so a shorter stored
  // salt must be turned away first.
  if (salt.size() != SHARE_SALT_BYTES) return fail(ErrorKind::Invalid, "password salt is not 16 bytes");
  if (!sodium_ready()) return fail(ErrorKind::Other, "libsodium did not initialise");
  std::string input;
  // Reserving the full length keeps the appends from reallocating, which would leave a copy of the
  // password in freed memory that the wipe below does not reach.
  input.reserve(SHARE_PASSWORD_CONTEXT.size() + password.size());
  input.append(SHARE_PASSWORD_CONTEXT).append(password);
  ShareHash out{};
  const int rc = crypto_pwhash(out.data(), out.size(), input.data(), input.size(), salt.data(), SHARE_HASH_OPS,
                               SHARE_HASH_MEMORY_BYTES, crypto_pwhash_ALG_ARGON2ID13);
  // Wiped before the result is looked at, so the failure path clears it too.
  sodium_memzero(input.data(), input.size());
  if (rc != 0) return fail(ErrorKind::Other, "out of memory");
  return out;
}

asio::awaitable<Result<ShareHash>> hash_share_password(std::string salt, std::string password) {
  const auto& gate = hash_gate();
  // The place is taken before the job goes to the pool, so waiting hashes occupy no pool thread.
  if (!co_await HashGate::acquire(gate)) co_return fail(ErrorKind::Cancelled, "cancelled");
  // Gives the place back on every way out, an exception included. Holding a reference is enough
  // because hash_gate returns a static.
  struct Place {
    const std::shared_ptr<HashGate>& gate;
    ~Place() { gate->release(); }
  } place{gate};
  // The job owns both strings, so it does not depend on the coroutine's parameters; it is mutable
  // so that it can wipe its password.
  auto job = [salt = std::move(salt), password = std::move(password)]() mutable -> Result<ShareHash> {
    auto out =
        share_password_hash(std::span(reinterpret_cast<const std::uint8_t*>(salt.data()), salt.size()), password);
    sodium_memzero(password.data(), password.size());
    return out;
  };
  auto out = co_await spawn_blocking(std::move(job));
  co_return out;
}

asio::awaitable<Result<ShareHash>> hash_share_password(ShareSalt salt, std::string password) {
  auto out = co_await hash_share_password(std::string(salt.begin(), salt.end()), std::move(password));
  co_return out;
}

std::size_t SharePassKeyHash::operator()(const SharePassKey& k) const {
  std::size_t h = std::hash<std::string>()(k.token);
  h = mix(h, k.network.v6);
  // All 16 bytes are hashed, which suits keys from rate_key, where the unused ones are zero.
  return mix(h, hash_bytes(k.network.bytes.data(), k.network.bytes.size()));
}

std::size_t ShareClientKeyHash::operator()(const ShareClientKey& k) const {
  std::size_t h = std::hash<std::string>()(k.token);
  h = mix(h, k.client.is_v6());
  return mix(h, hash_bytes(k.client.bytes(), k.client.bit_count() / 8));
}

ShareAccessTables::ShareAccessTables(ShareAccessClock c) : clock(std::move(c)) {
  // Filling in empty functions here lets monotonic_now and wall_now call them unchecked; an empty
  // std::function would throw.
  if (!clock.monotonic) clock.monotonic = [] { return std::chrono::steady_clock::now(); };
  if (!clock.wall) clock.wall = [] { return std::chrono::system_clock::now(); };
}

bool share_client_recent(ShareAccessTables& tables, std::string_view token, const IpAddr& client) {
  const SteadyTime now = tables.monotonic_now();
  auto& table = tables.recent_downloads;
  std::lock_guard lock(table.mutex);
  prune_share_clients(tables, now);
  const auto it = table.entries.find(ShareClientKey{std::string(token), client});
  return it != table.entries.end() && !at_least(now, it->second.counted, SHARE_RECENT_PERIOD);
}

void record_share_client(ShareAccessTables& tables, std::string_view token, const IpAddr& client) {
  const SteadyTime now = tables.monotonic_now();
  auto& table = tables.recent_downloads;
  std::lock_guard lock(table.mutex);
  prune_share_clients(tables, now);
  ShareClientKey key{std::string(token), client};
  // Refreshing a known pair moves its instant but keeps its seq, and evicts nothing.
  if (auto it = table.entries.find(key); it != table.entries.end()) {
    it->second.counted = now;
    return;
  }
  evict_oldest(table, [](const ShareClientEntry& e) { return e.counted; });
  table.entries.emplace(std::move(key), ShareClientEntry{now, table.next_seq++});
}

// Weighs three tables in a fixed order: the network's own failures, the token's failures from all
// networks, then trust. Trust lifts only the token's lock. With 100 failures on the token, a
// network that succeeded two hours ago and has 3 failures may try, while an unknown one waits;
// with 20 failures of its own, the trusted one waits as well.
std::optional<std::uint64_t> share_pass_locked_out(ShareAccessTables& tables, std::string_view token,
                                                   const IpAddr& client) {
  const SteadyTime now = tables.monotonic_now();
  const SharePassKey key = pass_key(token, client);
  {
    auto& table = tables.pass_attempts;
    std::lock_guard lock(table.mutex);
    prune_share_pass_failures(tables, now);
    if (const auto it = table.entries.find(key); it != table.entries.end())
      if (auto wait = locked_for(it->second, SHARE_PASS_FAILURE_LIMIT, now)) return wait;
  }
  std::optional<std::uint64_t> token_wait;
  {
    auto& table = tables.token_pass_failures;
    std::lock_guard lock(table.mutex);
    prune_token_pass_failures(tables, now);
    if (const auto it = table.entries.find(key.token); it != table.entries.end())
      token_wait = locked_for(it->second, SHARE_PASS_TOKEN_FAILURE_LIMIT, now);
  }
  auto& trusted = tables.pass_successes;
  std::lock_guard lock(trusted.mutex);
  prune_pass_successes(tables, now);
  const auto it = trusted.entries.find(key);
  // The age is checked again because pruning may have skipped this access.
  if (it != trusted.entries.end() && !at_least(now, it->second.succeeded, SHARE_PASS_TRUSTED_PERIOD)) return std::nullopt;
  return token_wait;
}

// Counts in both tables, for trusted networks too, so five networks with 20 failures each bring a
// token to its limit of 100.
void record_share_pass_failure(ShareAccessTables& tables, std::string_view token, const IpAddr& client) {
  const SteadyTime now = tables.monotonic_now();
  {
    auto& table = tables.pass_attempts;
    std::lock_guard lock(table.mutex);
    prune_share_pass_failures(tables, now);
    count_failure(table, pass_key(token, client), now);
  }
  auto& table = tables.token_pass_failures;
  std::lock_guard lock(table.mutex);
  prune_token_pass_failures(tables, now);
  count_failure(table, std::string(token), now);
}

// Failure counts are left as they are: a network with 19 failures that then succeeds is still
// locked by its next failure in the same window.
void record_share_pass_success(ShareAccessTables& tables, std::string_view token, const IpAddr& client) {
  const SteadyTime now = tables.monotonic_now();
  auto& table = tables.pass_successes;
  std::lock_guard lock(table.mutex);
  prune_pass_successes(tables, now);
  SharePassKey key = pass_key(token, client);
  if (auto it = table.entries.find(key); it != table.entries.end()) {
    it->second.succeeded = now;
    return;
  }
  evict_oldest(table, [](const SharePassTrust& e) { return e.succeeded; });
  table.entries.emplace(std::move(key), SharePassTrust{now, table.next_seq++});
}

}  // namespace quarn::hub
