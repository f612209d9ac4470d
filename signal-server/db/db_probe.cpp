#include "signal-server/db/db_probe.hpp"

#include <libpq-fe.h>

#include <memory>

#include <fmt/core.h>

#include "signal-server/db/database.hpp"

namespace quarn::hub {

DbProbe::DbProbe(std::string conninfo, std::chrono::milliseconds reuse)
    : conninfo_(std::move(conninfo)), reuse_(reuse) {}

Result<void> DbProbe::attempt() const {
  // The address may be a URI or keyword=value text: given as dbname and expanded, with the bound
  // after it so that it wins over any connect_timeout of the address.
  const std::string bound = std::to_string(DB_PROBE_CONNECT_SECS);
  const char* const keys[] = {"dbname", "connect_timeout", nullptr};
  const char* const values[] = {conninfo_.c_str(), bound.c_str(), nullptr};
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdbParams(keys, values, 1), &PQfinish);
  if (!conn) return fail(ErrorKind::ConnectionLost, "database connect: out of memory");
  if (PQstatus(conn.get()) != CONNECTION_OK)
    return fail(ErrorKind::ConnectionLost, "database connect: " + pg_trimmed(PQerrorMessage(conn.get())));
  return {};
}

Result<void> DbProbe::check() {
  std::unique_lock turn(attempt_mutex_, std::try_to_lock);
  {
    std::lock_guard lock(last_mutex_);
    const bool fresh = last_ && std::chrono::steady_clock::now() - last_at_ < reuse_;
    if (last_ && (fresh || !turn.owns_lock())) return *last_;
  }
  if (!turn.owns_lock()) turn.lock();  // the first answer of all: wait for the attempt under way
  {
    std::lock_guard lock(last_mutex_);
    if (last_ && std::chrono::steady_clock::now() - last_at_ < reuse_) return *last_;
  }
  Result<void> out = attempt();
  std::lock_guard lock(last_mutex_);
  last_ = out;
  last_at_ = std::chrono::steady_clock::now();
  return out;
}

}  // namespace quarn::hub
