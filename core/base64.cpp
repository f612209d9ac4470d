/*
 * Turns bytes into base64 text and back through one encoder and one strict decoder, each handed
 * the alphabet that sets the standard and URL forms apart. The encoder packs three bytes into a
 * 24-bit number and cuts it into four 6-bit indexes; the decoder runs this backwards and refuses
 * text the encoder could not have produced. The URL decoder puts the missing '=' back first, so
 * both forms pass the same checks.
 */
#include "core/base64.hpp"

namespace quarn {
namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char URL_ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Letters and digits have the same values in both alphabets, so only 62 and 63 are looked up. '='
// gives -1, which is how padding in a data place gets refused.
int value_of(char c, const char* alphabet) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == alphabet[62]) return 62;
  if (c == alphabet[63]) return 63;
  return -1;
}

std::string encode_with(std::span<const std::uint8_t> bytes, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // "Man" is 0x4D616E, cut into 19, 22, 5 and 46: "TWFu".
    const std::uint32_t v = std::uint32_t{bytes[i]} << 16 | std::uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
    out.push_back(alphabet[v >> 18]);
    out.push_back(alphabet[v >> 12 & 63]);
    out.push_back(alphabet[v >> 6 & 63]);
    out.push_back(alphabet[v & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // The absent bytes count as zero bits. A lone 'M' is 0x4D0000, giving 19 and 16: "TQ", then
    // "==" when padding is on.
    std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) v |= std::uint32_t{bytes[i + 1]} << 8;
    out.push_back(alphabet[v >> 18]);
    out.push_back(alphabet[v >> 12 & 63]);
    if (rest == 2) out.push_back(alphabet[v >> 6 & 63]);
    if (pad) out.append(rest == 2 ? 1 : 2, '=');
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> decode_with(std::string_view text, const char* alphabet) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  // A text that is not empty has at least four characters by now, so size() - 2 is in range.
  if (!text.empty() && text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    const std::size_t used = last ? 4 - pad : 4;
    std::uint32_t v = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      // A padding place adds six zero bits, so v is 24 bits wide in every group and the shifts
      // below stay the same.
      int d = 0;
      if (j < used) {
        d = value_of(text[i + j], alphabet);
        if (d < 0) return std::nullopt;
      } else if (text[i + j] != '=') {
        return std::nullopt;
      }
      v = v << 6 | static_cast<std::uint32_t>(d);
    }
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    if (used >= 3) out.push_back(static_cast<std::uint8_t>(v >> 8));
    if (used == 4) out.push_back(static_cast<std::uint8_t>(v));
    // Bits below the last kept byte must be zero, or two spellings would decode alike.
    if (used == 3 && (v & 0xFF) != 0) return std::nullopt;
    // "TR==" gives 0x4D1000, whose low 16 bits are not zero, so only "TQ==" stands for 'M'.
    if (used == 2 && (v & 0xFFFF) != 0) return std::nullopt;
  }
  return out;
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) { return encode_with(bytes, ALPHABET, true); }

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) { return decode_with(text, ALPHABET); }

std::string base64url_encode(std::span<const std::uint8_t> bytes) { return encode_with(bytes, URL_ALPHABET, false); }

std::optional<std::vector<std::uint8_t>> base64url_decode(std::string_view text) {
  // One character over a multiple of four carries six bits, too few for a byte. '=' has to be
  // refused here, since decode_with() would take it as proper padding.
  if (text.size() % 4 == 1 || text.find('=') != std::string_view::npos) return std::nullopt;
  std::string padded(text);
  // The outer remainder turns 4 into 0: six characters get two '=', eight get none.
  padded.append((4 - text.size() % 4) % 4, '=');
  return decode_with(padded, URL_ALPHABET);
}

}  // namespace quarn
