#pragma once
// What a selection of catalog files amounts to (bytes and chunks, for the progress meter before the
// first chunk moves), and the mirror URL given to `recv` with --web-seed, which the receiver's
// web-seed choice falls back to when the catalog names none and one file is selected.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/manifest.hpp"

namespace quarn {

// Sums over the selected entries in order (an index given twice counts twice), wrapping at 2^64.
// Every index must be below files.size(); callers check the selection first.
std::uint64_t selected_total_bytes(std::span<const FileManifest> files, std::span<const std::uint32_t> selection);
std::uint64_t selected_total_chunks(std::span<const FileManifest> files, std::span<const std::uint32_t> selection);

// Process-wide; none or an empty text clears it. Stored as given: the URL is checked before use.
void set_web_seed_override(std::optional<std::string> url);
std::optional<std::string> web_seed_override();

}  // namespace quarn
