/*
 * Turns bytes into lowercase hex and back, and hashes bytes with SHA-256 or keyed BLAKE3.
 * hex_encode writes the text of both hashes, and hex_value judges the characters on the way in.
 * parse_hex_hash rejects the spellings that parse_fingerprint folds or skips. The one state kept
 * between calls is the key of short_hash_hex.
 */
#include "core/digest.hpp"

#include <mutex>

#include <blake3.h>
#include <openssl/sha.h>

#include "core/random.hpp"

namespace quarn {
namespace {

constexpr char HEX[] = "0123456789abcdef";

// -1 for upper-case digits too, so parse_fingerprint folds them before it asks.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out.push_back(HEX[b >> 4]);
    out.push_back(HEX[b & 0xF]);
  }
  return out;
}

Result<Hash32> parse_hex_hash(std::string_view text) {
  bool has_upper = false;
  for (char c : text) has_upper |= (c >= 'A' && c <= 'Z');
  // The length is settled before the loop, whose highest index is 2 * 31 + 1 = 63.
  if (text.size() != 64 || has_upper) return fail(ErrorKind::Invalid, "invalid hash: want 64 lowercase hex chars");
  Hash32 out{};
  for (std::size_t i = 0; i < 32; ++i) {
    const int hi = hex_value(text[2 * i]);
    const int lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return fail(ErrorKind::Invalid, "invalid hash: not hex");
    // "a5" gives 10 << 4 | 5 = 165.
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

Result<std::string> parse_fingerprint(std::string_view text) {
  std::string out;
  out.reserve(64);
  for (char c : text) {
    if (c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == ':') continue;
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    out.push_back(c);
  }
  bool ok = out.size() == 64;
  for (char c : out) ok = ok && hex_value(c) >= 0;
  if (!ok) return fail(ErrorKind::Invalid, "invalid fingerprint: need 64 lowercase hex chars");
  return out;
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  std::uint8_t md[SHA256_DIGEST_LENGTH];
  SHA256(bytes.data(), bytes.size(), md);
  return hex_encode(md);
}

std::string short_hash_hex(std::span<const std::uint8_t> bytes) {
  static std::uint8_t key[BLAKE3_KEY_LEN];
  static std::once_flag once;
  // Threads that arrive together wait here until the key is filled; a tag made earlier would not
  // match later ones.
  std::call_once(once, [] { random_bytes(key); });
  blake3_hasher h;
  blake3_hasher_init_keyed(&h, key);
  blake3_hasher_update(&h, bytes.data(), bytes.size());
  // Four bytes make the 8 characters, so different inputs can share a tag.
  std::uint8_t out[4];
  blake3_hasher_finalize(&h, out, sizeof out);
  return hex_encode(out);
}

}  // namespace quarn
