#include "signal-server/store.hpp"

#include <memory>
#include <mutex>

#include "signal-server/database.hpp"

namespace quarn::hub {

Result<std::uint64_t> import_sqlite_history(const std::string& pg_url, const std::string& path) {
  (void)pg_url;
  return fail(ErrorKind::Other, "importing " + path + ": this hub build has no history import");
}

// Only the database handle for now; the sessions table and retention come with the store itself.
void open_history_store(const std::optional<std::string>& pg_url, Runtime& rt, const Console& console) {
  (void)rt;
  if (!pg_url) return;
  static std::mutex m;
  static std::unique_ptr<DbHandle> handle;
  std::lock_guard lock(m);
  handle = std::make_unique<DbHandle>(open_database(pg_url, console, HISTORY_POOL_SIZE));
}

}  // namespace quarn::hub
