/*
 * Sorts free-form error text into the fixed wire error kinds, and checks the names, paths,
 * manifests and folder lists a peer sends. The error half searches ordered tables of substrings,
 * so the first match decides and row order is behaviour. The checking half builds upward: the code
 * point and device-name rules feed valid_file_name, check_entry_path applies that to each path
 * component, and the manifest and catalog checks rest on both. A refusal comes back as a value,
 * either an empty optional or a protocol code.
 */
#include "core/proto.hpp"

#include <array>
#include <string>
#include <utility>

#include "core/text.hpp"

namespace quarn {
namespace {

using K = WireErrorKind;

// Indexed by the enumerator's number, so the order must follow WireErrorKind: two swapped entries
// would still compile and report the wrong names. "Unknown" has to stay last, because
// wire_error_kind_name falls back to the last entry.
constexpr std::array<std::string_view, WIRE_ERROR_KIND_COUNT> KIND_NAMES = {
    "HashMismatch", "BadManifest",    "VersionMismatch", "BadCatalog",         "BadSelection",
    "OutOfRange",   "InvalidName",    "InvalidFrame",    "Empty",              "NameCollisions",
    "FingerprintChanged", "Io",       "CodeInUse",       "PlanLimit",          "AuthRequired",
    "SasRejected",  "ConnectionLost", "Timeout",         "Quic",               "PeerError",
    "PeerGone",     "IncompleteTransfer", "ControlStream", "Signal",           "Eof",
    "RateLimited",  "Unknown",
};

struct Pattern {
  // Has to be lower case: the input is folded before the search, so a pattern with a capital
  // letter could not match.
  std::string_view text;
  WireErrorKind kind;
};

// Specific causes first: a peer error that names a hash mismatch is a hash mismatch.
constexpr Pattern FIRST_TABLE[] = {
    {"hash mismatch", K::HashMismatch},
    {"hash_mismatch", K::HashMismatch},
    {"root hash", K::HashMismatch},
    {"root-hash", K::HashMismatch},
    {"bad_manifest", K::BadManifest},
    {"bad manifest", K::BadManifest},
    {"version mismatch", K::VersionMismatch},
    {"version_mismatch", K::VersionMismatch},
    {"upgraderequired", K::VersionMismatch},
    {"bad_catalog", K::BadCatalog},
    {"bad catalog", K::BadCatalog},
    {"bad_selection", K::BadSelection},
    {"bad selection", K::BadSelection},
    {"out of range", K::OutOfRange},
    {"invalid file name", K::InvalidName},
    {"invalid frame", K::InvalidFrame},
    {"no files to send", K::Empty},
    {"nothing selected", K::Empty},
    {"too many name collisions", K::NameCollisions},
    {"fingerprint changed", K::FingerprintChanged},
    {"io_error", K::Io},
    {"io error", K::Io},
    {"in use", K::CodeInUse},
    {"plan limit", K::PlanLimit},
    {"401 unauthorized", K::AuthRequired},
    {"unauthorized", K::AuthRequired},
    {"not authorized", K::AuthRequired},
    {"not signed in", K::AuthRequired},
    {"session expired", K::AuthRequired},
    {"security code", K::SasRejected},
    {"sas not confirmed", K::SasRejected},
    {"sas was not confirmed", K::SasRejected},
};

// Connection-level causes; row order matters ("connection reset by peer: timed out" is a lost connection).
constexpr Pattern SECOND_TABLE[] = {
    {"connection lost", K::ConnectionLost},
    {"connection closed", K::ConnectionLost},
    {"connection reset", K::ConnectionLost},
    {"reset by peer", K::ConnectionLost},
    {"aborted", K::ConnectionLost},
    {"closed before peer", K::ConnectionLost},
    {"timed out", K::Timeout},
    {"timeout", K::Timeout},
    {"quic", K::Quic},
    {"no incoming", K::Quic},
    {"broken pipe", K::ConnectionLost},
    {"incomplete transfer", K::IncompleteTransfer},
    {"peer gone", K::PeerGone},
    {"peer error", K::PeerError},
    {"control closed", K::ControlStream},
    {"read select", K::ControlStream},
    {"read resume", K::ControlStream},
    {"read hello", K::ControlStream},
    {"read catalog", K::ControlStream},
    {"send catalog", K::ControlStream},
    {"send hello", K::ControlStream},
    {"send resume", K::ControlStream},
    {"send select", K::ControlStream},
    {"signal", K::Signal},
    {"eof", K::Eof},
};

// Control characters, separators and the invisible or direction-changing marks that can disguise a name.
bool forbidden_code_point(long cp) {
  // Refusing both slashes here also means that a valid name is a single path component on either
  // kind of system.
  return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F) || cp == '/' || cp == '\\' || cp == ':' ||
         cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x2028 && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069) || cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB);
}

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Windows device names, which a receiver on that platform cannot create whatever the extension.
bool reserved_device_stem(std::string_view name) {
  // The stem ends at the first dot, so "con.tar.gz" gives "con" and is refused. Without a dot,
  // find returns npos and the whole name is the stem.
  const auto stem = name.substr(0, name.find('.'));
  std::string up(stem.size(), '\0');
  for (std::size_t i = 0; i < stem.size(); ++i) up[i] = ascii_upper(stem[i]);
  if (up == "CON" || up == "PRN" || up == "AUX" || up == "NUL") return true;
  // Exactly four characters: "com1.txt" is refused, while "com0" and "com10" pass.
  return up.size() == 4 && (up.starts_with("COM") || up.starts_with("LPT")) && up[3] >= '1' &&
         up[3] <= '9';
}

}  // namespace

