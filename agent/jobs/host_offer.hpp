#pragma once
// The edits a front end makes to a host's shared offer while it is served: paths added (listed at
// once, hashed on the blocking pool afterwards), one file removed by its catalog index, or all of
// them. Each change moves the catalog's change signal, so every receiver connected gets the update.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "agent/catalog/catalog.hpp"
#include "core/error.hpp"

namespace quarn {

// Adds each path (a folder walked, or one file) in order; the hashing jobs of all of them and the
// notices of skipped children. A path that cannot be offered fails the call with its text (kind
// Invalid); the paths before it stay added.
Result<CatalogAddition> add_offer_paths(SharedCatalog& catalog, const std::vector<std::filesystem::path>& paths);

// Hashes the added files on the blocking pool, without waiting for them; the entries turn hashed in
// place (an entry removed meanwhile is skipped).
void hash_offer_in_background(const boost::asio::any_io_executor& executor, std::shared_ptr<SharedCatalog> catalog,
                              std::vector<HashJob> jobs);

// Removes the file at `index`; its name, or "no file at index N" (kind NotFound).
Result<std::string> remove_offer_entry(SharedCatalog& catalog, std::size_t index);

// Removes the file whose entry has `key` (a key stays its entry's while others go, where an index
// moves); its name, or "no file with key N" (kind NotFound).
Result<std::string> remove_offer_key(SharedCatalog& catalog, std::uint64_t key);

// Removes every file and empty folder; how many files went.
std::size_t clear_offer(SharedCatalog& catalog);

}  // namespace quarn
