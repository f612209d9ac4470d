// The identity and suite policy must serve the QUIC side's TLS stack (GnuTLS) as well.
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>

#include "core/digest.hpp"
#include "transport/cipher.hpp"
#include "transport/tls_identity.hpp"

namespace quarn {
namespace {

// The datum only borrows the vector's bytes, so the vector must outlive it. GnuTLS declares the
// pointer non-const even for input, hence the cast.
gnutls_datum_t datum(const std::vector<std::uint8_t>& v) {
  return {const_cast<unsigned char*>(v.data()), static_cast<unsigned int>(v.size())};
}

TEST(GnuTls, LoadsTheIdentityAndAgreesOnItsFingerprint) {
  const auto id = make_self_signed_cert();
  ASSERT_TRUE(id);
  gnutls_certificate_credentials_t cred;
  ASSERT_EQ(gnutls_certificate_allocate_credentials(&cred), 0);
  const gnutls_datum_t cert = datum(id->certificate);
  const gnutls_datum_t key = datum(id->private_key);
  // Success is the index of the stored key pair, zero or more, and failure is a negative code. An
  // EXPECT lets the credentials be freed in either case.
  EXPECT_GE(gnutls_certificate_set_x509_key_mem2(cred, &cert, &key, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN), 0);
  gnutls_certificate_free_credentials(cred);

  gnutls_x509_crt_t crt;
  ASSERT_EQ(gnutls_x509_crt_init(&crt), 0);
  ASSERT_EQ(gnutls_x509_crt_import(crt, &cert, GNUTLS_X509_FMT_DER), 0);
  std::uint8_t fp[32];
  // In and out value: the call reads it as the buffer's capacity and stores the digest's length in
  // it.
  std::size_t fp_len = sizeof fp;
  ASSERT_EQ(gnutls_x509_crt_get_fingerprint(crt, GNUTLS_DIG_SHA256, fp, &fp_len), 0);
  EXPECT_EQ(hex_encode({fp, fp_len}), id->fingerprint);
  gnutls_x509_crt_deinit(crt);
}

TEST(GnuTls, AcceptsEveryPriorityString) {
  const CipherAutoInputs aes_box{true, true, 0, 0};
  const CipherAutoInputs no_aes{true, false, 0, 0};
  for (const CryptoProvider& p : {build_crypto_provider(CipherChoice::Auto, aes_box),
                                  build_crypto_provider(CipherChoice::Auto, no_aes),
                                  build_crypto_provider(CipherChoice::Aes128Gcm, aes_box),
                                  build_crypto_provider(CipherChoice::Aes256Gcm, aes_box),
                                  build_crypto_provider(CipherChoice::ChaCha20Poly1305, aes_box)}) {
    const std::string prio = gnutls_priority(p);
    gnutls_priority_t cache;
    const char* err = nullptr;
    // On a syntax error GnuTLS points err into the priority string at the offending spot, so prio
    // must still be alive when the message is built.
    EXPECT_EQ(gnutls_priority_init(&cache, prio.c_str(), &err), 0) << prio << " at " << (err ? err : "");
    gnutls_priority_deinit(cache);
  }
  // Without AES support the automatic choice has to make the server's cipher order decide, which
  // this GnuTLS keyword does.
  EXPECT_NE(gnutls_priority(build_crypto_provider(CipherChoice::Auto, no_aes)).find("%SERVER_PRECEDENCE"),
            std::string::npos);
}

}  // namespace
}  // namespace quarn
