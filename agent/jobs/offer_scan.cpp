/*
 * Collects the given paths into one walk, tests the item count and the landing paths, and only
 * then moves the findings into an offer, so a failed scan queues no notices. The checks made
 * before sending run this same scan and add a trial open. The plan check stands apart because it
 * takes its sizes from manifests, which exist only after hashing.
 */
#include "agent/jobs/offer_scan.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/core.h>

#include "agent/catalog/catalog.hpp"
#include "agent/catalog/catalog_limit.hpp"
#include "agent/catalog/catalog_paths.hpp"
#include "core/display_text.hpp"
#include "core/proto.hpp"
#include "core/text.hpp"

namespace quarn {

Result<SendOffer> scan_offer(std::span<const std::filesystem::path> paths, ProgressMeter& progress) {
  if (paths.empty()) return std::unexpected(Error(ErrorKind::Invalid, WireErrorKind::Empty, "no files to send"));
  SendWalk walk;
  for (const auto& path : paths) {
    if (auto walked = walk_send_path(path, walk); !walked) return std::unexpected(walked.error());
  }
  // Empty folders count as well: a folder tree without files is a valid offer, and exactly 4096
  // items still pass.
  const std::size_t items = walk.files.size() + walk.empty_dirs.size();
  if (items == 0)
    return std::unexpected(
        Error(ErrorKind::Invalid, WireErrorKind::Empty, "no files to send (folder empty or all entries skipped)"));
  if (items > MAX_OFFER_ITEMS) return std::unexpected(too_many_entries(items));
  // Holds its own copies of the names, since the walk's strings are moved into the offer further
  // down.
  std::vector<OfferedPath> landings;
  landings.reserve(walk.files.size());
  for (const WalkedFile& f : walk.files) {
    std::string source = to_valid_utf8(f.path.native());
    std::string landing = f.rel_path.empty() ? catalog_file_name(source) : f.rel_path;
    landings.push_back({std::move(source), std::move(landing)});
  }
  if (auto fits = check_offer_paths(landings); !fits) return std::unexpected(std::move(fits.error()));
  // Has to come before the notices are moved into the offer.
  if (!walk.skipped.empty()) queue_notices(progress, walk.skipped);

  SendOffer offer;
  offer.entries.reserve(walk.files.size());
  for (auto& f : walk.files) offer.entries.push_back({std::move(f.path), std::move(f.rel_path)});
  offer.empty_dirs = std::move(walk.empty_dirs);
  offer.skipped = std::move(walk.skipped);
  return offer;
}

Result<void> check_send_paths(std::span<const std::filesystem::path> paths) {
  auto counted = check_send_paths_counted(paths);
  if (!counted) return std::unexpected(std::move(counted.error()));
  return {};
}

Result<std::size_t> check_send_paths_counted(std::span<const std::filesystem::path> paths) {
  // Takes the notices and is discarded, so the real scan later does not show them twice.
  ProgressMeter scratch;
  auto scanned = scan_offer(paths, scratch);
  if (!scanned) return std::unexpected(std::move(scanned.error()));
  const std::size_t files = scanned->entries.size();
  // An offer none of whose files can be opened fails at hashing anyway (one that holds a readable
  // file sends it and skips the rest with a note); it fails now, before a code is shown and a
  // receiver waits, with the text its hashing gives. Stops at the first file that opens.
  if (!scanned->empty_dirs.empty()) return files;
  // Keeps the first failure in offer order, the one hash_offer would also report.
  std::optional<Error> unopenable;
  for (const auto& entry : scanned->entries) {
    const int fd = ::open(entry.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      ::close(fd);
      return files;
    }
    // Saved at once, because building the message could overwrite errno.
    const int err = errno;
    if (!unopenable)
      unopenable = Error(ErrorKind::Io, fmt::format("manifest {}: {}", to_valid_utf8(entry.path.native()), std::strerror(err)));
  }
  if (unopenable) return std::unexpected(std::move(*unopenable));
  return files;
}

Result<void> check_offer_plan_limit(std::span<const FileManifest> files, const std::optional<HubPlan>& plan) {
  // A limit of 0 means unlimited, so it must not reach the comparison, where every non-empty file
  // would exceed it.
  if (!plan || plan->max_bytes == 0) return {};
  for (const FileManifest& f : files) {
    // Each file is measured alone, not the sum: with a limit of 100 bytes, two files of 100 pass
    // and one of 101 fails.
    if (f.size <= plan->max_bytes) continue;
    const std::string& shown = f.rel_path.empty() ? f.name : f.rel_path;
    return std::unexpected(Error(ErrorKind::Invalid, WireErrorKind::PlanLimit,
                                 fmt::format("\"{}\" ({}) exceeds your {} plan limit ({}). Upgrade at {}", shown,
                                             format_size(f.size), plan->plan, format_size(plan->max_bytes),
                                             QUARN_PLAN_PAGE_URL)));
  }
  return {};
}

Result<void> check_offer_plan_limit(std::span<const FileManifest> files) {
  return check_offer_plan_limit(files, hub_limits());
}

}  // namespace quarn
