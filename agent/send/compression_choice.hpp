#pragma once
// The compression a sender applies: the choice, its words, and its environment switch.

#include <string_view>

#include "core/compress_plan.hpp"

namespace quarn {

struct CompressionChoice {
  Codec codec = Codec::None;
  CompressLevel level = CompressLevel::Default;
  friend bool operator==(const CompressionChoice&, const CompressionChoice&) = default;
};

// "codec[:level]", words trimmed and compared without regard to ASCII case. Never fails: an unknown
// codec gives none, an unknown or missing level the default.
CompressionChoice parse_compression(std::string_view text);
// QUARN_COMPRESS, read on every call; unset or not valid UTF-8 gives no compression.
CompressionChoice compress_from_env();
// A daemon session's choice: the environment switch when the session's codec word is empty or
// exactly "off" (after trimming), otherwise "codec:level" of the two trimmed words.
CompressionChoice session_compression(std::string_view codec_word, std::string_view level_word);

}  // namespace quarn
