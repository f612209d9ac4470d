#pragma once
// Statements of the cloud on a blocking-pool thread with a connection of the hub's pool.
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <pqxx/connection>

#include "core/runtime.hpp"
#include "signal-server/cloud/cloud_db.hpp"

namespace quarn::hub {

// cloud_db fails only with internal errors; their component error travels on as it is.
inline Error internal_error_of(CloudError e) {
  if (auto* internal = std::get_if<CloudError::Internal>(&e.detail)) return std::move(internal->error);
  return Error(ErrorKind::Other, "cloud db");
}

// Runs `job` with a cloud connection on a blocking-pool thread. The wait for the connection holds no
// thread (the holders' statements need them); the first caller of a process creates the tables
// first.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&, pqxx::connection&>> with_cloud_connection(const CloudConfig& config, F job) {
  using R = std::invoke_result_t<F&, pqxx::connection&>;
  std::optional<ConnectionPool::Lease> leased;
  if (!config.schema_ready.ready.load(std::memory_order_acquire)) {
    auto lease = co_await cloud_db(config);
    if (!lease) co_return R(std::unexpected(internal_error_of(std::move(lease.error()))));
    leased = std::move(*lease);
  } else {
    auto lease = co_await config.db->acquire_async();
    if (!lease) co_return R(std::unexpected(std::move(lease.error()).context("pg pool")));
    leased = std::move(*lease);
  }
  // (Shared: the blocking pool takes copyable work.)
  auto work = [lease = std::make_shared<ConnectionPool::Lease>(std::move(*leased)), job = std::move(job)]() mutable -> R {
    return job(**lease);
  };
  auto out = co_await spawn_blocking(std::move(work));
  co_return out;
}

}  // namespace quarn::hub
