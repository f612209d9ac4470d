/*
 * Pins the values that two sides must derive alike when they compare a short code: the commitment
 * to a key, the eight-digit transcript code and its formatting. Fixed inputs are checked against
 * literal results, random ones against the mirrored call, and the commitment against changes of a
 * single bit. A failing literal means that peers running different builds would no longer agree.
 */
#include "core/sas_hash.hpp"

#include <gtest/gtest.h>

#include "core/digest.hpp"
#include "core/random.hpp"

using namespace quarn;

namespace {

// Fills the key with consecutive bytes. The starts 0 and 100 give 0 to 31 and 100 to 131, so the
// two keys share no byte and swapping them must show.
Key32 key_from(std::uint8_t start) {
  Key32 k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(start + i);
  return k;
}

const std::string FP_A = "bdb94c73d53c44023a715a2970a10c4d54fa9550b70fd9d34cc4b0a2de5ddcbe";
const std::string FP_B = "02f95dcab675d8f7fdd23cdfdc05e684fc20dd4708fa3b491df6e9065ba9be4a";
const Key32 PK_A = key_from(0);
const Key32 PK_B = key_from(100);
const Key32 SHARED = [] {
  Key32 k;
  k.fill(0x5a);
  return k;
}();

}  // namespace

// Frozen wire values: every program must derive exactly these bytes.
TEST(SasHash, GoldenCommitments) {
  EXPECT_EQ(digest_hex(sas_commit_hash(FP_A, PK_A)),
            "0dbd66d49197373c23fd1f047e93fc063c4fddaca0822c96334d7e4a5fb1256a");
  EXPECT_EQ(digest_hex(sas_commit_hash("", PK_A)),
            "1acee8ce85ffe1bb6377086500393595a22e27aa004cb3dada4dcf22be11e2d0");
}

TEST(SasHash, GoldenTranscripts) {
  EXPECT_EQ(sas_transcript_hash("t#alice-7", FP_A, FP_B, PK_A, PK_B, SHARED), "87631924");
  // "abc" is a prefix of "abcd" and sorts first whichever side passes it.
  EXPECT_EQ(sas_transcript_hash("room", "abc", "abcd", PK_A, PK_B, SHARED), "74027587");
  // Each fingerprint travels with its own key: "abc" goes with PK_A in both calls, and only the
  // side that passes it first differs.
  EXPECT_EQ(sas_transcript_hash("room", "abcd", "abc", PK_B, PK_A, SHARED), "74027587");
}

TEST(SasHash, SameCodeOnBothSides) {
  for (int i = 0; i < 50; ++i) {
    Key32 a, b, s;
    random_bytes(a);
    random_bytes(b);
    random_bytes(s);
    std::uint8_t fa[32], fb[32];
    random_bytes(fa);
    random_bytes(fb);
    const std::string f1 = hex_encode(fa), f2 = hex_encode(fb);
    // Each side passes its own fingerprint and key first, so the second call is the peer's view of
    // the same exchange.
    const std::string ours = sas_transcript_hash("code", f1, f2, a, b, s);
    EXPECT_EQ(ours, sas_transcript_hash("code", f2, f1, b, a, s));
    ASSERT_EQ(ours.size(), 8u);
    EXPECT_EQ(ours.find_first_not_of("0123456789"), std::string::npos);
  }
}

TEST(SasHash, CodeFormattingKeepsLeadingZeros) {
  // The code is the value modulo 100,000,000, padded with zeros to eight digits. So 100,000,000
  // gives all zeros, and UINT64_MAX, 18446744073709551615, keeps its last eight digits, 09551615.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "00000000"},         {12345, "00012345"},       {9'999'999, "09999999"},   {99'999'999, "99999999"},
      {100'000'000, "00000000"}, {1'234'567'890'123, "67890123"}, {UINT64_MAX, "09551615"},
  };
  for (auto [value, want] : cases) EXPECT_EQ(format_security_code(value), want) << value;
}

TEST(SasHash, AnySingleByteChangeBreaksTheCommitment) {
  const Hash32 commit = sas_commit_hash(FP_A, PK_A);
  EXPECT_TRUE(verify_sas_commit(FP_A, commit, PK_A));
  for (std::size_t i = 0; i < PK_A.size(); ++i) {
    Key32 k = PK_A;
    // One flipped bit in a fresh copy per round, so each byte is shown to count by itself.
    k[i] ^= 1;
    EXPECT_FALSE(verify_sas_commit(FP_A, commit, k)) << "key byte " << i;
  }
  for (std::size_t i = 0; i < FP_A.size(); ++i) {
    std::string f = FP_A;
    f[i] ^= 1;
    EXPECT_FALSE(verify_sas_commit(f, commit, PK_A)) << "fingerprint byte " << i;
  }
  for (std::size_t i = 0; i < commit.size(); ++i) {
    Hash32 c = commit;
    c[i] ^= 0x40;
    EXPECT_FALSE(verify_sas_commit(FP_A, c, PK_A)) << "commitment byte " << i;
  }
  EXPECT_TRUE(verify_sas_commit("", sas_commit_hash("", PK_A), PK_A));
  // An empty fingerprint is an ordinary input and no wildcard: it matches a commitment made with
  // it, but not one made for FP_A.
  EXPECT_FALSE(verify_sas_commit("", commit, PK_A));
}
