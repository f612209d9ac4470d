#pragma once
// Cloud paths and where an account's files live in the object store. A cloud path is relative to
// the account's storage root: segments joined by "/", no slash at either end, the empty path being
// the root. Names that users give (display and file names) are cleaned here too.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace quarn::hub {

inline constexpr std::size_t MAX_CLOUD_PATH_BYTES = 1024;
inline constexpr std::size_t MAX_CLOUD_SEGMENT_BYTES = 255;

// The path trimmed of white space and then of its outer slashes, or the refusal (kind Invalid): "empty path",
// "path too long", "'.send' is a reserved name" (".branding", ".uploads"), "invalid path component",
// "path component too long: {n} bytes (max 255 per folder or file name)", "invalid character in
// path". Checked in that order, segment by segment.
Result<std::string> validate_cloud_path(std::string_view path, bool allow_root);

// "source and destination are the same", "cannot move a folder into itself", or none. On the texts
// only, so it holds for files and folders alike.
std::optional<std::string> check_move_paths(std::string_view from, std::string_view to);

// "users/{sub}" for a subject of ASCII letters, digits, "-", "." and "_"; otherwise "users/x" and the
// subject's bytes in lower-case hex. "." and ".." take the hex form, as they would name the users
// folder itself or its parent.
std::string storage_root(std::string_view sub);
// The root for the empty path, else root + "/" + path.
std::string cloud_object_key(std::string_view sub, std::string_view path);
// root + "/.uploads/" + upload id + "/" + part index.
std::string staged_part_key(std::string_view sub, std::string_view upload_id, std::uint32_t index);

// White space runs become one blank and go at both ends; the characters " * / : < > ? \ | and
// control characters become "_"; cut to `max_bytes` on a character boundary. Empty or dots only:
// the fallback.
std::string clean_name(std::string_view text, std::size_t max_bytes, std::string_view fallback);

// Exactly 32 of 0-9 and a-f.
bool is_hex_id32(std::string_view text);
// ".send/" + a 32-hex send id + "/" + at least one byte.
bool is_send_file_path(std::string_view path);

}  // namespace quarn::hub
