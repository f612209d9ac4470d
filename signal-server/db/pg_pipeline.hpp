#pragma once
// Single statements that no thread waits for: a few PostgreSQL connections in pipeline mode, each
// carrying many statements at once. The task that asks sends its statement from its own thread and
// is resumed when the answer has been read; no blocking-pool thread is held meanwhile. Meant for the
// hot lookups of request handlers; transactions and multi-statement work stay on ConnectionPool.

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "signal-server/db/database.hpp"
#include "signal-server/db/detail/pg_text.hpp"

namespace quarn::hub {

// A statement's rows, each value as text; a NULL is absent.
using PgRow = std::vector<std::optional<std::string>>;
using PgRows = std::vector<PgRow>;

// Statements a connection may have sent and not yet had answered; more wait their turn.
inline constexpr std::size_t PG_PIPELINE_DEPTH = 32;
inline constexpr std::size_t PG_PIPELINE_CONNECTIONS = 4;

class PgPipeline : public std::enable_shared_from_this<PgPipeline> {
 public:
  PgPipeline(std::string conninfo, std::size_t connections = PG_PIPELINE_CONNECTIONS);
  ~PgPipeline();
  PgPipeline(const PgPipeline&) = delete;
  PgPipeline& operator=(const PgPipeline&) = delete;

  // Runs `sql` (one statement, prepared once per connection) with text parameters, an absent one
  // as NULL. The outer error is a connection that could not be opened ("database connect: ...");
  // the inner one is the statement's own failure, or 08006 when the connection was lost before its
  // answer came.
  boost::asio::awaitable<Result<PgResult<PgRows>>> query(std::string sql, PgParams params);

  // Connections open now (tests).
  std::size_t open_connections() const;

 private:
  struct Conn;
  std::shared_ptr<Conn> pick(const boost::asio::any_io_executor& ex);

  const std::string conninfo_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Conn>> conns_;  // made on first use, on the first caller's runtime
  const std::size_t count_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace quarn::hub
