#include "agent/jobs/offer_hash.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include "agent/catalog/catalog.hpp"
#include "agent/catalog/hash_pool.hpp"
#include "agent/control/control_records.hpp"
#include "blake3.h"
#include "core/env.hpp"
#include "core/integrity.hpp"
#include "core/text.hpp"
#include "core/unique_fd.hpp"

namespace quarn {
namespace {

constexpr std::uint64_t MIB = 1024 * 1024;
constexpr std::uint64_t MAX_AUTO_CHUNKS = std::uint64_t{1} << 22;
// 8 + 32 × n must fit one control frame.
constexpr std::uint64_t MAX_FRAME_LAYER_CHUNKS = (16 * MIB - 8) / 32;
// Reads of 1 MiB stay in the processor's cache between the copy and the hash (see hash_pool.hpp).
constexpr std::uint64_t READ_PIECE = 1 * MIB;
// Threads one file's chunks are hashed on at most, the owner included.
constexpr std::size_t MAX_FILE_THREADS = 8;

// An optional sign, then decimal digits only; no blanks, no overflow.
std::optional<std::int64_t> parse_signed(std::string_view text) {
  const bool plus = !text.empty() && text.front() == '+';
  if (plus) text.remove_prefix(1);  // from_chars takes no "+"
  const std::string_view digits = !plus && !text.empty() && text.front() == '-' ? text.substr(1) : text;
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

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

struct Hashed {
  Hash32 root{};
  std::shared_ptr<const std::vector<Hash32>> cvs;
};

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
// nodes of the chunk's own subtree, so merging their values gives the chunk's.
std::optional<std::string> hash_layer_chunk(LayerJob& job, std::uint64_t index, PageAlignedBytes& buffer,
                                            std::vector<Hash32>& pieces) {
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
  }
  job.cvs[index] = merge_chunk_cvs(pieces);
  job.hashed_bytes->fetch_add(len, std::memory_order_relaxed);
  return std::nullopt;
}

// Takes chunks until none is left; `before_each` runs ahead of every take (the owner recruits there).
template <class BeforeEach>
void hash_layer_chunks(LayerJob& job, PageAlignedBytes& buffer, BeforeEach before_each) {
  std::vector<Hash32> pieces;
  for (;;) {
    before_each();
    const std::uint64_t i = job.next.fetch_add(1);
    if (i >= job.chunk_count || i > job.failed_at.load()) return;
    if (auto err = hash_layer_chunk(job, i, buffer, pieces)) {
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
Result<Hashed> hash_layered(int fd, std::uint64_t size, std::uint64_t chunk_size,
                            std::uint64_t chunk_count, std::atomic<std::uint64_t>& hashed_bytes,
                            PageAlignedBytes& buffer, HashHelpers* helpers) {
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
            hash_layer_chunks(job, own, [] {});
          });
        } catch (const std::system_error&) {
          break;  // the owner and the helpers it has still finish the file
        }
      }
    };
    hash_layer_chunks(job, buffer, recruit);
  }
  if (helpers) helpers->give_back(borrowed);
  if (job.failed_at.load() != UINT64_MAX) return fail(ErrorKind::Io, std::move(job.error));
  Hashed out;
  out.root = root_from_cvs(job.cvs);
  out.cvs = std::make_shared<const std::vector<Hash32>>(std::move(job.cvs));
  return out;
}

// The root over exactly `size` bytes, with one chaining value per chunk when the layer applies.
Result<Hashed> hash_content(int fd, std::uint64_t size, std::uint64_t chunk_size, std::uint64_t chunk_count,
                            std::atomic<std::uint64_t>& hashed_bytes, PageAlignedBytes& buffer,
                            HashHelpers* helpers) {
  if (std::has_single_bit(chunk_size) && chunk_count >= 2) {
    return hash_layered(fd, size, chunk_size, chunk_count, hashed_bytes, buffer, helpers);
  }
  // One buffer per worker, no larger than the file needs.
  Hashed out;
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
  }
  blake3_hasher_finalize(&hasher, out.root.data(), out.root.size());
  return out;
}

SourceStamp stamp_of(const struct stat& st) {
  return SourceStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                     static_cast<std::uint64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtim.tv_sec),
                     static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

double gb_per_s(std::uint64_t bytes, double seconds) {
  return static_cast<double>(bytes) / std::max(seconds, 0.001) / 1e9;
}

}  // namespace

std::optional<SourceStamp> source_stamp(const std::filesystem::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return stamp_of(st);
}

bool source_changed(const PreparedFile& file) {
  const std::optional<SourceStamp> now = source_stamp(file.path);
  return !now || *now != file.stamp;
}

ManifestBuildSettings manifest_settings(std::optional<std::string_view> mc_chunk,
                                        std::optional<std::string_view> cv_grain, bool multiconnect) {
  ManifestBuildSettings s;
  if (mc_chunk) {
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
  return manifest_settings(env_value("QUARN_MC_CHUNK"), env_value("QUARN_CV_LAYER_GRAIN"), multiconnect);
}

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
        if (t >= 8 * MIB) {
          t = 16 * MIB;
          break;
        }
        t *= 2;
      }
    }
    candidate = static_cast<std::int64_t>(t);
  }
  if (candidate == 0) return 4 * MIB;
  return static_cast<std::uint64_t>(std::clamp<std::int64_t>(candidate, 64 * 1024, 64 * MIB));
}

