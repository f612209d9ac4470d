#include "signal-server/cloud/cloud_paths.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "core/digest.hpp"
#include "core/text.hpp"

namespace quarn::hub {

namespace {

bool is_control(long cp) { return (cp >= 0 && cp <= 0x1f) || (cp >= 0x7f && cp <= 0x9f); }

// A byte that is not UTF-8 counts as a bad character too: no such name can be shown or matched.
bool has_bad_character(std::string_view segment) {
  for (std::size_t i = 0; i < segment.size();) {
    const long cp = next_code_point(segment, i);
    if (cp < 0 || is_control(cp) || cp == '\\') return true;
  }
  return false;
}

bool is_plain_subject_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

}  // namespace

Result<std::string> validate_cloud_path(std::string_view path, bool allow_root) {
  std::string_view p = trim_white_space(path);
  while (p.starts_with('/')) p.remove_prefix(1);
  while (p.ends_with('/')) p.remove_suffix(1);
  if (p.empty()) {
    if (allow_root) return std::string();
    return fail(ErrorKind::Invalid, "empty path");
  }
  if (p.size() > MAX_CLOUD_PATH_BYTES) return fail(ErrorKind::Invalid, "path too long");
  const std::string_view first = p.substr(0, p.find('/'));
  for (std::string_view reserved : {".send", ".branding", ".uploads"})
    if (first == reserved) return fail(ErrorKind::Invalid, fmt::format("'{}' is a reserved name", reserved));
  std::size_t start = 0;
  while (start <= p.size()) {
    const std::size_t end = std::min(p.find('/', start), p.size());
    const std::string_view segment = p.substr(start, end - start);
    if (segment.empty() || segment == "." || segment == "..") return fail(ErrorKind::Invalid, "invalid path component");
    if (segment.size() > MAX_CLOUD_SEGMENT_BYTES)
      return fail(ErrorKind::Invalid,
                  fmt::format("path component too long: {} bytes (max 255 per folder or file name)", segment.size()));
    if (has_bad_character(segment)) return fail(ErrorKind::Invalid, "invalid character in path");
    start = end + 1;
  }
  return std::string(p);
}

std::optional<std::string> check_move_paths(std::string_view from, std::string_view to) {
  if (to == from) return "source and destination are the same";
  if (to.size() > from.size() && to.starts_with(from) && to[from.size()] == '/')
    return "cannot move a folder into itself";
  return std::nullopt;
}

std::string storage_root(std::string_view sub) {
  const bool plain = !sub.empty() && sub != "." && sub != ".." &&
                     std::all_of(sub.begin(), sub.end(), is_plain_subject_char);
  if (plain) return "users/" + std::string(sub);
  return "users/x" + hex_encode({reinterpret_cast<const std::uint8_t*>(sub.data()), sub.size()});
}

std::string cloud_object_key(std::string_view sub, std::string_view path) {
  std::string key = storage_root(sub);
  if (!path.empty()) {
    key += '/';
    key += path;
  }
  return key;
}

std::string staged_part_key(std::string_view sub, std::string_view upload_id, std::uint32_t index) {
  return fmt::format("{}/.uploads/{}/{}", storage_root(sub), upload_id, index);
}

std::string clean_name(std::string_view text, std::size_t max_bytes, std::string_view fallback) {
  std::string out;
  bool pending = false;
  auto append = [&](std::string_view piece) {
    if (pending && !out.empty()) out += ' ';
    pending = false;
    out += piece;
  };
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t begin = i;
    const long cp = next_code_point(text, i);
    if (cp < 0) {
      ++i;  // a stray byte is no character of a name
      append("_");
      continue;
    }
    if (cp == ' ' || (cp >= 0x80 && is_white_space(static_cast<std::uint32_t>(cp)))) {
      pending = true;
      continue;
    }
    const bool reserved = cp == '"' || cp == '*' || cp == '/' || cp == ':' || cp == '<' || cp == '>' ||
                          cp == '?' || cp == '\\' || cp == '|';
    if (reserved || is_control(cp))
      append("_");
    else
      append(text.substr(begin, i - begin));
  }
  if (out.size() > max_bytes) {
    std::size_t cut = max_bytes;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
  }
  const std::string_view kept = trim_white_space(out);
  out.resize(static_cast<std::size_t>(kept.data() - out.data()) + kept.size());
  if (out.find_first_not_of('.') == std::string::npos) return std::string(fallback);
  return out;
}

bool is_hex_id32(std::string_view text) {
  return text.size() == 32 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool is_send_file_path(std::string_view path) {
  constexpr std::string_view prefix = ".send/";
  if (!path.starts_with(prefix)) return false;
  const std::string_view rest = path.substr(prefix.size());
  const std::size_t slash = rest.find('/');
  return slash != std::string_view::npos && is_hex_id32(rest.substr(0, slash)) && slash + 1 < rest.size();
}

}  // namespace quarn::hub
