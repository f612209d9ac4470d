/*
 * Streams stored objects as an uncompressed zip64 archive. write_zip_archive drives write_entries,
 * which pulls each object from the store and hands records and data to ArchiveChunkWriter; that
 * packs them into chunks for ArchiveChannel, where a full queue makes the writer wait for the
 * reader. The record builders return a fixed length plus the name, and archive_total adds up the
 * same lengths beforehand, so a change to a record's layout must be made in both. admit_archive
 * counts the archives in progress, apart from this path.
 */
#include "signal-server/zip/zip_stream.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include <fmt/core.h>
#include <zlib.h>

#include "core/env.hpp"
#include "signal-server/base/hub_log.hpp"

namespace quarn::hub {

namespace asio = boost::asio;

namespace {

constexpr std::uint32_t U32_MAX = 0xFFFFFFFFu;
constexpr std::uint16_t MADE_BY_UNIX = 0x033F;
// Zip64 records need 4.5 in every header that announces them.
constexpr std::uint16_t VERSION_NEEDED = 45;
// Sizes follow the data (bit 3); names are UTF-8 (bit 11).
constexpr std::uint16_t FLAGS = 0x0808;
// Octal 644 is 0x1A4; it sits in the upper 16 bits, where unpackers look for permissions when the
// made-by field says Unix.
constexpr std::uint32_t MODE_0644 = 0x01A40000;
constexpr std::string_view MARKER = ".keep";
constexpr std::string_view SERVICE_FOLDERS[] = {".send", ".uploads", ".branding", ".quarn-speedtest"};

// The test uses max - b because a + b could wrap: with a = max - 1 and b = 2, a > max - 2 holds
// and the result is max.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

class Bytes {
 public:
  explicit Bytes(std::size_t reserve) { out_.reserve(reserve); }
  Bytes& u16(std::uint16_t v) { return put(v, 2); }
  Bytes& u32(std::uint32_t v) { return put(v, 4); }
  Bytes& u64(std::uint64_t v) { return put(v, 8); }
  Bytes& text(std::string_view s) {
    out_.append(s);
    return *this;
  }
  std::string take() { return std::move(out_); }

 private:
  // Low byte first, as zip wants: 0x04034b50 goes out as 50 4b 03 04.
  Bytes& put(std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return *this;
  }
  std::string out_;
};

std::uint16_t name_length(std::string_view name) { return static_cast<std::uint16_t>(name.size()); }

// The kind matters: write_zip_archive leaves Closed out of the log, and store_error turns a
// store's own Closed into Io so the two are not confused.
Error client_went_away() { return Error(ErrorKind::Closed, "client went away"); }

// Store failures keep their text but all count as I/O: only the reader going away is told apart.
Error store_error(const Error& e) { return Error(ErrorKind::Io, e.message); }

// Kept from an entry's turn for its central header, which follows all the data; reusing the stamp
// makes both headers agree.
struct Written {
  std::uint32_t crc = 0;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
  DosStamp stamp;
};

asio::awaitable<Result<void>> write_entries(const std::vector<ArchiveEntry>& entries, s3::ObjectStore& store,
                                            ArchiveChunkWriter& sink) {
  std::vector<Written> written;
  written.reserve(entries.size());
  std::uint64_t offset = 0;
  for (const ArchiveEntry& entry : entries) {
    Written w;
    w.stamp = dos_stamp(entry.modified);
    // Offsets count bytes handed to the sink, so they hold even while those bytes are still in its
    // buffer.
    w.offset = offset;
    const std::string header = zip_local_header(entry.name, w.stamp);
    if (auto sent = co_await sink.write(header); !sent) co_return sent;
    offset += header.size();

    auto object = co_await store.get(entry.key, std::nullopt);
    if (!object) co_return std::unexpected(store_error(object.error()));
    std::uint32_t crc = static_cast<std::uint32_t>(crc32_z(0, nullptr, 0));
    // With 10 bytes listed and 8 written, a chunk of 5 adds 2 and ends the loop. A listed size of
    // 0 skips the loop, though the object must still open.
    while (w.size < entry.size) {
      auto chunk = co_await (*object)->next();
      if (!chunk) co_return std::unexpected(store_error(chunk.error()));
      if (chunk->empty()) break;
      // An object that grew since the listing gives only its listed bytes.
      const std::string_view piece = std::string_view(*chunk).substr(0, entry.size - w.size);
      crc = static_cast<std::uint32_t>(
          crc32_z(crc, reinterpret_cast<const Bytef*>(piece.data()), piece.size()));
      if (auto sent = co_await sink.write(piece); !sent) co_return sent;
      w.size += piece.size();
    }
    if (w.size < entry.size)
      co_return fail(ErrorKind::Io, fmt::format("{}: object is shorter than listed ({} of {} bytes)", entry.name,
                                                w.size, entry.size));
    offset += w.size;
    w.crc = crc;
    const std::string descriptor = zip_data_descriptor(w.crc, w.size);
    if (auto sent = co_await sink.write(descriptor); !sent) co_return sent;
    offset += descriptor.size();
    written.push_back(w);
  }

  const std::uint64_t directory_offset = offset;
  std::uint64_t directory_size = 0;
  // Every failure above has returned, so written holds one item per entry in the same order.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Written& w = written[i];
    const std::string central = zip_central_header(entries[i].name, w.stamp, w.crc, w.size, w.offset);
    if (auto sent = co_await sink.write(central); !sent) co_return sent;
    directory_size += central.size();
  }
  const std::string end = zip_end_records(entries.size(), directory_size, directory_offset);
  if (auto sent = co_await sink.write(end); !sent) co_return sent;
  // The sink sends only when more bytes would overflow it, so the tail of the archive is still
  // buffered here.
  co_return co_await sink.flush();
}

}  // namespace

