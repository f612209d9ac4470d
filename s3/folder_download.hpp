#pragma once
// Downloading every object below a folder prefix of a storage connection into a local folder:
// the whole listing first (the object store's, or Drive's recursive one), then a few objects at a
// time, each to the local path its key names below the folder, segment by segment through
// safe_file_name so nothing lands above the folder.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "s3/storage_client.hpp"

namespace quarn::s3 {

struct RemoteObject {
  std::string key;  // the full key (a Drive path for Drive)
  std::uint64_t size = 0;
};

// Every object whose key begins with `listing` ("" for the whole bucket, else ending in "/").
boost::asio::awaitable<Result<std::vector<RemoteObject>>> list_remote_tree(const StorageClient& client,
                                                                          std::string listing);

// An empty, "." or ".." segment that was left out, and the key it came from.
using DroppedSegment = std::function<void(std::string_view segment, std::string_view key)>;

// `root` followed by each non-empty "/"-separated segment of `relative` through safe_file_name.
// With `dropped` set, empty, "." and ".." segments are left out and reported instead.
std::filesystem::path folder_item_path(const std::filesystem::path& root, std::string_view relative,
                                       std::string_view key, const DroppedSegment& dropped = {});

struct FolderDownloadHooks {
  // Once the listing is in: the bytes of everything listed (".keep" markers included).
  std::function<void(std::uint64_t total)> listed;
  // Each object's own progress callback; none: not followed.
  std::function<StorageProgress()> item_progress;
  // After each object saved: the bytes counted over all objects so far (those in flight included)
  // and the listed total.
  std::function<void(std::uint64_t done, std::uint64_t total)> item_done;
  DroppedSegment dropped;
};

// Every object below `listing` into `root`, `width` at once (at least 1), ".keep" markers left out
// (but counted in the total); a key whose local name an earlier one took gets "name (n).ext". "no objects under '{shown}'" when nothing is listed. The first
// failure starts no further object and drops those in flight; what was saved stays, and the
// folders it made that hold nothing go again (so too when the download is cancelled). Gives the
// number of objects saved.
boost::asio::awaitable<Result<std::size_t>> storage_download_folder(const StorageClient& client, std::string listing,
                                                                    std::string shown, std::filesystem::path root,
                                                                    std::size_t width, FolderDownloadHooks hooks = {});

}  // namespace quarn::s3
