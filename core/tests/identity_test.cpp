/*
 * Exercises signing and checking of the proof that ties an Ed25519 identity key to a room code, a
 * certificate-style fingerprint string and an ephemeral key. The fixture installs a fixed seed
 * through a global setter, and signing draws on that seed while checking takes its inputs as
 * arguments. Most tests sign an offer or build a proof, then feed it back to the checker,
 * unchanged or with one input altered. Outcomes fall into three groups: verified, no identity, or
 * an error with one fixed message.
 */
#include "core/identity.hpp"

#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "core/digest.hpp"

using namespace quarn;

namespace {

// EXPECT is used because ASSERT needs a function returning void. Bad hex therefore records a
// failure and carries on with a value-initialised hash.
Ed25519Seed seed_from_hex(std::string_view hex) {
  auto h = parse_hex_hash(hex);
  EXPECT_TRUE(h);
  return h.value_or(Hash32{});
}

const Ed25519Seed SEED = seed_from_hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
const Ed25519Seed OTHER_SEED = seed_from_hex("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb");
const std::string FP = "bdb94c73d53c44023a715a2970a10c4d54fa9550b70fd9d34cc4b0a2de5ddcbe";
const std::string OTHER_FP = "02f95dcab675d8f7fdd23cdfdc05e684fc20dd4708fa3b491df6e9065ba9be4a";
const std::string CODE = "t#alice-7";

// Bytes count up from start, so epk(0) is 0 to 31 and epk(1) is 1 to 32, which differ at every
// position.
Key32 epk(std::uint8_t start) {
  Key32 k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(start + i);
  return k;
}

// Offers elsewhere may hold the two fields as text or as optional text; both forms must work.
struct PlainOffer {
  std::string idk, idsig;
};
struct OptionalOffer {
  std::optional<std::string> idk, idsig;
};

class IdentityTest : public ::testing::Test {
 protected:
  void SetUp() override { set_identity_seed(SEED); }
  // The seed outlives a fixture object, so it is cleared here to keep it from reaching later
  // tests.
  void TearDown() override { set_identity_seed(std::nullopt); }

  // ASSERT stops this helper before error() is read on a successful result. It returns only from
  // the helper, so a caller's loop still runs its remaining cases.
  static void expect_invalid(const Result<PeerIdentity>& r, const std::string& why) {
    ASSERT_FALSE(r) << why;
    EXPECT_EQ(r.error().message, IDENTITY_BINDING_INVALID) << why;
  }
};

}  // namespace

TEST(Ed25519, Rfc8032SeedToPublicKey) {
  // The first two seeds equal SEED and OTHER_SEED, so a failure here points at key derivation
  // rather than at the binding.
  const std::pair<const char*, const char*> cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025"},
  };
  for (auto [seed, pub] : cases) EXPECT_EQ(hex_encode(ed25519_public_key(seed_from_hex(seed))), pub);
}

TEST(IdentityBinding, MessageLayout) {
  const auto msg = identity_binding_message(CODE, FP, epk(0));
  // The fixed 61 bytes are a 17-byte label, three 4-byte lengths and the 32-byte key. With a
  // 9-byte code and 64 fingerprint digits the total is 134.
  ASSERT_EQ(msg.size(), 61 + CODE.size() + FP.size());
  EXPECT_EQ(std::string(msg.begin(), msg.begin() + 17), "quarn-identity-v1");
  // Lengths are big-endian, so the code's length at offsets 17 to 20 has its low byte last.
  EXPECT_EQ(msg[20], CODE.size());
  EXPECT_EQ(std::string(msg.begin() + 21, msg.begin() + 21 + 9), CODE);
  const std::vector<std::uint8_t> key_prefix = {0, 0, 0, 32, 0, 1, 2};
  // The final 36 bytes are the key's length prefix, 0 0 0 32, followed by the key itself, which
  // starts 0, 1, 2.
  EXPECT_TRUE(std::equal(key_prefix.begin(), key_prefix.end(), msg.end() - 36));
}

// Frozen: an independent Ed25519 implementation signed this exact binding message.
TEST_F(IdentityTest, GoldenProof) {
  auto proof = make_identity_proof(CODE, FP, epk(0));
  ASSERT_TRUE(proof);
  // This is the base64 form of the first public key in the table above: d7 5a 98 becomes "11qY".
  EXPECT_EQ(proof->idk, "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=");
  EXPECT_EQ(proof->idsig,
            "wBKm+64Lu7PSLsHT5Xgh3YKaT+KhQ4uPGdT1keqirKUb/hvQDIX+fRzpk/GVYqKAAIg7FmfWVzHjOXEo8LUCCw==");
  auto seen = check_identity_proof(CODE, proof->idk, proof->idsig, FP, epk(0));
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->status, IdentityStatus::Verified);
  EXPECT_EQ(seen->idk, proof->idk);
}

TEST_F(IdentityTest, OnlyPersonToPersonCodesAreSignedOrChecked) {
  const auto proof = make_identity_proof(CODE, FP, epk(0));
  ASSERT_TRUE(proof);

  PlainOffer plain;
  sign_identity_binding("alpha-bravo-charlie", plain, FP, epk(0));
  EXPECT_TRUE(plain.idk.empty() && plain.idsig.empty());
  sign_identity_binding("t", plain, FP, epk(0));
  EXPECT_TRUE(plain.idk.empty());
  // A peer that sends a key in an ordinary room is not checked, even with a bogus signature.
  auto r = verify_identity_binding("alpha-bravo-charlie", PlainOffer{proof->idk, "junk"}, FP, epk(0));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, IdentityStatus::NoIdentity);

  // CODE is a code that does get signed, so the empty fields below can only come from the absent
  // seed.
  set_identity_seed(std::nullopt);
  OptionalOffer unsigned_offer;
  sign_identity_binding(CODE, unsigned_offer, FP, epk(0));
  EXPECT_FALSE(unsigned_offer.idk || unsigned_offer.idsig);
}