// One entry named "a.txt" with 10 bytes gives 98 + 148 + 2 * 5 + 10 = 266, which is the sum of its
// records: 55 + 10 + 24 + 79 + 98.
std::uint64_t archive_total(std::span<const ArchiveEntry> entries) {
  std::uint64_t total = ZIP_END_BYTES;
  for (const ArchiveEntry& e : entries) {
    total = add_saturating(total, ZIP_ENTRY_OVERHEAD);
    total = add_saturating(total, 2 * static_cast<std::uint64_t>(e.name.size()));
    total = add_saturating(total, e.size);
  }
  return total;
}

std::optional<std::string> archive_entry_name(std::string_view prefix, std::string_view key, bool whole_storage) {
  // A folder prefix needs its closing "/": "docs/" turns "docs/a/b.txt" into "a/b.txt", but "docs"
  // would also match "docs2/x" and give "2/x".
  if (!key.starts_with(prefix) || key.size() == prefix.size()) return std::nullopt;
  const std::string_view name = key.substr(prefix.size());
  const auto last = name.rfind('/');
  if ((last == std::string_view::npos ? name : name.substr(last + 1)) == MARKER) return std::nullopt;
  if (whole_storage) {
    // Only the first level counts, so "sub/.send/x" stays in. Without a "/" the whole name is the
    // top, so a plain file called ".send" is skipped too.
    const std::string_view top = name.substr(0, name.find('/'));
    if (std::find(std::begin(SERVICE_FOLDERS), std::end(SERVICE_FOLDERS), top) != std::end(SERVICE_FOLDERS))
      return std::nullopt;
  }
  return std::string(name);
}

DosStamp dos_stamp(std::int64_t unix_secs) {
  using namespace std::chrono;
  const sys_seconds t{seconds(unix_secs)};
  // floor, not a truncating cast, keeps the time of day non-negative before 1970: -1 becomes
  // 23:59:59 on the day before.
  const sys_days day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> clock{t - day};
  // The year has seven bits, and 2107 - 1980 = 127 is the most they hold.
  const int year = std::clamp(static_cast<int>(ymd.year()), 1980, 2107);
  DosStamp out;
  // For 2024-03-15 13:45:30 the date is 44 << 9 | 3 << 5 | 15 = 0x586F and the time 13 << 11 | 45
  // << 5 | 15 = 0x6DAF.
  out.date = static_cast<std::uint16_t>(((year - 1980) << 9) | (static_cast<unsigned>(ymd.month()) << 5) |
                                        static_cast<unsigned>(ymd.day()));
  out.time = static_cast<std::uint16_t>((clock.hours().count() << 11) | (clock.minutes().count() << 5) |
                                        (clock.seconds().count() / 2));
  return out;
}

// The all-ones sizes send readers to the zip64 field after the name, 4 bytes of tag and length
// plus two zero sizes. That field must be present for the descriptor's sizes to be read as 8 bytes
// wide.
std::string zip_local_header(std::string_view name, DosStamp stamp) {
  return Bytes(50 + name.size())
      .u32(0x04034b50)
      .u16(VERSION_NEEDED)
      .u16(FLAGS)
      .u16(0)  // stored
      .u16(stamp.time)
      .u16(stamp.date)
      .u32(0)  // the CRC and the sizes follow the data
      .u32(U32_MAX)
      .u32(U32_MAX)
      .u16(name_length(name))
      .u16(20)
      .text(name)
      .u16(0x0001)
      .u16(16)
      .u64(0)
      .u64(0)
      .take();
}

