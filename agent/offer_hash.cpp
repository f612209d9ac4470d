/*
 * Turns an offer's list of files into prepared files, each with a manifest, a BLAKE3 root, an open
 * reader and, where the chunking allows it, one chaining value per chunk. The caller thread sizes
 * the files and queues one job per entry, worker threads drain that queue, and each outcome lands
 * in the slot with its entry's index, so results keep the order of the entries. Workers share the
 * queue, the slots and two atomic counters, which a separate thread reads to print progress.
 * Results are collected after the threads have joined, and one failed file then fails the whole
 * offer.
 */
#include "agent/offer_hash.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include "agent/catalog.hpp"
#include "agent/hash_pool.hpp"
#include "agent/send_records.hpp"
#include "agent/unique_fd.hpp"
#include "blake3.h"
#include "core/integrity.hpp"
#include "core/text.hpp"

namespace quarn {
namespace {

constexpr std::uint64_t MIB = 1024 * 1024;
// 4,194,304 chunks, so 1 MiB chunks serve files up to 4 TiB before the automatic choice has to
// grow them.
constexpr std::uint64_t MAX_AUTO_CHUNKS = std::uint64_t{1} << 22;
// 8 + 32 × n must fit one control frame.
constexpr std::uint64_t MAX_FRAME_LAYER_CHUNKS = (16 * MIB - 8) / 32;
constexpr std::uint64_t WHOLE_FILE_BLOCK = 64 * MIB;

// An unset variable gives nullopt, while one set to nothing gives an empty view. The view points
// into the environment's own storage, so it must be used before anything changes that variable.
std::optional<std::string_view> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string_view(v);
}

// An optional sign, then decimal digits only; no blanks, no overflow.
std::optional<std::int64_t> parse_signed(std::string_view text) {
  const bool plus = !text.empty() && text.front() == '+';
  if (plus) text.remove_prefix(1);  // from_chars takes no "+"
  // A minus is skipped for the digit check only, since from_chars reads it itself. After a plus no
  // second sign is accepted, so "+-5" fails here because its '-' counts as a non-digit, and a lone
  // "-" fails as empty.
  const std::string_view digits = !plus && !text.empty() && text.front() == '-' ? text.substr(1) : text;
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::string io_text(int err) { return std::strerror(err); }

// Exactly buf.size() bytes at `offset`; a file that ends first fails the way a short fill does.
std::optional<std::string> read_exact(int fd, std::span<std::uint8_t> buf, std::uint64_t offset) {
  std::size_t got = 0;
  while (got < buf.size()) {
    // pread may return fewer bytes than asked, hence the loop, and it leaves the descriptor's file
    // position alone.
    const ssize_t n = ::pread(fd, buf.data() + got, buf.size() - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_text(errno);
    }
    // End of file before the buffer is full means the file became shorter after its size was
    // taken.
    if (n == 0) return std::string("failed to fill whole buffer");
    got += static_cast<std::size_t>(n);
  }
  // Success is the empty optional; a value is the error text.
  return std::nullopt;
}

struct Hashed {
  Hash32 root{};
  std::shared_ptr<const std::vector<Hash32>> cvs;
};

// The root over exactly `size` bytes, with one chaining value per chunk when the layer applies.
std::expected<Hashed, std::string> hash_content(int fd, std::uint64_t size, std::uint64_t chunk_size,
                                                std::uint64_t chunk_count, std::atomic<std::uint64_t>& hashed_bytes,
                                                std::vector<std::uint8_t>& buffer) {
  Hashed out;
  // BLAKE3's tree divides at power-of-two sizes, so chunks of other sizes do not line up with its
  // subtrees, and a single chunk has no siblings to combine with. Those files take the plain path
  // below and leave cvs null.
  if (std::has_single_bit(chunk_size) && chunk_count >= 2) {
    // The buffer only grows and is kept between files, so it can be larger than this chunk; the
    // spans below set the real length.
    if (buffer.size() < chunk_size) buffer.resize(chunk_size);
    auto cvs = std::make_shared<std::vector<Hash32>>();
    cvs->reserve(chunk_count);
    for (std::uint64_t i = 0; i < chunk_count; ++i) {
      const std::uint64_t offset = i * chunk_size;
      // The last chunk takes what is left: 10 MiB in 4 MiB chunks reads 4, 4 and 2. The
      // subtraction cannot wrap as long as chunk_count was derived from this same size.
      const std::span<std::uint8_t> chunk(buffer.data(), std::min(chunk_size, size - offset));
      if (auto err = read_exact(fd, chunk, offset)) return std::unexpected(std::move(*err));
      auto cv = chunk_cv(chunk, i, chunk_size);
      if (!cv) return std::unexpected(cv.error().message);
      cvs->push_back(*cv);
      // Relaxed is enough because the counter feeds the progress display and no other data is
      // published through it.
      hashed_bytes.fetch_add(chunk.size(), std::memory_order_relaxed);
    }
    out.root = root_from_cvs(*cvs);
    out.cvs = std::move(cvs);
    return out;
  }
  // One buffer per worker, no larger than the file needs.
  const std::uint64_t block = std::min(size, WHOLE_FILE_BLOCK);
  if (buffer.size() < block) buffer.resize(block);
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  // An empty file skips the loop and gets the hash of empty input, so a block of 0 never spins
  // here.
  for (std::uint64_t offset = 0; offset < size;) {
    const std::span<std::uint8_t> piece(buffer.data(), std::min(block, size - offset));
    if (auto err = read_exact(fd, piece, offset)) return std::unexpected(std::move(*err));
    blake3_hasher_update(&hasher, piece.data(), piece.size());
    hashed_bytes.fetch_add(piece.size(), std::memory_order_relaxed);
    offset += piece.size();
  }
  blake3_hasher_finalize(&hasher, out.root.data(), out.root.size());
  return out;
}

// Decimal gigabytes per second. Time is floored at a millisecond, so a reading taken right at the
// start does not divide by zero.
double gb_per_s(std::uint64_t bytes, double seconds) {
  return static_cast<double>(bytes) / std::max(seconds, 0.001) / 1e9;
}

}  // namespace

ManifestBuildSettings manifest_settings(std::optional<std::string_view> mc_chunk,
                                        std::optional<std::string_view> cv_grain, bool multiconnect) {
  ManifestBuildSettings s;
  if (mc_chunk) {
    // A value that does not parse is ignored and the automatic choice applies. One that parses
    // settles the matter, and the other two settings keep their defaults.
    if (auto fixed = parse_signed(*mc_chunk)) {
      s.fixed_chunk_size = *fixed;
      return s;
    }
  }
  s.small_first_chunk = multiconnect;
  // The same on/off rule as the FEC switch.
  s.fit_cv_layer = fec_switch_from(cv_grain);
  return s;
}

ManifestBuildSettings manifest_settings_from_env(bool multiconnect) {
  return manifest_settings(env_text("QUARN_MC_CHUNK"), env_text("QUARN_CV_LAYER_GRAIN"), multiconnect);
}

// Doubles the chunk until the count fits. With fit_cv_layer set, a 5 TiB file needs 1,310,720
// chunks at 4 MiB and 655,360 at 8 MiB, both above the 524,287 one frame can carry, so it ends at
// 16 MiB.
std::uint64_t choose_chunk_size(std::uint64_t planned_size, const ManifestBuildSettings& settings) {
  std::int64_t candidate = 0;
  if (settings.fixed_chunk_size) {
    candidate = *settings.fixed_chunk_size;
  } else {
    std::uint64_t t = settings.small_first_chunk ? 1 * MIB : 4 * MIB;
    if (planned_size != 0) {
      for (;;) {
        const std::uint64_t n = chunk_count_for(planned_size, t);
        const bool fits = n <= MAX_AUTO_CHUNKS && (!settings.fit_cv_layer || n <= MAX_FRAME_LAYER_CHUNKS);
        if (fits) break;
        // 16 MiB is the last step and is taken without counting again, so the loop ends for a file
        // of any size.
        if (t >= 8 * MIB) {
          t = 16 * MIB;
          break;
        }
        t *= 2;
      }
    }
    candidate = static_cast<std::int64_t>(t);
  }
  // Zero can only come from a fixed setting and selects the default. Other fixed values are
  // clamped, so a negative one becomes 64 KiB.
  if (candidate == 0) return 4 * MIB;
  return static_cast<std::uint64_t>(std::clamp<std::int64_t>(candidate, 64 * 1024, 64 * MIB));
}

// The chunk size follows the planned size, but size and chunk count come from the opened file, so
// a file that changed in between is still described as it is when hashed.
Result<PreparedFile> build_file_manifest(const ManifestJob& job, const ManifestBuildSettings& settings,
                                         std::atomic<std::uint64_t>& hashed_bytes, std::vector<std::uint8_t>& buffer) {
  const std::string shown = to_valid_utf8(job.path.native());
  auto failed = [&](std::string text) { return fail(ErrorKind::Io, fmt::format("manifest {}: {}", shown, text)); };
  const std::uint64_t chunk_size = choose_chunk_size(job.planned_size, settings);

  PreparedFile out;
  FileManifest& m = out.manifest;
  m.name = catalog_file_name(shown);
  m.rel_path = job.rel_path;
  m.chunk_size = chunk_size;
  {
    // The hashing handle is closed before the reader opens its own.
    UniqueFd fd(::open(job.path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return failed(io_text(errno));
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return failed(io_text(errno));
    m.size = static_cast<std::uint64_t>(st.st_size);
    m.chunk_count = chunk_count_for(m.size, chunk_size);
    auto hashed = hash_content(fd.get(), m.size, chunk_size, m.chunk_count, hashed_bytes, buffer);
    if (!hashed) return failed(std::move(hashed.error()));
    m.root_hash = hashed->root;
    out.cvs = std::move(hashed->cvs);
  }
  auto reader = open_chunk_reader(job.path, m);
  if (!reader) return std::unexpected(reader.error());
  out.reader = std::make_shared<const ChunkReader>(std::move(*reader));
  return out;
}

// Runs on several threads at once, each with its own buffer. The queue lock is released before
// hashing, and a failed file is recorded as text so the worker goes on to the next.
void hash_file_worker(ManifestWork& work) {
  std::vector<std::uint8_t> buffer;
  for (;;) {
    ManifestJob job;
    {
      std::lock_guard lock(work.queue_mutex);
      if (work.queue.empty()) return;
      job = std::move(work.queue.front());
      work.queue.pop_front();
    }
    auto built = build_file_manifest(job, work.settings, work.hashed_bytes, buffer);
    ManifestOutcome outcome;
    if (built) outcome = std::move(*built);
    else outcome = std::move(built.error().message);
    {
      std::lock_guard lock(*work.slot_mutexes[job.index]);
      work.slots[job.index] = std::move(outcome);
    }
    // Counted after the outcome is stored and for failures too; the progress loop waits for this
    // count to reach the number of jobs.
    work.files_done.fetch_add(1);
  }
}

std::string hash_progress_line(std::uint64_t hashed, std::uint64_t total, double seconds) {
  const double pct = 100.0 * static_cast<double>(hashed) / static_cast<double>(std::max<std::uint64_t>(total, 1));
  return fmt::format("\r[send] hashing the offer\xE2\x80\xA6 {:>3.0f}%  ({:.1f} GB/s)   ", pct, gb_per_s(hashed, seconds));
}

std::string hash_final_line(std::uint64_t total, std::uint64_t hashed, double seconds) {
  return fmt::format("\r[send] hashed {} in {:.1f}s ({:.1f} GB/s)          \n", human_size(total), seconds,
                     gb_per_s(hashed, seconds));
}

Result<std::vector<PreparedFile>> hash_offer(std::span<const OfferEntry> entries, bool multiconnect,
                                             const HashOfferOptions& options) {
  if (entries.empty()) return std::vector<PreparedFile>{};
  ManifestWork work;
  work.settings = manifest_settings_from_env(multiconnect);
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    struct stat st{};
    // A file that cannot be examined is queued with size 0; opening it in the worker then reports
    // the error.
    const std::uint64_t planned = ::stat(entries[i].path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    total += planned;
    work.queue.push_back({entries[i].path, entries[i].rel_path, planned, i});
    work.slot_mutexes.push_back(std::make_unique<std::mutex>());
  }
  // Sized before any thread starts, because workers write into the slots by index and the vector
  // must not reallocate under them.
  work.slots.resize(entries.size());
  const std::size_t jobs = entries.size();
  const unsigned cpus = options.cpu_count ? options.cpu_count : std::thread::hardware_concurrency();
  const unsigned workers = hash_pool_worker_count(jobs, cpus);
  auto write = options.write_progress ? options.write_progress : [](std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  };

  const auto start = std::chrono::steady_clock::now();
  auto since_start = [start] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  // Declared outside the threads' block, so they outlive the threads, which join when that block
  // ends.
  std::mutex done_mutex;
  std::condition_variable done_cv;
  std::size_t workers_left = 0;
  {
    std::vector<std::jthread> threads;
    threads.reserve(workers + 1);
    for (unsigned i = 0; i < workers; ++i) {
      {
        std::lock_guard lock(done_mutex);
        // Counted before the thread exists, so a worker that finishes at once cannot take the
        // count below zero; a failed start takes it back.
        ++workers_left;
      }
      try {
        // The start callback runs on the worker threads, possibly several at once.
        threads.emplace_back([&] {
          if (options.on_worker_start) options.on_worker_start();
          hash_file_worker(work);
          std::lock_guard lock(done_mutex);
          --workers_left;
          done_cv.notify_all();
        });
      } catch (const std::system_error&) {
        std::lock_guard lock(done_mutex);
        --workers_left;
        // Workers already started carry on and share the whole queue.
        break;
      }
    }
    // Without any thread the queue is drained here.
    if (threads.empty()) hash_file_worker(work);
    if (total >= options.progress_from) {
      auto progress = [&] {
        // A round that began before the last file was done still shows its line; the wait ends
        // early once the workers are done so the final line follows at once.
        while (work.files_done.load() < jobs) {
          {
            std::unique_lock lock(done_mutex);
            done_cv.wait_for(lock, options.progress_period, [&] { return workers_left == 0; });
          }
          write(hash_progress_line(work.hashed_bytes.load(), total, since_start()));
        }
        write(hash_final_line(total, work.hashed_bytes.load(), since_start()));
      };
      try {
        // The thread gets its own copy of the lambda, whose references point at variables outside
        // the threads' block, so the local one may go away first.
        threads.emplace_back(progress);
      } catch (const std::system_error&) {
        // The display is advisory; the hashing goes on without it.
      }
    }
  }

  std::vector<PreparedFile> out;
  out.reserve(jobs);
  for (ManifestOutcome& slot : work.slots) {
    // With several failures, the one reported is the first in entry order, not the first to
    // happen.
    if (auto* err = std::get_if<std::string>(&slot)) return fail(ErrorKind::Io, std::move(*err));
    if (auto* file = std::get_if<PreparedFile>(&slot)) out.push_back(std::move(*file));
    else return fail(ErrorKind::Io, "hashing ended without an outcome");
  }
  return out;
}

}  // namespace quarn
