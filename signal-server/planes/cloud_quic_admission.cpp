#include "signal-server/planes/cloud_quic_admission.hpp"

namespace quarn::hub {

QuicConnGuard::~QuicConnGuard() {
  if (admission_) admission_->release(ip_);
}

std::shared_ptr<QuicAdmission> QuicAdmission::make(std::uint32_t max_conns, std::uint32_t max_per_addr) {
  return std::shared_ptr<QuicAdmission>(new QuicAdmission(max_conns, max_per_addr));
}

std::optional<QuicConnGuard> QuicAdmission::admit(const IpAddr& ip) {
  const IpAddr key = canonical_quic_addr(ip);
  std::lock_guard lock(mu_);
  if (live_ >= max_conns_) return std::nullopt;
  ++live_;  // the permit comes first
  auto& n = per_addr_[key];
  if (n >= max_per_addr_) {
    if (n == 0) per_addr_.erase(key);
    --live_;
    return std::nullopt;
  }
  ++n;
  return QuicConnGuard(shared_from_this(), key);
}

void QuicAdmission::release(const IpAddr& ip) {
  std::lock_guard lock(mu_);
  if (auto it = per_addr_.find(ip); it != per_addr_.end()) {
    if (it->second < 2) {
      per_addr_.erase(it);
    } else {
      --it->second;
    }
  }
  if (live_ > 0) --live_;
}

std::uint32_t QuicAdmission::live() const {
  std::lock_guard lock(mu_);
  return live_;
}

std::uint32_t QuicAdmission::count(const IpAddr& ip) const {
  std::lock_guard lock(mu_);
  const auto it = per_addr_.find(canonical_quic_addr(ip));
  return it == per_addr_.end() ? 0 : it->second;
}

std::size_t QuicAdmission::addresses() const {
  std::lock_guard lock(mu_);
  return per_addr_.size();
}

}  // namespace quarn::hub
