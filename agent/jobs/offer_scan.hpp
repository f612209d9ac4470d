#pragma once
// The command-line sender's offer: the paths given to `send` turned into the files to hash and the
// empty folders to recreate (skipped children only leave notices), and the check that refuses an
// offer holding a file larger than the account's plan allows.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "agent/report/progress.hpp"
#include "agent/send/send.hpp"
#include "core/error.hpp"
#include "core/manifest.hpp"
#include "signal/limits.hpp"

namespace quarn {

struct OfferEntry {
  std::filesystem::path path;  // as opened
  std::string rel_path;        // "/"-separated path inside the transfer; "" for a file offered by itself
  friend bool operator==(const OfferEntry&, const OfferEntry&) = default;
};

struct SendOffer {
  std::vector<OfferEntry> entries;      // in the order found
  std::vector<std::string> empty_dirs;  // relative paths
  std::vector<std::string> skipped;     // the skip notices, also queued on the meter
};

// Files and empty folders together; receivers refuse a catalog with more.
inline constexpr std::size_t MAX_OFFER_ITEMS = 4096;

// Walks the offered paths in order. The skip notices go to `progress` only when the scan succeeds.
// Nothing is opened for reading, so this is cheap enough to run before the room is joined.
// Failure texts name the offered path ("<path>: unusable folder name", "<path>: <listing error>").
Result<SendOffer> scan_offer(std::span<const std::filesystem::path> paths, ProgressMeter& progress);
// The scan's verdict alone, its notices dropped: a send whose paths cannot make an offer (a missing
// path, an empty folder, too many entries) fails with the scan's text before anyone waits for it.
Result<void> check_send_paths(std::span<const std::filesystem::path> paths);
// The same check, giving the number of files the offer holds (those inside folders counted).
Result<std::size_t> check_send_paths_counted(std::span<const std::filesystem::path> paths);

// Fails with the plan text for the first file (in offer order) above the plan's byte limit; no plan
// or a limit of 0 passes.
Result<void> check_offer_plan_limit(std::span<const FileManifest> files, const std::optional<HubPlan>& plan);
// The same against the hub's last plan.
Result<void> check_offer_plan_limit(std::span<const FileManifest> files);

}  // namespace quarn
