#pragma once
// What guards the passwords of share links and portals: the password hash, and the in-memory tables
// of the cloud state: password failures per token and client network and per token across all
// networks, the networks that gave a token's right password, and the clients recently counted as
// downloaders of a folder share. Share tokens and portal tokens share the tables; the token text
// alone tells them apart.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "signal-server/base/ip_addr.hpp"
#include "signal-server/limits/ratelimit.hpp"

namespace quarn::hub {

// ---------------------------------------------------------------------------------------------------
// Password hash

inline constexpr std::size_t SHARE_SALT_BYTES = 16;
inline constexpr std::size_t SHARE_HASH_BYTES = 32;
// Every stored hash depends on this text: changing it makes every share and portal password unusable.
inline constexpr std::string_view SHARE_PASSWORD_CONTEXT = "quarn-cloud share password v1";
static_assert(SHARE_PASSWORD_CONTEXT.size() == 29);
// Argon2id at these costs: a verification holds 19 MiB for some tens of milliseconds.
inline constexpr std::uint64_t SHARE_HASH_OPS = 2;
inline constexpr std::size_t SHARE_HASH_MEMORY_BYTES = std::size_t(19) << 20;
// Hashes computed at once across the hub, so a burst of guesses holds at most 4 × 19 MiB.
inline constexpr std::size_t SHARE_HASHES_AT_ONCE = 4;

using ShareSalt = std::array<std::uint8_t, SHARE_SALT_BYTES>;
using ShareHash = std::array<std::uint8_t, SHARE_HASH_BYTES>;

// 16 bytes of the process's secure generator.
ShareSalt new_share_salt();

// Argon2id (one lane) of the context text followed by the password's bytes, under the salt.
// Blocks for the whole computation. Fails (kind Invalid) for a salt that is not 16 bytes long, and
// (kind Other) when the memory cannot be had.
Result<ShareHash> share_password_hash(std::span<const std::uint8_t> salt, std::string_view password);

// share_password_hash on the blocking pool, waiting its turn among the hub's hashes in progress.
boost::asio::awaitable<Result<ShareHash>> hash_share_password(ShareSalt salt, std::string password);
// The same for a stored salt of any length.
boost::asio::awaitable<Result<ShareHash>> hash_share_password(std::string salt, std::string password);

// ---------------------------------------------------------------------------------------------------
// Attempt and recent-client tables

inline constexpr std::chrono::seconds SHARE_PASS_WINDOW{900};
inline constexpr std::uint32_t SHARE_PASS_FAILURE_LIMIT = 20;
// Failures for one token from all networks together in a window: past them only networks that gave
// the right password before may try, so guessing from many addresses earns no more than this.
inline constexpr std::uint32_t SHARE_PASS_TOKEN_FAILURE_LIMIT = 100;
// How long a network that gave the right password keeps trying past the token's budget.
inline constexpr std::chrono::seconds SHARE_PASS_TRUSTED_PERIOD{86400};
inline constexpr std::chrono::seconds SHARE_RECENT_PERIOD{3600};
inline constexpr std::uint32_t SHARE_TABLE_PRUNE_EVERY = 1024;
inline constexpr std::size_t SHARE_TABLE_CAPACITY = 50000;
inline constexpr std::size_t SHARE_TABLE_EVICTED = 5001;

// Clock seam for tests; the defaults read the steady and the system clock.
struct ShareAccessClock {
  std::function<std::chrono::steady_clock::time_point()> monotonic;
  std::function<std::chrono::system_clock::time_point()> wall;
};

struct SharePassKey {
  std::string token;
  RateKey network;  // the IPv4 address or the IPv6 /64: rotating inside one /64 earns no new attempts
  friend bool operator==(const SharePassKey&, const SharePassKey&) = default;
};
struct ShareClientKey {
  std::string token;
  IpAddr client;
  friend bool operator==(const ShareClientKey&, const ShareClientKey&) = default;
};
struct SharePassKeyHash {
  std::size_t operator()(const SharePassKey& k) const;
};
struct ShareClientKeyHash {
  std::size_t operator()(const ShareClientKey& k) const;
};

struct SharePassEntry {
  std::chrono::steady_clock::time_point window_start;  // the first failure of the window
  std::uint32_t failures = 0;                          // saturating
  std::uint64_t seq = 0;                               // insertion order, for ties in eviction
};
struct ShareClientEntry {
  std::chrono::steady_clock::time_point counted;  // the last counted download
  std::uint64_t seq = 0;
};
struct SharePassTrust {
  std::chrono::steady_clock::time_point succeeded;  // the last right password from the network
  std::uint64_t seq = 0;
};

// One table behind its own lock, held for one lookup or update with its pruning and never across a
// wait. The access counter wraps and drives the pruning.
template <class Key, class Entry, class Hash>
struct ShareAccessTable {
  mutable std::mutex mutex;
  std::unordered_map<Key, Entry, Hash> entries;
  std::uint32_t accesses = 0;
  std::uint64_t next_seq = 0;

  std::size_t size() const {
    std::lock_guard lock(mutex);
    return entries.size();
  }
};

struct ShareAccessTables {
  ShareAccessClock clock;
  ShareAccessTable<SharePassKey, SharePassEntry, SharePassKeyHash> pass_attempts;
  ShareAccessTable<ShareClientKey, ShareClientEntry, ShareClientKeyHash> recent_downloads;
  ShareAccessTable<std::string, SharePassEntry, std::hash<std::string>> token_pass_failures;
  ShareAccessTable<SharePassKey, SharePassTrust, SharePassKeyHash> pass_successes;

  explicit ShareAccessTables(ShareAccessClock c = {});
  std::chrono::steady_clock::time_point monotonic_now() const { return clock.monotonic(); }
  std::chrono::system_clock::time_point wall_now() const { return clock.wall(); }
};

// Whether the pair was counted less than 3600 s ago (an instant ahead of the clock counts too).
// Records nothing.
bool share_client_recent(ShareAccessTables& tables, std::string_view token, const IpAddr& client);
// Records the pair as counted now, after a counted download of a folder share.
void record_share_client(ShareAccessTables& tables, std::string_view token, const IpAddr& client);

// The whole seconds left of the lock (at least 1) once the client's network has 20 failures in a
// window younger than 900 s, or once the token has 100 from all networks in such a window and the
// client's network gave no right password for it within the trusted period; none otherwise.
std::optional<std::uint64_t> share_pass_locked_out(ShareAccessTables& tables, std::string_view token,
                                                   const IpAddr& client);
// One more failure in the network's and in the token's current window; a window 900 s old or older
// starts again at one.
void record_share_pass_failure(ShareAccessTables& tables, std::string_view token, const IpAddr& client);
// The network gave the right password for the token: it may go on trying past the token's budget.
void record_share_pass_success(ShareAccessTables& tables, std::string_view token, const IpAddr& client);

}  // namespace quarn::hub
