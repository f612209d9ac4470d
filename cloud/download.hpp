#pragma once
// Downloads from hosted storage onto the local disk. A file is written into "<dest>.partial" beside
// its destination and renamed over it only once every byte the hub declared has arrived, so a
// failed or abandoned download never costs the user an existing file.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cloud/client.hpp"
#include "cloud/error.hpp"
#include "core/http.hpp"
#include "core/http_stream.hpp"
#include "core/unique_fd.hpp"

namespace quarn::cloud {

// (bytes written so far, the declared size or 0), after each piece.
using ProgressFn = std::shared_ptr<std::function<void(std::uint64_t done, std::uint64_t total)>>;

// GET /file?path=<cloud_path> into `dest`. Folders and the temporary are created only after a 2xx;
// on any failure, and when the task is dropped, the temporary goes and `dest` is left as it was.
boost::asio::awaitable<CloudResult<void>> download_to_path(ProgressFn progress, std::string cloud_path,
                                                           std::filesystem::path dest, const CloudClient& client);

// What a download hands the disk at once, one write on the blocking pool per piece: the lane's
// buffer size.
inline std::size_t disk_piece_bytes(const CloudClient& client) {
  return client.http ? client.http->options().buffer_bytes : client.lane_options.buffer_bytes;
}

// A piece of a body on its way to the disk: the reads that brought it, in order, handed to the disk
// in one write. An HTTP/2 stream gives what its frames have brought so far, often a few of them;
// keeping each read as it came costs no copy, and writing them together costs one hand-off to the
// blocking pool per piece instead of one per read.
struct BodyPiece {
  static constexpr std::size_t MAX_PARTS = 16;
  std::vector<std::string> parts;  // the first `count` hold the piece; the rest keep their storage
  std::size_t count = 0;
  std::size_t bytes = 0;
  bool empty() const { return bytes == 0; }
};

// The next piece of a body for the disk: reads until `want` bytes are together or the body has
// ended, which leaves the piece empty. Over HTTP/1.1 the bytes land in one part, straight off the
// connection.
boost::asio::awaitable<Result<void>> read_body_piece(http::StreamResponse& response, BodyPiece& piece,
                                                     std::size_t want);

// The whole piece into `fd` at `offset`: one positioned write of up to MAX_PARTS parts, more only
// when the kernel takes less.
Result<void> write_body_piece(int fd, const BodyPiece& piece, std::uint64_t offset);

// The temporary a download is written into: removed when the download ends without it taking
// the destination's name, the frame of a dropped task included.
struct PartialFile {
  std::filesystem::path path;
  std::shared_ptr<UniqueFd> fd;
  bool kept = false;
  PartialFile() = default;
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;
  ~PartialFile();
};

// Creates the folders above `dest`, then `tmp` (emptied if it exists) for writing, on the blocking
// pool. Failures: "create <folder>: <cause>", or "create <shown>: <cause>" for the file.
boost::asio::awaitable<Result<std::shared_ptr<UniqueFd>>> create_partial(std::filesystem::path dest,
                                                                        std::filesystem::path tmp,
                                                                        std::filesystem::path shown);

// How a body's copy onto its file ended before the body did.
struct BodyToFileFailure {
  enum class Step { Read, Write, TooLong } step = Step::Read;
  Error error;
  std::uint64_t written = 0;  // bytes on the file by then
};

// The rest of `response`'s body onto `fd` from its start, in pieces of about `want` bytes: each
// piece is written on the blocking pool while the next one is read off the connection, and
// `written` hears the bytes on the file after each write. A piece that would take the file past
// `limit` is not written (TooLong). Result: the bytes written.
boost::asio::awaitable<std::expected<std::uint64_t, BodyToFileFailure>> write_body_to_file(
    http::StreamResponse& response, std::shared_ptr<UniqueFd> fd, std::size_t want, std::optional<std::uint64_t> limit,
    std::function<void(std::uint64_t written)> written);

// The archive size a zip reply declares in x-quarn-total; "download zip: the server sent no
// X-Quarn-Total" when it is absent or not a plain unsigned decimal.
CloudResult<std::uint64_t> zip_total_bytes(const std::vector<http::Header>& headers);

// The temporary beside a download's destination: "<name>.partial", "archive.zip.partial" for a
// destination without a file name ("/" gives "/archive.zip.partial").
std::filesystem::path zip_partial_path(const std::filesystem::path& dest);

}  // namespace quarn::cloud
