/*
 * Builds OpenSSL contexts that trust a peer by certificate fingerprint alone. The three public
 * builders pass a role to build(), which applies the shared TLS 1.3 settings, then those of the
 * role, loads the identity if there is one and attaches a PinnedVerifier. During a handshake
 * OpenSSL calls pin_verify, and on a server alpn_select when the client sends ALPN. A rejected
 * certificate leaves an entry on the error queue and a verify result, which pin_failed reads
 * afterwards.
 */
#include "transport/tls_config.hpp"

#include <cstring>
#include <vector>

#include "core/digest.hpp"
#include "transport/detail/openssl_util.hpp"
#include "transport/pin.hpp"

namespace quarn {
namespace {

using detail::take_openssl_error;

constexpr int PIN_REASON = 1;

// A private OpenSSL error library whose one reason string is the pin failure, so the handshake's
// first queued error (which Asio turns into its error code) carries our text.
int pin_error_lib() {
  static const int lib = [] {
    const int l = ERR_get_next_error_library();
    // OpenSSL keeps pointers into this table and writes the library number into its entries, so it
    // must be static and not const.
    static ERR_STRING_DATA strings[] = {{ERR_PACK(0, 0, PIN_REASON), PIN_MISMATCH_TEXT.data()}, {0, nullptr}};
    ERR_load_strings(l, strings);
    return l;
  }();
  return lib;
}

// The verifier lives as long as the SSL_CTX that points at it, however the context is shared.
void free_verifier(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<PinnedVerifier*>(ptr);
}
int verifier_index() {
  // Registering free_verifier with the index makes OpenSSL run it whenever an SSL_CTX is freed; a
  // context whose slot was never filled passes null, which delete accepts.
  static const int idx = CRYPTO_get_ex_new_index(CRYPTO_EX_INDEX_SSL_CTX, 0, nullptr, nullptr, nullptr, free_verifier);
  return idx;
}

// Replaces chain building entirely: only the end-entity certificate's fingerprint counts.
int pin_verify(X509_STORE_CTX* store, void* arg) {
  const auto* verifier = static_cast<const PinnedVerifier*>(arg);
  // Stays false when there is no certificate or it cannot be encoded, so both cases are refused
  // like a wrong fingerprint.
  bool ok = false;
  if (X509* cert = X509_STORE_CTX_get0_cert(store)) {
    unsigned char* der = nullptr;
    const int len = i2d_X509(cert, &der);
    if (len > 0) ok = verifier->verify({der, static_cast<std::size_t>(len)});
    OPENSSL_free(der);
  }
  if (ok) {
    X509_STORE_CTX_set_error(store, X509_V_OK);
    return 1;
  }
  X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  ERR_raise(pin_error_lib(), PIN_REASON);
  return 0;
}

// Selects "quarn/1" when the client offers it; a client offering only other protocols is refused,
// one offering none proceeds without ALPN.
int alpn_select(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
                void*) {
  // The list is a row of length-prefixed names. With the 11 bytes 2 "h2" 7 "quarn/1", the first
  // pass skips to i = 3, where length 7 just fits the 7 bytes left and matches. A length running
  // past the end stops the scan and refuses the client.
  unsigned int i = 0;
  while (i < inlen) {
    const unsigned int len = in[i];
    if (len > inlen - i - 1) break;
    if (len == PEER_ALPN.size() && std::memcmp(in + i + 1, PEER_ALPN.data(), len) == 0) {
      *out = in + i + 1;
      *outlen = static_cast<unsigned char>(len);
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + len;
  }
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

std::unexpected<Error> library_error() {
  return fail(ErrorKind::Other, take_openssl_error("TLS configuration failed"));
}

// The d2i calls advance the pointer they are given, hence the copies c and k. The context takes
// its own references, so cert and key may be freed on return. The last check refuses a key that
// does not belong to the certificate.
bool load_identity(SSL_CTX* ctx, const TlsIdentity& id) {
  const unsigned char* c = id.certificate.data();
  detail::X509Ptr cert(d2i_X509(nullptr, &c, static_cast<long>(id.certificate.size())));
  const unsigned char* k = id.private_key.data();
  detail::PkeyPtr key(d2i_AutoPrivateKey(nullptr, &k, static_cast<long>(id.private_key.size())));
  return cert && key && SSL_CTX_use_certificate(ctx, cert.get()) == 1 && SSL_CTX_use_PrivateKey(ctx, key.get()) == 1 &&
         SSL_CTX_check_private_key(ctx) == 1;
}

enum class Role { Server, Client, PinnedClient };

Result<TlsContext> build(Role role, const TlsIdentity* id, std::string_view peer_fp, const CryptoProvider& p) {
  // Errors left on this thread's queue by earlier calls must not be reported as the cause of a
  // failure here.
  ERR_clear_error();
  detail::SslCtxPtr ctx(SSL_CTX_new(role == Role::Server ? TLS_server_method() : TLS_client_method()));
  if (!ctx) return library_error();
  SSL_CTX* c = ctx.get();
  if (SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION) != 1 || SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_ciphersuites(c, openssl_suite_list(p).c_str()) != 1 ||
      SSL_CTX_set1_groups_list(c, openssl_group_list(p).c_str()) != 1) {
    return library_error();
  }
  // A resumed session skips the certificate exchange and with it pin_verify, so nothing is kept
  // for resumption; the server also issues no tickets.
  SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
  if (role == Role::Server) {
    if (SSL_CTX_set_num_tickets(c, 0) != 1) return library_error();
    if (p.server_order) SSL_CTX_set_options(c, SSL_OP_CIPHER_SERVER_PREFERENCE);
    SSL_CTX_set_alpn_select_cb(c, alpn_select, nullptr);
  } else if (role == Role::Client) {
    // Wire form: one length byte, then the name, so 7 followed by "quarn/1", 8 bytes in all.
    const std::string protos = std::string(1, static_cast<char>(PEER_ALPN.size())) + std::string(PEER_ALPN);
    // Unlike most OpenSSL calls, this one returns 0 on success.
    if (SSL_CTX_set_alpn_protos(c, reinterpret_cast<const unsigned char*>(protos.data()),
                                static_cast<unsigned>(protos.size())) != 0) {
      return library_error();
    }
  }
  if (id != nullptr && !load_identity(c, *id)) return library_error();

  auto verifier = std::make_unique<PinnedVerifier>(std::string(peer_fp), std::make_shared<const CryptoProvider>(p));
  // Until this call succeeds the unique_ptr owns the verifier; afterwards free_verifier does, so
  // release() must follow at once or it would be deleted twice.
  if (SSL_CTX_set_ex_data(c, verifier_index(), verifier.get()) != 1) return library_error();
  PinnedVerifier* v = verifier.release();  // owned by the context from here on
  SSL_CTX_set_cert_verify_callback(c, pin_verify, v);
  // Without the second flag a client sending no certificate would be accepted, as pin_verify would
  // never run for it.
  SSL_CTX_set_verify(c, role == Role::Server ? SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT : SSL_VERIFY_PEER,
                     nullptr);
  return TlsContext(ctx.release(), SSL_CTX_free);
}

}  // namespace

Result<TlsContext> tls_server_config(const TlsIdentity& id, std::string_view peer_fp, const CryptoProvider& p) {
  return build(Role::Server, &id, peer_fp, p);
}
Result<TlsContext> tls_client_config(const TlsIdentity& id, std::string_view peer_fp, const CryptoProvider& p) {
  return build(Role::Client, &id, peer_fp, p);
}
Result<TlsContext> tls_pinned_client_config(std::string_view server_fp, const CryptoProvider& p) {
  return build(Role::PinnedClient, nullptr, server_fp, p);
}

// The certificate is borrowed from the connection and must not be freed here; only the DER buffer
// is ours.
std::optional<std::string> peer_certificate_fingerprint(const SSL* ssl) {
  X509* cert = SSL_get0_peer_certificate(ssl);
  if (cert == nullptr) return std::nullopt;
  unsigned char* der = nullptr;
  const int len = i2d_X509(cert, &der);
  if (len <= 0) return std::nullopt;
  std::string fp = fingerprint_hex({der, static_cast<std::size_t>(len)});
  OPENSSL_free(der);
  return fp;
}

bool pin_failed(const SSL* ssl) { return SSL_get_verify_result(ssl) == X509_V_ERR_APPLICATION_VERIFICATION; }

}  // namespace quarn