std::string_view wire_error_kind_name(WireErrorKind kind) {
  const auto i = static_cast<std::size_t>(kind);
  // A value beyond the table, such as one cast from a number, reads as "Unknown" instead of
  // indexing past the end.
  return i < KIND_NAMES.size() ? KIND_NAMES[i] : KIND_NAMES.back();
}

WireErrorKind classify_error_text(std::string_view text) {
  std::string folded(text);
  // Folded by hand so the result does not depend on the locale; bytes outside A-Z, including UTF-8
  // sequences, stay as they are.
  for (auto& c : folded) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  for (const auto& p : FIRST_TABLE)
    if (folded.find(p.text) != std::string::npos) return p.kind;
  // Placed between the tables so that "signal: rate limit reached" becomes RateLimited and not
  // Signal, while a specific cause from the first table still wins.
  if (folded.find("rate limit") != std::string::npos) return K::RateLimited;
  for (const auto& p : SECOND_TABLE)
    if (folded.find(p.text) != std::string::npos) return p.kind;
  return K::Unknown;
}

bool valid_file_name(std::string_view name) {
  // The limit counts bytes, not characters.
  if (name.empty() || name.size() > 255) return false;
  if (name == "." || name == "..") return false;
  // The loop has no increment of its own: next_code_point moves i past what it read.
  for (std::size_t i = 0; i < name.size();) {
    const long cp = next_code_point(name, i);
    if (cp < 0 || forbidden_code_point(cp)) return false;
  }
  // Windows drops trailing dots and spaces, so "a.txt." would end up as "a.txt" there.
  const char last = name.back();
  if (last == ' ' || last == '.') return false;
  return !reserved_device_stem(name);
}

std::optional<std::vector<std::string_view>> check_entry_path(std::string_view path) {
  if (path.empty() || path.size() > MAX_ENTRY_PATH) return std::nullopt;
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto slash = path.find('/', start);
    const auto part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // An empty component fails too, which refuses "/a", "a//b" and "a/"; "." and ".." fail here as
    // well, so an accepted path cannot climb out of its folder.
    if (!valid_file_name(part)) return std::nullopt;
    parts.push_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // The parts point into the caller's text and must not outlive it.
  return parts;
}

ProtoCheck check_manifest(const FileManifest& m) {
  const ProtoCheck bad{CODE_BAD_MANIFEST};
  if (!valid_file_name(m.name)) return bad;
  if (m.size > MAX_FILE_SIZE) return bad;
  // The lower bound also keeps zero away from the division below.
  if (m.chunk_size < MIN_CHUNK_SIZE || m.chunk_size > MAX_CHUNK_SIZE) return bad;
  if (m.chunk_count > MAX_CHUNK_COUNT) return bad;
  // size <= 2^44, so the rounded-up quotient cannot overflow.
  const std::uint64_t expected = (m.size + m.chunk_size - 1) / m.chunk_size;
  // With 65536-byte chunks, 100000 bytes need (100000 + 65535) / 65536 = 2 chunks. An empty file
  // must state 0 chunks.
  if (m.chunk_count != expected) return bad;
  if (m.rel_path.empty()) return {};
  const auto parts = check_entry_path(m.rel_path);
  // The path's last component must repeat the name, so the two fields cannot point at different
  // files.
  if (!parts || parts->back() != m.name) return bad;
  return {};
}

ProtoCheck validate_catalog(std::span<const std::string> empty_dirs) {
  if (empty_dirs.size() > MAX_EMPTY_DIRS) return {CODE_BAD_CATALOG};
  for (const auto& dir : empty_dirs)
    if (!check_entry_path(dir)) return {CODE_BAD_CATALOG};
  return {};
}

std::vector<std::uint64_t> missing_chunk_indices(std::span<const std::uint8_t> have_bitmap,
                                                 std::uint64_t chunk_count) {
  std::vector<std::uint64_t> missing;
  for (std::uint64_t i = 0; i < chunk_count; ++i) {
    const std::uint64_t byte = i / 8;
    // Bits run from the highest down: chunk 0 is 0x80 of byte 0. For the single byte 0xA0 and 10
    // chunks, 0 and 2 are held; 1 and 3 to 7 are missing, and so are 8 and 9, which lie past the
    // end of the bitmap.
    const bool held = byte < have_bitmap.size() && (have_bitmap[byte] >> (7 - (i % 8))) & 1u;
    if (!held) missing.push_back(i);
  }
  return missing;
}

}  // namespace quarn
