#pragma once
// Room codes: 30 random base32 characters, or twelve BIP-39 words joined by '-'.

#include <span>
#include <string>
#include <string_view>

namespace quarn {

inline constexpr std::string_view BASE32_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
inline constexpr std::size_t ROOM_CODE_LENGTH = 30;
inline constexpr std::size_t WORD_CODE_WORDS = 12;

std::string generate_code();
inline std::string generate_base32_code() { return generate_code(); }
std::string generate_word_code();

// The embedded 2048-word BIP-39 English list, in its standard order.
std::span<const std::string_view> bip39_english_words();

}  // namespace quarn