TEST_F(IdentityTest, OwnFingerprintIsSignedNormalised) {
  std::string upper = FP;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string colons;
  // Puts a colon before each pair except the first, giving "bd:b9:4c" and so on.
  for (std::size_t i = 0; i < FP.size(); i += 2) colons += (i ? ":" : "") + FP.substr(i, 2);
  for (const auto& spelled : {upper, colons}) {
    OptionalOffer offer;
    sign_identity_binding(CODE, offer, spelled, epk(0));
    ASSERT_TRUE(offer.idk && offer.idsig) << spelled;
    // Checking against the plain lowercase FP shows that the signer normalised the spelling before
    // signing.
    auto r = verify_identity_binding(CODE, offer, FP, epk(0));
    ASSERT_TRUE(r) << spelled;
    EXPECT_EQ(r->status, IdentityStatus::Verified);
  }
  OptionalOffer offer;
  sign_identity_binding(CODE, offer, "not a fingerprint", epk(0));
  EXPECT_FALSE(offer.idk);
}

TEST_F(IdentityTest, MissingOrEmptyKeyMeansNoIdentity) {
  // The key alone decides: an empty key counts as no identity even when a signature is present.
  for (const OptionalOffer& offer : {OptionalOffer{}, OptionalOffer{"", std::nullopt}, OptionalOffer{"", "x"}}) {
    auto r = verify_identity_binding(CODE, offer, FP, epk(0));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, IdentityStatus::NoIdentity);
  }
}

TEST_F(IdentityTest, EveryBadProofGivesTheOneFailureText) {
  const auto proof = *make_identity_proof(CODE, FP, epk(0));
  auto sig = *base64_decode(proof.idsig);
  auto key = *base64_decode(proof.idk);

  // S + L: the same signature with a non-canonical scalar.
  static constexpr std::uint8_t L[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                         0xa2, 0xde, 0xf9, 0xde, 0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10};
  // Adds L to S, the little-endian second half of the signature, byte by byte: 0x20 + 0xed = 0x10d
  // stores 0x0d and carries 1. S is below L, so the sum fits in 32 bytes. L is the group order, so
  // the curve equation still holds and only a range check on S can reject this.
  auto sig_plus_l = sig;
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    carry += sig_plus_l[32 + i] + unsigned{L[i]};
    sig_plus_l[32 + i] = static_cast<std::uint8_t>(carry);
    carry >>= 8;
  }
  std::vector<std::uint8_t> off_curve(32, 0);
  off_curve[0] = 2;  // y = 2 has no x on the curve
  std::vector<std::uint8_t> small_order(32, 0);
  small_order[0] = 1;  // the neutral point
  const auto other_key = ed25519_public_key(OTHER_SEED);
  auto flipped = sig;
  flipped[5] ^= 1;

  // Trailing fields default to the values that were signed, so a row names only what it changes.
  // Changing the code means spelling out fp and key too, as they come first.
  struct Case {
    const char* why;
    std::optional<std::string> idk, idsig;
    std::string fp = FP;
    Key32 key = epk(0);
    std::string code = CODE;
  };
  // The noise-bits row turns the last data character from "w" (110000) into "x" (110001). Only the
  // top two bits carry data, so a lenient decoder would return the same 64 bytes and accept it.
  const Case cases[] = {
      {"idsig missing", proof.idk, std::nullopt},
      {"idsig empty", proof.idk, ""},
      {"key not base64", "@@@@" + proof.idk.substr(4), proof.idsig},
      {"key without padding", proof.idk.substr(0, 43), proof.idsig},
      {"signature with noise bits", proof.idk, proof.idsig.substr(0, 85) + "x=="},
      {"key 31 bytes", base64_encode(std::span(key).first(31)), proof.idsig},
      {"key 33 bytes", base64_encode(std::vector<std::uint8_t>(33, 7)), proof.idsig},
      {"signature 63 bytes", proof.idk, base64_encode(std::span(sig).first(63))},
      {"key off the curve", base64_encode(off_curve), proof.idsig},
      {"small-order key", base64_encode(small_order), proof.idsig},
      {"S + L", proof.idk, base64_encode(sig_plus_l)},
      {"flipped signature", proof.idk, base64_encode(flipped)},
      {"another identity key", base64_encode(other_key), proof.idsig},
      {"another fingerprint", proof.idk, proof.idsig, OTHER_FP},
      {"another ephemeral key", proof.idk, proof.idsig, FP, epk(1)},
      {"another room", proof.idk, proof.idsig, FP, epk(0), "t#bob-7"},
      {"peer fingerprint garbage", proof.idk, proof.idsig, "zz"},
  };
  for (const auto& c : cases) {
    expect_invalid(verify_identity_binding(c.code, OptionalOffer{c.idk, c.idsig}, c.fp, c.key), c.why);
  }
  // The untouched proof still passes, so each case above failed for its own reason.
  EXPECT_TRUE(verify_identity_binding(CODE, OptionalOffer{proof.idk, proof.idsig}, FP, epk(0)));
}
