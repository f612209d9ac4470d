/*
 * Computes BLAKE3 hashes of buffers, chunks and whole files, and combines chunk chaining values
 * into a root. Hashing a file opens it and tries a memory mapping first, on one thread or split
 * into subtrees over several; when the mapping is refused or its bytes disappear, the plain read
 * loop starts again from offset 0. The parallel path and the chunk functions share the same tree
 * rule, so a root merged from subtrees equals the one a single pass gives.
 */
#include "core/integrity.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <blake3.h>
#include <blake3_subtree.h>
#include <openssl/crypto.h>

#include "core/proto.hpp"
#include "core/unique_fd.hpp"

namespace quarn {
namespace {

// Chunk counters given to the tree functions count in this unit, so every byte offset is divided
// by it.
constexpr std::uint64_t CHUNK_LEN = BLAKE3_CHUNK_LEN;
constexpr std::uint64_t MAP_MIN = 16 * 1024;   // smaller files are cheaper to read than to map
constexpr std::size_t READ_BLOCK = 64 * 1024;
constexpr unsigned MAX_THREADS = 8;

// Largest power of two strictly below n (n >= 2).
std::size_t split_point(std::size_t n) { return std::bit_floor(n - 1); }

// BLAKE3 marks the top node with its own flag, so the same two children give different values with
// root set and unset. Only the last merge of a file may set it.
Hash32 parent(const Hash32& left, const Hash32& right, bool root) {
  Hash32 out;
  quarn_blake3_parent(left.data(), right.data(), root ? 1 : 0, out.data());
  return out;
}

// Takes the error number as an argument so that it is read at the failing call, before formatting
// can change errno.
Error io_error(std::string_view step, const std::filesystem::path& path, int err) {
  return Error(ErrorKind::Io, fmt::format("{} {}: {}", step, path.string(), std::strerror(err)));
}

// Owns one successful mmap and unmaps it on every way out; p must not be MAP_FAILED.
class Mapping {
 public:
  Mapping(void* p, std::size_t len) : p_(p), len_(len) {}
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping() { ::munmap(p_, len_); }
  const std::uint8_t* data() const { return static_cast<const std::uint8_t*>(p_); }

 private:
  void* p_;
  std::size_t len_;
};

// The fallback: one zero-filled 64 KiB buffer and a single-threaded hasher until read gives 0.
Result<Hash32> hash_by_reading(int fd, const std::filesystem::path& path) {
  // The hash covers whatever read returns until end of file, not the size seen by fstat.
  if (::lseek(fd, 0, SEEK_SET) < 0) return std::unexpected(io_error("seek", path, errno));
  std::vector<std::uint8_t> buf(READ_BLOCK);
  blake3_hasher h;
  blake3_hasher_init(&h);
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) return std::unexpected(io_error("read", path, errno));
    if (n == 0) break;
    blake3_hasher_update(&h, buf.data(), static_cast<std::size_t>(n));
  }
  Hash32 out;
  blake3_hasher_finalize(&h, out.data(), out.size());
  return out;
}

// An explicit count is used as given, without the cap. hardware_concurrency may return 0 when
// unknown, which the clamp turns into 1.
unsigned pick_threads(const detail::HashFileTuning& t) {
  if (t.threads) return t.threads;
  return std::clamp(std::thread::hardware_concurrency(), 1u, MAX_THREADS);
}

// Independent power-of-two subtrees on a few threads, merged like chunk CVs. Gives nothing when the
// mapped bytes vanished (the file shrank), so the caller can fall back to reading.
std::optional<Hash32> hash_mapped_parallel(const std::uint8_t* data, std::uint64_t len, unsigned threads,
                                           std::uint64_t segment) {
  // Rounds up, so the last segment may be short: 10 MiB in 4 MiB segments gives 3, the last of 2
  // MiB. The caller ensures len > segment, hence at least the two values root_from_cvs needs.
  const std::uint64_t count = (len + segment - 1) / segment;
  std::vector<Hash32> cvs(count);
  std::atomic<std::uint64_t> next{0};
  std::atomic<bool> vanished{false};
  auto work = [&] {
    // Each fetch_add hands out a different index, so no two threads write the same slot of cvs and
    // the vector needs no lock.
    for (std::uint64_t i; (i = next.fetch_add(1)) < count;) {
      const std::uint64_t off = i * segment;
      const std::uint64_t n = std::min(segment, len - off);
      if (quarn_blake3_subtree_cv_guarded(data + off, n, off / CHUNK_LEN, cvs[i].data()) != 0)
        vanished = true;
    }
  };
  {
    std::vector<std::jthread> pool;
    // The calling thread works too, so it is subtracted; no more workers are started than there
    // are segments.
    const auto helpers = static_cast<unsigned>(std::min<std::uint64_t>(threads, count)) - 1;
    for (unsigned i = 0; i < helpers; ++i) {
      try {
        pool.emplace_back(work);
      } catch (const std::system_error&) {
        break;  // fewer threads still finish the job
      }
    }
    // Leaving this block joins the helpers, so cvs is complete and vanished is final when they are
    // read below.
    work();
  }
  if (vanished) return std::nullopt;
  return root_from_cvs(cvs);
}

