#include "agent/send/compression_choice.hpp"

#include <cstdlib>
#include <string>

#include "core/env.hpp"
#include "core/text.hpp"

namespace quarn {

CompressionChoice parse_compression(std::string_view text) {
  text = trim_white_space(text);
  const auto colon = text.find(':');
  const auto codec_word = text.substr(0, colon);
  const auto level_word = colon == std::string_view::npos ? std::string_view{} : text.substr(colon + 1);
  return {parse_codec(codec_word), parse_compress_level(level_word)};
}

CompressionChoice compress_from_env() {
  const auto value = env_value("QUARN_COMPRESS");
  if (!value || !is_valid_utf8(*value)) return {};
  return parse_compression(*value);
}

CompressionChoice session_compression(std::string_view codec_word, std::string_view level_word) {
  const auto codec = trim_white_space(codec_word);
  if (codec.empty() || codec == "off") return compress_from_env();
  std::string joined(codec);
  joined += ':';
  joined += trim_white_space(level_word);
  return parse_compression(joined);
}

}  // namespace quarn
