/*
 * Turns setting words into codec and level values and chooses the state in which a file's
 * compression gate starts. Words it does not know fall back to a default instead of failing. The
 * gate's first guess rests on the file name alone; the content is not opened here.
 */
#include "core/compress_plan.hpp"

#include <array>
#include <string>

namespace quarn {
namespace {

// Entries are lower case and without the dot, because the extension is lowered and cut after the
// dot before it is compared.
constexpr std::array<std::string_view, 29> COMPRESSED_EXTENSIONS = {
    "mp4", "mkv", "mov", "avi", "webm", "mp3", "aac", "flac", "ogg", "jpg",
    "jpeg", "png", "gif", "webp", "heic", "zip", "7z",  "rar",  "gz",  "bz2",
    "xz",  "zst", "br",  "tgz", "docx", "xlsx", "pptx", "apk", "jar",
};

// Handles ASCII only, whatever the locale: " ZSTD\\n" becomes "zstd".
std::string trim_lower(std::string_view w) {
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!w.empty() && is_space(w.front())) w.remove_prefix(1);
  while (!w.empty() && is_space(w.back())) w.remove_suffix(1);
  std::string out(w);
  for (auto& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return out;
}

}  // namespace

Codec parse_codec(std::string_view word) {
  const auto w = trim_lower(word);
  if (w == "zstd") return Codec::Zstd;
  if (w == "lz4") return Codec::Lz4;
  // An empty or unknown word turns compression off.
  return Codec::None;
}

CompressLevel parse_compress_level(std::string_view word) {
  const auto w = trim_lower(word);
  if (w == "fast") return CompressLevel::Fast;
  if (w == "max" || w == "best") return CompressLevel::Max;
  return CompressLevel::Default;
}

bool has_compressed_extension(std::string_view path) {
  // Both separators count, so the dot in "a.zip/readme" is not taken for an extension.
  const auto sep = path.find_last_of("/\\");
  const auto name = sep == std::string_view::npos ? path : path.substr(sep + 1);
  const auto dot = name.rfind('.');
  // A name that merely starts with a dot, such as ".zip", has no extension; "a.tar.gz" has "gz".
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string ext(name.substr(dot + 1));
  for (auto& c : ext) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  for (auto e : COMPRESSED_EXTENSIONS)
    if (e == ext) return true;
  return false;
}

CompressGate plan_compression(std::string_view path, bool enabled) {
  CompressGate gate;
  // The name is not looked at here: with the gate off, even a "zip" file keeps skip false.
  if (!enabled) {
    gate.gate_off = true;
    return gate;
  }
  gate.skip = has_compressed_extension(path);
  // Atomics cannot be copied, so returning by value needs the copy constructor that CompressGate
  // defines.
  return gate;
}

}  // namespace quarn
