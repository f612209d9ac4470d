// The LAN beacon codec: field round trips, every refusal of the parser (run under AddressSanitizer,
// so a length that points past the datagram shows up as a read past its end), and the key.

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/lan/lan_beacon.hpp"

namespace quarn {
namespace {

constexpr LanBeaconKey KEY = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                              17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
// Window number of 1,740,000,000 seconds after the epoch, at 30 seconds a window.
constexpr std::uint64_t NOW = 58'000'000;
const std::string FP(64, 'a');

// Its two texts are 64 and 32 characters long, so the built datagram has 50 + 64 + 32 = 146 bytes.
LanBeacon receiver_beacon() {
  LanBeacon b;
  b.advertises = 1;
  b.window = NOW;
  b.cert_fingerprint = FP;
  b.addr_list = "192.168.1.9:40123,10.0.0.5:40123";
  return b;
}

// Recomputes the tag over the signed part (everything but the last 32 bytes) with an HMAC of our own.
void retag(const LanBeaconKey& key, std::vector<std::uint8_t>& d) {
  // Needed after editing signed bytes: with the tag valid again, a refusal must come from the
  // edited field and not from the HMAC.
  unsigned int len = 0;
  const std::size_t signed_len = d.size() - LAN_BEACON_TAG_SIZE;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), d.data(), signed_len, d.data() + signed_len, &len);
}

// The datagram in a heap block of exactly its size, so reading one byte past it is an ASan report.
std::optional<LanBeacon> parse_exact(const std::vector<std::uint8_t>& d, std::uint64_t window = NOW) {
  auto block = std::make_unique<std::uint8_t[]>(d.size());
  std::copy(d.begin(), d.end(), block.get());
  return parse_lan_beacon(KEY, std::span<const std::uint8_t>(block.get(), d.size()), window);
}

TEST(LanBeacon, RoundTripKeepsAllSixFields) {
  // The sender's beacon leaves the address list empty, which covers a zero length byte in the
  // middle of the datagram.
  LanBeacon sender;
  sender.advertises = 0;
  sender.window = NOW - 1;
  sender.cert_fingerprint = FP;
  LanBeacon odd = receiver_beacon();
  odd.compat_level = 7;  // the parser reports what was sent; judging it is discovery's business
  odd.capability = 0;
  odd.advertises = 9;
  for (const LanBeacon& b : {receiver_beacon(), sender, odd}) {
    const auto wire = build_lan_beacon(KEY, b);
    EXPECT_EQ(wire.size(), LAN_BEACON_MIN_SIZE + b.cert_fingerprint.size() + b.addr_list.size());
    const auto back = parse_exact(wire);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, b);
  }
}

TEST(LanBeacon, SmallestBeaconIsFiftyBytes) {
  LanBeacon b;
  b.advertises = 1;
  b.window = 0;
  const auto wire = build_lan_beacon(KEY, b);
  // 50 is 16 fixed bytes, the two length bytes of empty texts and the 32-byte tag.
  ASSERT_EQ(wire.size(), 50u);
  EXPECT_EQ(std::string(wire.begin(), wire.begin() + 4), "QRNL");
  EXPECT_EQ(wire[4], 3);
  EXPECT_EQ(wire[5], 1);
  const auto back = parse_exact(wire, 0);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, b);

  auto short_one = wire;
  short_one.pop_back();
  EXPECT_FALSE(parse_exact(short_one, 0));
  EXPECT_FALSE(parse_exact({}, 0));
}

TEST(LanBeacon, OtherVersionBytesRefusedEvenWithAValidTag) {
  for (std::uint8_t version : {2, 4}) {
    auto wire = build_lan_beacon(KEY, receiver_beacon());
    wire[4] = version;
    retag(KEY, wire);
    EXPECT_FALSE(parse_exact(wire)) << int(version);
  }
  auto magic = build_lan_beacon(KEY, receiver_beacon());
  magic[3] = 'X';
  retag(KEY, magic);
  EXPECT_FALSE(parse_exact(magic));
}

