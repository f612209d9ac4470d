#include "agent/lan/lan_beacon.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <atomic>

#include "core/hash_labels.hpp"
#include "core/random.hpp"
#include "core/text.hpp"

namespace quarn {

// Both labels are 12 bytes long, so they must differ in content.
static_assert(LAN_BEACON_DOMAIN_LABEL != SAS_TRANSCRIPT_LABEL);

namespace {

constexpr std::array<std::uint8_t, 4> MAGIC = {'Q', 'R', 'N', 'L'};
constexpr std::size_t HEADER = 16;  // magic, version, advertises, window, compat_level, capability

std::atomic<std::uint64_t> g_derivations{0};

using Tag = std::array<std::uint8_t, LAN_BEACON_TAG_SIZE>;

Tag hmac_sha256(const LanBeaconKey& key, std::span<const std::uint8_t> data) {
  Tag out{};
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len) ==
      nullptr) {
    // Only an allocation failure gets here; a random tag matches nothing.
    random_bytes(out);
  }
  return out;
}

void put_text(std::vector<std::uint8_t>& out, std::string_view text) {
  const std::size_t n = std::min(text.size(), LAN_BEACON_TEXT_MAX);
  out.push_back(static_cast<std::uint8_t>(n));
  out.insert(out.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n));
}

std::string text_at(std::span<const std::uint8_t> d, std::size_t at, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(d.data()) + at, len);
}

}  // namespace

LanBeaconKey lan_beacon_tag(std::string_view room_code) {
  g_derivations.fetch_add(1, std::memory_order_relaxed);
  std::array<std::uint8_t, 4 + LAN_BEACON_DOMAIN_LABEL.size()> salt_input{};
  salt_input[3] = static_cast<std::uint8_t>(LAN_BEACON_DOMAIN_LABEL.size());
  std::copy(LAN_BEACON_DOMAIN_LABEL.begin(), LAN_BEACON_DOMAIN_LABEL.end(), salt_input.begin() + 4);
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> salt{};
  SHA256(salt_input.data(), salt_input.size(), salt.data());

  LanBeaconKey key{};
  if (PKCS5_PBKDF2_HMAC(room_code.data(), static_cast<int>(room_code.size()), salt.data(),
                        static_cast<int>(salt.size()), static_cast<int>(LAN_BEACON_KEY_ITERATIONS), EVP_sha256(),
                        static_cast<int>(key.size()), key.data()) != 1) {
    // Never a predictable key: a random one finds no peer, and discovery times out.
    random_bytes(key);
  }
  return key;
}

std::vector<std::uint8_t> build_lan_beacon(const LanBeaconKey& key, const LanBeacon& beacon) {
  std::vector<std::uint8_t> out;
  out.reserve(LAN_BEACON_MIN_SIZE + beacon.cert_fingerprint.size() + beacon.addr_list.size());
  out.insert(out.end(), MAGIC.begin(), MAGIC.end());
  out.push_back(LAN_BEACON_VERSION);
  out.push_back(beacon.advertises);
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(beacon.window >> shift));
  out.push_back(beacon.compat_level);
  out.push_back(beacon.capability);
  put_text(out, beacon.cert_fingerprint);
  put_text(out, beacon.addr_list);
  const Tag tag = hmac_sha256(key, out);
  out.insert(out.end(), tag.begin(), tag.end());
  return out;
}

std::optional<LanBeacon> parse_lan_beacon(const LanBeaconKey& key, std::span<const std::uint8_t> d,
                                          std::uint64_t current_window) {
  if (d.size() < LAN_BEACON_MIN_SIZE || !std::equal(MAGIC.begin(), MAGIC.end(), d.begin()) ||
      d[4] != LAN_BEACON_VERSION) {
    return std::nullopt;
  }
  const std::size_t a = d[HEADER];
  const std::size_t b_at = HEADER + 1 + a;  // the address list's length byte
  if (b_at >= d.size()) return std::nullopt;
  const std::size_t b = d[b_at];
  const std::size_t signed_len = b_at + 1 + b;
  if (signed_len + LAN_BEACON_TAG_SIZE > d.size()) return std::nullopt;

  const Tag expected = hmac_sha256(key, d.first(signed_len));
  if (CRYPTO_memcmp(expected.data(), d.data() + signed_len, LAN_BEACON_TAG_SIZE) != 0) return std::nullopt;

  LanBeacon out;
  out.advertises = d[5];
  for (std::size_t i = 6; i < 14; ++i) out.window = (out.window << 8) | d[i];
  const std::uint64_t distance =
      out.window > current_window ? out.window - current_window : current_window - out.window;
  if (distance > LAN_WINDOW_TOLERANCE) return std::nullopt;
  out.compat_level = d[14];
  out.capability = d[15];
  out.cert_fingerprint = text_at(d, HEADER + 1, a);
  out.addr_list = text_at(d, b_at + 1, b);
  if (!is_valid_utf8(out.cert_fingerprint) || !is_valid_utf8(out.addr_list)) return std::nullopt;
  return out;
}

bool lan_revision_compatible(const LanBeacon& beacon) { return beacon.compat_level < 2 && beacon.capability != 0; }

std::uint64_t lan_time_window(std::chrono::system_clock::time_point now) {
  const auto since = now.time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since) / LAN_WINDOW_LENGTH);
}

namespace detail {
std::uint64_t lan_key_derivations() { return g_derivations.load(std::memory_order_relaxed); }
}  // namespace detail

}  // namespace quarn
