#pragma once
// Folders of hosted storage leave the hub as zip archives written while they are downloaded:
// nothing is staged and the archive is never held whole. The size is announced before the first
// byte, so every entry is stored (not compressed) in zip64 form with its sizes in a data
// descriptor, and the bytes here must add up to `archive_total` exactly. Here are that layout, the
// server-wide gate on archives built at once, the bounded channel between the writer task and the
// response body, and the writer itself. Include only from translation units that use Beast anyway.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/doorbell.hpp"
#include "core/error.hpp"
#include "s3/object_store.hpp"
#include "signal-server/zip/zip_stream_slots.hpp"

namespace quarn::hub {

inline constexpr std::size_t ZIP_MAX_FILES = 20000;
inline constexpr std::uint64_t ZIP_MAX_DATA_BYTES = std::uint64_t(200) << 30;
inline constexpr std::size_t ZIP_CHUNK_BYTES = 262144;
inline constexpr std::size_t ZIP_QUEUED_CHUNKS = 8;

// Fixed bytes per entry (local header with its zip64 field, descriptor, central header with its
// zip64 field) and after the last one (the three end records).
inline constexpr std::uint64_t ZIP_ENTRY_OVERHEAD = 30 + 20 + 24 + 46 + 28;
inline constexpr std::uint64_t ZIP_END_BYTES = 56 + 20 + 22;

// One file of an archive: the listed object and its path inside the archive.
struct ArchiveEntry {
  std::uint64_t size = 0;
  std::int64_t modified = 0;  // Unix seconds, UTC
  std::string key;
  std::string name;  // relative to the archived folder, "/" between levels
};

// The archive's exact length: ZIP_END_BYTES plus, per entry, the overhead, the name twice and the
// data; saturating at the 64-bit maximum.
std::uint64_t archive_total(std::span<const ArchiveEntry> entries);

// The name of a listed key inside the archive of the folder whose keys start with `prefix`, or none
// when the key is skipped: not below the prefix, a folder marker (".keep") at any depth, or, for an
// archive of the whole storage, under one of the service folders at the top.
std::optional<std::string> archive_entry_name(std::string_view prefix, std::string_view key, bool whole_storage);

struct DosStamp {
  std::uint16_t time = 0;
  std::uint16_t date = 0;
};
// The UTC date and time of day in the zip's two-second form; years outside 1980..2107 are held at
// the nearer end, month and day unchanged.
DosStamp dos_stamp(std::int64_t unix_secs);

// The records of the layout, each in its final bytes.
std::string zip_local_header(std::string_view name, DosStamp stamp);
std::string zip_data_descriptor(std::uint32_t crc, std::uint64_t size);
std::string zip_central_header(std::string_view name, DosStamp stamp, std::uint32_t crc, std::uint64_t size,
                               std::uint64_t offset);
std::string zip_end_records(std::uint64_t entries, std::uint64_t directory_size, std::uint64_t directory_offset);

// ---------------------------------------------------------------------------------------------------
// The channel between the writer task and the body

// Up to ZIP_QUEUED_CHUNKS items from one writer to one reader; an item is a chunk of the archive or
// the writer's failure. Either end may go away first.
class ArchiveChannel {
 public:
  // Waits for room; fails (kind Io) "client went away" once the reader is gone.
  boost::asio::awaitable<Result<void>> send(std::string chunk);
  // The writer's failure, queued past the bound so it is never lost while the reader is there.
  void send_error(Error error);
  // The writer is done: the reader sees the end once the queue is drained.
  void finish();

  // The next item; none at the end.
  boost::asio::awaitable<std::optional<Result<std::string>>> receive();
  // The reader is gone: a waiting and every later send fails, and what is queued is dropped.
  void close_receiver();

  std::size_t queued() const;
  // Whether the writer is waiting for room.
  bool sender_waiting() const;

 private:
  mutable std::mutex mutex_;
  std::deque<Result<std::string>> items_;
  bool finished_ = false;
  bool receiver_gone_ = false;
  bool sender_waiting_ = false;
  Doorbell room_;
  Doorbell arrived_;
};

// ---------------------------------------------------------------------------------------------------
// The writer

// The byte sink of the writer: chunks of at most ZIP_CHUNK_BYTES, each sent just before the
// buffer would overflow.
class ArchiveChunkWriter {
 public:
  explicit ArchiveChunkWriter(std::shared_ptr<ArchiveChannel> channel);
  boost::asio::awaitable<Result<void>> write(std::string_view bytes);
  boost::asio::awaitable<Result<void>> flush();

 private:
  std::shared_ptr<ArchiveChannel> channel_;
  std::string buffer_;
};

// Writes the whole archive of `entries`, in their order, into the channel, reading each object
// whole from the store and never taking more than its listed size. A failure other than the reader
// going away is logged ("cloud_zip_failed" with the number of entries), and every failure is sent
// to the reader so the response is cut off.
boost::asio::awaitable<void> write_zip_archive(std::vector<ArchiveEntry> entries,
                                               std::shared_ptr<s3::ObjectStore> store,
                                               std::shared_ptr<ArchiveChannel> channel);

}  // namespace quarn::hub
