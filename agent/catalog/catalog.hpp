#pragma once
// The sender's live offer: files appear at once as pending entries (name, path, size) and become
// hashed in place when the hashing pool has their root hash (and, for files of two chunks or more,
// each chunk's chaining value). Front ends add folders and files, the
// pool completes them, and every sender session snapshots the list whenever the change signal moves.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/async/change_signal.hpp"
#include "core/chunk_file.hpp"
#include "core/error.hpp"
#include "core/manifest.hpp"
#include "signal/limits.hpp"

namespace quarn {

// Every receiver refuses a catalog with more files (and more empty folders) than this.
inline constexpr std::size_t MAX_CATALOG_ENTRIES = 4096;

// Smallest of 4, 8 and 16 MiB that keeps the file at or below 2^22 chunks (16 MiB above that).
std::uint64_t chunk_size_for(std::uint64_t size);
// ceil(size / chunk_size); 0 for an empty file.
std::uint64_t chunk_count_for(std::uint64_t size, std::uint64_t chunk_size);

// The text after the last '/' or '\' of a path (the whole text when it has neither).
std::string catalog_file_name(std::string_view path);

struct PendingEntry {
  std::uint64_t key = 0;
  std::string name;
  std::string rel_path;
  std::uint64_t size = 0;  // as the metadata gave it when the file was added
  // Milliseconds of hashing left; -1 until the hasher has an estimate.
  std::shared_ptr<std::atomic<std::int64_t>> hash_eta_ms;
  // Set when hashing failed; the entry then never becomes hashed but keeps its position, since
  // selections address files by index.
  std::string error;
  std::filesystem::path path;  // where the file was found on this machine
};

struct HashedEntry {
  std::uint64_t key = 0;
  std::shared_ptr<const ChunkReader> reader;  // the file opened for sending
  FileManifest manifest;
  std::shared_ptr<const std::vector<Hash32>> cvs;  // each chunk's chaining value; null when hashed whole
  std::filesystem::path path;                      // where the file was found on this machine
};

using CatalogEntry = std::variant<PendingEntry, HashedEntry>;

// A file's path inside the transfer (its bare name for a file offered by itself) -> URL of a
// byte-identical copy. Two files of one name in different folders have two keys, so neither is
// offered the other's copy (every fetched chunk is checked against its hash anyway).
using WebSeedTable = std::map<std::string, std::string, std::less<>>;

struct SharedCatalog {
  mutable std::mutex entries_mutex;
  std::vector<CatalogEntry> catalog_entries;  // in the order added
  mutable std::mutex dirs_mutex;
  std::vector<std::string> empty_dirs;  // relative paths, no two equal
  std::atomic<std::uint64_t> next_key{0};
  ChangeSignal change_signal;
  // The offer's own web seeds, so two offers of one process never name each other's copies.
  mutable std::mutex seeds_mutex;
  WebSeedTable web_seeds;
};

std::shared_ptr<SharedCatalog> new_shared_catalog();

// One file for the hashing pool: the entry's key and the path to open.
struct HashJob {
  std::uint64_t key = 0;
  std::filesystem::path path;
};

// What walking the offered paths found: files with their paths inside the transfer ("" for a file
// offered by itself), folders below which nothing was found, and notices for skipped children.
struct WalkedFile {
  std::filesystem::path path;
  std::string rel_path;
};
struct SendWalk {
  std::vector<WalkedFile> files;
  std::vector<std::string> empty_dirs;
  std::vector<std::string> skipped;  // "Photos/link (symlink)", ...
};

// Appends one offered path: a folder walked depth-first in byte order of names (links inside it
// never followed, unusable children skipped with a notice), or a single regular file. Fails with a
// text for the user (the offered path first); what was appended before a failure stays.
Result<void> walk_send_path(const std::filesystem::path& root, SendWalk& walk);

struct CatalogAddition {
  std::vector<HashJob> jobs;          // for run_hash_pool, in walk order
  std::vector<std::string> skipped;   // for the user: "Photos/link (symlink)", ...
};

// Adds a folder (walked depth-first in byte order of names) or a single file to the catalog. Fails
// with a text for the user and then adds nothing.
Result<CatalogAddition> build_send_catalog(SharedCatalog& catalog, const std::filesystem::path& root);

// What front ends list, one per entry in catalog order.
struct EntryView {
  std::uint64_t key = 0;
  std::uint64_t size = 0;
  std::uint64_t hash_eta_ms = 0;
  std::string name;
  std::string rel_path;
  bool pending = false;
  std::string error;  // non-empty when hashing failed (the entry stays pending)
};

// The manifests to offer: hashed entries as hashed; pending (and failed) ones with their geometry
// from the added size, a zero root and the current estimate.
std::vector<FileManifest> snapshot_file_entries(const SharedCatalog& catalog);
std::vector<EntryView> catalog_snapshot(const SharedCatalog& catalog);
// The offered file: its path inside the transfer (its name for a file offered by itself) and
// where it was found on this machine.
struct OfferedFilePath {
  std::string key;
  std::filesystem::path path;
};
// One per entry whose local path is known and whose hashing did not fail, in catalog order.
std::vector<OfferedFilePath> offered_file_paths(const SharedCatalog& catalog);
// Replaces the offer's web-seed table whole; a copy of it.
void set_catalog_web_seeds(SharedCatalog& catalog, WebSeedTable table);
WebSeedTable catalog_web_seeds(const SharedCatalog& catalog);
// A copy of the empty-folder paths, in order.
std::vector<std::string> clone_shared_list(const SharedCatalog& catalog);
// The open file of entry `index` once it is hashed; null while pending, after a failure or past the end.
std::shared_ptr<const ChunkReader> entry_reader(const SharedCatalog& catalog, std::size_t index);

// Removes every entry larger than `limit` bytes; gives the removed (name, size) pairs in order.
std::vector<std::pair<std::string, std::uint64_t>> remove_oversized_entries(SharedCatalog& catalog,
                                                                            std::uint64_t limit);

// The notice for a file the plan does not allow.
std::string plan_limit_notice(std::string_view name, std::uint64_t size, std::string_view plan, std::uint64_t limit);
// The account's per-file plan limit applied to an offer: with a limit known and not 0, every entry
// larger than it leaves the catalog and one notice per entry is appended to `notices`; without one
// nothing changes. The first form takes the limit the hub last announced over signalling.
void apply_plan_size_limit(SharedCatalog& catalog, std::vector<std::string>& notices);
void apply_plan_size_limit(SharedCatalog& catalog, std::vector<std::string>& notices,
                           const std::optional<HubPlan>& plan);

namespace detail {
// Position of the entry with `key`, or the entry count when there is none; entries_mutex held.
std::size_t find_entry(const SharedCatalog& catalog, std::uint64_t key);
}  // namespace detail

}  // namespace quarn
