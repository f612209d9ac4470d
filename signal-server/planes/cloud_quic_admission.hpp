#pragma once
// Admission of cloud QUIC connection attempts, before any handshake work: a global cap on live
// connections and a cap per client address. A live connection holds a `QuicConnGuard`.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "signal-server/base/ip_addr.hpp"

namespace quarn::hub {

inline constexpr std::uint32_t CLOUD_QUIC_MAX_CONNS = 1024;
inline constexpr std::uint32_t CLOUD_QUIC_MAX_CONNS_PER_ADDR = 64;

// The key of the per-address table: the address alone, an IPv4-mapped IPv6 address read as IPv4.
inline IpAddr canonical_quic_addr(const IpAddr& ip) { return ip.unmapped(); }

class QuicAdmission;

// One global permit and one count of its address; both are given back when it is destroyed.
class QuicConnGuard {
 public:
  QuicConnGuard(QuicConnGuard&& o) noexcept : admission_(std::move(o.admission_)), ip_(o.ip_) {}
  QuicConnGuard& operator=(QuicConnGuard&&) = delete;
  QuicConnGuard(const QuicConnGuard&) = delete;
  ~QuicConnGuard();

  const IpAddr& ip() const { return ip_; }

 private:
  friend class QuicAdmission;
  QuicConnGuard(std::shared_ptr<QuicAdmission> admission, IpAddr ip) : admission_(std::move(admission)), ip_(ip) {}
  std::shared_ptr<QuicAdmission> admission_;
  IpAddr ip_;
};

class QuicAdmission : public std::enable_shared_from_this<QuicAdmission> {
 public:
  static std::shared_ptr<QuicAdmission> make(std::uint32_t max_conns = CLOUD_QUIC_MAX_CONNS,
                                             std::uint32_t max_per_addr = CLOUD_QUIC_MAX_CONNS_PER_ADDR);

  // Takes a global permit, then a count of the canonical address; none when either cap refuses, and
  // a refusal at the address cap gives the permit straight back.
  std::optional<QuicConnGuard> admit(const IpAddr& ip);

  std::uint32_t live() const;
  std::uint32_t count(const IpAddr& ip) const;  // of the canonical address
  std::size_t addresses() const;                // entries in the per-address table

 private:
  friend class QuicConnGuard;
  QuicAdmission(std::uint32_t max_conns, std::uint32_t max_per_addr) : max_conns_(max_conns), max_per_addr_(max_per_addr) {}
  void release(const IpAddr& ip);

  const std::uint32_t max_conns_;
  const std::uint32_t max_per_addr_;
  mutable std::mutex mu_;
  std::uint32_t live_ = 0;                   // permits taken
  std::map<IpAddr, std::uint32_t> per_addr_;  // an entry only while its count is above zero
};

}  // namespace quarn::hub
