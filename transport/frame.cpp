#include "transport/frame.hpp"

#include <charconv>
#include <cstdlib>

#include <fmt/core.h>

#include "core/env.hpp"

namespace quarn {
namespace {

constexpr std::chrono::seconds DEFAULT_CHUNK_TIMEOUT{90};
// Larger values would overflow deadline arithmetic on the steady clock; 136 years is "forever" anyway.
constexpr std::uint64_t MAX_CHUNK_TIMEOUT_SECS = 0xFFFFFFFFu;

void store_be64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
}

}  // namespace

std::string FrameError::text() const {
  return fmt::format("{}({})", kind == Kind::BodyTooLarge ? "BodyTooLarge" : "UnknownType", value);
}

std::size_t encode_uvarint(std::uint64_t value, std::span<std::uint8_t, MAX_UVARINT_LEN> out) {
  std::size_t n = 0;
  while (value >= 0x80) {
    out[n++] = static_cast<std::uint8_t>(value | 0x80);
    value >>= 7;
  }
  out[n++] = static_cast<std::uint8_t>(value);
  return n;
}

ChunkHeader encode_chunk_header(std::uint64_t payload_len, std::uint64_t index, const Hash32& digest) {
  ChunkHeader h;
  std::size_t n = encode_uvarint(payload_len, std::span<std::uint8_t, MAX_UVARINT_LEN>(h.bytes.data(), MAX_UVARINT_LEN));
  store_be64(h.bytes.data() + n, index);
  n += 8;
  std::memcpy(h.bytes.data() + n, digest.data(), digest.size());
  h.size = n + digest.size();
  return h;
}

ChunkHeader encode_tagged_chunk_header(std::uint64_t wire_len, std::uint64_t index, bool compressed,
                                       const Hash32& digest) {
  ChunkHeader h;
  std::size_t n = encode_uvarint(wire_len, std::span<std::uint8_t, MAX_UVARINT_LEN>(h.bytes.data(), MAX_UVARINT_LEN));
  store_be64(h.bytes.data() + n, index);
  n += 8;
  h.bytes[n++] = compressed ? 1 : 0;
  std::memcpy(h.bytes.data() + n, digest.data(), digest.size());
  h.size = n + digest.size();
  return h;
}

std::chrono::seconds chunk_timeout() {
  const auto raw = env_utf8("QUARN_CHUNK_TIMEOUT_SECS");
  if (!raw) return DEFAULT_CHUNK_TIMEOUT;
  std::string_view text = trim_white_space(*raw);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return DEFAULT_CHUNK_TIMEOUT;
  std::uint64_t secs = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), secs);
  if (ec != std::errc{} || end != text.data() + text.size() || secs == 0) return DEFAULT_CHUNK_TIMEOUT;
  return std::chrono::seconds(std::min(secs, MAX_CHUNK_TIMEOUT_SECS));
}

}  // namespace quarn
