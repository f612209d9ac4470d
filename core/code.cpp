/*
 * Builds room codes from independent draws of random_below(), so a character or word may occur
 * more than once in a code.
 */
#include "core/code.hpp"

#include "core/random.hpp"

namespace quarn {

std::string generate_code() {
  std::string code;
  code.reserve(ROOM_CODE_LENGTH);
  // The bound 32 is the alphabet's length and must stay equal to it.
  for (std::size_t i = 0; i < ROOM_CODE_LENGTH; ++i) code.push_back(BASE32_ALPHABET[random_below(32)]);
  return code;
}

std::string generate_word_code() {
  const auto words = bip39_english_words();
  std::string code;
  for (std::size_t i = 0; i < WORD_CODE_WORDS; ++i) {
    if (i) code.push_back('-');
    code.append(words[random_below(words.size())]);
  }
  return code;
}

}  // namespace quarn
