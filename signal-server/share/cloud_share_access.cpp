/*
 * Decides whether a visitor may use a share link, and limits password guessing across processes.
 * check_share_access turns away links that are revoked, expired or used up, then has the password
 * checked when the link has one. With a database, a guess takes three steps: stored failures and
 * successes replace the in-memory entries, the in-memory check decides, and the result is written
 * back. Without a database, or when it cannot be read, the in-memory tables decide alone. Stored
 * times are wall-clock seconds while the tables hold steady-clock times, so restoring converts
 * them.
 */
#include "signal-server/share/cloud_share_access.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <type_traits>

#include <sodium.h>

#include <pqxx/pqxx>

#include "core/digest.hpp"
#include "core/json_writer.hpp"
#include "core/runtime.hpp"
#include "signal-server/cloud/cloud_db.hpp"
#include "signal-server/cloud/cloud_error.hpp"
#include "signal-server/cloud/detail/cloud_reply.hpp"
#include "signal-server/http/detail/reply.hpp"
#include "signal-server/limits/share_access.hpp"
#include "signal-server/base/unix_time.hpp"

namespace quarn::hub {

namespace asio = boost::asio;

namespace {

bool visible_ascii_or_tab(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) { return c == '\t' || (c >= 0x20 && c < 0x7f); });
}

// The header when it is a clean value (an empty one is the empty password), else the route's own.
std::optional<std::string> supplied_password(const http::request_header<>& headers,
                                             std::optional<std::string> query_pass) {
  if (const auto it = headers.find(SHARE_PASS_HEADER); it != headers.end()) {
    const std::string_view value(it->value().data(), it->value().size());
    if (visible_ascii_or_tab(value)) return std::string(value);
  }
  return query_pass;
}

using SteadyTime = std::chrono::steady_clock::time_point;

// The network as the stored rows name it; the token's own row (all networks) has the empty text.
std::string network_text(const IpAddr& client) {
  // Uses the same rate_key as the in-memory tables, so a stored row and an entry stand for the
  // same clients. The prefix keeps an IPv4 and an IPv6 key with equal bytes apart.
  const RateKey key = rate_key(client);
  return (key.v6 ? "6:" : "4:") + hex_encode(key.bytes);
}

// The upsert's conflict key is (token, network), so at most two rows come back: one for the
// client's network and one for the token as a whole.
const std::string READ_FAILURES =
    "SELECT network, window_start, failures FROM cloud_pass_failures WHERE token = $1 AND network IN ($2, '')";
const std::string READ_TRUST = "SELECT succeeded FROM cloud_pass_trust WHERE token = $1 AND network = $2";
// The window starts again once it is SHARE_PASS_WINDOW old, as in memory.
const std::string COUNT_FAILURE =
    "INSERT INTO cloud_pass_failures (token, network, window_start, failures) VALUES ($1, $2, $3, 1) "
    "ON CONFLICT (token, network) DO UPDATE SET "
    "failures = CASE WHEN $3 - cloud_pass_failures.window_start >= $4 THEN 1 "
    "ELSE LEAST(cloud_pass_failures.failures + 1, 2147483647) END, "
    "window_start = CASE WHEN $3 - cloud_pass_failures.window_start >= $4 THEN $3 "
    "ELSE cloud_pass_failures.window_start END";
// GREATEST keeps the latest success when writes arrive out of order: 100 stored and then 90 leaves
// 100.
const std::string RECORD_TRUST =
    "INSERT INTO cloud_pass_trust (token, network, succeeded) VALUES ($1, $2, $3) "
    "ON CONFLICT (token, network) DO UPDATE SET succeeded = GREATEST(cloud_pass_trust.succeeded, EXCLUDED.succeeded)";
const std::string DROP_FAILURES = "DELETE FROM cloud_pass_failures WHERE window_start <= $1";
const std::string DROP_TRUST = "DELETE FROM cloud_pass_trust WHERE succeeded <= $1";

struct StoredState {
  std::optional<std::pair<std::int64_t, std::uint32_t>> network, token;  // window start, failures
  std::optional<std::int64_t> trusted;
};

// One job on the blocking pool with a connection of the hub's pool; none when it cannot run.
template <class F>
asio::awaitable<std::optional<std::invoke_result_t<F, pqxx::connection&>>> on_database(const CloudConfig& config,
                                                                                        F work) {
  auto lease = co_await cloud_db(config);
  if (!lease) co_return std::nullopt;
  // The job shares ownership of the lease, so the connection stays leased for as long as the work
  // uses it.
  auto held = std::make_shared<ConnectionPool::Lease>(std::move(*lease));
  using R = std::invoke_result_t<F, pqxx::connection&>;
  auto job = [held, work = std::move(work)]() -> Result<R> {
    try {
      return work(**held);
    } catch (const std::exception& e) {
      return fail(ErrorKind::Io, e.what());
    }
  };
  auto out = co_await spawn_blocking(std::move(job));
  if (!out) co_return std::nullopt;
  co_return std::move(*out);
}