// The datagram has 50 + 3 + 1 = 54 bytes, with the fingerprint's length at index 16 and the list's
// at 17 + 3 = 20. The tags are not recomputed, so a stale tag would be refused too; what shows a
// missing bounds check is a read past the exact-size block.
TEST(LanBeacon, LengthsPointingPastTheEndAreRefused) {
  LanBeacon b = receiver_beacon();
  b.cert_fingerprint = "abc";
  b.addr_list = "x";
  const auto wire = build_lan_beacon(KEY, b);

  auto fp_at_end = wire;  // 17 + A equals the datagram's length: no room for the list's length byte
  // 54 - 17 = 37, which puts the list's length byte at index 54, the first one outside the
  // datagram.
  fp_at_end[16] = static_cast<std::uint8_t>(wire.size() - 17);
  EXPECT_FALSE(parse_exact(fp_at_end));

  auto fp_past_end = wire;
  fp_past_end[16] = 255;
  EXPECT_FALSE(parse_exact(fp_past_end));

  auto list_too_long = wire;  // 18 + A + B + 32 one byte beyond the datagram
  // 18 + 3 + 2 + 32 = 55 bytes claimed, against the 54 present.
  list_too_long[17 + 3] = 2;
  EXPECT_FALSE(parse_exact(list_too_long));

  auto list_far_past = wire;
  list_far_past[17 + 3] = 255;
  EXPECT_FALSE(parse_exact(list_far_past));
}

// The parser has to find the tag through the two length bytes, here at 18 + 64 + 32 = 114, and not
// by counting back from the end, which would take in the seven extra bytes.
TEST(LanBeacon, TrailingBytesAfterTheTagAreIgnored) {
  auto wire = build_lan_beacon(KEY, receiver_beacon());
  wire.insert(wire.end(), {0xde, 0xad, 0xbe, 0xef, 0, 0, 0});
  const auto back = parse_exact(wire);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, receiver_beacon());
}

TEST(LanBeacon, WindowsWithinTwoAccepted) {
  for (int delta = -4; delta <= 4; ++delta) {
    LanBeacon b = receiver_beacon();
    // A negative delta becomes a huge unsigned number, and the addition wraps back to NOW minus
    // its size, so -4 gives 57,999,996.
    b.window = NOW + static_cast<std::uint64_t>(static_cast<std::int64_t>(delta));
    EXPECT_EQ(parse_exact(build_lan_beacon(KEY, b)).has_value(), delta >= -2 && delta <= 2) << delta;
  }
  // Near zero the distance must not wrap around.
  LanBeacon early = receiver_beacon();
  // At window 2 the distance to 0 is 2 and passes, though 0 - 2 in unsigned arithmetic would be
  // enormous; at window 3 it is one too many.
  early.window = 0;
  EXPECT_TRUE(parse_exact(build_lan_beacon(KEY, early), 2));
  EXPECT_FALSE(parse_exact(build_lan_beacon(KEY, early), 3));
  early.window = 3;
  EXPECT_FALSE(parse_exact(build_lan_beacon(KEY, early), 0));
  // The largest window is the sharpest case: 0 minus it wraps to 1, so a plain unsigned
  // subtraction would accept a beacon from the far end of the range.
  early.window = ~std::uint64_t{0};
  EXPECT_FALSE(parse_exact(build_lan_beacon(KEY, early), 0));
}

TEST(LanBeacon, OtherKeyOrAnyFlippedBitRefused) {
  LanBeaconKey other = KEY;
  // Changing a single bit in the last key byte must be enough, so the whole key has to take part
  // in the tag.
  other[31] ^= 1;
  const auto wire = build_lan_beacon(KEY, receiver_beacon());
  EXPECT_FALSE(parse_lan_beacon(other, wire, NOW));

  const std::size_t signed_len = wire.size() - LAN_BEACON_TAG_SIZE;
  // Goes through all 146 bytes, 1168 flips in total. Flips in the length bytes also move where the
  // parser looks for the tag, so they exercise the bounds checks as well.
  for (std::size_t i = 0; i < wire.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      auto flipped = wire;
      flipped[i] ^= static_cast<std::uint8_t>(1u << bit);
      EXPECT_FALSE(parse_exact(flipped)) << "byte " << i << " bit " << bit << (i < signed_len ? "" : " (tag)");
    }
  }
}