// Stored data has equal compressed and uncompressed sizes, so one value fills both places.
std::string zip_data_descriptor(std::uint32_t crc, std::uint64_t size) {
  return Bytes(24).u32(0x08074b50).u32(crc).u64(size).u64(size).take();
}

// The real CRC, sizes and offset stand here. The zip64 field's order is fixed, both sizes and then
// the offset, making 4 + 24 = 28 bytes.
std::string zip_central_header(std::string_view name, DosStamp stamp, std::uint32_t crc, std::uint64_t size,
                               std::uint64_t offset) {
  return Bytes(74 + name.size())
      .u32(0x02014b50)
      .u16(MADE_BY_UNIX)
      .u16(VERSION_NEEDED)
      .u16(FLAGS)
      .u16(0)
      .u16(stamp.time)
      .u16(stamp.date)
      .u32(crc)
      .u32(U32_MAX)
      .u32(U32_MAX)
      .u16(name_length(name))
      .u16(28)
      .u16(0)  // comment
      .u16(0)  // disk
      .u16(0)  // internal attributes
      .u32(MODE_0644)
      .u32(U32_MAX)
      .text(name)
      .u16(0x0001)
      .u16(24)
      .u64(size)
      .u64(size)
      .u64(offset)
      .take();
}

// Writes the zip64 end record, its locator and the classic end record. The 44 is the first
// record's length without its leading 12 bytes. With the directory at 89 and 79 bytes long, the
// locator points to 168.
std::string zip_end_records(std::uint64_t entries, std::uint64_t directory_size, std::uint64_t directory_offset) {
  const std::uint64_t zip64_record_at = directory_offset + directory_size;
  // A count too large for the classic record is held at 0xFFFF, which refers readers to the zip64
  // record.
  const auto short_count = static_cast<std::uint16_t>(std::min<std::uint64_t>(entries, 0xFFFF));
  return Bytes(ZIP_END_BYTES)
      .u32(0x06064b50)
      .u64(44)
      .u16(MADE_BY_UNIX)
      .u16(VERSION_NEEDED)
      .u32(0)
      .u32(0)
      .u64(entries)
      .u64(entries)
      .u64(directory_size)
      .u64(directory_offset)
      .u32(0x07064b50)
      .u32(0)
      .u64(zip64_record_at)
      .u32(1)
      .u32(0x06054b50)
      .u16(0)
      .u16(0)
      .u16(short_count)
      .u16(short_count)
      .u32(directory_size > U32_MAX ? U32_MAX : static_cast<std::uint32_t>(directory_size))
      .u32(directory_offset >= U32_MAX ? U32_MAX : static_cast<std::uint32_t>(directory_offset))
      .u16(0)
      .take();
}

// Only a setting that does not parse falls back to the default; a parsed 0 is kept and means no
// limit.
std::uint64_t zip_slot_limit(std::optional<std::string> setting) {
  return parse_env_unsigned<std::uint64_t>(setting).value_or(DEFAULT_MAX_CONCURRENT_ZIPS);
}

// The slot held so far must be given back first, or its count would stay raised for good; the self
// check keeps an assignment to itself from freeing it.
ArchiveSlot& ArchiveSlot::operator=(ArchiveSlot&& other) noexcept {
  if (this != &other) {
    release();
    slots_ = std::move(other.slots_);
  }
  return *this;
}

// The counter is lowered before the reset, which may destroy it. The reset also makes a second
// call do nothing.
void ArchiveSlot::release() {
  if (slots_) slots_->in_use.fetch_sub(1, std::memory_order_acq_rel);
  slots_.reset();
}

// Raising first and judging by the earlier value keeps two callers from sharing the last place.
// With a limit of 8, a value of 7 is admitted; 8 is refused and the count falls from 9 back to 8.
// slots must not be null.
std::optional<ArchiveSlot> admit_archive(std::shared_ptr<ZipSlots> slots) {
  const std::uint64_t limit = slots->limit;
  const std::uint64_t before = slots->in_use.fetch_add(1, std::memory_order_acq_rel);
  ArchiveSlot slot(std::move(slots));  // dropped on refusal, which gives the count back
  if (limit != 0 && before >= limit) return std::nullopt;
  return slot;
}

