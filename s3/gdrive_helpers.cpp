#include "s3/gdrive_helpers.hpp"

#include <charconv>
#include <cstddef>
#include <span>

#include "core/auth/token_store.hpp"
#include "core/base64.hpp"
#include "core/text.hpp"

namespace quarn::s3 {

std::optional<std::string> lookup_drive_id(DrivePathCache& cache, std::string_view path, PathKind kind) {
  std::lock_guard lock(cache.mutex);
  const auto it = cache.entries.find(std::string(path));
  if (it == cache.entries.end()) return std::nullopt;
  if (kind == PathKind::Folder && !it->second.is_folder) return std::nullopt;
  if (kind == PathKind::File && it->second.is_folder) return std::nullopt;
  return it->second.id;
}

void remember_drive_id(DrivePathCache& cache, std::string_view path, std::string id, bool is_folder) {
  std::lock_guard lock(cache.mutex);
  cache.entries.insert_or_assign(std::string(path), DrivePathCache::Entry{std::move(id), is_folder});
}

void forget_drive_path(DrivePathCache& cache, std::string_view path) {
  const std::string prefix = std::string(path) + '/';
  std::lock_guard lock(cache.mutex);
  std::erase_if(cache.entries, [&](const auto& entry) {
    return entry.first == path || entry.first.starts_with(prefix);
  });
}

Result<std::string> random_urlsafe(std::size_t bytes) { return auth::random_urlsafe(bytes); }

std::string pkce_challenge(std::string_view verifier) { return auth::pkce_s256(verifier); }

namespace {

std::optional<std::uint64_t> parse_u64(std::string_view t) {
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return n;
}

}  // namespace

Result<std::uint64_t> parse_probe_range(std::optional<std::string_view> range) {
  if (!range) return std::uint64_t{0};
  std::string_view last = *range;
  if (const std::size_t dash = last.rfind('-'); dash != std::string_view::npos) last.remove_prefix(dash + 1);
  const auto n = parse_u64(last);
  // The server holds every byte up to and including n; n + 1 cannot overflow a real file's size.
  if (!n || *n == UINT64_MAX)
    return fail(ErrorKind::Invalid, "unparseable Range header on the status probe: " + std::string(*range));
  return *n + 1;
}

std::string_view clip_600_chars(std::string_view text) {
  std::size_t at = 0;
  for (int chars = 0; chars < 600 && at < text.size(); ++chars) {
    // Bodies are valid UTF-8 by the time they are quoted, but a stray byte counts as one character.
    const std::size_t before = at;
    if (next_code_point(text, at) < 0) at = before + 1;
  }
  return text.substr(0, at);
}

std::optional<std::uint64_t> parse_drive_size(std::optional<std::string_view> size) {
  if (!size) return std::nullopt;
  return parse_u64(*size);
}

std::string drive_query_escape(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    if (c == '\\') out += "\\\\";
    else if (c == '\'') out += "\\'";
    else out += c;
  }
  return out;
}

}  // namespace quarn::s3
