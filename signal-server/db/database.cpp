#include "signal-server/db/database.hpp"

#include <libpq-fe.h>
#include <poll.h>

#include <functional>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/core.h>
#include <pqxx/except>

#include "core/runtime.hpp"

namespace quarn::hub {

namespace asio = boost::asio;

// A caller waiting for its turn: a thread on the condition variable, or a task whose completion is
// posted to its own executor.
struct ConnectionPool::Waiter {
  std::condition_variable cv;
  bool granted = false;
  Grant grant;
  std::function<void(Grant)> resume;
};

ConnectionPool::ConnectionPool(std::string conninfo, std::size_t max_size)
    : conninfo_(std::move(conninfo)), max_size_(max_size) {}

ConnectionPool::~ConnectionPool() {
  // Only tasks can still wait here (a thread's waiter keeps the pool alive); their calls are dropped.
  for (Waiter* w : waiters_) delete w;
}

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
    if (w->resume) {
      // The task's waiter lives in its completion; it goes with the call.
      auto resume = std::move(w->resume);
      delete w;
      resume(std::move(grant));
      return;
    }
    w->grant = std::move(grant);
    w->granted = true;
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
  if (conn && !conn->is_open()) conn.reset();
  if (!conn && open_ == 0) return;
  hand_on(lock, std::move(conn));
}

std::optional<ConnectionPool::Grant> ConnectionPool::take_now() {
  if (!waiters_.empty()) return std::nullopt;
  if (!idle_.empty()) {
    Grant grant = std::move(idle_.back());
    idle_.pop_back();
    return grant;
  }
  if (open_ < max_size_) {
    ++open_;
    return Grant();
  }
  return std::nullopt;
}

std::string pg_trimmed(std::string message) {
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  return message;
}

ErrorKind pg_failure_kind(const std::exception& e) {
  return dynamic_cast<const pqxx::broken_connection*>(&e) ? ErrorKind::ConnectionLost : ErrorKind::Io;
}

bool heard_while_idle(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) != 0;
}

namespace {

// An idle connection the server has not ended meanwhile. Without the check, the first statement on
// each pooled connection would fail after a database restart.
bool still_open(const pqxx::connection& c) { return c.is_open() && !heard_while_idle(c.sock()); }

}  // namespace

Result<ConnectionPool::Lease> ConnectionPool::acquire() {
  Grant grant;
  {
    std::unique_lock lock(mutex_);
    if (auto now = take_now()) {
      grant = std::move(*now);
    } else {
      Waiter me;
      waiters_.push_back(&me);
      me.cv.wait(lock, [&] { return me.granted; });
      grant = std::move(me.grant);
    }
  }
  return open_granted(std::move(grant));
}

asio::awaitable<Result<ConnectionPool::Lease>> ConnectionPool::acquire_async() {
  std::optional<Grant> now;
  {
    std::lock_guard lock(mutex_);
    now = take_now();
  }
  Grant grant;
  if (now) {
    grant = std::move(*now);
  } else {
    auto start = [self = shared_from_this()](auto handler) {
      struct Pending {
        decltype(handler) resume;
        asio::executor_work_guard<asio::associated_executor_t<decltype(handler)>> work;
      };
      auto ex = asio::get_associated_executor(handler);
      auto pending = std::make_shared<Pending>(Pending{std::move(handler), asio::make_work_guard(ex)});
      auto* w = new Waiter;
      w->resume = [pending](Grant g) {
        auto target = pending->work.get_executor();
        asio::post(target, [pending, g = std::move(g)]() mutable {
          std::move(pending->resume)(std::move(g));
          pending->work.reset();
        });
      };
      std::unique_lock lock(self->mutex_);
      // A connection may have come back between the first look and here.
      if (auto again = self->take_now()) {
        auto resume = std::move(w->resume);
        delete w;
        lock.unlock();
        resume(std::move(*again));
        return;
      }
      self->waiters_.push_back(w);
    };
    grant = co_await asio::async_initiate<decltype(asio::use_awaitable), void(Grant)>(std::move(start),
                                                                                    asio::use_awaitable);
  }
  if (grant && still_open(*grant)) co_return Lease(shared_from_this(), std::move(grant));
  // (Shared: the blocking pool takes copyable work.)
  auto open = [self = shared_from_this(), g = std::make_shared<Grant>(std::move(grant))] {
    return self->open_granted(std::move(*g));
  };
  co_return co_await spawn_blocking(std::move(open));
}

Result<ConnectionPool::Lease> ConnectionPool::open_granted(Grant grant) {
  if (grant && !still_open(*grant)) grant.reset();  // closed while idle: open a fresh one in its slot
  if (!grant) {
    try {
      grant = std::make_unique<pqxx::connection>(conninfo_);
    } catch (const std::exception& e) {
      std::unique_lock lock(mutex_);
      hand_on(lock, nullptr);
      return fail(ErrorKind::ConnectionLost, "database connect: " + pg_trimmed(e.what()));
    }
  }
  return Lease(shared_from_this(), std::move(grant));
}

namespace {

// libpq quotes the pieces of the address it complains about; a piece may hold the password.
std::string hide_echoed_address(std::string msg) {
  msg = pg_trimmed(std::move(msg));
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
  std::string msg = err ? err : "out of memory";
  if (err) PQfreemem(err);
  return fail(ErrorKind::Invalid, hide_echoed_address(std::move(msg)));
}

DbHandle open_database(const std::optional<std::string>& address, const Console& console,
                       std::size_t max_connections) {
  DbHandle handle;
  if (!address) return handle;
  if (auto ok = check_pg_address(*address); !ok) {
    console.err(fmt::format("quarn-signal: bad QUARN_PG url: {} (history disabled)", ok.error().message));
    return handle;
  }
  handle.pool = std::make_shared<ConnectionPool>(*address, max_connections);
  handle.probe = std::make_shared<DbProbe>(*address);
  return handle;
}

}  // namespace quarn::hub
