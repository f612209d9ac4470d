#pragma once
// Small pieces beside the Drive client's calls: the cache of path -> item id that spares walking
// the folder tree again, the random texts and PKCE challenge of the browser sign-in, the offset a
// resumable upload's status probe reports, the clip of bodies quoted in error texts, Drive's
// decimal size text and the escaping of values inside a Drive search expression.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/error.hpp"

namespace quarn::s3 {

inline constexpr std::string_view DRIVE_FOLDER_TYPE = "application/vnd.google-apps.folder";

enum class PathKind : std::uint8_t { Any = 0, Folder = 1, File = 2 };

// Keys are paths relative to the integration's Drive root, without leading or trailing "/". No
// size limit and no expiry: callers forget what they rename or delete.
struct DrivePathCache {
  struct Entry {
    std::string id;
    bool is_folder = false;
  };
  std::mutex mutex;
  std::unordered_map<std::string, Entry> entries;
};
using SharedPathCache = std::shared_ptr<DrivePathCache>;

// A copy of the id, or none when the path is absent or its entry is of the other kind.
std::optional<std::string> lookup_drive_id(DrivePathCache& cache, std::string_view path, PathKind kind);
inline std::optional<std::string> cached_drive_id(DrivePathCache& cache, std::string_view path, PathKind kind) {
  return lookup_drive_id(cache, path, kind);
}
// Replaces an earlier entry of the path.
void remember_drive_id(DrivePathCache& cache, std::string_view path, std::string id, bool is_folder);
// The path and everything below it; "a" takes "a/b" but leaves "ab".
void forget_drive_path(DrivePathCache& cache, std::string_view path);

// `bytes` random bytes as unpadded base64url; "csprng: " + cause when the source fails.
Result<std::string> random_urlsafe(std::size_t bytes);
// The S256 challenge of a verifier: unpadded base64url of its SHA-256 (43 characters).
std::string pkce_challenge(std::string_view verifier);

// The next byte a resumable session expects, from its probe's Range header ("bytes=0-524287" ->
// 524288); 0 without a header. Kind Invalid for a value without a number after its last "-".
Result<std::uint64_t> parse_probe_range(std::optional<std::string_view> range);

// The first 600 characters (code points), cut on a character boundary.
std::string_view clip_600_chars(std::string_view text);

// Drive's `size` text as a number: digits with one optional leading "+", no overflow.
std::optional<std::uint64_t> parse_drive_size(std::optional<std::string_view> size);

// For a value written between single quotes in a Drive query: "\" doubled first, then "'" -> "\'".
std::string drive_query_escape(std::string_view value);

}  // namespace quarn::s3
