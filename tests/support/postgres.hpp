#pragma once
// A throw-away PostgreSQL 15 cluster on a free loopback port: initdb and pg_ctl as the postgres user,
// listening on 127.0.0.1 only, durability off. One database and one password role for the test.

#include <cstdint>
#include <memory>
#include <string>

#include "tests/support/process.hpp"

namespace quarn::testing {

class PostgresCluster {
 public:
  // Starts the cluster; on failure error() says why and url() is empty.
  PostgresCluster();
  ~PostgresCluster();
  PostgresCluster(const PostgresCluster&) = delete;
  PostgresCluster& operator=(const PostgresCluster&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  // postgresql://quarn:<password>@127.0.0.1:<port>/quarn
  std::string url() const;
  // The same database over the server's Unix socket, which a program inside a network namespace
  // reaches as well (the socket lives in the file system, not on the loopback of one namespace).
  std::string socket_url() const;
  std::uint16_t port() const { return port_; }

  // Runs SQL through psql as the superuser; gives psql's exit code and output.
  CommandResult psql(const std::string& sql) const;

  // Stops the server (fast shutdown) and starts it again on the same port and data; true on success.
  bool stop();
  bool start();
  // Why the last start() failed: pg_ctl's output and the server's log.
  const std::string& start_failure() const { return start_failure_; }

 private:
  std::string dir_;
  std::string password_;
  std::uint16_t port_ = 0;
  bool started_ = false;
  std::string start_options_;
  std::string error_;
  std::string start_failure_;
};

}  // namespace quarn::testing
