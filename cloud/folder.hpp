#pragma once
// Listing a local folder for an upload: every regular file below it with its path relative to the
// folder, depth first in the order the system lists each folder. Symbolic links are never
// followed (so a link cycle ends nothing but itself), and FIFOs, sockets and devices are left out.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/unique_fd.hpp"

namespace quarn::cloud {

struct UploadFile {
  std::filesystem::path full_path;  // the folder's path and each level's name, bytes as listed
  std::string relative;             // levels joined by "/", invalid UTF-8 replaced by U+FFFD
  std::uint64_t size = 0;
  friend bool operator==(const UploadFile&, const UploadFile&) = default;
};

// Opens one folder of the walk for listing: `name` inside the open folder `parent` (AT_FDCWD for
// the top folder, where `name` is its path, which may be a link). A test puts a failing one here.
using FolderOpen = std::function<Result<UniqueFd>(int parent, const char* name)>;
Result<UniqueFd> open_folder(int parent, const char* name);

// Appends the files below `folder` to `out`, `prefix` + "/" before each relative name when the
// prefix is not empty. The first folder that cannot be opened or read ends the walk with the
// system's error text; what was appended before stays. Blocking: run it on the blocking pool.
Result<void> list_upload_files(const std::filesystem::path& folder, std::string_view prefix, std::vector<UploadFile>& out,
                               const FolderOpen& open = open_folder);

// The listing of `folder` from the top, or "read <folder as given>: <cause>".
Result<std::vector<UploadFile>> collect_upload_files(const std::string& folder, const FolderOpen& open = open_folder);

}  // namespace quarn::cloud
