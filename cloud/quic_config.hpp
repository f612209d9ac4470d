#pragma once
// The configuration the cloud QUIC upload plane connects with: the hub's QUIC client settings,
// pinned to the certificate fingerprint the hub announced, with cloud words for a refused pin.

#include <memory>
#include <string_view>

#include "core/error.hpp"
#include "transport/quic_config.hpp"

namespace quarn::cloud {

inline constexpr std::string_view CLOUD_PIN_MISMATCH_TEXT = "cloud QUIC: cert pin mismatch";

// The fingerprint as the pin compares it: ASCII letters lower-cased, nothing removed (":" stays and
// so never matches).
std::string cloud_pin_fingerprint(std::string_view fingerprint);

// Pinned to the end-entity certificate's SHA-256 (server name, dates and chain not examined), ALPN
// "quarn-cloud/1", server name "quarn-cloud", BBR, 100 streams each way, 30 s idle time-out, 10 s
// keep-alive, 16 MiB stream and 64 MiB connection windows. An error when the TLS side cannot be
// built; the caller then treats the QUIC plane as unavailable. The suites are those of `cipher`.
Result<std::shared_ptr<QuicClientConfig>> cloud_quic_client_config(std::string_view fingerprint,
                                                                   const CipherPolicy& cipher);

}  // namespace quarn::cloud
