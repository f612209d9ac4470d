/*
 * Meters requests and upload bytes per client network and answers either that a charge fits or how
 * many seconds to wait. An address is reduced to a network key, charge_budget passes key and
 * amount to the table, and the table applies one of two meters: a token bucket refilled on the
 * steady clock for request budgets, or a counter per UTC day on the wall clock for the byte
 * budget. One mutex covers the recency list and the index into it, which must hold the same
 * entries. Limits are fixed once the table is built.
 */
#include "signal-server/limits/ratelimit.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/core.h>

#include "core/text.hpp"
#include "signal-server/base/decimal.hpp"
#include "signal-server/base/hub_log.hpp"
#include "signal-server/base/unix_time.hpp"

namespace quarn::hub {
namespace {

// Indexed by BudgetKind, as DEFAULTS is, so both must keep the enum's order. The names also form
// the environment variable names, so renaming one renames its setting.
constexpr std::string_view NAMES[BUDGET_KIND_COUNT] = {"portal_package", "portal_meta", "share_meta", "share_dl",
                                                       "share_zip",      "logo",        "portal_upload_bytes"};
constexpr BudgetLimits DEFAULTS = {30, 600, 600, 600, 20, 600, 53687091200ULL};
constexpr std::uint64_t SECONDS_PER_DAY = 86400;
constexpr double SECONDS_PER_HOUR = 3600.0;

std::string variable_for(std::string_view name) {
  std::string var = "QUARN_RATE_";
  for (char c : name) var += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  return var;
}

bool is_byte_budget(BudgetKind kind) { return kind == BudgetKind::PortalUploadBytes; }

ProxyWarningGate& proxy_warning_gate() {
  static ProxyWarningGate gate;
  return gate;
}

}  // namespace

std::string_view budget_name(BudgetKind kind) { return NAMES[static_cast<std::size_t>(kind)]; }

BudgetLimits default_budget_limits() { return DEFAULTS; }

BudgetLimits read_budget_limits(const EnvLookup& env) {
  BudgetLimits limits = DEFAULTS;
  for (std::size_t i = 0; i < BUDGET_KIND_COUNT; ++i) {
    auto text = env_text(env, variable_for(NAMES[i]));
    if (!text && is_byte_budget(static_cast<BudgetKind>(i))) text = env_text(env, "QUARN_PORTAL_IP_DAILY_BYTES");
    if (!text) continue;
    // A malformed value ends the search: the older byte variable is read only when the first gave
    // no text. A parsed 0 is kept and switches the budget off.
    if (auto v = parse_decimal<std::uint64_t>(trim_white_space(*text), true)) limits[i] = *v;
  }
  return limits;
}

std::string budgets_line(const BudgetLimits& limits) {
  std::string line = "quarn-signal: public-endpoint IP budgets (per hour; *_bytes per day; 0 = off):";
  for (std::size_t i = 0; i < BUDGET_KIND_COUNT; ++i) line += fmt::format(" {}={}", NAMES[i], limits[i]);
  return line;
}

RateKey rate_key(const IpAddr& client) {
  const IpAddr ip = client.unmapped();
  RateKey key;
  key.v6 = ip.is_v6();
  // The bytes not copied stay zero, so the defaulted equality compares networks correctly.
  std::copy_n(ip.bytes(), ip.is_v6() ? 8 : 4, key.bytes.begin());
  return key;
}

bool ProxyWarningGate::should_log(std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mutex_);
  // A caller may have read the clock before another one logged, so an earlier instant counts as
  // inside the minute. Refused calls leave last_ alone, so a steady stream still logs once a
  // minute.
  if (last_ && (now < *last_ || now - *last_ < std::chrono::seconds(60))) return false;
  last_ = now;
  return true;
}

RateKey public_rate_key(const HubConfig& config, const IpAddr& client) {
  // The address is tested first, so that only a real proxy hit uses up the gate's minute.
  if (inside_any(config.trusted_proxies, client) &&
      proxy_warning_gate().should_log(std::chrono::steady_clock::now())) {
    const std::string ip = client.to_string();
    log_event(LogLevel::Warn,
              "public-endpoint rate limit keyed on a trusted proxy address — the proxy is not forwarding the "
              "client IP; every client shares one bucket",
              {{"event", std::string_view("rate_key_is_proxy")}, {"ip", std::string_view(ip)}});
  }
  return rate_key(client);
}

std::size_t BudgetTable::KeyHash::operator()(const Key& k) const {
  // FNV-1a over kind, family and the key bytes.
  std::uint64_t h = 1469598103934665603ULL;
  auto mix = [&h](std::uint8_t b) {
    h ^= b;
    h *= 1099511628211ULL;
  };
  mix(static_cast<std::uint8_t>(k.kind));
  mix(k.net.v6 ? 1 : 0);
  for (std::size_t i = 0; i < (k.net.v6 ? 8u : 4u); ++i) mix(k.net.bytes[i]);
  return static_cast<std::size_t>(h);
}

