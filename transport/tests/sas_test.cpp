/*
 * Checks the short code two peers compare, from key agreement to the final digits. The agreement
 * tests feed one side's private key and the other's public key to sas_agree from both directions
 * and expect one secret. The exporter tests take keying material from real loopback TLS handshakes
 * and pass it to derive_lan_sas, as both ends would. The remaining tests use fixed inputs to pin
 * down each step of that derivation: the byte order of the two values, the hashed concatenation,
 * and the reduction of the digest to eight digits.
 */
#include "transport/sas.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>

#include "core/digest.hpp"
#include "transport/tests/tls_loopback.hpp"

namespace quarn {
namespace {

SasKey32 from_hex(std::string_view hex) {
  auto h = parse_hex_hash(hex);
  EXPECT_TRUE(h);
  return *h;
}

TEST(SasAgree, Rfc7748Vectors) {
  const auto alice = sas_keypair_from(from_hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  const auto bob = sas_keypair_from(from_hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"));
  ASSERT_TRUE(alice && bob);
  EXPECT_EQ(alice->public_key, from_hex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
  EXPECT_EQ(bob->public_key, from_hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"));
  const SasKey32 want = from_hex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  // sas_agree takes the private key by move, which the const pairs above can't give, so the same
  // scalars are expanded again into mutable pairs.
  auto a = sas_keypair_from(from_hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  auto b = sas_keypair_from(from_hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"));
  EXPECT_EQ(sas_agree(std::move(a->private_key), bob->public_key).value(), want);
  EXPECT_EQ(sas_agree(std::move(b->private_key), alice->public_key).value(), want);
}

TEST(SasAgree, FreshPairsAgreeBothWays) {
  auto a = sas_keypair();
  auto b = sas_keypair();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->public_key, b->public_key);
  const SasKey32 a_pub = a->public_key;
  const SasKey32 b_pub = b->public_key;
  const auto s1 = sas_agree(std::move(a->private_key), b_pub);
  const auto s2 = sas_agree(std::move(b->private_key), a_pub);
  ASSERT_TRUE(s1 && s2);
  EXPECT_EQ(*s1, *s2);
  // The pair's own copy of the key was wiped when it was handed over.
  EXPECT_EQ(a->private_key.bytes()[0] | a->private_key.bytes()[31], 0);
}

// The u-coordinates 0 and 1 (little-endian, so byte 0 holds the 1) have orders that divide 8.
// X25519 clamps each scalar to a multiple of 8, so the result would be zero whatever the private
// key, and the peer would have fixed the secret.
TEST(SasAgree, SmallOrderPeerValuesAreRefused) {
  SasKey32 one{};
  one[0] = 1;
  for (const SasKey32& bad : {SasKey32{}, one}) {
    auto pair = sas_keypair();
    ASSERT_TRUE(pair);
    const auto r = sas_agree(std::move(pair->private_key), bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "sas x25519: agreement failed (bad peer key)");
  }
}

TEST(ExportSasKeying, EqualOnBothEndsAndDifferentPerConnection) {
  const auto server_id = make_self_signed_cert();
  const auto client_id = make_self_signed_cert();
  ASSERT_TRUE(server_id && client_id);
  auto server = tls_server_config(*server_id, client_id->fingerprint, build_crypto_provider(CipherPolicy{}));
  auto client = tls_client_config(*client_id, server_id->fingerprint, build_crypto_provider(CipherPolicy{}));
  ASSERT_TRUE(server && client);
  // Both handshakes reuse the same configs and certificates, so a difference in keying can come
  // only from the connection itself.
  const auto first = testing::loopback_handshake(*server, *client);
  const auto second = testing::loopback_handshake(*server, *client);
  ASSERT_TRUE(first.server.keying && first.client.keying);
  ASSERT_TRUE(second.server.keying && second.client.keying);
  EXPECT_EQ(*first.server.keying, *first.client.keying);
  EXPECT_EQ(*second.server.keying, *second.client.keying);
  EXPECT_NE(*first.server.keying, *second.server.keying);

  // Both ends derive the same LAN code with their own value first.
  const std::string a(64, 'a'), b(64, 'b');
  EXPECT_EQ(derive_lan_sas(*first.server.keying, "room", a, b), derive_lan_sas(*first.client.keying, "room", b, a));
}

TEST(ExportSasKeying, FailsBeforeTheHandshake) {
  // No handshake runs, so this pin is never compared with a certificate; it only has to be
  // accepted by the config.
  auto ctx = tls_pinned_client_config(std::string(64, '0'), build_crypto_provider(CipherPolicy{}));
  ASSERT_TRUE(ctx);
  SSL* ssl = SSL_new(ctx->get());
  const auto r = export_sas_keying(ssl);
  EXPECT_FALSE(r);
  EXPECT_FALSE(r.error().message.empty());
  SSL_free(ssl);
  EXPECT_EQ(export_sas_keying(nullptr).error().message, "export keying material failed");
}

TEST(LanSas, ValueOrder) {
  const auto b = [](std::string_view s) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  EXPECT_TRUE(lan_value_less(b("ab"), b("abc")));
  EXPECT_TRUE(lan_value_less(b("abc"), b("abd")));
  EXPECT_FALSE(lan_value_less(b("abd"), b("abc")));
  EXPECT_FALSE(lan_value_less(b("abc"), b("abc")));
  // Read as signed chars, 0x80 would be -128 and sort before 0x7F; peers that disagreed on
  // signedness would then order the values differently.
  EXPECT_TRUE(lan_value_less(b("\x7F"), b("\x80")));  // unsigned bytes
}

TEST(LanSas, SymmetricAndBuiltFromTheOrderedConcatenation) {
  SasKey32 km{};
  for (std::size_t i = 0; i < km.size(); ++i) km[i] = static_cast<std::uint8_t>(i);
  // The pairs cover a value that is a prefix of the other, a difference in the last byte, and two
  // equal values.
  for (const auto& [x, y] : {std::pair<std::string, std::string>{"abc", "ab"}, {"abd", "abc"}, {"same", "same"}}) {
    const std::string code = derive_lan_sas(km, "ctx", x, y);
    EXPECT_EQ(code, derive_lan_sas(km, "ctx", y, x));
    ASSERT_EQ(code.size(), 8u);

    const std::string& lesser = std::min(x, y);
    const std::string& greater = std::max(x, y);
    std::string input = std::string(LAN_SAS_DOMAIN_LABEL) + "ctx" + lesser + greater;
    // Appended with an explicit length because km starts with a zero byte, where a C string would
    // end.
    input.append(reinterpret_cast<const char*>(km.data()), km.size());
    SasKey32 digest{};
    SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest.data());
    EXPECT_EQ(code, lan_code_from_digest(digest));
  }
  // One flipped bit of keying, or one changed letter of context, must reach the code.
  SasKey32 other = km;
  other[0] ^= 1;
  EXPECT_NE(derive_lan_sas(km, "ctx", "a", "b"), derive_lan_sas(other, "ctx", "a", "b"));
  EXPECT_NE(derive_lan_sas(km, "ctx", "a", "b"), derive_lan_sas(km, "ctY", "a", "b"));
}

TEST(LanSas, CodeIsTheDigestPrefixModuloTenToTheEighth) {
  struct Case {
    std::uint64_t prefix;
    const char* code;
  };
  // UINT64_MAX is 18446744073709551615, whose last eight digits are 09551615, so the leading zero
  // must be kept; 100000000 wraps to all zeros.
  for (const Case c : {Case{7, "00000007"}, Case{100000000, "00000000"}, Case{123456789, "23456789"},
                       Case{UINT64_MAX, "09551615"}}) {
    SasKey32 digest{};
    digest.fill(0xEE);  // bytes after the first 8 do not count
    // Big-endian: i = 0 takes the top byte (shift 56) and i = 7 the lowest (shift 0), so prefix 7
    // sets only digest[7] to 7.
    for (int i = 0; i < 8; ++i) digest[i] = static_cast<std::uint8_t>(c.prefix >> (56 - 8 * i));
    EXPECT_EQ(lan_code_from_digest(digest), c.code);
  }
}

}  // namespace
}  // namespace quarn
