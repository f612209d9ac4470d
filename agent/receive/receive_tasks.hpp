#pragma once
// The receiver's blocking chunk jobs: seeding from a copy already on disk, storing a chunk rebuilt
// by forward error correction, and the final root from chaining values.
// Each runs to completion on one blocking-pool thread and owns what it was given.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "agent/fec/fec.hpp"
#include "agent/receive/chunk_commit.hpp"
#include "agent/sink/resume.hpp"
#include "agent/sink/sink.hpp"
#include "core/chunk_file.hpp"
#include "core/error.hpp"
#include "core/manifest.hpp"

namespace quarn {

// Copies into `partial` every chunk not yet held whose bytes in the file at `local_path` have the
// layer's chaining value, marks each and gives their indices, ascending. A missing file, a folder, a
// link or any failure only shortens the list. The caller guarantees the layer has chunk_count
// entries, at least 2 chunks and a power-of-two chunk size of at least 1 KiB.
std::vector<std::uint64_t> seed_from_local_copy(const std::filesystem::path& local_path, const FileManifest& manifest,
                                                std::span<const Hash32> cv_layer, ResumeJournal& journal,
                                                const PositionalFile& partial);

// Code "io_error" with "write chunk {i}: {error}" or "journal mark {i}: {error}".
std::expected<FecWriteTimes, FecFailure> store_fec_chunk(std::uint64_t index, std::span<const std::uint8_t> bytes,
                                                         std::uint64_t chunk_size, const PositionalFile& partial,
                                                         ReceivedCvs* cvs, ResumeJournal& journal);

// Fills the table's empty entries (`missing`) by reading those chunks through `reader`, then gives
// the file's BLAKE3 root from the chaining values. Needs at least two chunks. A read failure gives
// "cv read {i}: {error}".
Result<Hash32> rehash_received_file(std::vector<std::optional<Hash32>> table, std::span<const std::uint64_t> missing,
                                    const ChunkReader* reader);

}  // namespace quarn
