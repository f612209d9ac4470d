#include "signal-server/db/pg_pipeline.hpp"

#include <libpq-fe.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <unordered_map>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/blocking_pool.hpp"
#include "core/runtime.hpp"
#include "signal-server/db/detail/pg_text.hpp"

namespace quarn::hub {

namespace asio = boost::asio;

namespace {

using Outcome = Result<PgResult<PgRows>>;

struct Statement {
  std::string sql;
  PgParams params;
  std::function<void(Outcome)> done;
  std::optional<PgResult<PgRows>> outcome;
  // What the connection reads next for it: the PREPARE's result and the null after it when the
  // statement was first prepared with it, its own result, the null that ends it, the sync.
  enum class Phase { Prepared, PreparedEnd, Result, End, Sync } phase = Phase::Result;
};

// The driver's text on one line, as the pooled path gives it.
std::string trimmed(const char* text) { return one_line(text ? text : ""); }

// Kinds as the driver's exceptions give them: integrity violations are conflicts.
PgError error_of(const PGresult* r) {
  std::string state = trimmed(PQresultErrorField(r, PG_DIAG_SQLSTATE));
  if (state.size() != 5) state = "XX000";
  const auto kind = state.starts_with("23") ? ErrorKind::Conflict : ErrorKind::Io;
  return PgError(kind, std::move(state), trimmed(PQresultErrorMessage(r)));
}

PgRows rows_of(const PGresult* r) {
  PgRows rows;
  const int n = PQntuples(r);
  const int cols = PQnfields(r);
  rows.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    PgRow row;
    row.reserve(static_cast<std::size_t>(cols));
    for (int c = 0; c < cols; ++c) {
      if (PQgetisnull(r, i, c)) row.emplace_back(std::nullopt);
      else row.emplace_back(std::string(PQgetvalue(r, i, c), static_cast<std::size_t>(PQgetlength(r, i, c))));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// The runtime under a task's executor: a connection's waits run on any of its threads, never in the
// first caller's strand.
asio::any_io_executor base_executor(const asio::any_io_executor& ex) {
  if (const auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) return s->get_inner_executor();
  if (const auto* s = ex.target<asio::strand<asio::any_io_executor>>()) return s->get_inner_executor();
  return ex;
}

struct PgFinish {
  void operator()(PGconn* c) const { PQfinish(c); }
};
using PgConnPtr = std::unique_ptr<PGconn, PgFinish>;

}  // namespace

// One connection. Its steps (a statement to send, the socket ready) run one at a time: a thread
// that brings a step while another runs leaves it in the mailbox for that one and goes on at once.
// The socket is watched (through a copy of libpq's descriptor) only while statements are out, so an
// idle connection holds nothing of the runtime's and may outlive it.
struct PgPipeline::Conn : std::enable_shared_from_this<PgPipeline::Conn> {
  Conn(std::string address, const asio::any_io_executor& ex) : conninfo(std::move(address)), base(ex) {}
  ~Conn() { close(); }

  const std::string conninfo;
  const asio::any_io_executor base;
  std::mutex box_mutex;
  std::deque<std::function<void()>> box;  // steps waiting for the one running
  bool running = false;
  std::vector<std::pair<std::function<void(Outcome)>, Outcome>> telling;  // callers to tell after a step
  PgConnPtr pg;
  std::unique_ptr<asio::posix::stream_descriptor> sock;
  std::uint64_t generation = 0;  // of `sock`: a wait on an earlier one changes nothing
  bool connecting = false;
  bool reading = false;
  bool writing = false;
  std::deque<Statement> waiting;
  std::deque<Statement> sent;
  std::unordered_map<std::string, std::string> prepared;  // statement text → its name here
  std::uint64_t names = 0;
  std::atomic<bool> open{false};

  // A wait on the socket. The runtime drops a wait unrun only when it is going away: the connection
  // then closes while the runtime can still take the descriptor back.
  struct Watch {
    std::shared_ptr<Conn> conn;
    std::uint64_t generation;
    void (Conn::*then)(std::uint64_t, boost::system::error_code);
    Watch(std::shared_ptr<Conn> c, std::uint64_t g, void (Conn::*f)(std::uint64_t, boost::system::error_code))
        : conn(std::move(c)), generation(g), then(f) {}
    Watch(Watch&&) noexcept = default;
    Watch& operator=(Watch&&) = delete;
    ~Watch() {
      if (conn) conn->abandon();
    }
    void operator()(boost::system::error_code ec) {
      auto c = std::move(conn);
      auto then_ = then;
      auto gen = generation;
      c->serial([c, then_, gen, ec] { ((*c).*then_)(gen, ec); });
    }
  };

  // Runs `step` now when no other step runs, with the steps others leave meanwhile; else leaves it.
  // Each step's callers are told once it has finished.
  void serial(std::function<void()> step) {
    {
      std::lock_guard lock(box_mutex);
      box.push_back(std::move(step));
      if (running) return;
      running = true;
    }
    std::function<void()> next;
    for (;;) {
      {
        std::lock_guard lock(box_mutex);
        if (box.empty()) {
          running = false;
          return;
        }
        next = std::move(box.front());
        box.pop_front();
      }
      next();
      next = nullptr;
      auto tell = std::move(telling);
      telling.clear();
      bool kept = true;
      {
        // Told with the turn given up when nothing else waits, so that another thread can take the
        // next step meanwhile.
        std::lock_guard lock(box_mutex);
        if (box.empty()) running = kept = false;
      }
      for (auto& [done, outcome] : tell) done(std::move(outcome));
      if (!kept) return;
    }
  }

  void tell(Statement& s, Outcome outcome) {
    if (s.done) telling.emplace_back(std::move(s.done), std::move(outcome));
  }

  void submit(Statement s) {
    waiting.push_back(std::move(s));
    pump();
  }

  void connect() {
    connecting = true;
    auto self = shared_from_this();
    // The runtime keeps running until the opening has been told.
    asio::any_io_executor guard = asio::prefer(base, asio::execution::outstanding_work.tracked);
    blocking_pool().post([self, guard = std::move(guard)]() mutable {
      PgConnPtr c(PQconnectdb(self->conninfo.c_str()));
      std::string why;
      if (!c) why = "out of memory";
      else if (PQstatus(c.get()) != CONNECTION_OK || PQsetnonblocking(c.get(), 1) != 0 ||
               PQenterPipelineMode(c.get()) != 1)
        why = pg_trimmed(PQerrorMessage(c.get()));  // as the pool's "database connect: " gives it
      if (!why.empty()) c.reset();
      asio::post(self->base, [self, c = std::move(c), why = std::move(why), guard = std::move(guard)]() mutable {
        auto opened = std::make_shared<PgConnPtr>(std::move(c));
        self->serial([self, opened, why] { self->connected(std::move(*opened), why); });
        guard = nullptr;
      });
    });
  }

  void connected(PgConnPtr c, const std::string& why) {
    connecting = false;
    if (!c) {
      for (auto& s : waiting) tell(s, Outcome(fail(ErrorKind::Io, "database connect: " + why)));
      waiting.clear();
      return;
    }
    pg = std::move(c);
    open = true;
    pump();
  }

  // Sends what waits while the connection has room, then makes sure the answers are read.
  void pump() {
    if (!pg) {
      if (!connecting && !waiting.empty()) connect();
      return;
    }
    // A quiet connection the server ended meanwhile is replaced, so a restarted server costs no statement.
    if (sent.empty() && !waiting.empty() && heard_while_idle(PQsocket(pg.get()))) {
      close();
      connect();
      return;
    }
    bool queued = false;
    while (!waiting.empty() && sent.size() < PG_PIPELINE_DEPTH) {
      Statement s = std::move(waiting.front());
      waiting.pop_front();
      const int n = static_cast<int>(s.params.size());
      // A statement first seen here is prepared in the same segment: should the PREPARE fail, the
      // statement is skipped and answers with the PREPARE's error.
      auto name = prepared.find(s.sql);
      if (name == prepared.end()) {
        std::string fresh = "quarn_q" + std::to_string(names++);
        const bool ok = PQsendPrepare(pg.get(), fresh.c_str(), s.sql.c_str(), n, nullptr);
        name = prepared.emplace(s.sql, std::move(fresh)).first;
        s.phase = Statement::Phase::Prepared;
        if (!ok) {
          sent.push_back(std::move(s));
          return lost(trimmed(PQerrorMessage(pg.get())));
        }
      }
      const auto values = detail::param_pointers(s.params);
      const bool ok = PQsendQueryPrepared(pg.get(), name->second.c_str(), n, values.data(), nullptr, nullptr, 0) &&
                      PQpipelineSync(pg.get());
      sent.push_back(std::move(s));
      if (!ok) return lost(trimmed(PQerrorMessage(pg.get())));
      queued = true;
    }
    if (queued) flush();
    if (pg) watch_read();
  }

  void ensure_sock() {
    if (sock) return;
    const int fd = ::dup(PQsocket(pg.get()));
    if (fd < 0) return lost("database socket: " + std::string(std::strerror(errno)));
    sock = std::make_unique<asio::posix::stream_descriptor>(base, fd);
    ++generation;
  }

  void flush() {
    if (writing) return;
    const int r = PQflush(pg.get());
    if (r < 0) return lost(trimmed(PQerrorMessage(pg.get())));
    if (r == 0) return;
    ensure_sock();
    if (!sock) return;
    writing = true;
    sock->async_wait(asio::posix::descriptor_base::wait_write, Watch(shared_from_this(), generation, &Conn::on_writable));
  }

  void watch_read() {
    if (reading || sent.empty()) return;
    ensure_sock();
    if (!sock) return;
    reading = true;
    sock->async_wait(asio::posix::descriptor_base::wait_read, Watch(shared_from_this(), generation, &Conn::on_readable));
  }

  void on_writable(std::uint64_t gen, boost::system::error_code ec) {
    if (gen != generation || !pg) return;
    writing = false;
    if (ec) return lost("database socket: " + ec.message());
    flush();
  }

  void on_readable(std::uint64_t gen, boost::system::error_code ec) {
    if (gen != generation || !pg) return;
    reading = false;
    if (ec) return lost("database socket: " + ec.message());
    if (!PQconsumeInput(pg.get())) return lost(trimmed(PQerrorMessage(pg.get())));
    take_results();
    if (!pg) return;
    if (PQstatus(pg.get()) == CONNECTION_BAD) return lost(trimmed(PQerrorMessage(pg.get())));
    pump();
    if (sent.empty() && waiting.empty()) sock.reset();  // idle: stop watching
  }

  // Reads every answer that has fully arrived, in the order the statements went out.
  void take_results() {
    while (pg && !sent.empty() && !PQisBusy(pg.get())) {
      PGresult* r = PQgetResult(pg.get());
      auto& front = sent.front();
      const auto status = r ? PQresultStatus(r) : PGRES_EMPTY_QUERY;
      bool wait_for_input = false;
      using Phase = Statement::Phase;
      if (r && status == PGRES_PIPELINE_SYNC) {
        finish_front();  // the statement's segment is over, whatever was still expected
      } else {
        switch (front.phase) {
          case Phase::Prepared:
            if (r && status != PGRES_COMMAND_OK) {
              front.outcome.emplace(std::unexpected(error_of(r)));
              prepared.erase(front.sql);  // the next use prepares again
            }
            front.phase = r ? Phase::PreparedEnd : Phase::Result;
            break;
          case Phase::PreparedEnd:
            if (!r) front.phase = Phase::Result;
            break;
          case Phase::Result:
            if (!r) {
              front.phase = Phase::Sync;
            } else {
              if (front.outcome) {
                // skipped after its PREPARE failed: that error stands
              } else if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) {
                front.outcome.emplace(rows_of(r));
              } else if (status == PGRES_PIPELINE_ABORTED) {
                front.outcome.emplace(std::unexpected(PgError(ErrorKind::Io, "XX000", "statement skipped")));
              } else {
                front.outcome.emplace(std::unexpected(error_of(r)));
              }
              front.phase = Phase::End;
            }
            break;
          case Phase::End:
            if (!r) front.phase = Phase::Sync;  // a further result of the statement is dropped
            break;
          case Phase::Sync:
            wait_for_input = !r;
            break;
        }
      }
      if (r) PQclear(r);
      if (wait_for_input) break;
    }
  }

  void finish_front() {
    Statement s = std::move(sent.front());
    sent.pop_front();
    if (!s.outcome) s.outcome.emplace(std::unexpected(PgError(ErrorKind::Io, "XX000", "statement gave no result")));
    tell(s, Outcome(std::move(*s.outcome)));
  }

  // The connection broke: every statement sent or waiting fails as a lost connection would.
  void lost(const std::string& why) {
    for (auto* q : {&sent, &waiting}) {
      for (auto& s : *q) tell(s, Outcome(PgResult<PgRows>(std::unexpected(PgError(ErrorKind::Unreachable, "08006", why)))));
      q->clear();
    }
    close();
  }

  void close() {
    sock.reset();
    pg.reset();
    prepared.clear();
    reading = writing = false;
    open = false;
  }

  // The runtime is going away with statements out: nothing can be told any more, and the callers'
  // waits go with their statements.
  void abandon() {
    serial([self = shared_from_this()] {
      auto out = std::move(self->sent);
      auto rest = std::move(self->waiting);
      self->sent.clear();
      self->waiting.clear();
      self->close();
    });
  }
};

PgPipeline::PgPipeline(std::string conninfo, std::size_t connections)
    : conninfo_(std::move(conninfo)), count_(connections == 0 ? 1 : connections) {}

PgPipeline::~PgPipeline() = default;

std::shared_ptr<PgPipeline::Conn> PgPipeline::pick(const asio::any_io_executor& ex) {
  std::lock_guard lock(mutex_);
  if (conns_.empty()) {
    const auto base = base_executor(ex);
    for (std::size_t i = 0; i < count_; ++i) conns_.push_back(std::make_shared<Conn>(conninfo_, base));
  }
  return conns_[next_.fetch_add(1, std::memory_order_relaxed) % count_];
}

std::size_t PgPipeline::open_connections() const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& c : conns_) n += c->open ? 1 : 0;
  return n;
}

asio::awaitable<Outcome> PgPipeline::query(std::string sql, PgParams params) {
  const auto ex = co_await asio::this_coro::executor;
  auto conn = pick(ex);
  auto out = std::make_shared<std::optional<Outcome>>();
  auto start = [conn, out, sql = std::move(sql), params = std::move(params)](auto handler) mutable {
    struct Pending {
      decltype(handler) resume;
      asio::executor_work_guard<asio::associated_executor_t<decltype(handler)>> guard;
    };
    auto resume_ex = asio::get_associated_executor(handler);
    auto pending = std::make_shared<Pending>(Pending{std::move(handler), asio::make_work_guard(resume_ex)});
    Statement s;
    s.sql = std::move(sql);
    s.params = std::move(params);
    s.done = [out, pending](Outcome o) {
      *out = std::move(o);
      auto target = pending->guard.get_executor();
      asio::post(target, [pending]() mutable {
        std::move(pending->resume)();
        pending->guard.reset();
      });
    };
    auto statement = std::make_shared<Statement>(std::move(s));
    conn->serial([conn, statement] { conn->submit(std::move(*statement)); });
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(start), asio::use_awaitable);
  co_return std::move(**out);
}

}  // namespace quarn::hub