TEST(LanBeacon, TextsThatAreNotUtf8RefusedDespiteAValidTag) {
  LanBeacon bad_fp = receiver_beacon();
  // 0xff occurs nowhere in UTF-8, and below 0xc3 opens a two-byte sequence that '(' cannot
  // continue. The builder signs both texts as given, so it is the parser that must refuse them.
  bad_fp.cert_fingerprint = "ab\xff";
  LanBeacon bad_list = receiver_beacon();
  bad_list.addr_list = "10.0.0.5:1,\xc3(";
  LanBeacon fine = receiver_beacon();
  // Valid multi-byte text must still pass, so the check cannot simply be for ASCII.
  fine.addr_list = "straße";
  EXPECT_FALSE(parse_exact(build_lan_beacon(KEY, bad_fp)));
  EXPECT_FALSE(parse_exact(build_lan_beacon(KEY, bad_list)));
  EXPECT_TRUE(parse_exact(build_lan_beacon(KEY, fine)));
}

TEST(LanBeacon, LongTextsAreCutToTheirLengthByte) {
  LanBeacon b = receiver_beacon();
  // A length byte holds at most 255, so the last 45 of these characters are dropped while
  // building, and the tag covers the shortened text.
  b.addr_list = std::string(300, '1');
  const auto back = parse_exact(build_lan_beacon(KEY, b));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->addr_list, std::string(255, '1'));
}

TEST(LanBeacon, RevisionRangeMustHoldOne) {
  struct Row {
    std::uint8_t lowest, highest;
    // A range passes when lowest <= 1 <= highest: 1 to 9 does, 2 to 3 starts too late, 0 to 0 ends
    // too early, and the inverted 1 to 0 fails on its upper end.
    bool ok;
  } rows[] = {{1, 1, true}, {0, 1, true}, {1, 9, true}, {2, 3, false}, {0, 0, false}, {1, 0, false}};
  for (const auto& r : rows) {
    LanBeacon b;
    b.compat_level = r.lowest;
    b.capability = r.highest;
    EXPECT_EQ(lan_revision_compatible(b), r.ok) << int(r.lowest) << ".." << int(r.highest);
  }
}

TEST(LanBeacon, TimeWindowsAreThirtySeconds) {
  using std::chrono::seconds;
  const std::chrono::system_clock::time_point epoch{};
  // Division rounds down, so second 29 is still in window 0 and second 30 opens window 1.
  EXPECT_EQ(lan_time_window(epoch), 0u);
  EXPECT_EQ(lan_time_window(epoch + seconds(29)), 0u);
  EXPECT_EQ(lan_time_window(epoch + seconds(30)), 1u);
  EXPECT_EQ(lan_time_window(epoch + seconds(1'740'000'000)), 58'000'000u);
  // Times before the epoch are held at window 0; -3 converted to unsigned would be a huge number.
  EXPECT_EQ(lan_time_window(epoch - seconds(90)), 0u);
}

// Expected keys computed independently (Python's hashlib.pbkdf2_hmac with the same salt).
TEST(LanBeaconKey, IsPbkdf2OverTheCodeWithTheDomainSalt) {
  const auto hex = [](const LanBeaconKey& k) {
    std::string out;
    for (auto b : k) out += fmt::format("{:02x}", b);
    return out;
  };
  // Pins the derivation byte for byte. Peers that derive different keys refuse each other's
  // beacons, so a change in the salt or the parameters has to fail here.
  EXPECT_EQ(hex(lan_beacon_tag("correct-horse-battery-staple-ab")),
            "02f1f943058f3c41062ea1a406dfb0a4ae4715a01cfee1dfce1c75a99611ad43");
  // A code with non-ASCII letters, so the bytes fed to the derivation are pinned for multi-byte
  // characters too.
  EXPECT_EQ(hex(lan_beacon_tag("kürbis-ähre-öl-straße-tür-zug-bär")),
            "936ed45b214955006518083cbefc194f9ef04d7f83c68ff2fda35b16b45beed4");
}

}  // namespace
}  // namespace quarn
