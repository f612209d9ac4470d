#pragma once
// Uploading to Drive. A local file goes through a resumable session: the folder is found or made,
// a file of the same name is updated in place (keeping its id) or a new one created, and each
// attempt sends every byte from the session's offset in one request while a watchdog reports
// progress and ends an attempt that stopped moving. After a failed attempt the session is asked
// what it holds and the next attempt resumes there, five attempts in all. A payload of known
// length (the speed probe's) goes the same way in one request under one deadline.
//
// The session address admits uploads without a token, so it never appears in an error text.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/http_stream.hpp"
#include "s3/gdrive.hpp"

namespace quarn::s3 {

// The waits of an upload; tests shorten them. The pauses between attempts follow the client's clock.
struct DriveUploadLimits {
  std::chrono::steady_clock::duration stall = std::chrono::minutes(2);       // no byte moved: the attempt fails
  std::chrono::steady_clock::duration tick = std::chrono::milliseconds(200);  // watchdog and progress
  std::chrono::steady_clock::duration probe_wait = std::chrono::seconds(60);  // the status probe's answer
  std::chrono::steady_clock::duration bytes_deadline = std::chrono::minutes(10);  // drive_upload_bytes, session open to reply
};

using DriveUploadProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// The file at `local` to `remote` ("/"-separated below the Drive root; the last name is the file's).
// Progress starts with (0, size), never passes the size and ends with (size, size); an empty file
// reports (0, 0). On success the item's id is kept in the path cache.
boost::asio::awaitable<Result<void>> drive_upload_file(const DriveClient& client, std::filesystem::path local,
                                                       std::string remote, DriveUploadProgress progress,
                                                       DriveUploadLimits limits = {});

// Opens a session for `size` bytes: an update of `existing_id` or a new file `name` in the folder.
boost::asio::awaitable<Result<std::string>> drive_start_resumable(const DriveClient& client,
                                                                  std::optional<std::string> existing_id,
                                                                  std::uint64_t size, std::string folder_id,
                                                                  std::string name);

// Stores a zero-byte file (empties `existing`) in one request and gives its id.
boost::asio::awaitable<Result<std::string>> drive_upload_empty(const DriveClient& client, std::string folder_id,
                                                               std::string name, std::optional<FileMeta> existing);

// `length` bytes from `body` to `remote` in one request, no retry and no progress; the new item's
// id. The body is asked for only after the session is open.
boost::asio::awaitable<Result<std::string>> drive_upload_bytes(const DriveClient& client, std::string remote,
                                                               http::BodySource body, std::uint64_t length,
                                                               DriveUploadLimits limits = {});
// The same for bytes in memory, streamed in 256 KiB pieces.
boost::asio::awaitable<Result<std::string>> drive_upload_bytes(const DriveClient& client, std::string remote,
                                                               std::string data, DriveUploadLimits limits = {});

}  // namespace quarn::s3
