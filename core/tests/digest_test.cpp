/*
 * Checks BLAKE3 and SHA-256 against known digests, the two parsers for hex text, and the short
 * tags. The parsers differ in strictness: a hash must already be 64 lowercase hex characters,
 * while a fingerprint may carry colons, capitals and surrounding blanks and comes out in one plain
 * form.
 */
#include "core/digest.hpp"

#include <gtest/gtest.h>

#include <blake3.h>

#include <thread>
#include <vector>

using namespace quarn;

namespace {
// Calls the BLAKE3 library directly, so the known answers cover that library and hex_encode. The
// 32 output bytes become 64 characters.
std::string blake3_hex(const std::vector<std::uint8_t>& data) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, data.data(), data.size());
  std::uint8_t out[32];
  blake3_hasher_finalize(&h, out, 32);
  return hex_encode(out);
}
}  // namespace

TEST(Blake3, KnownAnswers) {
  EXPECT_EQ(blake3_hex({}), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_EQ(blake3_hex({'a', 'b', 'c'}), "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
  // 102400 bytes are 100 BLAKE3 chunks of 1024, so this input reaches the tree hashing that the
  // short ones, which fit in one chunk, do not. A period of 251 does not divide 1024, so
  // neighbouring chunks differ.
  std::vector<std::uint8_t> longer(102400);
  for (std::size_t i = 0; i < longer.size(); ++i) longer[i] = static_cast<std::uint8_t>(i % 251);
  EXPECT_EQ(blake3_hex(longer), "bc3e3d41a1146b069abffad3c0d44860cf664390afce4d9661f7902e7943e085");
}

TEST(ParseHexHash, AcceptsOnlyLowercaseHex) {
  const std::string good = "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262";
  const auto h = parse_hex_hash(good);
  ASSERT_TRUE(h);
  EXPECT_EQ((*h)[0], 0xaf);
  EXPECT_EQ((*h)[31], 0x62);
  EXPECT_EQ(digest_hex(*h), good);

  std::string upper = good;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  // Length is counted in bytes: 62 characters plus a two-byte é make 64, so that row passes the
  // length check and fails as not hex. Capitals get the same message as a wrong length.
  const struct {
    std::string text;
    const char* error;
  } bad[] = {
      {upper, "invalid hash: want 64 lowercase hex chars"},
      {good.substr(1), "invalid hash: want 64 lowercase hex chars"},
      {good + "0", "invalid hash: want 64 lowercase hex chars"},
      {"", "invalid hash: want 64 lowercase hex chars"},
      {"g" + good.substr(1), "invalid hash: not hex"},
      {good.substr(0, 62) + "\xc3\xa9", "invalid hash: not hex"},
  };
  for (const auto& b : bad) {
    const auto r = parse_hex_hash(b.text);
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error().message, b.error);
  }
}

TEST(ParseFingerprint, NormalisesCommonSpellings) {
  const std::string want = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  EXPECT_EQ(parse_fingerprint(want).value(), want);
  EXPECT_EQ(parse_fingerprint("00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF")
                .value(),
            want);
  EXPECT_EQ(parse_fingerprint("  " + want + "\r\n").value(), want);
  // The row ending in \xc3 is 64 bytes long, so it fails on its content and not its length. Unlike
  // parse_hex_hash, one message serves both kinds of failure.
  for (const std::string& bad : std::vector<std::string>{std::string(), want.substr(2), "g" + want.substr(1), want.substr(1) + "\xc3",
                                want + "00"}) {
    const auto r = parse_fingerprint(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, "invalid fingerprint: need 64 lowercase hex chars");
  }
}

TEST(Sha256Hex, KnownAnswer) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(ShortHashHex, StableWithinProcessAndEightHex) {
  std::vector<std::string> tags(8);
  std::vector<std::thread> threads;
  // Each thread writes its own element of a vector that no longer grows, so no lock is needed; the
  // joins below must come before the tags are read.
  for (auto& t : tags) threads.emplace_back([&t] { t = short_hash_hex("room-code"); });
  for (auto& th : threads) th.join();
  // Only agreement within this run is checked; no fixed tag is expected.
  for (const auto& t : tags) EXPECT_EQ(t, tags[0]);
  EXPECT_EQ(tags[0].size(), 8u);
  EXPECT_EQ(tags[0].find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(short_hash_hex("other"), tags[0]);
}
