#pragma once
// Real TLS handshakes between two OpenSSL contexts over loopback TCP, driven by Asio as the
// TLS-over-TCP carrier will drive them. The interface stays free of Asio so the tests that use it
// compile quickly.

#include <optional>
#include <string>

#include "core/error.hpp"
#include "transport/sas.hpp"
#include "transport/tls_config.hpp"

namespace quarn::testing {

struct TlsEnd {
  bool ok = false;            // handshake and a one-byte exchange each way succeeded
  std::string error;          // the first failure as Asio reports it
  bool pin_failed = false;
  std::string cipher;         // negotiated suite, e.g. "TLS_CHACHA20_POLY1305_SHA256"
  std::string alpn;
  std::optional<std::string> peer_fp;
  Result<SasKey32> keying = fail(ErrorKind::Other, "not exported");
};

struct TlsPair {
  TlsEnd server;
  TlsEnd client;
};

TlsPair loopback_handshake(const TlsContext& server, const TlsContext& client);

// A server context that asks for no client certificate (as a speed-test server would).
TlsContext plain_server_context(const TlsIdentity& id);

}  // namespace quarn::testing
