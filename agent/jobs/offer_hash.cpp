/*
 * Turns scanned entries into manifests with open readers, hashing several files at once.
 * hash_offer gives each entry a job and a slot in one ManifestWork, worker threads drain the queue
 * through prepare_file, and the slots are read in entry order after the threads have been joined,
 * so the result does not depend on which file finished first. prepare_file stamps the source
 * through the descriptor it hashes and compares that stamp with the path afterwards;
 * source_changed repeats the comparison later. Processors without a file of their own are lent out
 * through the shared helpers.
 */
#include "agent/jobs/offer_hash.hpp"

#include <algorithm>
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
#include "agent/catalog/content_hash.hpp"
#include "agent/catalog/hash_pool.hpp"
#include "agent/control/control_records.hpp"
#include "core/display_text.hpp"
#include "core/env.hpp"
#include "core/text.hpp"
#include "core/unique_fd.hpp"

namespace quarn {
namespace {

constexpr std::uint64_t MIB = 1024 * 1024;
// 4194304 chunks: files up to 4 TiB stay at 1 MiB chunks, and up to 16 TiB at 4 MiB, when the
// frame limit does not apply.
constexpr std::uint64_t MAX_AUTO_CHUNKS = std::uint64_t{1} << 22;
// 8 + 32 × n must fit one control frame.
constexpr std::uint64_t MAX_FRAME_LAYER_CHUNKS = (16 * MIB - 8) / 32;

// An optional sign, then decimal digits only; no blanks, no overflow.
std::optional<std::int64_t> parse_signed(std::string_view text) {
  const bool plus = !text.empty() && text.front() == '+';
  if (plus) text.remove_prefix(1);  // from_chars takes no "+"
  // The minus sign stays in text for from_chars and is left out only of the digit check. After a
  // plus no second sign is accepted: "+-5" leaves "-5" as digits and is refused.
  const std::string_view digits = !plus && !text.empty() && text.front() == '-' ? text.substr(1) : text;
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::string io_text(int err) { return std::strerror(err); }

// Shared by the fstat of the open file and the stat of a path, so stamps from both can be compared
// field by field.
SourceStamp stamp_of(const struct stat& st) {
  return SourceStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                     static_cast<std::uint64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtim.tv_sec),
                     static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

// The floor of one millisecond keeps the first progress line from dividing by zero. 5000000000
// bytes in 2 seconds give 2.5.
double gb_per_s(std::uint64_t bytes, double seconds) {
  return static_cast<double>(bytes) / std::max(seconds, 0.001) / 1e9;
}

}  // namespace

std::optional<SourceStamp> source_stamp(const std::filesystem::path& path) {
  struct stat st{};
  // Follows symbolic links, as the open in prepare_file does, so both describe the link's target.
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
    // Text that is no whole number, such as "4M", is ignored and automatic sizing applies. Zero
    // and negative numbers are accepted here and dealt with in choose_chunk_size.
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
    // A size of 0 (an empty file, or one whose metadata could not be read) keeps the starting
    // chunk size.
    if (planned_size != 0) {
      for (;;) {
        const std::uint64_t n = chunk_count_for(planned_size, t);
        // Example with the layer limit on: 3 TiB in 4 MiB chunks is 786432 chunks, above the
        // 524287 that fit a frame; doubling to 8 MiB gives 393216, which fits.
        const bool fits = n <= MAX_AUTO_CHUNKS && (!settings.fit_cv_layer || n <= MAX_FRAME_LAYER_CHUNKS);
        if (fits) break;
        // 16 MiB is the last step and is taken without testing the limits again, so a large enough
        // file can still exceed them.
        if (t >= 8 * MIB) {
          t = 16 * MIB;
          break;
        }
        t *= 2;
      }
    }
    candidate = static_cast<std::int64_t>(t);
  }
  // Tested before the clamp, which would otherwise turn a fixed 0 into 64 KiB. Negative values do
  // end up at 64 KiB.
  if (candidate == 0) return 4 * MIB;
  return static_cast<std::uint64_t>(std::clamp<std::int64_t>(candidate, 64 * 1024, 64 * MIB));
}

std::expected<PreparedFile, ManifestFailure> prepare_file(const ManifestJob& job, const ManifestBuildSettings& settings,
                                                          std::atomic<std::uint64_t>& hashed_bytes,
                                                          PageAlignedBytes& buffer, HashHelpers* helpers) {
  const std::string shown = to_valid_utf8(job.path.native());
  // Builds both texts of a failure: the message with the local path, and the bare reason without
  // it.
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
    // Size and stamp come from the open descriptor, so they describe the very file that is hashed
    // even if the path is replaced meanwhile. The chunk count follows this size, while the chunk
    // size was picked from the planned one.
    if (::fstat(fd.get(), &st) != 0) return failed(io_text(errno));
    m.size = static_cast<std::uint64_t>(st.st_size);
    m.chunk_count = chunk_count_for(m.size, chunk_size);
    out.path = job.path;
    out.stamp = stamp_of(st);
    auto hashed = hash_file_content(fd.get(), m.size, chunk_size, m.chunk_count, hashed_bytes, buffer, helpers);
    if (!hashed) return failed(std::move(hashed.error().message));
    m.root_hash = hashed->root;
    out.cvs = std::move(hashed->cvs);
  }
  // Opens the path a second time, so it may reach a different file than the one hashed. The stamp
  // comparison has to come after this open to cover that case as well.
  auto reader = open_chunk_reader(job.path, m);
  if (!reader) return std::unexpected(ManifestFailure{reader.error().message, "could not be opened for sending"});
  // Written to (or replaced) since the hashing began: the hash may be of no version of the file, and
  // its receiver would only find chunks that do not match.
  if (source_stamp(job.path) != out.stamp) {
    // Also reached when the path has vanished, because an empty optional is unequal to every
    // stamp.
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
  // Only the message survives here; a caller that needs the bare reason or the changed flag calls
  // prepare_file.
  if (!prepared) return fail(ErrorKind::Io, std::move(prepared.error().message));
  return std::move(*prepared);
}

void hash_file_worker(ManifestWork& work) {
  // Lives as long as the worker, so its memory is reused from file to file.
  PageAlignedBytes buffer;
  for (;;) {
    ManifestJob job;
    {
      std::lock_guard lock(work.queue_mutex);
      if (work.queue.empty()) {
        // This worker takes no more files, so its processor can help the workers still busy with
        // large ones.
        work.helpers.give_back(1);
        return;
      }
      job = std::move(work.queue.front());
      work.queue.pop_front();
    }
    // Runs without a lock, so a long file holds up neither the queue nor the other slots.
    auto built = prepare_file(job, work.settings, work.hashed_bytes, buffer, &work.helpers);
    ManifestOutcome outcome;
    if (built) outcome = std::move(*built);
    else outcome = std::move(built.error());
    {
      std::lock_guard lock(*work.slot_mutexes[job.index]);
      work.slots[job.index] = std::move(outcome);
    }
    // Counted after the slot is filled, and for failures too; the progress loop ends when this
    // reaches the number of jobs.
    work.files_done.fetch_add(1);
  }
}

std::string hash_progress_line(std::uint64_t hashed, std::uint64_t total, double seconds) {
  // The divisor is at least 1, so an offer of empty files gives 0% and no division by zero. Total
  // is the planned size, so files that grow before they are hashed can push the figure past 100.
  const double pct = 100.0 * static_cast<double>(hashed) / static_cast<double>(std::max<std::uint64_t>(total, 1));
  // The carriage return rewrites the same terminal line, and the trailing blanks cover what a
  // longer text left behind.
  return fmt::format("\r[send] hashing the offer\xE2\x80\xA6 {:>3.0f}%  ({:.1f} GB/s)   ", pct, gb_per_s(hashed, seconds));
}

std::string hash_final_line(std::uint64_t total, std::uint64_t hashed, double seconds) {
  return fmt::format("\r[send] hashed {} in {:.1f}s ({:.1f} GB/s)          \n", format_size(total), seconds,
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
  // An offer without files succeeds empty, unlike one whose files all fail.
  if (entries.empty()) return HashedOffer{};
  ManifestWork work;
  work.settings = manifest_settings_from_env(multiconnect);
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    struct stat st{};
    // A file whose metadata cannot be read is still queued with size 0, so its worker meets the
    // error and records the reason for the notice.
    const std::uint64_t planned = ::stat(entries[i].path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    total += planned;
    work.queue.push_back({entries[i].path, entries[i].rel_path, planned, i});
    // A mutex cannot be moved, so each sits behind a pointer and the vector may grow.
    work.slot_mutexes.push_back(std::make_unique<std::mutex>());
  }
  // Sized before any worker starts and not resized later, since workers write into the elements by
  // index.
  work.slots.resize(entries.size());
  const std::size_t jobs = entries.size();
  const unsigned cpus = options.cpu_count ? options.cpu_count : std::thread::hardware_concurrency();
  const unsigned workers = hash_pool_worker_count(jobs, cpus);
  // A system that cannot tell its processors is taken to have 4, as for the worker count.
  const unsigned usable = std::max(cpus ? cpus : 4u, workers);
  // The maximum above keeps this unsigned difference from wrapping. With 8 processors and 3 files,
  // 3 workers start and 5 helpers are spare.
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
    // Leaving this block joins every jthread, which is why the slots can be read below without
    // their locks. The work, the mutex and the condition variable are declared outside it so that
    // they outlive the threads.
    std::vector<std::jthread> threads;
    threads.reserve(workers + 1);
    for (unsigned i = 0; i < workers; ++i) {
      {
        std::lock_guard lock(done_mutex);
        // Raised before the thread starts, so a quick worker cannot lower the count first and the
        // display cannot see 0 too early.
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
        // The threads already started take over the whole queue, so fewer threads only make the
        // hashing slower.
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
            // The count reaches 0 only once the queue is drained and each taken job is counted, so
            // the outer loop then ends instead of spinning.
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
    // The first in entry order, not in time. If no file is left, every slot has passed here, so
    // the dereference below finds a value.
    if (!first_failure) first_failure = failure ? failure->message : reason;
    out.skipped.push_back(failure && failure->changed ? changed_notice(entries[i]) : unreadable_notice(entries[i], reason));
  }
  // One unreadable file does not cancel the others; an offer with none left fails as it always did.
  if (out.files.empty()) return fail(ErrorKind::Io, std::move(*first_failure));
  return out;
}

}  // namespace quarn
