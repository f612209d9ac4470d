#pragma once
// What a fresh word code looks like: twelve words of the BIP-39 English list joined by "-".

#include <algorithm>
#include <string>
#include <string_view>

#include "core/code.hpp"

namespace quarn::cli::testing {

inline bool is_word_code(std::string_view code) {
  const auto list = bip39_english_words();
  std::size_t words = 0;
  for (;;) {
    const std::size_t dash = code.find('-');
    const std::string_view word = code.substr(0, dash);
    if (std::find(list.begin(), list.end(), word) == list.end()) return false;
    ++words;
    if (dash == std::string_view::npos) break;
    code.remove_prefix(dash + 1);
  }
  return words == 12;
}

}  // namespace quarn::cli::testing
