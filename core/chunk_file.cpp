/*
 * Opens files for reads and writes at explicit offsets, and reads single chunks of a manifest
 * through them. Failed system calls come back as Io errors that name the step. Both chunk readers
 * share one template, which turns an index into an offset and a length, checks them against the
 * manifest, and calls read_at() until the buffer is full.
 */
#include "core/chunk_file.hpp"

#include <cerrno>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/proto.hpp"

namespace quarn {
namespace {

Error os_error(std::string_view step, int err) {
  return Error(ErrorKind::Io, fmt::format("{}: {}", step, std::strerror(err)));
}

// The largest offset off_t can hold; a greater one would turn negative in the casts below.
constexpr std::uint64_t MAX_OFFSET = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());

// Owns the descriptor and closes it when destroyed; copying is off because two owners would close
// it twice.
class LinuxFile final : public PositionalFile {
 public:
  explicit LinuxFile(int fd) : fd_(fd) {}
  LinuxFile(const LinuxFile&) = delete;
  LinuxFile& operator=(const LinuxFile&) = delete;
  ~LinuxFile() override { ::close(fd_); }

  Result<std::size_t> read_at(std::span<std::uint8_t> buf, std::uint64_t offset) const override {
    // An empty buffer gives 0 too, so 0 means the end of the file only when there was room to read
    // into.
    if (buf.empty() || offset >= MAX_OFFSET) return 0;  // nothing can lie that far
    // May give fewer bytes than asked for, so callers that need them all must loop.
    const ssize_t n = ::pread(fd_, buf.data(), buf.size(), static_cast<off_t>(offset));
    if (n < 0) return std::unexpected(os_error("read", errno));
    return static_cast<std::size_t>(n);
  }

  Result<std::size_t> write_at(std::span<const std::uint8_t> bytes, std::uint64_t offset) const override {
    // Compared with a difference because offset + size could wrap. Twenty bytes at MAX_OFFSET - 10
    // are refused.
    if (offset > MAX_OFFSET - bytes.size()) return std::unexpected(os_error("write", EFBIG));
    // A short write is reported as its count, not as an error; the caller has to write the rest.
    const ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) return std::unexpected(os_error("write", errno));
    return static_cast<std::size_t>(n);
  }

  Result<void> set_len(std::uint64_t len) override {
    if (len > MAX_OFFSET) return std::unexpected(os_error("set length", EFBIG));
    if (::ftruncate(fd_, static_cast<off_t>(len)) != 0) return std::unexpected(os_error("set length", errno));
    return {};
  }

  Result<void> flush() override {
    if (::fsync(fd_) != 0) return std::unexpected(os_error("flush", errno));
    return {};
  }

  Result<void> sync() override { return flush(); }

 private:
  int fd_;
};

}  // namespace

Result<std::unique_ptr<PositionalFile>> open_positional_file(const std::filesystem::path& path, OpenMode mode) {
  // O_NONBLOCK: opening a FIFO must not wait for its other end (regular files ignore the flag).
  int flags = O_CLOEXEC | O_NONBLOCK;
  switch (mode) {
    case OpenMode::Read: flags |= O_RDONLY; break;
    case OpenMode::ReadWrite: flags |= O_RDWR; break;
    case OpenMode::CreateReadWrite: flags |= O_RDWR | O_CREAT; break;
  }
  // The permission bits count only when O_CREAT makes a new file, and the process's umask still
  // narrows them.
  const int fd = ::open(path.c_str(), flags, 0644);
  if (fd < 0) return std::unexpected(os_error(fmt::format("open {}", path.string()), errno));
  return std::make_unique<LinuxFile>(fd);
}

Result<ChunkReader> open_chunk_reader(const std::filesystem::path& path, const FileManifest& manifest) {
  auto file = open_positional_file(path, OpenMode::Read);
  if (!file) return std::unexpected(std::move(file.error()));
  return ChunkReader(std::move(*file), manifest);
}

namespace {

template <class Buffer>
Result<void> read_chunk_bytes(const ChunkReader& reader, std::uint64_t index, Buffer& buf) {
  const FileManifest& m = reader.manifest();
  if (index >= m.chunk_count) {
    buf.clear();
    return {};
  }
  // The manifest was checked on arrival; still refuse one whose numbers do not add up rather than
  // allocate or read nonsense.
  if (m.chunk_size == 0 || m.chunk_size > MAX_CHUNK_SIZE || index > m.size / m.chunk_size)
    return fail(ErrorKind::Invalid, "chunk outside the file");
  // Cannot overflow: index is at most size / chunk_size, so the product is at most size.
  const std::uint64_t offset = index * m.chunk_size;
  // The last chunk takes what remains: with size 10, chunk size 4 and three chunks, chunk 2 starts
  // at 8 and has 2 bytes. Were chunk_count 2, chunk 1 would come to 6 bytes and be refused below.
  const std::uint64_t len = index + 1 == m.chunk_count ? m.size - offset : m.chunk_size;
  if (len > m.chunk_size) return fail(ErrorKind::Invalid, "chunk outside the file");

  buf.resize(static_cast<std::size_t>(len));
  std::size_t have = 0;
  while (have < buf.size()) {
    auto n = reader.file().read_at(std::span(buf).subspan(have), offset + have);
    if (!n) return std::unexpected(std::move(n.error()));
    // Zero bytes with room left means the file ended early; without this test the loop would never
    // finish.
    if (*n == 0) return fail(ErrorKind::Io, "short chunk read");
    have += *n;
  }
  return {};
}

}  // namespace

Result<void> read_chunk_into(const ChunkReader& reader, std::uint64_t index, PageAlignedBytes& buf) {
  return read_chunk_bytes(reader, index, buf);
}

Result<std::vector<std::uint8_t>> read_chunk(const ChunkReader& reader, std::uint64_t index) {
  std::vector<std::uint8_t> buf;
  if (auto r = read_chunk_bytes(reader, index, buf); !r) return std::unexpected(std::move(r.error()));
  return buf;
}

}  // namespace quarn
