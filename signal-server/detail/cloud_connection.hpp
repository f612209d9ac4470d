#pragma once
// Statements of the cloud on one blocking-pool thread together with the wait for their connection.
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <pqxx/connection>

#include "core/runtime.hpp"
#include "signal-server/cloud_db.hpp"

namespace quarn::hub {

// cloud_db fails only with internal errors; their component error travels on as it is.
inline Error internal_error_of(CloudError e) {
  if (auto* internal = std::get_if<CloudError::Internal>(&e.detail)) return std::move(internal->error);
  return Error(ErrorKind::Other, "cloud db");
}

// Runs `job` with a cloud connection on one blocking-pool thread, the wait for a free connection
// included: a holder of a connection never waits for a thread that a waiter for a connection holds.
// Only the first caller of a process goes through cloud_db's table creation first.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&, pqxx::connection&>> with_cloud_connection(const CloudConfig& config, F job) {
  using R = std::invoke_result_t<F&, pqxx::connection&>;
  if (!config.schema_ready.ready.load(std::memory_order_acquire)) {
    auto lease = co_await cloud_db(config);
    if (!lease) co_return R(std::unexpected(internal_error_of(std::move(lease.error()))));
  }
  auto work = [pool = config.db, job = std::move(job)]() mutable -> R {
    auto lease = pool->acquire();
    if (!lease) return R(std::unexpected(std::move(lease.error()).context("pg pool")));
    return job(**lease);
  };
  auto out = co_await spawn_blocking(std::move(work));
  co_return out;
}

}  // namespace quarn::hub
