#pragma once
// OpenSSL 3 configurations of peer TLS 1.3 (the TLS-over-TCP carrier and the speed-test client):
// certificates on both sides, trust only in the pinned fingerprint, suites from the cipher policy.
// A context is shared by every connection built from it; wrap it for Asio with
// `SSL_CTX_up_ref(ctx.get()); boost::asio::ssl::context asio_ctx(ctx.get());`.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <openssl/types.h>

#include "core/error.hpp"
#include "transport/cipher.hpp"
#include "transport/tls_identity.hpp"

namespace quarn {

inline constexpr std::string_view PEER_ALPN = "quarn/1";
inline constexpr std::string_view PEER_SERVER_NAME = "quarn";  // clients present this name

using TlsContext = std::shared_ptr<SSL_CTX>;

// Client certificates required and pinned to `peer_fp`; ALPN "quarn/1"; no session tickets; the
// server's own suite order only when the provider says so (automatic choice preferring ChaCha20).
Result<TlsContext> tls_server_config(const TlsIdentity& id, std::string_view peer_fp, const CryptoProvider& p);
// The identity offered as client certificate, the server pinned to `peer_fp`; ALPN "quarn/1".
Result<TlsContext> tls_client_config(const TlsIdentity& id, std::string_view peer_fp, const CryptoProvider& p);
// No client certificate and no ALPN; the server pinned to `server_fp`.
Result<TlsContext> tls_pinned_client_config(std::string_view server_fp, const CryptoProvider& p);

// True when this connection's handshake failed because the peer's certificate missed the pin. The
// handshake's own OpenSSL error (as Asio reports it) then reads PIN_MISMATCH_TEXT already.
bool pin_failed(const SSL* ssl);

// fingerprint_hex of the first certificate the peer presented; nothing when it presented none.
std::optional<std::string> peer_certificate_fingerprint(const SSL* ssl);

}  // namespace quarn
