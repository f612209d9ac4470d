/*
 * Lends PostgreSQL connections from a bounded pool, built only for an address that libpq can
 * parse. acquire turns a grant into a Lease, and the Lease's end sends the connection through
 * release and hand_on to a waiter or the idle list. A null grant is the right to open a
 * connection, so open_ counts slots taken, including those still connecting. mutex_ guards the
 * queue, the idle list and that count, but is not held while connecting.
 */
#include "signal-server/database.hpp"

#include <libpq-fe.h>

#include <fmt/core.h>
#include <pqxx/except>

namespace quarn::hub {

struct ConnectionPool::Waiter {
  std::condition_variable cv;
  // Kept apart from `grant`, since a null grant is also a valid answer.
  bool granted = false;
  Grant grant;
};

ConnectionPool::ConnectionPool(std::string conninfo, std::size_t max_size)
    : conninfo_(std::move(conninfo)), max_size_(max_size) {}

ConnectionPool::~ConnectionPool() = default;

ConnectionPool::Lease& ConnectionPool::Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    give_back();
    pool_ = std::move(o.pool_);
    conn_ = std::move(o.conn_);
  }
  return *this;
}

ConnectionPool::Lease::~Lease() { give_back(); }

void ConnectionPool::Lease::give_back() {
  if (pool_) pool_->release(std::move(conn_));
  // Makes a second give_back do nothing, so each loan is returned once.
  pool_.reset();
}

std::size_t ConnectionPool::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

std::size_t ConnectionPool::open_connections() const {
  std::lock_guard lock(mutex_);
  return open_;
}

// Gives a connection (or a free slot, when `grant` is null) to the longest waiter, else keeps it.
void ConnectionPool::hand_on(std::unique_lock<std::mutex>& lock, Grant grant) {
  if (!waiters_.empty()) {
    Waiter* w = waiters_.front();
    waiters_.pop_front();
    w->grant = std::move(grant);
    w->granted = true;
    // Notified under the lock: the Waiter lives on the waiting thread's stack and must not vanish
    // before this call ends.
    w->cv.notify_one();
    return;
  }
  if (grant)
    idle_.push_back(std::move(grant));
  else
    --open_;
  (void)lock;
}

void ConnectionPool::release(std::unique_ptr<pqxx::connection> conn) {
  std::unique_lock lock(mutex_);
  // A broken connection becomes a bare slot, which a waiter can use to open its own.
  if (conn && !conn->is_open()) conn.reset();
  if (!conn && open_ == 0) return;
  hand_on(lock, std::move(conn));
}

Result<ConnectionPool::Lease> ConnectionPool::acquire() {
  Grant grant;
  {
    std::unique_lock lock(mutex_);
    // Newcomers queue behind existing waiters even when something is free, which keeps the order
    // of arrival.
    if (waiters_.empty() && !idle_.empty()) {
      grant = std::move(idle_.back());
      idle_.pop_back();
    } else if (waiters_.empty() && open_ < max_size_) {
      // Counted before connecting: with a maximum of 2 and one open, two simultaneous callers
      // cannot both open another.
      ++open_;
    } else {
      Waiter me;
      waiters_.push_back(&me);
      me.cv.wait(lock, [&] { return me.granted; });
      grant = std::move(me.grant);
    }
  }
  if (grant && !grant->is_open()) grant.reset();  // closed while idle: open a fresh one in its slot
  if (!grant) {
    try {
      grant = std::make_unique<pqxx::connection>(conninfo_);
    } catch (const std::exception& e) {
      std::unique_lock lock(mutex_);
      // The failed slot moves on, or the next waiter could sleep forever.
      hand_on(lock, nullptr);
      std::string msg = e.what();
      while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
      return fail(ErrorKind::Io, "database connect: " + msg);
    }
  }
  return Lease(shared_from_this(), std::move(grant));
}

namespace {

// libpq quotes the pieces of the address it complains about; a piece may hold the password.
std::string hide_echoed_address(std::string msg) {
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
  if (msg.starts_with("unterminated quoted string")) return "unterminated quoted connection parameter value";
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const auto open = msg.find('"', pos);
    const auto close = open == std::string::npos ? std::string::npos : msg.find('"', open + 1);
    if (close == std::string::npos) {
      out += msg.substr(pos);
      return out;
    }
    const auto inner = msg.substr(open + 1, close - open - 1);
    out += msg.substr(pos, open + 1 - pos);
    // Quoted syntax marks stay, other pieces are masked: `missing "=" after "abc"` becomes
    // `missing "=" after "<QUARN_PG>"`.
    out += (inner == "=" || inner == "]") ? inner : "<QUARN_PG>";
    out += '"';
    pos = close + 1;
  }
}

}  // namespace

Result<void> check_pg_address(const std::string& address) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(address.c_str(), &err);
  if (opts) {
    PQconninfoFree(opts);
    return {};
  }
  // libpq leaves err null when it runs out of memory.
  std::string msg = err ? err : "out of memory";
  if (err) PQfreemem(err);
  return fail(ErrorKind::Invalid, hide_echoed_address(std::move(msg)));
}

DbHandle open_database(const std::optional<std::string>& address, const Console& console,
                       std::size_t max_connections) {
  DbHandle handle;
  if (!address) return handle;
  // Checks syntax only; an unreachable server shows up later, in acquire.
  if (auto ok = check_pg_address(*address); !ok) {
    console.err(fmt::format("quarn-signal: bad QUARN_PG url: {} (history disabled)", ok.error().message));
    return handle;
  }
  handle.pool = std::make_shared<ConnectionPool>(*address, max_connections);
  return handle;
}

}  // namespace quarn::hub
