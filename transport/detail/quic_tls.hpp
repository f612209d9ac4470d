#pragma once
// GnuTLS side of a peer QUIC configuration: loaded credentials, the priority cache and the pin. One
// object serves every session built from the configuration.

#include <string>

#include <gnutls/gnutls.h>

#include "transport/pin.hpp"

namespace quarn::detail {

struct QuicTls {
  bool server = false;
  gnutls_certificate_credentials_t credentials = nullptr;
  gnutls_priority_t priority = nullptr;
  PinnedVerifier verifier;

  QuicTls() = default;
  QuicTls(const QuicTls&) = delete;
  QuicTls& operator=(const QuicTls&) = delete;
  ~QuicTls();
};

}  // namespace quarn::detail
