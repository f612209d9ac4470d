#include "signal-server/signalling/relay_addr.hpp"

#include <algorithm>
#include <charconv>
#include <string_view>

#include "core/text.hpp"
#include "signal-server/base/hub_env.hpp"
#include "signal-server/signalling/relay_tcp.hpp"

namespace quarn::hub {
namespace {

// Every read is at most this long, so a bucket of at least this size grants every request.
constexpr double MIN_BUCKET = 16384.0;
// Rates so small that a wait would overflow the clock's range are slept off in steps of this size.
constexpr std::chrono::hours LONGEST_SLEEP{24};

}  // namespace

double parse_relay_tcp_rate(const std::optional<std::string>& value) {
  if (!value) return DEFAULT_RELAY_TCP_RATE;
  std::string_view text = trim_white_space(*value);
  // A leading plus sign is a valid decimal number too; from_chars only takes the minus sign.
  if (text.starts_with('+')) text.remove_prefix(1);
  double rate = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), rate);
  if (ec != std::errc{} || end != text.data() + text.size() || !(rate >= 0)) return DEFAULT_RELAY_TCP_RATE;
  return rate;
}

double relay_tcp_rate() {
  static const double rate = parse_relay_tcp_rate(process_env()("QUARN_RELAY_TCP_BYTES_PER_SEC"));
  return rate;
}

RelayAddrTable::RelayAddrTable(double rate, RelayClock clock)
    : rate_(rate), capacity_(std::max(rate, MIN_BUCKET)), clock_(std::move(clock)) {}

std::chrono::steady_clock::time_point RelayAddrTable::now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

bool RelayAddrTable::admit(const IpAddr& addr, std::uint32_t cap) {
  const auto t = now();
  std::lock_guard lock(mutex_);
  auto [it, fresh] = entries_.try_emplace(addr);
  if (fresh) {
    it->second.tokens = rate_;
    it->second.last = t;
  }
  if (it->second.active >= cap) {
    if (fresh) entries_.erase(it);
    return false;
  }
  ++it->second.active;
  return true;
}

void RelayAddrTable::release(const IpAddr& addr) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(addr);
  if (it == entries_.end()) return;
  if (it->second.active <= 1)
    entries_.erase(it);
  else
    --it->second.active;
}

std::optional<std::chrono::nanoseconds> RelayAddrTable::take(const IpAddr& addr, std::size_t n) {
  if (!(rate_ > 0)) return std::nullopt;
  const auto t = now();
  const double want = static_cast<double>(n);
  double missing;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(addr);
    if (it == entries_.end()) return std::nullopt;
    auto& s = it->second;
    const double elapsed = t > s.last ? std::chrono::duration<double>(t - s.last).count() : 0.0;
    s.tokens = std::min(capacity_, s.tokens + elapsed * rate_);
    s.last = t;
    if (s.tokens >= want) {
      s.tokens -= want;
      return std::nullopt;
    }
    missing = want - s.tokens;
  }
  const double seconds = missing / rate_;
  const double longest = std::chrono::duration<double>(LONGEST_SLEEP).count();
  if (!(seconds < longest)) return std::chrono::duration_cast<std::chrono::nanoseconds>(LONGEST_SLEEP);
  // Round up so that the next pass finds the bucket full enough instead of asking for 1 ns more.
  const auto wait = std::chrono::ceil<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
  return std::max(wait, std::chrono::nanoseconds(1));
}

std::optional<RelayAddrState> RelayAddrTable::entry(const IpAddr& addr) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(addr);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::size_t RelayAddrTable::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

bool RelayPermitPool::try_acquire() {
  auto n = free_.load(std::memory_order_acquire);
  while (n > 0)
    if (free_.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel)) return true;
  return false;
}

void RelayConnGuard::release_relay_conn_guard() {
  if (table_) table_->release(addr_);
  if (pool_) pool_->release();
  table_.reset();
  pool_.reset();
}

}  // namespace quarn::hub