// Puts what is stored for a key in memory in place of what memory held, so failures that another
// process counted since are not missed; nothing stored (or run out) clears the key.
template <class Table, class Key, class Entry>
void adopt(Table& table, const Key& key, std::optional<Entry> entry) {
  std::lock_guard lock(table.mutex);
  const auto it = table.entries.find(key);
  if (!entry) {
    if (it != table.entries.end()) table.entries.erase(it);
    return;
  }
  if (it != table.entries.end()) {
    // A known key keeps its seq and a new one takes the next number; the 0 that restore_pass_state
    // sets is overwritten in both cases.
    entry->seq = it->second.seq;
    it->second = std::move(*entry);
    return;
  }
  entry->seq = table.next_seq++;
  table.entries.emplace(key, std::move(*entry));
}

// A steady-clock reading has no meaning in another process, so the wall-clock age is carried over:
// with wall time 1000 and a stored 940, the result is 60 seconds before now. A stored time in the
// future counts as age 0.
SteadyTime steady_of(const ShareAccessTables& tables, std::int64_t wall_secs) {
  const SteadyTime now = tables.monotonic_now();
  const std::int64_t wall_now = static_cast<std::int64_t>(unix_seconds(tables.wall_now()));
  const std::int64_t age = std::max<std::int64_t>(0, wall_now - wall_secs);
  return now - std::chrono::seconds(age);
}

// The database is the one record the hub's processes share, so it is read before every guess
// rather than only for keys this process has not seen.
asio::awaitable<void> restore_pass_state(const CloudConfig& config, const std::string& token, const IpAddr& client) {
  ShareAccessTables& tables = *config.share_access;
  const SharePassKey key{token, rate_key(client)};
  auto read = [token, network = network_text(client)](pqxx::connection& c) {
    pqxx::nontransaction tx(c);
    StoredState state;
    for (const auto& row : tx.exec_params(READ_FAILURES, token, network)) {
      auto value = std::pair{row[1].as<std::int64_t>(), row[2].as<std::uint32_t>()};
      (row[0].as<std::string>().empty() ? state.token : state.network) = value;
    }
    if (auto rows = tx.exec_params(READ_TRUST, token, network); !rows.empty()) state.trusted = rows[0][0].as<std::int64_t>();
    return state;
  };
  auto reading = on_database(config, std::move(read));
  auto stored = co_await std::move(reading);
  // When the database gave no answer, the tables keep what they hold; clearing them would wipe the
  // failures this process has counted.
  if (!stored) co_return;
  const std::int64_t wall_now = static_cast<std::int64_t>(unix_seconds(tables.wall_now()));
  // An age equal to the period is already over, the same edge that COUNT_FAILURE and the sweep
  // use.
  const auto live = [wall_now](std::int64_t start, std::chrono::seconds period) { return wall_now - start < period.count(); };
  const auto failures = [&](const auto& row) -> std::optional<SharePassEntry> {
    if (!row || !live(row->first, SHARE_PASS_WINDOW)) return std::nullopt;
    return SharePassEntry{steady_of(tables, row->first), row->second, 0};
  };
  // Failures are kept twice, for the client's network and for the token as a whole, so guesses
  // spread over many networks still add up.
  adopt(tables.pass_attempts, key, failures(stored->network));
  adopt(tables.token_pass_failures, token, failures(stored->token));
  std::optional<SharePassTrust> trust;
  if (stored->trusted && live(*stored->trusted, SHARE_PASS_TRUSTED_PERIOD))
    trust = SharePassTrust{steady_of(tables, *stored->trusted), 0};
  adopt(tables.pass_successes, key, trust);
}

asio::awaitable<void> store_guess(const CloudConfig& config, std::string token, const IpAddr& client, bool right) {
  const std::int64_t now = static_cast<std::int64_t>(unix_seconds(config.share_access->wall_now()));
  auto write = [token = std::move(token), network = network_text(client), now, right](pqxx::connection& c) {
    // One transaction, so a wrong guess counts for both the network and the token, or for neither.
    // Without the commit below, work rolls back when it is destroyed.
    pqxx::work tx(c);
    if (right) {
      tx.exec_params(RECORD_TRUST, token, network, now);
    } else {
      const std::int64_t window = SHARE_PASS_WINDOW.count();
      tx.exec_params(COUNT_FAILURE, token, network, now, window);
      tx.exec_params(COUNT_FAILURE, token, std::string(), now, window);
    }
    tx.commit();
    return true;
  };
  auto writing = on_database(config, std::move(write));
  (void)co_await std::move(writing);
}

}  // namespace