std::expected<PreparedFile, ManifestFailure> prepare_file(const ManifestJob& job, const ManifestBuildSettings& settings,
                                                          std::atomic<std::uint64_t>& hashed_bytes,
                                                          PageAlignedBytes& buffer, HashHelpers* helpers) {
  const std::string shown = to_valid_utf8(job.path.native());
  auto failed = [&](std::string text) {
    return std::unexpected(ManifestFailure{fmt::format("manifest {}: {}", shown, text), text});
  };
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
    out.path = job.path;
    out.stamp = stamp_of(st);
    auto hashed = hash_content(fd.get(), m.size, chunk_size, m.chunk_count, hashed_bytes, buffer, helpers);
    if (!hashed) return failed(std::move(hashed.error().message));
    m.root_hash = hashed->root;
    out.cvs = std::move(hashed->cvs);
  }
  auto reader = open_chunk_reader(job.path, m);
  if (!reader) return std::unexpected(ManifestFailure{reader.error().message, "could not be opened for sending"});
  // Written to (or replaced) since the hashing began: the hash may be of no version of the file, and
  // its receiver would only find chunks that do not match.
  if (source_stamp(job.path) != out.stamp) {
    ManifestFailure changed{fmt::format("manifest {}: changed while it was being read", shown),
                            "changed while it was being read", true};
    return std::unexpected(std::move(changed));
  }
  out.reader = std::make_shared<const ChunkReader>(std::move(*reader));
  return out;
}

Result<PreparedFile> build_file_manifest(const ManifestJob& job, const ManifestBuildSettings& settings,
                                         std::atomic<std::uint64_t>& hashed_bytes, PageAlignedBytes& buffer,
                                         HashHelpers* helpers) {
  auto prepared = prepare_file(job, settings, hashed_bytes, buffer, helpers);
  if (!prepared) return fail(ErrorKind::Io, std::move(prepared.error().message));
  return std::move(*prepared);
}

void hash_file_worker(ManifestWork& work) {
  PageAlignedBytes buffer;
  for (;;) {
    ManifestJob job;
    {
      std::lock_guard lock(work.queue_mutex);
      if (work.queue.empty()) {
        work.helpers.give_back(1);
        return;
      }
      job = std::move(work.queue.front());
      work.queue.pop_front();
    }
    auto built = prepare_file(job, work.settings, work.hashed_bytes, buffer, &work.helpers);
    ManifestOutcome outcome;
    if (built) outcome = std::move(*built);
    else outcome = std::move(built.error());
    {
      std::lock_guard lock(*work.slot_mutexes[job.index]);
      work.slots[job.index] = std::move(outcome);
    }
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

namespace {

// The relative path, or the name of a file offered by itself.
std::string shown_name(const OfferEntry& entry) {
  return entry.rel_path.empty() ? catalog_file_name(to_valid_utf8(entry.path.native())) : entry.rel_path;
}

}  // namespace

std::string unreadable_notice(const OfferEntry& entry, std::string_view reason) {
  return fmt::format("{} (cannot be read: {})", shown_name(entry), reason);
}

std::string changed_notice(const OfferEntry& entry) {
  return fmt::format("{} (changed while it was being read)", shown_name(entry));
}

Result<HashedOffer> hash_offer(std::span<const OfferEntry> entries, bool multiconnect,
                               const HashOfferOptions& options) {
  if (entries.empty()) return HashedOffer{};
  ManifestWork work;
  work.settings = manifest_settings_from_env(multiconnect);
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    struct stat st{};
    const std::uint64_t planned = ::stat(entries[i].path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    total += planned;
    work.queue.push_back({entries[i].path, entries[i].rel_path, planned, i});
    work.slot_mutexes.push_back(std::make_unique<std::mutex>());
  }
  work.slots.resize(entries.size());
  const std::size_t jobs = entries.size();
  const unsigned cpus = options.cpu_count ? options.cpu_count : std::thread::hardware_concurrency();
  const unsigned workers = hash_pool_worker_count(jobs, cpus);
  // A system that cannot tell its processors is taken to have 4, as for the worker count.
  const unsigned usable = std::max(cpus ? cpus : 4u, workers);
  work.helpers.give_back(usable - workers);
  auto write = options.write_progress ? options.write_progress : [](std::string_view) {};

  const auto start = std::chrono::steady_clock::now();
  auto since_start = [start] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  std::mutex done_mutex;
  std::condition_variable done_cv;
  std::size_t workers_left = 0;
  {
    std::vector<std::jthread> threads;
    threads.reserve(workers + 1);
    for (unsigned i = 0; i < workers; ++i) {
      {
        std::lock_guard lock(done_mutex);
        ++workers_left;
      }
      try {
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
        threads.emplace_back(progress);
      } catch (const std::system_error&) {
        // The display is advisory; the hashing goes on without it.
      }
    }
  }

  HashedOffer out;
  out.files.reserve(jobs);
  std::optional<std::string> first_failure;
  for (std::size_t i = 0; i < jobs; ++i) {
    ManifestOutcome& slot = work.slots[i];
    if (auto* file = std::get_if<PreparedFile>(&slot)) {
      out.files.push_back(std::move(*file));
      continue;
    }
    const auto* failure = std::get_if<ManifestFailure>(&slot);
    const std::string reason = failure ? failure->reason : "hashing ended without an outcome";
    if (!first_failure) first_failure = failure ? failure->message : reason;
    out.skipped.push_back(failure && failure->changed ? changed_notice(entries[i]) : unreadable_notice(entries[i], reason));
  }
  // One unreadable file does not cancel the others; an offer with none left fails as it always did.
  if (out.files.empty()) return fail(ErrorKind::Io, std::move(*first_failure));
  return out;
}

}  // namespace quarn
