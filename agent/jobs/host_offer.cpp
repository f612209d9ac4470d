/*
 * Edits the entries and empty folders of a shared catalog. Adding gathers hash jobs, which the
 * caller then passes to the background hashing as a separate step. The two single removals share
 * one erase helper and differ only in how they find the entry. Removing and clearing change the
 * lists under their mutexes and move the change signal once the locks are released; a removal that
 * finds nothing returns before the signal.
 */
#include "agent/jobs/host_offer.hpp"

#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "agent/catalog/hash_pool.hpp"
#include "core/runtime.hpp"

namespace quarn {

namespace asio = boost::asio;

Result<CatalogAddition> add_offer_paths(SharedCatalog& catalog, const std::vector<std::filesystem::path>& paths) {
  CatalogAddition all;
  for (const auto& path : paths) {
    auto added = build_send_catalog(catalog, path);
    if (!added) return std::unexpected(std::move(added.error()));
    all.jobs.insert(all.jobs.end(), std::make_move_iterator(added->jobs.begin()),
                    std::make_move_iterator(added->jobs.end()));
    all.skipped.insert(all.skipped.end(), std::make_move_iterator(added->skipped.begin()),
                       std::make_move_iterator(added->skipped.end()));
  }
  return all;
}

void hash_offer_in_background(const asio::any_io_executor& executor, std::shared_ptr<SharedCatalog> catalog,
                              std::vector<HashJob> jobs) {
  if (jobs.empty()) return;
  // The lambda captures nothing and takes both values as parameters, so the coroutine frame owns
  // them after this function has returned and the lambda itself is gone.
  auto hashing = [](std::shared_ptr<SharedCatalog> catalog, std::vector<HashJob> jobs) -> asio::awaitable<void> {
    // A file that cannot be hashed stays pending with its error; the pool's own failure leaves
    // the rest pending the same way, which the sender reports when such a file is selected.
    auto op = spawn_blocking([catalog, jobs = std::move(jobs)]() mutable { return run_hash_pool(catalog, std::move(jobs)); },
                             "hashing the offer", ErrorKind::Io);
    (void)co_await std::move(op);
  };
  asio::co_spawn(executor, hashing(std::move(catalog), std::move(jobs)), asio::detached);
}

namespace {

// The entry at `index` out of the catalog (entries_mutex held); its name.
std::string erase_entry(SharedCatalog& catalog, std::size_t index) {
  const CatalogEntry& e = catalog.catalog_entries[index];
  const auto* p = std::get_if<PendingEntry>(&e);
  // The name is copied out before the erase, which leaves the reference to the entry dangling.
  std::string name = p ? p->name : std::get<HashedEntry>(e).manifest.name;
  catalog.catalog_entries.erase(catalog.catalog_entries.begin() + static_cast<std::ptrdiff_t>(index));
  return name;
}

}  // namespace

Result<std::string> remove_offer_entry(SharedCatalog& catalog, std::size_t index) {
  std::string name;
  {
    std::lock_guard lock(catalog.entries_mutex);
    if (index >= catalog.catalog_entries.size())
      return fail(ErrorKind::NotFound, "no file at index " + std::to_string(index));
    name = erase_entry(catalog, index);
  }
  catalog.change_signal.bump();
  return name;
}

Result<std::string> remove_offer_key(SharedCatalog& catalog, std::uint64_t key) {
  std::string name;
  {
    std::lock_guard lock(catalog.entries_mutex);
    // Lookup and erase share one lock, so no other holder of the mutex can shift the index in
    // between. A result at or past the size means no entry has the key.
    const std::size_t at = detail::find_entry(catalog, key);
    if (at >= catalog.catalog_entries.size())
      return fail(ErrorKind::NotFound, "no file with key " + std::to_string(key));
    name = erase_entry(catalog, at);
  }
  catalog.change_signal.bump();
  return name;
}

std::size_t clear_offer(SharedCatalog& catalog) {
  std::size_t removed = 0;
  {
    std::lock_guard lock(catalog.entries_mutex);
    // Counted before the clear, and files only: 3 files and 2 empty folders give 3.
    removed = catalog.catalog_entries.size();
    catalog.catalog_entries.clear();
  }
  {
    // Taken after entries_mutex is released, so the two are not held together here; the single
    // signal follows both clears.
    std::lock_guard lock(catalog.dirs_mutex);
    catalog.empty_dirs.clear();
  }
  catalog.change_signal.bump();
  return removed;
}

}  // namespace quarn
