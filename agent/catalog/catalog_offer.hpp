#pragma once
// The encoded offer a sender session writes as its catalog frame, the web-seed URLs it advertises,
// and the rule a receiver applies to each file's Hello.

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/catalog/catalog.hpp"
#include "core/manifest.hpp"

namespace quarn {

// Capability words a sender offers, in this order, unless the hub disabled them.
inline constexpr std::string_view FEATURE_REDIAL = "redial";
inline constexpr std::string_view FEATURE_ST_INVITE = "st-invite";
// Named by the command-line sender in its catalog and by the command-line receiver in its
// selection: a file that changed at the source while it was sent is skipped (the receiver's report
// of the mismatch is answered with a ProtoError "source_changed") and the rest of the offer goes on.
inline constexpr std::string_view FEATURE_SKIP_CHANGED = "skip-changed";

// The capability words the hub's last limits message disabled; the signalling client provides it.
class DisabledCapsSource {
 public:
  virtual ~DisabledCapsSource() = default;
  virtual std::vector<std::string> disabled_caps() const = 0;
};

// Words of `features` the hub did not disable, in order.
std::vector<std::string> drop_disabled_caps(std::vector<std::string> features, const std::vector<std::string>& disabled);

// The key a file's web seed goes by: its relative path, or its name when it has none.
std::string_view web_seed_key(const FileManifest& file);
// One URL per file, looked up by its key ("" for a file without one); empty when the table is.
std::vector<std::string> web_seed_urls(const WebSeedTable& seeds, std::span<const FileManifest> files);

// The compact JSON of the catalog record. `files`, `empty_dirs` and `seeds` come from
// snapshot_file_entries, clone_shared_list and catalog_web_seeds of the same shared catalog.
std::string build_catalog(std::string_view transfer_id, std::span<const FileManifest> files,
                          std::span<const std::string> empty_dirs, const DisabledCapsSource& caps,
                          const WebSeedTable& seeds = {});

// Whether a Hello's manifest is acceptable for the selected catalog entry: it passes the wire check,
// has the entry's name, relative path and size, and, unless the entry is still pending, its root
// hash and chunk geometry.
bool manifest_matches_catalog(const FileManifest& manifest, const FileManifest& entry);

}  // namespace quarn
