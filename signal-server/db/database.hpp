#pragma once
// The hub's database handle: a small lazy connection pool over one PostgreSQL address, or no pool
// when the address is absent or does not parse (the hub then runs without history).

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <pqxx/connection>

#include "core/error.hpp"
#include "signal-server/base/console.hpp"
#include "signal-server/db/db_probe.hpp"

namespace quarn::hub {

// At most `max_size` connections, opened on first use, handed out first come first served; a
// returned connection is reused while it is still open. Waiting has no time limit. `acquire` blocks
// its thread (a blocking-pool thread, never a runtime worker); `acquire_async` waits holding no
// thread, which is what request handlers use: a handler that held a blocking thread while it waited
// could leave none for the queries of the connections' holders, and the pool would never move again.
class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
 public:
  ConnectionPool(std::string conninfo, std::size_t max_size);
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // A borrowed connection, given back when the lease ends.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& o) noexcept = default;
    Lease& operator=(Lease&& o) noexcept;
    ~Lease();
    pqxx::connection& operator*() const { return *conn_; }
    pqxx::connection* operator->() const { return conn_.get(); }

   private:
    friend class ConnectionPool;
    Lease(std::shared_ptr<ConnectionPool> pool, std::unique_ptr<pqxx::connection> conn)
        : pool_(std::move(pool)), conn_(std::move(conn)) {}
    void give_back();
    std::shared_ptr<ConnectionPool> pool_;
    std::unique_ptr<pqxx::connection> conn_;
  };

  // Waits for a free connection or slot; opening a new connection can fail ("database connect: ...",
  // kind ConnectionLost: the database cannot be reached now).
  Result<Lease> acquire();
  // The same, waiting on the caller's executor; only the opening of a new connection runs on the
  // blocking pool.
  boost::asio::awaitable<Result<Lease>> acquire_async();

  std::size_t max_size() const { return max_size_; }
  const std::string& conninfo() const { return conninfo_; }
  std::size_t waiting() const;
  std::size_t open_connections() const;

 private:
  struct Waiter;
  // What a caller gets: an idle connection, or the right to open one (null).
  using Grant = std::unique_ptr<pqxx::connection>;
  void release(std::unique_ptr<pqxx::connection> conn);
  void hand_on(std::unique_lock<std::mutex>& lock, Grant grant);
  // Takes an idle connection or a free slot at once when nobody waits before the caller.
  std::optional<Grant> take_now();
  // A granted slot (null) becomes a new connection; a connection closed while idle is replaced.
  Result<Lease> open_granted(Grant grant);

  const std::string conninfo_;
  const std::size_t max_size_;
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<pqxx::connection>> idle_;
  std::deque<Waiter*> waiters_;
  std::size_t open_ = 0;  // connections open or being opened, idle ones included
};

// Set-up state that the database's users share beside the pool (schema creation and the like).
struct DbSetup {
  std::mutex mutex;
  bool done = false;
};

struct DbHandle {
  std::shared_ptr<ConnectionPool> pool;  // absent: database disabled
  std::shared_ptr<DbSetup> setup = std::make_shared<DbSetup>();
  std::shared_ptr<std::atomic<bool>> flag = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<DbProbe> probe;  // with the pool: the health check's look at the same address
};

// A failed statement: the server's five-character SQLSTATE, which is all a reply may show, and the
// driver's text, which may name values and goes to the log only.
struct PgError {
  ErrorKind kind = ErrorKind::Io;
  std::string sqlstate;
  std::string text;

  PgError() = default;
  PgError(ErrorKind k, std::string state, std::string message)
      : kind(k), sqlstate(std::move(state)), text(std::move(message)) {}
  // A step that failed before reaching the server (the blocking pool's own failure).
  explicit PgError(const Error& e) : kind(e.kind), sqlstate("XX000"), text(e.message) {}
};

template <class T>
using PgResult = std::expected<T, PgError>;

// The kind of a database call's failure: ConnectionLost when the connection could not be opened or
// broke under the statement (the database is down or out of reach, worth asking again later), Io
// for a statement the server refused. The object store never reports ConnectionLost, so a reply
// can tell a database outage by its kind alone.
ErrorKind pg_failure_kind(const std::exception& e);

inline constexpr std::size_t HUB_POOL_SIZE = 8;

// A libpq message without the line breaks and spaces it ends with.
std::string pg_trimmed(std::string message);

// Whether anything waits on a quiet connection's socket, where nothing was asked. A server that ends
// a connection (a restart, an idle limit) says goodbye or closes it, so there is something to read;
// anything else unasked for is just as well met with a fresh connection.
bool heard_while_idle(int fd);

// Checks the address with the PostgreSQL client's parser (URI or keyword=value form); gives the
// parser's message with any echoed piece of the address replaced by "<QUARN_PG>".
Result<void> check_pg_address(const std::string& address);

// Never fails and connects to nothing. A bad address prints
// "quarn-signal: bad QUARN_PG url: {error} (history disabled)" and gives a handle without a pool.
DbHandle open_database(const std::optional<std::string>& address, const Console& console,
                       std::size_t max_connections = HUB_POOL_SIZE);

}  // namespace quarn::hub