// Reads the shared record, lets the overload below judge the guess and record it in memory, then
// stores the result. The order matters: failures counted by another process are known before the
// lockout test.
asio::awaitable<CloudResult<void>> check_password_guess(const CloudConfig& config, std::string token, std::string salt,
                                                        std::string hash, std::string password, IpAddr client) {
  if (config.db) {
    auto restoring = restore_pass_state(config, token, client);
    co_await std::move(restoring);
  }
  auto guess = check_password_guess(*config.share_access, token, std::move(salt), std::move(hash),
                                    std::move(password), client);
  auto outcome = co_await std::move(guess);
  // A locked-out guess was never compared, so it counts nowhere.
  const bool compared = outcome || outcome.error().as<CloudError::PasswordRefused>();
  if (config.db && compared) {
    auto storing = store_guess(config, std::move(token), client, bool(outcome));
    co_await std::move(storing);
  }
  // The answer stands even when storing the guess failed.
  co_return outcome;
}

// restore_pass_state ignores rows past their period anyway, so a failed or skipped sweep leaves
// old rows behind but does not change how a guess is judged.
asio::awaitable<void> sweep_password_lockouts(const CloudConfig& config) {
  if (!config.db) co_return;
  const std::int64_t now = static_cast<std::int64_t>(unix_seconds(config.share_access->wall_now()));
  auto drop = [now](pqxx::connection& c) {
    pqxx::nontransaction tx(c);
    tx.exec_params(DROP_FAILURES, now - SHARE_PASS_WINDOW.count());
    tx.exec_params(DROP_TRUST, now - SHARE_PASS_TRUSTED_PERIOD.count());
    return true;
  };
  auto dropping = on_database(config, std::move(drop));
  (void)co_await std::move(dropping);
}

CloudResult<void> password_refused(std::string message) {
  return std::unexpected(CloudError::password_refused(std::move(message)));
}

asio::awaitable<CloudResult<void>> check_password_guess(ShareAccessTables& tables, std::string token, std::string salt,
                                                        std::string hash, std::string password, IpAddr client) {
  // The lockout test comes first, so a locked-out client costs no password hash, and even the
  // right password is refused until the wait is over.
  if (const auto wait = share_pass_locked_out(tables, token, client))
    co_return std::unexpected(
        CloudError::refused(too_many_requests_error("too many password attempts; try again later", *wait, 1)));
  // A stored hash or salt of another length can never match, so nothing is computed for it.
  bool right = false;
  if (hash.size() == SHARE_HASH_BYTES && salt.size() == SHARE_SALT_BYTES) {
    auto computed = co_await hash_share_password(std::move(salt), std::move(password));
    // Nothing is recorded when hashing fails: the guess was not judged, and this kind of error
    // keeps the calling overload from storing it as well.
    if (!computed) co_return std::unexpected(CloudError::internal("password hash", std::move(computed.error())));
    // sodium_memcmp takes the same time wherever the bytes differ, so timing does not show how
    // much of the hash matched. The length check above keeps the read inside hash.
    right = sodium_memcmp(computed->data(), hash.data(), SHARE_HASH_BYTES) == 0;
  }
  if (right) {
    record_share_pass_success(tables, token, client);
    co_return CloudResult<void>{};
  }
  record_share_pass_failure(tables, token, client);
  co_return password_refused("wrong password");
}

// The state of the link is checked before the password, so a dead link answers 410 whatever
// password came with it, and no guess is counted.
asio::awaitable<CloudResult<void>> check_share_access(const CloudConfig& config, std::string token,
                                                      const ShareRecord& share, const http::request_header<>& headers,
                                                      std::optional<std::string> query_pass, IpAddr client) {
  ShareAccessTables& tables = *config.share_access;
  const auto gone = [](const char* message) {
    return std::unexpected(CloudError::refused(ErrorKind::NotFound, 410, message));
  };
  if (share.revoked) co_return gone("this share was revoked");
  const auto now = static_cast<std::int64_t>(unix_seconds(tables.wall_now()));
  // The expiry second itself is too late: with expires_at 1000, a visit at 999 passes and one at
  // 1000 does not.
  if (share.expires_at && now >= *share.expires_at) co_return gone("this share has expired");
  if (share.max_downloads) {
    // A folder link still serves a client that share_client_recent knows after the limit is
    // reached; a file link makes no such exception. With a limit of 3, a count of 2 passes and 3
    // does not.
    const bool recent = share.is_dir && share_client_recent(tables, token, client);
    if (!recent && share.downloads >= *share.max_downloads) co_return gone("this share reached its download limit");
  }
  if (!share.pass_salt || !share.pass_hash) co_return CloudResult<void>{};

  auto password = supplied_password(headers, std::move(query_pass));
  // Coming without a password is no guess, so it does not move the client towards a lockout.
  if (!password) co_return password_refused("password required");
  auto guess = check_password_guess(config, std::move(token), *share.pass_salt, *share.pass_hash,
                                    std::move(*password), client);
  co_return co_await std::move(guess);
}

}  // namespace quarn::hub
