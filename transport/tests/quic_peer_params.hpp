#pragma once
// What a QUIC connection's stack recorded of the peer's transport parameters, for tests that check
// what an endpoint announced.

#include <mutex>
#include <optional>

#include "transport/detail/quic_engine.hpp"
#include "transport/quic_connection.hpp"

namespace quarn::testing {

// A copy of the peer's parameters, or none before the handshake delivered them.
inline std::optional<ngtcp2_transport_params> remote_transport_params(const QuicConnection& conn) {
  const auto& st = conn.state();
  std::lock_guard lock(st->ep->mu);
  const ngtcp2_transport_params* params = ngtcp2_conn_get_remote_transport_params(st->conn);
  if (params == nullptr) return std::nullopt;
  return *params;
}

}  // namespace quarn::testing
