#include "agent/catalog/content_hash.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include <unistd.h>

#include "blake3.h"
#include "core/integrity.hpp"

namespace quarn {
namespace {

constexpr std::uint64_t MIB = 1024 * 1024;
// Reads of 1 MiB stay in the processor's cache between the copy and the hash (see hash_pool.hpp).
constexpr std::uint64_t READ_PIECE = 1 * MIB;
// Threads one file's chunks are hashed on at most, the owner included.
constexpr std::size_t MAX_FILE_THREADS = 8;

std::string io_text(int err) { return std::strerror(err); }

constexpr std::string_view SHORT_FILL_TEXT = "failed to fill whole buffer";

// Exactly buf.size() bytes at `offset`; a file that ends first fails the way a short fill does.
std::optional<std::string> read_exact(int fd, std::span<std::uint8_t> buf, std::uint64_t offset) {
  std::size_t got = 0;
  while (got < buf.size()) {
    const ssize_t n = ::pread(fd, buf.data() + got, buf.size() - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_text(errno);
    }
    if (n == 0) return std::string(SHORT_FILL_TEXT);
    got += static_cast<std::size_t>(n);
  }
  return std::nullopt;
}

// The chunks of one layered file, taken in index order by the thread that owns the file and by
// any helpers it borrowed. Chunks past the lowest failure are skipped, so the error is the one a
// single thread going through the chunks in order would have met.
struct LayerJob {
  int fd = -1;
  std::uint64_t size = 0;
  std::uint64_t chunk_size = 0;
  std::uint64_t chunk_count = 0;
  std::atomic<std::uint64_t>* hashed_bytes = nullptr;
  std::vector<Hash32> cvs;
  std::atomic<std::uint64_t> next{0};
  std::atomic<std::uint64_t> failed_at{UINT64_MAX};
  std::mutex error_mutex;
  std::string error;  // the failure at failed_at
};

// One chunk's chaining value from reads of at most READ_PIECE bytes: aligned power-of-two pieces are
// nodes of the chunk's own subtree, so merging their values gives the chunk's. `on_piece` (the
// owner's only) runs after each piece.
std::optional<std::string> hash_layer_chunk(LayerJob& job, std::uint64_t index, PageAlignedBytes& buffer,
                                            std::vector<Hash32>& pieces, const PieceHashed* on_piece) {
  const std::uint64_t piece = std::min(job.chunk_size, READ_PIECE);
  if (buffer.size() < piece) buffer.resize(piece);
  const std::uint64_t offset = index * job.chunk_size;
  const std::uint64_t len = std::min(job.chunk_size, job.size - offset);
  pieces.clear();
  for (std::uint64_t done = 0; done < len;) {
    const std::span<std::uint8_t> bytes(buffer.data(), std::min(piece, len - done));
    if (auto err = read_exact(job.fd, bytes, offset + done)) return err;
    auto cv = chunk_cv(bytes, (offset + done) / piece, piece);
    if (!cv) return cv.error().message;
    pieces.push_back(*cv);
    done += bytes.size();
    if (on_piece && *on_piece) (*on_piece)(bytes.size());
  }
  job.cvs[index] = merge_chunk_cvs(pieces);
  job.hashed_bytes->fetch_add(len, std::memory_order_relaxed);
  return std::nullopt;
}

// Takes chunks until none is left; `before_each` runs ahead of every take (the owner recruits there).
template <class BeforeEach>
void hash_layer_chunks(LayerJob& job, PageAlignedBytes& buffer, BeforeEach before_each,
                       const PieceHashed* on_piece) {
  std::vector<Hash32> pieces;
  for (;;) {
    before_each();
    const std::uint64_t i = job.next.fetch_add(1);
    if (i >= job.chunk_count || i > job.failed_at.load()) return;
    if (auto err = hash_layer_chunk(job, i, buffer, pieces, on_piece)) {
      std::lock_guard lock(job.error_mutex);
      if (i < job.failed_at.load()) {
        job.failed_at.store(i);
        job.error = std::move(*err);
      }
    }
  }
}

// The layered path: the owner borrows idle offer threads as helpers while chunks remain. Chunks are
// read rather than mapped, into a page-aligned buffer that stays in the processor's cache. A mapping
// of a tmpfs file faults in one page at a time: there the reads hashed a 2 GiB file 1.8 times as
// fast as the mapping did, and on ext4 as fast.
Result<ContentHash> hash_layered(int fd, std::uint64_t size, std::uint64_t chunk_size, std::uint64_t chunk_count,
                                 std::atomic<std::uint64_t>& hashed_bytes, PageAlignedBytes& buffer,
                                 HashHelpers* helpers, const PieceHashed& on_piece) {
  LayerJob job;
  job.fd = fd;
  job.size = size;
  job.chunk_size = chunk_size;
  job.chunk_count = chunk_count;
  job.hashed_bytes = &hashed_bytes;
  job.cvs.resize(chunk_count);
  unsigned borrowed = 0;
  {
    std::vector<std::jthread> threads;
    auto recruit = [&] {
      if (!helpers) return;
      while (threads.size() + 1 < MAX_FILE_THREADS && job.next.load() + threads.size() + 1 < chunk_count &&
             job.failed_at.load() == UINT64_MAX && helpers->claim()) {
        ++borrowed;
        try {
          threads.emplace_back([&job] {
            PageAlignedBytes own;
            hash_layer_chunks(job, own, [] {}, nullptr);
          });
        } catch (const std::system_error&) {
          break;  // the owner and the helpers it has still finish the file
        }
      }
    };
    hash_layer_chunks(job, buffer, recruit, &on_piece);
  }
  if (helpers) helpers->give_back(borrowed);
  if (job.failed_at.load() != UINT64_MAX) return fail(ErrorKind::Io, std::move(job.error));
  ContentHash out;
  out.root = root_from_cvs(job.cvs);
  out.cvs = std::make_shared<const std::vector<Hash32>>(std::move(job.cvs));
  return out;
}

}  // namespace

bool has_chunk_layer(std::uint64_t chunk_size, std::uint64_t chunk_count) {
  return std::has_single_bit(chunk_size) && chunk_count >= 2;
}

Result<ContentHash> hash_file_content(int fd, std::uint64_t size, std::uint64_t chunk_size, std::uint64_t chunk_count,
                                      std::atomic<std::uint64_t>& hashed_bytes, PageAlignedBytes& buffer,
                                      HashHelpers* helpers, const PieceHashed& on_piece) {
  if (has_chunk_layer(chunk_size, chunk_count))
    return hash_layered(fd, size, chunk_size, chunk_count, hashed_bytes, buffer, helpers, on_piece);
  // One buffer per worker, no larger than the file needs.
  ContentHash out;
  const std::uint64_t block = std::min(size, READ_PIECE);
  if (buffer.size() < block) buffer.resize(block);
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  for (std::uint64_t offset = 0; offset < size;) {
    const std::span<std::uint8_t> piece(buffer.data(), std::min(block, size - offset));
    if (auto err = read_exact(fd, piece, offset)) return fail(ErrorKind::Io, std::move(*err));
    blake3_hasher_update(&hasher, piece.data(), piece.size());
    hashed_bytes.fetch_add(piece.size(), std::memory_order_relaxed);
    offset += piece.size();
    if (on_piece) on_piece(piece.size());
  }
  blake3_hasher_finalize(&hasher, out.root.data(), out.root.size());
  return out;
}

}  // namespace quarn
