/*
 * Builds the callbacks a receive run goes through, every one a lambda that shares a single World
 * by shared pointer. Connection attempts, loop results and confirmations come off the front of
 * scripted queues. An empty queue means a lost connection, or a yes for confirmations, so a run
 * past its script still ends in a defined answer. Sleeps and failing attempts move the virtual
 * clock, and most steps add a line to one log whose order a test can check.
 */
#include "cli/tests/receive_world.hpp"

#include <random>

#include <fmt/format.h>

namespace quarn::cli::testing {

namespace asio = boost::asio;

void LoggingConn::close(std::uint32_t code, ByteView reason) const {
  // The code comes before the reason, so code 3 with reason "done" logs "close 3 done".
  world_->note(fmt::format("close {} {}", code, std::string(reason.begin(), reason.end())));
  mark_closed();
}

ReceiveSeams World::seams(bool with_report) {
  // The World must already be owned by a shared_ptr, or this throws bad_weak_ptr. The lambdas then
  // keep it alive for as long as they exist.
  std::shared_ptr<World> self = shared_from_this();
  ReceiveSeams s;
  s.establish = [self](EstablishRequest request) -> asio::awaitable<Result<EstablishedSession>> {
    // Used when no attempt is scripted; it takes no virtual time.
    Step step = Fails{Error(ErrorKind::Other, "script ran out: connection lost")};
    {
      std::lock_guard lock(self->mu);
      self->requests.push_back(request);
      if (!self->connects.empty()) {
        step = std::move(self->connects.front());
        self->connects.pop_front();
      }
    }
    if (auto* f = std::get_if<Fails>(&step)) {
      std::lock_guard lock(self->mu);
      self->now += f->takes;
      co_return std::unexpected(f->error);
    }
    const Connects& c = std::get<Connects>(step);
    EstablishedSession session;
    session.conn = std::make_shared<LoggingConn>(self);
    session.peer_fingerprint = c.fingerprint;
    session.sas = c.sas;
    session.peer_mobile = c.resumable;
    session.relayed = c.relayed;
    session.transport = c.transport;
    session.role = Role::Receiver;
    co_return session;
  };
  s.make_loop = [self](const ReceiveTarget& target) -> ReceiveLoop {
    {
      std::lock_guard lock(self->mu);
      self->targets.push_back(target);
    }
    return [self](EstablishedSession, std::shared_ptr<ProgressMeter> progress) -> asio::awaitable<ReceiveLoopResult> {
      self->note("loop");
      // The hook runs before the lock is taken, because the mutex is not recursive and a hook that
      // calls note() would deadlock.
      if (self->on_loop) self->on_loop(*progress);
      std::lock_guard lock(self->mu);
      if (self->loops.empty()) co_return fail(ErrorKind::ConnectionLost, "script ran out: connection lost");
      ReceiveLoopResult r = std::move(self->loops.front());
      self->loops.pop_front();
      co_return r;
    };
  };
  s.confirm = [self](SasPrompt) -> asio::awaitable<bool> {
    self->note("confirm");
    if (self->on_confirm) self->on_confirm();
    std::lock_guard lock(self->mu);
    if (self->confirms.empty()) co_return true;
    const bool answer = self->confirms.front();
    self->confirms.pop_front();
    co_return answer;
  };
  s.sleep = [self](std::chrono::milliseconds d) -> asio::awaitable<void> {
    std::lock_guard lock(self->mu);
    self->sleeps.push_back(d);
    self->now += d;
    co_return;
  };
  s.now = [self] {
    std::lock_guard lock(self->mu);
    return self->now;
  };
  // The fixed seed repeats the same sequence in every run, and the shared engine lets copies of
  // the callable continue one sequence.
  s.random = [self, engine = std::make_shared<std::mt19937_64>(7)]() {
    std::lock_guard lock(self->mu);
    return self->random_real ? (*engine)() : self->random_value;
  };
  s.usage = [self](std::string, std::string label, std::shared_ptr<ProgressMeter>, std::vector<RungOutcome>) {
    self->note("usage " + label);
    std::lock_guard lock(self->mu);
    ++self->usage_spawned;
    PendingUsageReport pending;
    pending.stop = [self] {
      std::lock_guard lock(self->mu);
      ++self->usage_stopped;
    };
    return pending;
  };
  s.flush_usage = [self](PendingUsageReport pending) -> asio::awaitable<void> {
    // stop() locks the same mutex, so it has to run before the lock below.
    if (pending.stop) pending.stop();
    self->note("flush");
    std::lock_guard lock(self->mu);
    ++self->flushed;
    co_return;
  };
  if (with_report) {
    s.report = [self](const ConnStatus& status) {
      // A status of another kind leaves the line empty, and the empty line is still logged.
      std::string line;
      if (auto* c = std::get_if<conn_status::Connecting>(&status)) line = fmt::format("connecting {}", c->attempt);
      if (auto* c = std::get_if<conn_status::Connected>(&status)) line = c->reconnected ? "reconnected" : "connected";
      if (auto* l = std::get_if<conn_status::Lost>(&status)) line = fmt::format("lost {} {}", l->attempt, l->error);
      self->note(line);
      std::lock_guard lock(self->mu);
      self->statuses.push_back(status);
    };
  }
  s.printer = [self](asio::any_io_executor, std::shared_ptr<const ProgressMeter>, std::string label) {
    self->note("printer " + label);
    {
      std::lock_guard lock(self->mu);
      self->printer_labels.push_back(label);
    }
    return std::function<void()>([self] {
      self->note("printer stopped");
      std::lock_guard lock(self->mu);
      ++self->printer_stops;
    });
  };
  return s;
}

}  // namespace quarn::cli::testing