std::optional<Hash32> hash_mapped(int fd, std::uint64_t len, const detail::HashFileTuning& tuning) {
  void* p = ::mmap(nullptr, len, PROT_READ, MAP_PRIVATE, fd, 0);
  if (p == MAP_FAILED) return std::nullopt;
  Mapping map(p, len);
  const unsigned threads = pick_threads(tuning);
  std::uint64_t segment = tuning.segment_size;
  // Segments must be powers of two of at least one BLAKE3 chunk to be nodes of the tree, so an
  // unfit setting is replaced. The automatic size aims at about four segments per thread, with a 1
  // MiB floor: 100 MiB on 8 threads is 3.125 MiB each, rounded up to 4 MiB, giving 25 segments.
  if (segment < CHUNK_LEN || !std::has_single_bit(segment))
    segment = std::max<std::uint64_t>(1 << 20, std::bit_ceil(len / (std::uint64_t{threads} * 4)));
  if (threads > 1 && len >= tuning.parallel_min && len > segment) {
    ::madvise(p, len, MADV_WILLNEED);
    return hash_mapped_parallel(map.data(), len, threads, segment);
  }
  ::madvise(p, len, MADV_SEQUENTIAL);
  Hash32 out;
  if (quarn_blake3_hash_guarded(map.data(), len, out.data()) != 0) return std::nullopt;
  return out;
}

}  // namespace

Hash32 blake3_hash(std::span<const std::uint8_t> bytes) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, bytes.data(), bytes.size());
  Hash32 out;
  blake3_hasher_finalize(&h, out.data(), out.size());
  return out;
}

Result<Hash32> chunk_cv(std::span<const std::uint8_t> chunk, std::uint64_t index, std::uint64_t chunk_size) {
  // Zero also fails here, which keeps the division below from dividing by zero.
  if (!std::has_single_bit(chunk_size)) return fail(ErrorKind::Invalid, "chunk size is not a power of two");
  if (chunk_size < CHUNK_LEN) return fail(ErrorKind::Invalid, "chunk size is below 1024 bytes");
  if (chunk.size() > chunk_size) return fail(ErrorKind::Invalid, "chunk is longer than the chunk size");
  if (index > UINT64_MAX / chunk_size)
    return std::unexpected(Error(ErrorKind::Invalid, WireErrorKind::OutOfRange, "chunk offset out of range"));
  Hash32 out;
  // The counter is the chunk's offset in 1024-byte units: index 3 with 1 MiB chunks gives 3 * 1024
  // = 3072. A wrong index gives a different value even for the same bytes.
  quarn_blake3_subtree_cv(chunk.data(), chunk.size(), index * (chunk_size / CHUNK_LEN), out.data());
  return out;
}

Hash32 merge_chunk_cvs(std::span<const Hash32> cvs) {
  if (cvs.empty()) return Hash32{};
  if (cvs.size() == 1) return cvs[0];
  // The left side takes the largest full power of two: five values split into 4 and 1, eight into
  // 4 and 4. An even split of five would not follow BLAKE3's tree and would give another root.
  const std::size_t n = split_point(cvs.size());
  return parent(merge_chunk_cvs(cvs.first(n)), merge_chunk_cvs(cvs.subspan(n)), false);
}

Hash32 root_from_cvs(std::span<const Hash32> cvs) {
  if (cvs.size() < 2) return Hash32{};
  const std::size_t n = split_point(cvs.size());
  return parent(merge_chunk_cvs(cvs.first(n)), merge_chunk_cvs(cvs.subspan(n)), true);
}

bool hash_eq(const Hash32& a, const Hash32& b) { return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0; }

Result<Hash32> hash_file(const std::filesystem::path& path) { return detail::hash_file_tuned(path, {}); }

Result<Hash32> detail::hash_file_tuned(const std::filesystem::path& path, const HashFileTuning& tuning) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer (regular files ignore the flag).
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return std::unexpected(io_error("open", path, errno));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(io_error("stat", path, errno));
  // Folders, pipes and devices have no stable content to hash; a device could be endless.
  if (!S_ISREG(st.st_mode)) return std::unexpected(io_error("hash", path, S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
  if (tuning.map && static_cast<std::uint64_t>(st.st_size) >= MAP_MIN) {
    // A mapped attempt that gives nothing is not an error; the read below decides the result.
    if (auto h = hash_mapped(fd.get(), static_cast<std::uint64_t>(st.st_size), tuning)) return *h;
  }
  return hash_by_reading(fd.get(), path);
}

}  // namespace quarn
