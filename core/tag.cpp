/*
 * Checks and shapes tag names byte by byte with plain ASCII rules, so the locale plays no part.
 * Normalizing does not refuse reserved names and suffixing validates nothing, so a caller needing
 * several of these rules must call each.
 */
#include "core/tag.hpp"

#include <array>

namespace quarn {

namespace {

// Entries must stay lower case, since only the name is folded, and a size above their count would
// add empty entries that match an empty name.
constexpr std::array<std::string_view, 28> RESERVED_TAGS = {
    "admin", "root",   "quarn",   "quarntag", "support", "help", "system",  "official",  "security",  "staff",
    "team",  "info",   "abuse",   "api",      "www",     "mail", "noreply", "all",       "everyone",  "here",
    "me",    "self",   "null",    "void",     "unknown", "anonymous", "moderator", "bot"};

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

Result<std::string> normalize_tag(std::string_view typed) {
  // Only one goes: "@@bob" then fails as an invalid character.
  if (!typed.empty() && typed.front() == '@') typed.remove_prefix(1);
  if (typed.empty()) return fail(ErrorKind::Invalid, "empty");
  std::string name;
  name.reserve(typed.size());
  // Any byte outside ASCII starts a character that is refused, so walking bytes is walking characters.
  for (char c : typed) {
    c = ascii_lower(c);
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!allowed) return fail(ErrorKind::Invalid, "invalid character");
    name.push_back(c);
  }
  if (name.size() < TAG_MIN_LEN) return fail(ErrorKind::Invalid, "too short");
  if (name.size() > TAG_MAX_LEN) return fail(ErrorKind::Invalid, "too long");
  if (name.front() < 'a' || name.front() > 'z') return fail(ErrorKind::Invalid, "must start with a letter");
  return name;
}

bool is_reserved_tag(std::string_view name) {
  for (const auto reserved : RESERVED_TAGS) {
    if (reserved.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < name.size() && same; ++i) same = ascii_lower(name[i]) == reserved[i];
    if (same) return true;
  }
  return false;
}

std::string tag_with_suffix(std::string_view base, std::string_view suffix) {
  // The test keeps the unsigned subtraction from wrapping on a long suffix.
  const std::size_t keep = suffix.size() < TAG_MAX_LEN ? TAG_MAX_LEN - suffix.size() : 0;
  if (base.size() > keep) {
    // With suffix "_12", 29 bytes stay; if the 29th is "_", it goes too, giving 28 + 3 = 31.
    base = base.substr(0, keep);
    while (!base.empty() && base.back() == '_') base.remove_suffix(1);
  }
  std::string out;
  out.reserve(base.size() + suffix.size());
  out.append(base).append(suffix);
  return out;
}

}  // namespace quarn