BudgetTable::BudgetTable(BudgetLimits limits, BudgetClock clock) : limits_(limits), clock_(std::move(clock)) {}

std::size_t BudgetTable::size() const {
  std::lock_guard lock(mutex_);
  return index_.size();
}

std::uint64_t BudgetTable::operations() const {
  std::lock_guard lock(mutex_);
  return operations_;
}

double BudgetTable::refilled(const Entry& e, Clock::time_point now) const {
  const double cap = static_cast<double>(limit(e.key.kind));
  const double elapsed = now > e.last_refill ? std::chrono::duration<double>(now - e.last_refill).count() : 0.0;
  // With a limit of 600, 60 s add 60 * 600 / 3600 = 10 tokens, never beyond the cap.
  return std::min(cap, e.tokens + elapsed * cap / SECONDS_PER_HOUR);
}

// Drops entries that a fresh one would replace without changing any answer: a full bucket, or a
// byte count that is zero or from another day. The caller holds mutex_.
void BudgetTable::prune(Clock::time_point now, std::uint64_t today) {
  for (auto it = lru_.begin(); it != lru_.end();) {
    const bool idle = is_byte_budget(it->key.kind)
                          ? (it->day != today || it->used == 0)
                          : refilled(*it, now) >= static_cast<double>(limit(it->key.kind));
    if (idle) {
      // The key lives in the list node, so the index entry has to go first.
      index_.erase(it->key);
      it = lru_.erase(it);
    } else {
      ++it;
    }
  }
}

ChargeResult BudgetTable::charge(BudgetKind kind, const RateKey& net, std::uint64_t amount) {
  const std::uint64_t lim = limit(kind);
  // A budget that is off takes no lock, makes no entry and is not counted in operations_.
  if (lim == 0) return {};
  const auto now = clock_.monotonic ? clock_.monotonic() : Clock::now();
  const std::uint64_t wall_secs = unix_seconds(clock_.wall ? clock_.wall() : std::chrono::system_clock::now());
  const std::uint64_t today = wall_secs / SECONDS_PER_DAY;

  std::lock_guard lock(mutex_);
  // Pruning comes before the lookup because it could erase the entry that `found` points to.
  if (++operations_ % BUDGET_PRUNE_EVERY == 0) prune(now, today);

  const Key key{kind, net};
  auto found = index_.find(key);
  if (found == index_.end()) {
    if (index_.size() >= BUDGET_TABLE_CAP) {
      prune(now, today);
      // A network with a running meter is evicted only when pruning freed nothing.
      if (index_.size() >= BUDGET_TABLE_CAP) {
        index_.erase(lru_.back().key);
        lru_.pop_back();
      }
    }
    Entry fresh{key};
    if (is_byte_budget(kind)) {
      fresh.day = today;
    } else {
      fresh.tokens = static_cast<double>(lim);
      fresh.last_refill = now;
    }
    lru_.push_front(std::move(fresh));
    found = index_.emplace(key, lru_.begin()).first;
  } else {
    // Splicing moves the node without invalidating its iterator, so the index needs no update.
    lru_.splice(lru_.begin(), lru_, found->second);
  }
  Entry& e = *found->second;

  if (is_byte_budget(kind)) {
    if (e.day != today) {
      e.day = today;
      e.used = 0;
    }
    // Testing the amount first keeps lim - amount from wrapping. With a limit of 100 and 70 used,
    // 30 more fit and 31 do not; a refusal books nothing and waits for midnight UTC, 60 s at
    // 23:59:00.
    if (amount > lim || e.used > lim - amount) return {true, SECONDS_PER_DAY - wall_secs % SECONDS_PER_DAY};
    e.used += amount;
    return {};
  }

  e.tokens = refilled(e, now);
  // Moved on even when the charge is refused, or the same time would be credited twice.
  e.last_refill = now;
  const double want = static_cast<double>(amount);
  if (e.tokens >= want) {
    e.tokens -= want;
    return {};
  }
  // Multiplying before dividing keeps whole answers whole (1 token at 600/h is 6 s, not 6.000001).
  const double wait = std::ceil((want - e.tokens) * SECONDS_PER_HOUR / static_cast<double>(lim));
  // An empty bucket of 30 an hour needs 3600 / 30 = 120 s for one token.
  return {true, static_cast<std::uint64_t>(std::clamp(wait, 1.0, SECONDS_PER_HOUR))};
}

ChargeResult charge_budget(BudgetTable& table, BudgetKind kind, const RateKey& key, std::uint64_t amount) {
  return table.charge(kind, key, amount);
}

}  // namespace quarn::hub
