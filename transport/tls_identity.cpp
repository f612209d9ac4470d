/*
 * Creates a fresh P-256 key and a certificate signed with it, and returns both as DER together
 * with the certificate's fingerprint. make_self_signed_cert runs the steps in order: key,
 * certificate fields, signature, encoding. The helpers report failure as false or an empty vector,
 * which it turns into an error naming the step.
 */
#include "transport/tls_identity.hpp"

#include <openssl/x509v3.h>

#include "core/digest.hpp"
#include "core/random.hpp"
#include "transport/detail/openssl_util.hpp"

namespace quarn {
namespace {

using detail::take_openssl_error;

std::unexpected<Error> step_failed(std::string_view step) {
  return fail(ErrorKind::Other, fmt::format("{}: {}", step, take_openssl_error("unknown error")));
}

bool add_extension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Issuer and subject are the same certificate, as it signs itself.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  // X509_add_ext stores a copy, so ext is freed whether or not it succeeded.
  X509_EXTENSION_free(ext);
  return ok;
}

bool fill_certificate(X509* cert, EVP_PKEY* key) {
  // A random positive 127-bit serial; nobody checks it, but equal serials confuse some tools.
  std::uint8_t serial[16];
  random_bytes(serial);
  // Clearing the top bit, say 0xC3 to 0x43, also spares DER the extra zero byte it needs to keep
  // such a number positive.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  if (bn == nullptr) return false;
  const bool serial_ok = BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert)) != nullptr;
  BN_free(bn);
  if (!serial_ok || X509_set_version(cert, X509_VERSION_3) != 1) return false;

  // The pin is all that is checked; the window only has to look sane to other tools.
  if (X509_gmtime_adj(X509_getm_notBefore(cert), -24L * 3600) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert), 365L * 24 * 3600) == nullptr) {
    return false;
  }
  X509_NAME* name = X509_get_subject_name(cert);
  static const unsigned char CN[] = "quarn";
  if (X509_NAME_add_entry_by_NID(name, NID_commonName, V_ASN1_UTF8STRING, CN, 5, -1, 0) != 1) return false;
  // The issuer is copied from the subject, so the common name must be in place before this.
  if (X509_set_issuer_name(cert, name) != 1 || X509_set_pubkey(cert, key) != 1) return false;
  return add_extension(cert, NID_subject_alt_name, "DNS:quarn,IP:127.0.0.1") &&
         add_extension(cert, NID_key_usage, "critical,digitalSignature,keyEncipherment") &&
         add_extension(cert, NID_ext_key_usage, "serverAuth,clientAuth");
}

std::vector<std::uint8_t> to_der(X509* cert) {
  unsigned char* buf = nullptr;
  const int len = i2d_X509(cert, &buf);
  if (len <= 0) return {};
  std::vector<std::uint8_t> out(buf, buf + len);
  OPENSSL_free(buf);
  return out;
}

std::vector<std::uint8_t> to_pkcs8(EVP_PKEY* key) {
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(key);
  if (p8 == nullptr) return {};
  unsigned char* buf = nullptr;
  const int len = i2d_PKCS8_PRIV_KEY_INFO(p8, &buf);
  PKCS8_PRIV_KEY_INFO_free(p8);
  if (len <= 0) return {};
  std::vector<std::uint8_t> out(buf, buf + len);
  // Wipes the temporary copy of the private key before freeing it; the returned vector still holds
  // the key.
  OPENSSL_clear_free(buf, static_cast<std::size_t>(len));
  return out;
}

}  // namespace

Result<TlsIdentity> make_self_signed_cert() {
  ERR_clear_error();
  detail::PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return step_failed("keygen");

  detail::X509Ptr cert(X509_new());
  if (!cert || !fill_certificate(cert.get(), key.get())) return step_failed("cert params");
  // The signature covers every field, so nothing in the certificate may change after this. Success
  // returns the signature's length, not 1.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return step_failed("self-sign");

  TlsIdentity id;
  id.certificate = to_der(cert.get());
  if (id.certificate.empty()) return step_failed("self-sign");
  id.private_key = to_pkcs8(key.get());
  if (id.private_key.empty()) return step_failed("keygen");
  // Taken over the same DER encoding that pin_verify passes to its verifier, so both sides compare
  // like with like.
  id.fingerprint = fingerprint_hex(id.certificate);
  return id;
}

}  // namespace quarn
