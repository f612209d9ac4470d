#pragma once
// The per-session self-signed certificate both peers pin: ECDSA P-256, CN and SAN "quarn" plus
// 127.0.0.1, server and client authentication. Kept as DER and PKCS#8 DER so that either TLS stack
// (OpenSSL for TLS over TCP, GnuTLS under QUIC) can load it.

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace quarn {

struct TlsIdentity {
  std::vector<std::uint8_t> certificate;  // DER
  std::vector<std::uint8_t> private_key;  // PKCS#8 DER of the P-256 key
  std::string fingerprint;                // fingerprint_hex(certificate)
};

// Errors: "keygen: …", "cert params: …", "self-sign: …" with the library's text.
Result<TlsIdentity> make_self_signed_cert();

}  // namespace quarn
