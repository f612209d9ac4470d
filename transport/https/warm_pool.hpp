#pragma once
// The dialer's pool of pre-dialled TLS connections: connected and past the handshake, no preamble
// written yet, so a new stream costs one 40-byte write. At most 32 entries; an entry is used only
// while its age is at most the freshness limit (exactly the limit still counts); newest first.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "transport/https/tls_stream.hpp"

namespace quarn {

inline constexpr std::size_t WARM_POOL_MAX = 32;

struct PooledConn {
  std::chrono::steady_clock::time_point pooled_at;
  std::optional<std::string> label;  // the lane's label; none when dialled without a lane
  std::shared_ptr<TlsStream> stream;
};

class WarmPool {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // An empty clock reads std::chrono::steady_clock.
  explicit WarmPool(Clock clock = {}, std::chrono::milliseconds freshness = std::chrono::seconds(10));

  std::chrono::steady_clock::time_point now() const;
  // Drops every stale entry (closing it), keeping the order of the rest; gives how many are left.
  std::size_t prune();
  // Appends a connection pooled now; false (and the connection closed) when the pool is full.
  bool add(std::optional<std::string> label, std::shared_ptr<TlsStream> stream);
  // The newest fresh entry; stale ones met on the way are closed.
  std::optional<PooledConn> claim();
  std::size_t size() const;

 private:
  bool fresh(const PooledConn& c, std::chrono::steady_clock::time_point now) const;

  Clock clock_;
  std::chrono::milliseconds freshness_;
  mutable std::mutex mu_;
  std::vector<PooledConn> entries_;
};

}  // namespace quarn
