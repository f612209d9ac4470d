#pragma once
// The five closed word lists of the command line. A word's position is its code; records keep the
// code, and the rest of the program reads the same codes (core's word readers agree on them).

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace quarn::cli {

enum class CompressLevel : std::uint8_t { Fast = 0, Default = 1, Max = 2 };
enum class SecurityProfile : std::uint8_t { Simple = 0, Standard = 1, Paranoid = 2 };
enum class Cipher : std::uint8_t { Auto = 0, Aes128 = 1, Aes256 = 2, Chacha20 = 3 };
enum class CompressCodec : std::uint8_t { Off = 0, Zstd = 1, Lz4 = 2 };
enum class TransportMode : std::uint8_t { Auto = 0, Quic = 1, Https = 2 };

struct ValueSet {
  std::string_view name;
  std::span<const std::string_view> words;
};

const ValueSet& compress_level_set();
const ValueSet& security_profile_set();
const ValueSet& cipher_set();
const ValueSet& compress_codec_set();
const ValueSet& transport_mode_set();

template <class E> const ValueSet& value_set_of();
template <> inline const ValueSet& value_set_of<CompressLevel>() { return compress_level_set(); }
template <> inline const ValueSet& value_set_of<SecurityProfile>() { return security_profile_set(); }
template <> inline const ValueSet& value_set_of<Cipher>() { return cipher_set(); }
template <> inline const ValueSet& value_set_of<CompressCodec>() { return compress_codec_set(); }
template <> inline const ValueSet& value_set_of<TransportMode>() { return transport_mode_set(); }

// Exact, case-sensitive match of one word; the error names the option as the help shows it
// (`display`, e.g. "--cipher <CIPHER>"), lists every word in order and suggests a close one.
// Bytes that are not UTF-8 are refused before any comparison.
Result<std::uint8_t> parse_set_word(const ValueSet& set, std::string_view display, std::string_view arg);

Result<CompressLevel> parse_level_arg(std::string_view display, std::string_view arg);
Result<SecurityProfile> parse_security_arg(std::string_view display, std::string_view arg);
Result<Cipher> parse_cipher_arg(std::string_view display, std::string_view arg);
Result<CompressCodec> parse_compress_arg(std::string_view display, std::string_view arg);
Result<TransportMode> parse_transport_arg(std::string_view display, std::string_view arg);

// The text form of a value: its word.
template <class E>
std::string_view value_word(E value) {
  return value_set_of<E>().words[static_cast<std::size_t>(value)];
}

// "auto, aes128, aes256, chacha20"
std::string joined_words(const ValueSet& set);

}  // namespace quarn::cli
