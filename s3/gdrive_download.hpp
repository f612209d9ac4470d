#pragma once
// Downloading one Drive file to a local file: up to 16 MiB, or with fewer than two parallel
// requests, as one streamed request; above that in 16 MiB ranges several at a time, written in
// order. The bytes go into "<local>.partial", which replaces the local file only once it holds
// exactly the file's size; a failed or dropped download leaves an existing file as it was.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "s3/gdrive.hpp"

namespace quarn::s3 {

inline constexpr std::uint64_t DRIVE_PART_BYTES = 16 * 1024 * 1024;

// How long a download may go without moving; tests shorten them.
struct DriveDownloadLimits {
  std::chrono::steady_clock::duration reply_wait = std::chrono::minutes(2);  // one request: its answer, retries included
  std::chrono::steady_clock::duration chunk_wait = std::chrono::minutes(2);  // one request: each piece of the body
  std::chrono::steady_clock::duration stall = std::chrono::minutes(2);       // ranges: no new byte received
  std::chrono::steady_clock::duration tick = std::chrono::milliseconds(200);  // how often the ranges are looked at
};

using DriveProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// The file at `remote` ("/"-separated below the Drive root) into `local`. Progress starts with
// (0, size) and ends with (size, size). A Google document without stored bytes is refused before
// anything local is made. With `keep_existing` an item at `local` by the end stays and the download
// fails.
boost::asio::awaitable<Result<void>> drive_download_file(const DriveClient& client, std::string remote,
                                                         std::filesystem::path local, DriveProgress progress,
                                                         std::uint32_t parallel, DriveDownloadLimits limits = {},
                                                         bool keep_existing = false);

// Bytes [start, end) of a file, each piece of the body counted into `received` as it arrives. An
// answer with the whole file (200) or with more or fewer bytes than asked for fails.
boost::asio::awaitable<Result<std::string>> drive_download_range(const DriveClient& client, std::string id,
                                                                 std::uint64_t start, std::uint64_t end,
                                                                 std::shared_ptr<std::atomic<std::uint64_t>> received);

// The file's bytes in one GET labelled "download", counted and dropped as they arrive: the answer
// within `reply_wait` ("download stalled waiting for Drive's response"), each piece within
// `chunk_wait` ("download stalled (no bytes for 2 minutes)"), an error status as "download: HTTP ...".
boost::asio::awaitable<Result<std::uint64_t>> drive_read_counted(const DriveClient& client, std::string id,
                                                                 DriveDownloadLimits limits = {});

}  // namespace quarn::s3
