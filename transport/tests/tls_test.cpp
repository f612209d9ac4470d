/*
 * Checks the self-signed identity, the comparison of a pin with a certificate, and the TLS
 * configurations built from both. The identity test takes the DER apart with OpenSSL directly, so
 * the expected values do not come from the code under test. The PeerTls tests build a server and a
 * client configuration, pass them to loopback_handshake and compare what the two ends report. In
 * the mutual tests the pins are crossed: an end gets its own identity and the fingerprint of the
 * other.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include "core/digest.hpp"
#include "transport/pin.hpp"
#include "transport/tests/tls_loopback.hpp"
#include "transport/tls_config.hpp"
#include "transport/tls_identity.hpp"

namespace quarn {
namespace {

using testing::loopback_handshake;

// Makes a new key and certificate on each call, so a test that needs the same identity twice has
// to keep the returned value.
TlsIdentity identity() {
  auto id = make_self_signed_cert();
  EXPECT_TRUE(id) << id.error().message;
  return *id;
}

X509* parse(const TlsIdentity& id) {
  // d2i_X509 advances the pointer it is given, so it gets a local copy. The caller owns the result
  // and frees it.
  const unsigned char* p = id.certificate.data();
  return d2i_X509(nullptr, &p, static_cast<long>(id.certificate.size()));
}

// A certificate no ordinary verifier would take: expired, another name, no extensions.
TlsIdentity expired_foreign_identity() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  X509_set_version(cert, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
  // The offsets are seconds from now, so the certificate became valid 20 days ago and expired 10
  // days ago.
  X509_gmtime_adj(X509_getm_notBefore(cert), -20L * 24 * 3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), -10L * 24 * 3600);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("elsewhere.example"), -1, -1, 0);
  // Issuer equals subject because the certificate is signed with its own key.
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  X509_set_pubkey(cert, key);
  // Signing comes after the fields are set, since the signature covers them and a later change
  // would invalidate it.
  X509_sign(cert, key, EVP_sha256());
  TlsIdentity id;
  unsigned char* der = nullptr;
  // With a null output pointer OpenSSL allocates the buffer itself, which is why it is released
  // with OPENSSL_free after the copy.
  const int len = i2d_X509(cert, &der);
  id.certificate.assign(der, der + len);
  OPENSSL_free(der);
  unsigned char* pk = nullptr;
  // For an EC key this writes the key type's own encoding rather than PKCS#8, so a configuration
  // built from this identity has to read that form too.
  const int pk_len = i2d_PrivateKey(key, &pk);
  id.private_key.assign(pk, pk + pk_len);
  OPENSSL_free(pk);
  id.fingerprint = fingerprint_hex(id.certificate);
  X509_free(cert);
  EVP_PKEY_free(key);
  return id;
}

// Changes one character and keeps the length and the lowercase hex alphabet: '0' becomes '1',
// anything else becomes '0'. The text needs at least 18 characters; a fingerprint has 64.
std::string off_by_one_digit(std::string fp) {
  fp[17] = fp[17] == '0' ? '1' : '0';
  return fp;
}

std::string upper(std::string s) {
  // toupper is only defined for unsigned char values and EOF, hence the inner cast.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

const CryptoProvider& provider() {
  // Built on first use and then shared by the tests that do not care which suite is chosen.
  static const CryptoProvider p = build_crypto_provider(CipherChoice::Auto, CipherAutoInputs{true, true, 0, 0});
  return p;
}

TEST(TlsIdentity, CertificateHasTheListedFields) {
  const TlsIdentity id = identity();

  std::uint8_t md[32];
  unsigned int md_len = 0;
  ASSERT_EQ(EVP_Digest(id.certificate.data(), id.certificate.size(), md, &md_len, EVP_sha256(), nullptr), 1);
  std::string want;
  // Two lowercase digits per byte, so 0x0a gives "0a" and the 32 bytes give 64 characters.
  for (std::uint8_t b : md) want += fmt::format("{:02x}", b);
  EXPECT_EQ(id.fingerprint, want);
  EXPECT_EQ(fingerprint_hex(id.certificate), want);

  X509* cert = parse(id);
  ASSERT_NE(cert, nullptr);
  // Borrowed from the certificate: it is not freed here, and cert must live until the key
  // comparison below is done.
  EVP_PKEY* pub = X509_get0_pubkey(cert);
  EXPECT_EQ(EVP_PKEY_get_base_id(pub), EVP_PKEY_EC);
  char group[64] = {};
  EVP_PKEY_get_group_name(pub, group, sizeof group, nullptr);
  // OpenSSL's name for the P-256 curve.
  EXPECT_STREQ(group, "prime256v1");
  EXPECT_EQ(X509_get_signature_nid(cert), NID_ecdsa_with_SHA256);
  EXPECT_EQ(X509_verify(cert, pub), 1);  // self-signed

  const X509_NAME* subject = X509_get_subject_name(cert);
  ASSERT_EQ(X509_NAME_entry_count(subject), 1);
  const X509_NAME_ENTRY* cn = X509_NAME_get_entry(subject, 0);
  EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(cn)), NID_commonName);
  const ASN1_STRING* cn_value = X509_NAME_ENTRY_get_data(cn);
  EXPECT_EQ(ASN1_STRING_type(cn_value), V_ASN1_UTF8STRING);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(cn_value)), ASN1_STRING_length(cn_value)),
            "quarn");
  EXPECT_EQ(X509_NAME_cmp(subject, X509_get_issuer_name(cert)), 0);

  // Returns a decoded copy that the test must free, or null when the extension is absent.
  auto* sans = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(sans, nullptr);
  // The order is part of the check: the DNS name comes first, then the address.
  ASSERT_EQ(sk_GENERAL_NAME_num(sans), 2);
  const GENERAL_NAME* dns = sk_GENERAL_NAME_value(sans, 0);
  ASSERT_EQ(dns->type, GEN_DNS);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns->d.dNSName))), "quarn");
  const GENERAL_NAME* ip = sk_GENERAL_NAME_value(sans, 1);
  ASSERT_EQ(ip->type, GEN_IPADD);
  // Four bytes mean an IPv4 address; an IPv6 entry would have sixteen.
  ASSERT_EQ(ASN1_STRING_length(ip->d.iPAddress), 4);
  const unsigned char* addr = ASN1_STRING_get0_data(ip->d.iPAddress);
  EXPECT_EQ(std::vector<int>(addr, addr + 4), (std::vector<int>{127, 0, 0, 1}));
  GENERAL_NAMES_free(sans);

  // Compared for equality, so an additional usage bit fails as well. A missing extension is
  // reported as all bits set and fails too.
  EXPECT_EQ(X509_get_key_usage(cert), static_cast<std::uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT));
  EXPECT_EQ(X509_get_extended_key_usage(cert), static_cast<std::uint32_t>(XKU_SSL_SERVER | XKU_SSL_CLIENT));

  // The PKCS#8 bytes are the certificate's key.
  const unsigned char* k = id.private_key.data();
  // Decoded strictly as PKCS#8; a parser that detects the format would also accept other encodings
  // of the key.
  PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &k, static_cast<long>(id.private_key.size()));
  ASSERT_NE(p8, nullptr);
  EVP_PKEY* priv = EVP_PKCS82PKEY(p8);
  ASSERT_NE(priv, nullptr);
  // Compares the public halves, which match only if the private key belongs to this certificate.
  EXPECT_EQ(EVP_PKEY_eq(priv, pub), 1);
  EVP_PKEY_free(priv);
  PKCS8_PRIV_KEY_INFO_free(p8);
  X509_free(cert);

  EXPECT_NE(identity().fingerprint, id.fingerprint);  // fresh key and certificate every time
}

TEST(PinMatches, ExactLowercaseTextOnly) {
  const TlsIdentity id = identity();
  EXPECT_TRUE(pin_matches(id.fingerprint, id.certificate));
  EXPECT_FALSE(pin_matches(off_by_one_digit(id.fingerprint), id.certificate));
  EXPECT_FALSE(pin_matches(upper(id.fingerprint), id.certificate));
  EXPECT_FALSE(pin_matches("", id.certificate));
  // A pin that merely begins with the right fingerprint has to be refused too.
  EXPECT_FALSE(pin_matches(id.fingerprint + "0", id.certificate));

  const PinnedVerifier v{id.fingerprint, std::make_shared<const CryptoProvider>(provider())};
  EXPECT_TRUE(v.verify(id.certificate));
  // rfind with position 0 can only match at the start, so this tests the prefix and leaves the
  // rest of the provider's text open.
  EXPECT_EQ(v.debug_string().rfind("PinnedVerifier { peer_fp: \"" + id.fingerprint + "\", provider: CryptoProvider {", 0),
            0u);
}

TEST(PeerTls, MatchingPinsSucceedBothWays) {
  const TlsIdentity server_id = identity();
  const TlsIdentity client_id = identity();
  auto server = tls_server_config(server_id, client_id.fingerprint, provider());
  auto client = tls_client_config(client_id, server_id.fingerprint, provider());
  ASSERT_TRUE(server && client);
  const auto r = loopback_handshake(*server, *client);
  ASSERT_TRUE(r.server.ok) << r.server.error;
  ASSERT_TRUE(r.client.ok) << r.client.error;
  EXPECT_EQ(r.server.alpn, "quarn/1");
  EXPECT_EQ(r.client.alpn, "quarn/1");
  EXPECT_EQ(r.server.peer_fp, client_id.fingerprint);
  EXPECT_EQ(r.client.peer_fp, server_id.fingerprint);
  // The flag must stay clear after a good handshake, or the refusal tests that read it would prove
  // nothing.
  EXPECT_FALSE(r.server.pin_failed);
}

// One way to spoil a correct fingerprint, with a name for the failure message. The lambdas below
// capture nothing and so convert to the plain function pointer.
struct BadPin {
  const char* name;
  std::string (*mangle)(const std::string&);
};
const BadPin BAD_PINS[] = {
    {"off by one digit", [](const std::string& fp) { return off_by_one_digit(fp); }},
    {"upper case", [](const std::string& fp) { return upper(fp); }},
    {"empty", [](const std::string&) { return std::string(); }},
};

// Six handshakes: three bad pins, first held by the client and then by the server. The other side
// always has the correct pin, so the refusal can only come from the side under test.
TEST(PeerTls, WrongPinIsRefusedByTheVerifyingSide) {
  const TlsIdentity server_id = identity();
  const TlsIdentity client_id = identity();
  for (const bool server_verifies : {false, true}) {
    for (const auto& bad : BAD_PINS) {
      const std::string server_pin = server_verifies ? bad.mangle(client_id.fingerprint) : client_id.fingerprint;
      const std::string client_pin = server_verifies ? server_id.fingerprint : bad.mangle(server_id.fingerprint);
      auto server = tls_server_config(server_id, server_pin, provider());
      auto client = tls_client_config(client_id, client_pin, provider());
      // Even an empty or upper-case pin yields a configuration; the refusal has to come during the
      // handshake.
      ASSERT_TRUE(server && client);
      const auto r = loopback_handshake(*server, *client);
      // The side holding the bad pin must give the exact reason. The other one learns of the
      // refusal indirectly, so it only has to fail.
      const auto& verifier = server_verifies ? r.server : r.client;
      const std::string where = std::string(server_verifies ? "server, " : "client, ") + bad.name;
      EXPECT_FALSE(r.client.ok) << where;
      EXPECT_FALSE(r.server.ok) << where;
      EXPECT_EQ(verifier.error, PIN_MISMATCH_TEXT) << where;
      EXPECT_TRUE(verifier.pin_failed) << where;
    }
  }
}

// Both certificates have the same name and serial number, are expired and carry no extensions.
// Success therefore shows that the matching fingerprint is enough.
TEST(PeerTls, PinnedExpiredForeignCertificatesAreAccepted) {
  const TlsIdentity server_id = expired_foreign_identity();
  const TlsIdentity client_id = expired_foreign_identity();
  auto server = tls_server_config(server_id, client_id.fingerprint, provider());
  auto client = tls_client_config(client_id, server_id.fingerprint, provider());
  ASSERT_TRUE(server) << server.error().message;
  ASSERT_TRUE(client) << client.error().message;
  const auto r = loopback_handshake(*server, *client);
  EXPECT_TRUE(r.server.ok) << r.server.error;
  EXPECT_TRUE(r.client.ok) << r.client.error;
}

TEST(PeerTls, ServerRefusesClientWithoutCertificate) {
  const TlsIdentity server_id = identity();
  // The pin belongs to an identity that nobody presents. Its value does not matter, as the client
  // sends no certificate to compare with it.
  auto server = tls_server_config(server_id, identity().fingerprint, provider());
  auto client = tls_pinned_client_config(server_id.fingerprint, provider());
  ASSERT_TRUE(server && client);
  const auto r = loopback_handshake(*server, *client);
  EXPECT_FALSE(r.server.ok);
  // The client may complete its own handshake first; the byte exchange then brings the refusal to
  // light.
  EXPECT_FALSE(r.client.ok);
  EXPECT_EQ(r.server.error, "peer did not return a certificate (SSL routines)");
}

TEST(PeerTls, PinnedClientNeedsNoCertificateOrAlpn) {
  const TlsIdentity server_id = identity();
  const TlsContext server = testing::plain_server_context(server_id);
  auto client = tls_pinned_client_config(server_id.fingerprint, provider());
  ASSERT_TRUE(client);
  const auto r = loopback_handshake(server, *client);
  EXPECT_TRUE(r.client.ok) << r.client.error;
  EXPECT_TRUE(r.server.ok) << r.server.error;
  // The plain server selects no protocol and asks for no certificate, hence the empty ALPN and the
  // absent fingerprint.
  EXPECT_EQ(r.client.alpn, "");
  EXPECT_EQ(r.server.peer_fp, std::nullopt);

  auto wrong = tls_pinned_client_config(off_by_one_digit(server_id.fingerprint), provider());
  ASSERT_TRUE(wrong);
  // The same server context is used a second time, so only the client's pin differs from the
  // handshake above.
  const auto refused = loopback_handshake(server, *wrong);
  EXPECT_EQ(refused.client.error, PIN_MISMATCH_TEXT);
}

TEST(PeerTls, DifferentExplicitChoicesShareNoSuite) {
  const TlsIdentity server_id = identity();
  const TlsIdentity client_id = identity();
  const CipherAutoInputs in{true, true, 0, 0};
  // Each explicit choice offers a single suite, so the two lists have nothing in common and the
  // server gives up while choosing.
  auto server = tls_server_config(server_id, client_id.fingerprint, build_crypto_provider(CipherChoice::Aes128Gcm, in));
  auto client = tls_client_config(client_id, server_id.fingerprint,
                                  build_crypto_provider(CipherChoice::ChaCha20Poly1305, in));
  ASSERT_TRUE(server && client);
  const auto r = loopback_handshake(*server, *client);
  EXPECT_FALSE(r.server.ok);
  EXPECT_FALSE(r.client.ok);
  EXPECT_EQ(r.server.error, "no shared cipher (SSL routines)");
}

TEST(PeerTls, NegotiatedSuiteFollowsThePolicy) {
  const TlsIdentity server_id = identity();
  const TlsIdentity client_id = identity();
  // The two inputs differ only in the second flag. With it set the automatic order starts with
  // AES-256, without it with ChaCha20.
  const CipherAutoInputs aes_box{true, true, 0, 0};
  const CipherAutoInputs no_aes{true, false, 0, 0};
  struct Case {
    const char* name;
    CryptoProvider server, client;
    const char* suite;
  };
  // In the first two cases the ends prefer different suites and ChaCha20 wins, once through the
  // server's preference and once through the client's. The last case gives the ends different
  // inputs and shows that an explicit choice ignores them.
  const Case cases[] = {
      {"ChaCha20-preferring server wins against AES-first client", build_crypto_provider(CipherChoice::Auto, no_aes),
       build_crypto_provider(CipherChoice::Auto, aes_box), "TLS_CHACHA20_POLY1305_SHA256"},
      {"otherwise the client's order decides", build_crypto_provider(CipherChoice::Auto, aes_box),
       build_crypto_provider(CipherChoice::Auto, no_aes), "TLS_CHACHA20_POLY1305_SHA256"},
      {"default order on both", build_crypto_provider(CipherChoice::Auto, aes_box),
       build_crypto_provider(CipherChoice::Auto, aes_box), "TLS_AES_256_GCM_SHA384"},
      {"same explicit choice", build_crypto_provider(CipherChoice::Aes128Gcm, aes_box),
       build_crypto_provider(CipherChoice::Aes128Gcm, no_aes), "TLS_AES_128_GCM_SHA256"},
  };
  for (const auto& c : cases) {
    auto server = tls_server_config(server_id, client_id.fingerprint, c.server);
    auto client = tls_client_config(client_id, server_id.fingerprint, c.client);
    ASSERT_TRUE(server && client);
    const auto r = loopback_handshake(*server, *client);
    ASSERT_TRUE(r.server.ok && r.client.ok) << c.name << ": " << r.server.error << " / " << r.client.error;
    // Both ends are asked, since they report the suite separately and must agree.
    EXPECT_EQ(r.server.cipher, c.suite) << c.name;
    EXPECT_EQ(r.client.cipher, c.suite) << c.name;
  }
}

// Configurations built side by side in one process from different policies keep their own suites.
TEST(PeerTls, EachConfigurationTakesItsOwnPolicy) {
  const TlsIdentity server_id = identity();
  const TlsIdentity client_id = identity();
  const auto provider_of = [](CipherChoice c) { return build_crypto_provider(CipherPolicy{c}); };
  // All four configurations exist before the first handshake. If the policy were kept
  // process-wide, the last one built would decide for the others and the expectations below would
  // fail.
  auto chacha_server = tls_server_config(server_id, client_id.fingerprint, provider_of(CipherChoice::ChaCha20Poly1305));
  auto aes_server = tls_server_config(server_id, client_id.fingerprint, provider_of(CipherChoice::Aes256Gcm));
  auto aes_client = tls_client_config(client_id, server_id.fingerprint, provider_of(CipherChoice::Aes256Gcm));
  auto chacha_client = tls_client_config(client_id, server_id.fingerprint, provider_of(CipherChoice::ChaCha20Poly1305));
  ASSERT_TRUE(chacha_server && aes_server && aes_client && chacha_client);
  EXPECT_FALSE(loopback_handshake(*chacha_server, *aes_client).server.ok);  // ChaCha20 against AES-256 only
  EXPECT_EQ(loopback_handshake(*chacha_server, *chacha_client).client.cipher, "TLS_CHACHA20_POLY1305_SHA256");
  EXPECT_EQ(loopback_handshake(*aes_server, *aes_client).client.cipher, "TLS_AES_256_GCM_SHA384");
}

}  // namespace
}  // namespace quarn
