#include "transport/https/warm_pool.hpp"

#include <algorithm>

namespace quarn {

WarmPool::WarmPool(Clock clock, std::chrono::milliseconds freshness)
    : clock_(std::move(clock)), freshness_(freshness) {}

std::chrono::steady_clock::time_point WarmPool::now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

bool WarmPool::fresh(const PooledConn& c, std::chrono::steady_clock::time_point now) const {
  return now - c.pooled_at <= freshness_;
}

std::size_t WarmPool::prune() {
  const auto t = now();
  std::vector<PooledConn> stale;  // closed after the lock is released
  std::lock_guard lock(mu_);
  auto keep = std::stable_partition(entries_.begin(), entries_.end(), [&](const PooledConn& c) { return fresh(c, t); });
  std::move(keep, entries_.end(), std::back_inserter(stale));
  entries_.erase(keep, entries_.end());
  return entries_.size();
}

bool WarmPool::add(std::optional<std::string> label, std::shared_ptr<TlsStream> stream) {
  const auto t = now();
  std::lock_guard lock(mu_);
  if (entries_.size() >= WARM_POOL_MAX) return false;  // `stream` closes when the caller drops it
  entries_.push_back(PooledConn{t, std::move(label), std::move(stream)});
  return true;
}

std::optional<PooledConn> WarmPool::claim() {
  const auto t = now();
  std::lock_guard lock(mu_);
  while (!entries_.empty()) {
    PooledConn c = std::move(entries_.back());
    entries_.pop_back();
    if (fresh(c, t)) return c;
  }
  return std::nullopt;
}

std::size_t WarmPool::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace quarn
