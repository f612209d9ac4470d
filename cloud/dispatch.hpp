#pragma once
// The one way a local file becomes a file in the user's hosted storage: the file is opened and
// measured once, a large one goes over the hub's QUIC plane when that is on and favoured, and
// otherwise over HTTPS, by multipart when it is large and the caller allows several parts, else as
// one request whose body streams the file.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "cloud/client.hpp"
#include "cloud/error.hpp"
#include "cloud/store.hpp"
#include "cloud/upload.hpp"

namespace quarn::cloud {

// Below this a file goes in one request, never over QUIC or by multipart.
inline constexpr std::uint64_t DISPATCH_LARGE_FILE = 16777216;
inline constexpr std::size_t WHOLE_FILE_CHUNK = 262144;

// Whether a file of `length` bytes tries the QUIC plane first, given the hub's stored speed record.
bool dispatch_tries_quic(std::uint64_t length, const CloudClient& client, const std::optional<SpeedtestRecord>& record);

// Opens and measures `path`, then uploads it to `remote_path` on one thread of the runtime (a
// pinned one when it has several task threads). Only a regular file is sent: the open does not wait
// on a FIFO or a device, and those are refused before any request.
boost::asio::awaitable<CloudResult<void>> dispatch_upload(std::shared_ptr<const UploadProgress> progress, std::string path,
                                                          std::string remote_path, const CloudClient& client);

// PUT /file with the length in x-quarn-size and a chunked body of 256 KiB pieces.
boost::asio::awaitable<CloudResult<void>> put_whole_file(const CloudClient& client, UploadSource source,
                                                         std::string remote_path, std::uint64_t size,
                                                         std::shared_ptr<const UploadProgress> progress);

}  // namespace quarn::cloud
