#pragma once
// The request bodies of a Drive resumable upload. A file range is read by a task of its own in
// 256 KiB pieces (its file work on the blocking pool) and handed on through a queue of 32 pieces,
// so at most 8 MiB waits ahead of the network; a piece counts into the shared counter when the HTTP
// client takes it, which is what the upload's watchdog reads. Dropping the body ends the reader at
// its next hand-over and closes the file.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "core/error.hpp"
#include "core/http_stream.hpp"

namespace quarn::s3 {

inline constexpr std::size_t DRIVE_BODY_PIECE = 256 * 1024;
inline constexpr std::size_t DRIVE_BODY_QUEUE = 32;
inline constexpr std::string_view FILE_SHRANK = "file shrank while uploading";

using SharedCounter = std::shared_ptr<std::atomic<std::uint64_t>>;

// A piece, an error (always the last item) or the empty piece that ends the range.
using PieceChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, Result<std::string>)>;

// Sends `len` bytes of the file from `offset`, in pieces; a file that ends sooner sends the error
// FILE_SHRANK (kind Io) after what it had. Ends without reading further once the channel is closed.
boost::asio::awaitable<void> read_file_range(std::filesystem::path path, std::uint64_t offset, std::uint64_t len,
                                             std::shared_ptr<PieceChannel> queue);

// Resets `counter` to 0 and starts the reader on `ex`; the body gives exactly `len` bytes or fails.
http::BodySource file_range_body(const boost::asio::any_io_executor& ex, std::filesystem::path path,
                                 std::uint64_t offset, std::uint64_t len, SharedCounter counter);

// Pieces of a payload already in memory, each counted as it is taken.
http::BodySource memory_body(std::shared_ptr<const std::string> data, SharedCounter counter,
                             std::size_t piece = DRIVE_BODY_PIECE);

}  // namespace quarn::s3
