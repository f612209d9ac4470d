/*
 * Checks how a cipher setting becomes a TLS offer. Text or a byte is parsed into a choice, the
 * choice and the hardware and benchmark inputs go through build_crypto_provider, and the resulting
 * suites and groups are rendered as OpenSSL lists. An explicit choice fixes a single suite, while
 * the automatic one orders three by AES support and measured rates. The tests share no state, and
 * only the last one depends on the machine it runs on.
 */
#include "transport/cipher.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>


namespace quarn {
namespace {

TEST(ParseCipherChoice, Table) {
  struct Case {
    const char* text;
    std::uint8_t choice;
  };
  // Letter case and surrounding blanks do not matter, but spelling does: "ChaCha20-Poly1305" gives
  // 3, while the same name without its hyphen is unknown and gives 4. An unknown name is thus kept
  // apart from automatic, which is 0.
  const Case cases[] = {
      {"", 0},           {"auto", 0},       {" AUTO ", 0},          {"aes128", 1},        {"aes-128", 1},
      {"aes128gcm", 1},  {"aes-128-gcm", 1}, {" AES-256-GCM ", 2},   {"aes256", 2},        {"Aes-256", 2},
      {"aes256gcm", 2},  {"chacha", 3},     {"chacha20", 3},        {"chachapoly", 3},    {"ChaCha20-Poly1305", 3},
      {"aes_256", 4},    {"aes", 4},        {"chacha20poly1305", 4}, {"\xFF", 4},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_cipher_choice(c.text), c.choice) << '"' << c.text << '"';
}

TEST(CipherChoiceByte, FourAndAboveReadAsAutomatic) {
  EXPECT_EQ(cipher_choice_from_byte(2), CipherChoice::Aes256Gcm);
  EXPECT_EQ(cipher_choice_from_byte(4), CipherChoice::Auto);
  EXPECT_EQ(cipher_choice_from_byte(255), CipherChoice::Auto);
}

TEST(CipherAutoHw, OnlyAPlainZeroSwitchesReorderingOff) {
  EXPECT_FALSE(parse_cipher_auto_hw(" 0 "));
  EXPECT_FALSE(parse_cipher_auto_hw("0"));
  // The setting is compared as text and not read as a number or a boolean, so even "00" and
  // "false" leave reordering on.
  for (const char* on : {"00", "false", "", "off", "1"}) EXPECT_TRUE(parse_cipher_auto_hw(on)) << on;
  EXPECT_TRUE(parse_cipher_auto_hw(std::nullopt));
  EXPECT_TRUE(parse_cipher_auto_hw("\xFF"));
}

TEST(AutomaticRule, Table) {
  using S = TlsSuite;
  const std::vector<S> def = {S::Aes256GcmSha384, S::Aes128GcmSha256, S::ChaCha20Poly1305Sha256};
  // Only ChaCha20 moves to the front; the two AES suites keep their order behind it.
  const std::vector<S> chacha = {S::ChaCha20Poly1305Sha256, S::Aes256GcmSha384, S::Aes128GcmSha256};
  struct Case {
    const char* name;
    CipherAutoInputs in;
    std::vector<S> suites;
  };
  // The inputs are, in order, hw_switch, has_aes, aes_gcm_bps and chacha_bps. With an AES rate of
  // 1000 the limit is 1150, so 1151 wins and 1150 does not.
  const Case cases[] = {
      {"no AES instructions", {true, false, 0, 0}, chacha},
      {"AES and no benchmark", {true, true, 0, 0}, def},
      {"ChaCha20 more than 1.15 times faster", {true, true, 1000, 1151}, chacha},
      {"exactly 1.15 times is not enough", {true, true, 1000, 1150}, def},
      {"only one figure", {true, true, 0, 5000}, def},
      {"switch off without AES", {false, false, 0, 0}, def},
      {"switch off with a winning benchmark", {false, true, 1000, 5000}, def},
  };
  for (const auto& c : cases) {
    const CryptoProvider p = build_crypto_provider(CipherChoice::Auto, c.in);
    EXPECT_EQ(p.suites, c.suites) << c.name;
    // The server imposes its own order only when ChaCha20 leads; with the default order the flag
    // stays off.
    EXPECT_EQ(p.server_order, p.suites == chacha) << c.name;
    EXPECT_EQ(p.groups, (std::vector<TlsGroup>{TlsGroup::X25519, TlsGroup::Secp256r1, TlsGroup::Secp384r1}));
  }
}

TEST(ExplicitChoice, ExactlyOneSuiteAndNoServerOrder) {
  // Under the automatic rule these inputs would put ChaCha20 first, so the two AES rows show that
  // an explicit choice overrides the hardware.
  const CipherAutoInputs no_aes{true, false, 0, 0};
  struct Case {
    CipherChoice choice;
    TlsSuite suite;
  };
  for (const Case c : {Case{CipherChoice::Aes128Gcm, TlsSuite::Aes128GcmSha256},
                       Case{CipherChoice::Aes256Gcm, TlsSuite::Aes256GcmSha384},
                       Case{CipherChoice::ChaCha20Poly1305, TlsSuite::ChaCha20Poly1305Sha256}}) {
    const CryptoProvider p = build_crypto_provider(c.choice, no_aes);
    EXPECT_EQ(p.suites, std::vector<TlsSuite>{c.suite});
    EXPECT_FALSE(p.server_order);
  }
}

TEST(SuiteLists, RenderForOpenSsl) {
  const CryptoProvider p = build_crypto_provider(CipherChoice::Auto, {true, false, 0, 0});
  // The order of the list is the order of preference, here the one for a machine without AES
  // instructions.
  EXPECT_EQ(openssl_suite_list(p), "TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256");
  EXPECT_EQ(openssl_group_list(p), "X25519:P-256:P-384");
}

// The rule's inputs come from the policy each link is built from: two policies of one process keep
// their own rates, and an unusable rate clears both.
TEST(BenchFigures, EachPolicyBringsItsOwnRatesAndUnusableOnesClearBoth) {
  const CipherAutoInputs chacha_faster = cipher_auto_inputs(cipher_policy(CipherChoice::Auto, 1000, 2000));
  const CipherAutoInputs aes_faster = cipher_auto_inputs(cipher_policy(CipherChoice::Auto, 2000, 1000));
  EXPECT_EQ(chacha_faster.aes_gcm_bps, 1000);
  EXPECT_EQ(chacha_faster.chacha_bps, 2000);
  EXPECT_EQ(aes_faster.aes_gcm_bps, 2000);
  EXPECT_EQ(aes_faster.chacha_bps, 1000);
  EXPECT_EQ(chacha_faster.has_aes, aes_faster.has_aes);
  // has_aes depends on the machine and hw_switch on its settings, so the preference is checked
  // only where the rates decide. There 2000 beats 1.15 times 1000, while 1000 is far below 1.15
  // times 2000.
  if (chacha_faster.has_aes && chacha_faster.hw_switch) {
    EXPECT_TRUE(chacha_preferred(chacha_faster));
    EXPECT_FALSE(chacha_preferred(aes_faster));
    EXPECT_NE(build_crypto_provider(cipher_policy(CipherChoice::Auto, 1000, 2000)),
              build_crypto_provider(cipher_policy(CipherChoice::Auto, 2000, 1000)));
  }
  for (double bad : {0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
    // The AES rate of 1000 is usable by itself but is cleared too, since one rate alone gives
    // nothing to compare.
    const CipherAutoInputs in = cipher_auto_inputs(CipherPolicy{CipherChoice::Auto, 1000, bad});
    EXPECT_EQ(in.aes_gcm_bps, 0) << bad;
    EXPECT_EQ(in.chacha_bps, 0) << bad;
  }
}

}  // namespace
}  // namespace quarn
