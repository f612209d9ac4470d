#pragma once
// Files of the per-user configuration folder: private folders, whole-file reads and atomic replacement.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace quarn {

// Creates `dir` and its missing parents; folders made here are private to the user (0700).
std::error_code create_private_dirs(const std::filesystem::path& dir);

// The whole file; the error is the system's (ENOENT when it does not exist).
std::expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path);

struct ReplaceError {
  bool at_rename = false;           // false: writing the temporary file failed
  std::filesystem::path temp_path;  // the temporary file that was being written
  std::error_code error;
};

// Replaces `target` with `bytes` so that readers see the old or the new file, never a mixture.
// The bytes go to a temporary file "<temp_stem>.<pid>.<random><temp_suffix>" beside the target,
// created exclusively (a private name, so concurrent writers never share one) with mode 0600 and
// flushed to disk, which is then renamed over the target; the folder is flushed after the rename.
// On failure the temporary file is removed.
std::expected<void, ReplaceError> replace_file_atomically(const std::filesystem::path& target,
                                                          std::span<const std::uint8_t> bytes,
                                                          std::string_view temp_stem, std::string_view temp_suffix);

inline std::span<const std::uint8_t> as_bytes_span(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace quarn
