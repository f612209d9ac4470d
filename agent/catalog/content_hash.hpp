#pragma once
// One offered file's content hash as every sender makes it: the root over exactly the size given,
// and, when the file has at least two power-of-two chunks, the chaining value of every chunk (the
// layer a receiver checks web-seed ranges and resumed chunks against). The layered path reads each
// chunk in 1 MiB pieces and may borrow idle processors to hash chunks in parallel.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/error.hpp"
#include "core/large_buffer.hpp"
#include "core/manifest.hpp"

namespace quarn {

// Processors of an offer that no worker is using: a worker on a large layered file borrows them
// to hash its chunks in parallel, and a worker that found the queue empty hands itself over.
class HashHelpers {
 public:
  explicit HashHelpers(unsigned spare = 0) : spare_(spare) {}
  // One processor, when any is spare.
  bool claim() {
    unsigned n = spare_.load();
    while (n > 0 && !spare_.compare_exchange_weak(n, n - 1)) {
    }
    return n > 0;
  }
  void give_back(unsigned n) { spare_.fetch_add(n); }
  unsigned spare() const { return spare_.load(); }

 private:
  std::atomic<unsigned> spare_;
};

struct ContentHash {
  Hash32 root{};
  std::shared_ptr<const std::vector<Hash32>> cvs;  // one per chunk; null when hashed whole
};

// Whether a file of this geometry gets the layer: a power-of-two chunk size and two chunks or more.
bool has_chunk_layer(std::uint64_t chunk_size, std::uint64_t chunk_count);

// Told the length of each piece the calling thread hashed.
using PieceHashed = std::function<void(std::uint64_t bytes)>;

// The hash of the first `size` bytes of `fd` (read with pread, so the offset is left alone). A file
// that ends first fails with "failed to fill whole buffer"; a read error with its text. `buffer` is
// the caller's, grown as needed. With `helpers`, the layered path hashes chunks on up to 8 threads,
// borrowed while chunks remain; the outcome (values, root, bytes counted, the first failing chunk's
// error) is the same as on one. `on_piece` runs on the calling thread after each piece it hashed
// (helpers' pieces are not told).
Result<ContentHash> hash_file_content(int fd, std::uint64_t size, std::uint64_t chunk_size, std::uint64_t chunk_count,
                                      std::atomic<std::uint64_t>& hashed_bytes, PageAlignedBytes& buffer,
                                      HashHelpers* helpers = nullptr, const PieceHashed& on_piece = {});

}  // namespace quarn
