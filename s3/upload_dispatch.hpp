#pragma once
// Uploading local files to a storage connection. One file goes by the connection's road: the S3
// client's own multipart upload spread over the local addresses (resumable through its journal),
// the Drive resumable upload, or the object store (one put up to 8 MiB, else the multipart writer
// fed from an 8 MiB buffer). A folder is walked and its files go up several at a time under the
// folder's name.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "s3/gdrive_upload.hpp"
#include "s3/storage_client.hpp"

namespace quarn::s3 {

inline constexpr std::uint64_t STORE_SINGLE_PUT_BYTES = 8 * 1024 * 1024;
inline constexpr std::size_t STORE_READ_BYTES = 8 * 1024 * 1024;
// Parts of one object-store upload on their way at once.
inline constexpr std::size_t STORE_PARTS_IN_FLIGHT = 8;

// `local` to `key` (the full object key; a Drive path for Drive). An object-store upload sends the
// size read at its start: a file that ends sooner fails ("read {}: file shrank while uploading")
// and stores nothing.
boost::asio::awaitable<Result<void>> storage_upload_file(const StorageClient& client, std::filesystem::path local,
                                                         std::string key, StorageProgress progress,
                                                         DriveUploadLimits drive_limits = {});

// One file found under a folder: where it is and its "/"-joined name below the folder.
struct FolderEntry {
  std::filesystem::path path;
  std::string relative;
  std::uint64_t size = 0;
};

// Plain files below `folder`, depth first in the system's order; symbolic links are skipped, never
// followed. "read {folder}: {cause}" for a folder that cannot be listed, "read entry: {cause}".
Result<std::vector<FolderEntry>> list_folder_files(const std::filesystem::path& folder);

// After each file stored: how many are stored, the bytes counted so far over all files (those
// still in flight included) and the sum of their sizes.
using FolderFileDone = std::function<void(std::size_t files, std::uint64_t done, std::uint64_t total)>;

// Every file below `folder` to the key made of the connection's prefix, `dest`, the folder's name
// (`name` when that is not empty: a numbered name beside an item already there) and the file's
// relative name; min(parallelism, 8) files at once, one at a time over S3 lanes.
// Progress counts the bytes of all files against their sum. Gives the number of files uploaded;
// "{folder} has no files to upload" when there is none. The first failure starts no further file
// and drops those in flight; files stored before it stay.
boost::asio::awaitable<Result<std::size_t>> storage_upload_folder(const StorageClient& client,
                                                                  std::filesystem::path folder, std::string dest,
                                                                  StorageProgress progress,
                                                                  FolderFileDone file_done = {},
                                                                  std::string name = {});

}  // namespace quarn::s3