// The chunk is moved only once there is room, so each round of the loop still owns it. The lock is
// let go before the wait, since the reader needs it to make room.
asio::awaitable<Result<void>> ArchiveChannel::send(std::string chunk) {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      sender_waiting_ = false;
      if (receiver_gone_) co_return std::unexpected(client_went_away());
      if (items_.size() < ZIP_QUEUED_CHUNKS) {
        items_.emplace_back(std::move(chunk));
        break;
      }
      sender_waiting_ = true;
    }
    if (!co_await room_.wait()) co_return std::unexpected(client_went_away());
  }
  arrived_.ring();
  co_return Result<void>{};
}

// Never waits for room, so the queue can hold one item more than ZIP_QUEUED_CHUNKS; chunks queued
// earlier are still read first.
void ArchiveChannel::send_error(Error error) {
  {
    std::lock_guard lock(mutex_);
    if (receiver_gone_) return;
    items_.emplace_back(std::unexpected(std::move(error)));
  }
  arrived_.ring();
}

void ArchiveChannel::finish() {
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
  }
  arrived_.ring();
}

asio::awaitable<std::optional<Result<std::string>>> ArchiveChannel::receive() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      // Items are looked at before finished_, so chunks and a final error are delivered ahead of
      // the end.
      if (!items_.empty()) {
        std::optional<Result<std::string>> item(std::move(items_.front()));
        items_.pop_front();
        room_.ring();
        co_return item;
      }
      if (finished_) co_return std::nullopt;
    }
    if (!co_await arrived_.wait()) co_return std::nullopt;
  }
}

void ArchiveChannel::close_receiver() {
  {
    std::lock_guard lock(mutex_);
    receiver_gone_ = true;
    items_.clear();
  }
  // Wakes a sender waiting for room, which then finds receiver_gone_ set.
  room_.ring();
}

std::size_t ArchiveChannel::queued() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

bool ArchiveChannel::sender_waiting() const {
  std::lock_guard lock(mutex_);
  return sender_waiting_;
}

ArchiveChunkWriter::ArchiveChunkWriter(std::shared_ptr<ArchiveChannel> channel) : channel_(std::move(channel)) {
  buffer_.reserve(ZIP_CHUNK_BYTES);
}

asio::awaitable<Result<void>> ArchiveChunkWriter::write(std::string_view bytes) {
  while (!bytes.empty()) {
    // A piece that fits in one chunk is never split: 262000 buffered and 1000 new bytes send the
    // 262000 first. A piece of 600000 goes in as 262144, 262144 and 75712. After this check the
    // buffer has room, so each round makes progress.
    if (!buffer_.empty() && buffer_.size() + bytes.size() > ZIP_CHUNK_BYTES) {
      if (auto sent = co_await flush(); !sent) co_return sent;
    }
    const std::size_t take = std::min(bytes.size(), ZIP_CHUNK_BYTES - buffer_.size());
    buffer_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> ArchiveChunkWriter::flush() {
  // No empty chunk is ever queued.
  if (buffer_.empty()) co_return Result<void>{};
  std::string chunk = std::exchange(buffer_, std::string());
  buffer_.reserve(ZIP_CHUNK_BYTES);
  co_return co_await channel_->send(std::move(chunk));
}

// The arguments are taken by value because this frame must own them: write_entries works on
// references to them until it completes.
asio::awaitable<void> write_zip_archive(std::vector<ArchiveEntry> entries, std::shared_ptr<s3::ObjectStore> store,
                                        std::shared_ptr<ArchiveChannel> channel) {
  // However the task ends (its frame destroyed with the runtime included), the reader sees an end.
  struct Finish {
    ArchiveChannel& channel;
    ~Finish() { channel.finish(); }
  } finish{*channel};
  ArchiveChunkWriter sink(channel);
  auto written = co_await write_entries(entries, *store, sink);
  if (written) co_return;
  if (written.error().kind != ErrorKind::Closed) {
    log_event(LogLevel::Warn, "cloud_zip_failed",
              {{"event", std::string_view("cloud_zip_failed")},
               {"error", std::string_view(written.error().message)},
               {"entries", static_cast<std::uint64_t>(entries.size())}});
  }
  // Queued before finish is destroyed, so the reader gets the error ahead of the end; the message
  // is moved away, so logging has to come first.
  channel->send_error(std::move(written.error()));
}

}  // namespace quarn::hub
