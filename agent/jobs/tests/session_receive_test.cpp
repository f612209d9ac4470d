// The session receive (the receive job's front-end policy) against a scripted set-up, a scripted
// per-connection session and a virtual clock: attempt numbering and the peer waits, the attempt
// budget and the long policy, the fingerprint pin, a declined code, and the user's selections and
// pauses carried from the session's queues to whichever connection runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "agent/jobs/job_pause.hpp"
#include "agent/jobs/session_receive.hpp"
#include "core/runtime.hpp"
#include "transport/tests/null_conn.hpp"

namespace quarn {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct World;

class LoggingConn final : public testing::OpenNullConn {
 public:
  LoggingConn(std::shared_ptr<World> w, std::string fp) : world_(std::move(w)), fingerprint_(std::move(fp)) {}
  void close(std::uint32_t code, ByteView reason) const override;

 private:
  std::shared_ptr<World> world_;
  std::string fingerprint_;
};

struct Connects {
  std::string fingerprint = "aa";
  bool resumable = false;
};
struct Fails {
  Error error;
};
using Step = std::variant<Connects, Fails>;

// What one connection's session does: fail at once, or take selections until nobody selects any
// more and then end normally.
struct SessionFails {
  Error error;
  std::vector<std::string> stores;  // files stored under the destination first, in order
};
struct SessionServes {
  std::vector<std::string> stores;
};
using SessionStep = std::variant<SessionFails, SessionServes>;

// The user's interrupt, made from outside the question as the signal handler makes it: whether it
// found a session to end.
asio::awaitable<bool> interrupt_now(std::shared_ptr<TransferAbort> abort) {
  auto aborting = abort->abort(10ms, 10ms);
  co_return co_await std::move(aborting);
}
// A question that waits on its terminal until the wait for it is given up.
asio::awaitable<void> wait_unanswered() {
  asio::steady_timer timer(co_await asio::this_coro::executor, 60s);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

struct World : std::enable_shared_from_this<World> {
  std::mutex mu;
  std::deque<Step> connects;
  Step otherwise = Fails{Error(ErrorKind::Timeout, "timed out waiting for the peer")};
  std::deque<SessionStep> sessions;
  std::deque<bool> confirms;  // empty: confirmed
  int asked = 0;
  std::vector<EstablishRequest> requests;
  std::vector<std::string> closes;  // "fingerprint reason"
  std::vector<std::chrono::milliseconds> sleeps;
  std::vector<std::vector<std::uint32_t>> served;  // selections each serving session got, in order
  int pauses_seen = 0;
  std::vector<SessionEvent> events;
  Clock::time_point now = Clock::time_point{} + 1000h;
  bool clock_moves = true;
  std::mt19937_64 random{42};
  // Runs in every back-off sleep (the front end acting meanwhile).
  std::function<void()> during_sleep;
  // Interrupted through this abort while the code is asked; whether it found a session to end.
  std::shared_ptr<TransferAbort> interrupt_while_asked;
  std::future<bool> interrupt_done;
  // Runs in every connection set-up, with its request (the set-up's own lines).
  std::function<void(const EstablishRequest&)> during_establish;

  ReceiveJobSeams seams() {
    auto self = shared_from_this();
    ReceiveJobSeams s;
    s.establish = [self](EstablishRequest r) -> asio::awaitable<Result<EstablishedSession>> {
      if (self->during_establish) self->during_establish(r);
      Step step;
      {
        std::lock_guard lock(self->mu);
        self->requests.push_back(r);
        if (self->connects.empty()) {
          step = self->otherwise;
        } else {
          step = self->connects.front();
          self->connects.pop_front();
        }
      }
      if (auto* f = std::get_if<Fails>(&step)) co_return std::unexpected(f->error);
      const auto& c = std::get<Connects>(step);
      EstablishedSession session;
      session.peer_fingerprint = c.fingerprint;
      session.sas = "12345678";
      session.peer_mobile = c.resumable;
      session.conn = std::make_shared<LoggingConn>(self, c.fingerprint);
      co_return session;
    };
    s.confirm = [self](SasPrompt) -> asio::awaitable<bool> {
      if (self->interrupt_while_asked) {
        // The user interrupts the program while its question waits on the terminal. The lambda
        // may be gone once the coroutine resumes: only the frame's own copy is used after that.
        const std::shared_ptr<World> world = self;
        world->interrupt_done =
            asio::co_spawn(co_await asio::this_coro::executor, interrupt_now(world->interrupt_while_asked), asio::use_future);
        co_await wait_unanswered();
        co_return false;
      }
      std::lock_guard lock(self->mu);
      ++self->asked;
      if (self->confirms.empty()) co_return true;
      const bool answer = self->confirms.front();
      self->confirms.pop_front();
      co_return answer;
    };
    s.sleep = [self](std::chrono::milliseconds d) -> asio::awaitable<void> {
      {
        std::lock_guard lock(self->mu);
        self->sleeps.push_back(d);
        if (self->clock_moves) self->now += d;
      }
      if (self->during_sleep) self->during_sleep();
      co_return;
    };
    s.now = [self] {
      std::lock_guard lock(self->mu);
      return self->now;
    };
    s.random = [self] {
      std::lock_guard lock(self->mu);
      return self->random();
    };
    s.usage = [](std::string, std::string, std::shared_ptr<ProgressMeter>, std::vector<RungOutcome>) {
      return PendingUsageReport{};
    };
    return s;
  }

  SessionReceiveSeams session_seams() {
    auto self = shared_from_this();
    return {.run_session = [self](ReceiveSessionArgs a) -> asio::awaitable<Result<void>> {
      SessionStep step = SessionServes{};
      {
        std::lock_guard lock(self->mu);
        if (!self->sessions.empty()) {
          step = self->sessions.front();
          self->sessions.pop_front();
        }
      }
      const auto& stores = std::visit([](const auto& s) -> const std::vector<std::string>& { return s.stores; }, step);
      for (const std::string& name : stores) {
        a.progress->last_file_bytes.store(name.size());
        a.hooks->on_file_ready(std::filesystem::path("/tmp/nowhere") / name);
      }
      if (auto* f = std::get_if<SessionFails>(&step)) co_return std::unexpected(f->error);
      auto wake = detail::AsyncQueue<bool>::create();
      a.selections->attach_bell([wake] { wake->push(true); });
      std::vector<std::uint32_t> got;
      for (;;) {
        while (wake->try_pop()) {
        }
        if (auto s = a.selections->try_pop()) {
          got.insert(got.end(), s->begin(), s->end());
          continue;
        }
        if (a.selections->finished()) break;
        co_await wake->wait();
      }
      std::lock_guard lock(self->mu);
      while (a.pauses->try_pop()) ++self->pauses_seen;
      self->served.push_back(std::move(got));
      a.selections->close_consumer();
      co_return Result<void>{};
    }};
  }
};

void LoggingConn::close(std::uint32_t code, ByteView reason) const {
  {
    std::lock_guard lock(world_->mu);
    world_->closes.push_back(fingerprint_ + " " + std::string(reason.begin(), reason.end()));
  }
  (void)code;
  OpenNullConn::close(code, reason);
}

class SessionReceive : public ::testing::Test {
 protected:
  std::shared_ptr<World> world = std::make_shared<World>();
  SessionCommands commands;

  Result<void> run() {
    SessionReceiveRequest r = request();
    r.listener = [w = world](const SessionEvent& e) {
      std::lock_guard lock(w->mu);
      w->events.push_back(e);
    };
    Runtime rt(2);
    auto f = asio::co_spawn(rt.executor(), receive_with_reconnect(std::move(r), world->seams(), world->session_seams()),
                            asio::use_future);
    if (f.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "the session did not end";
      rt.stop();
      return fail(ErrorKind::Timeout, "did not end");
    }
    return f.get();
  }
  // The session every test receives: a room code on a hub, into a folder nothing is written to.
  SessionReceiveRequest request() {
    SessionReceiveRequest r;
    r.options.signal_timeout = std::chrono::milliseconds(600s);
    r.signal_url = "wss://hub.example/ws";
    r.room_code = "session-room-0123456789abcdefgh";
    r.destination = "/tmp/nowhere";
    r.commands = commands;
    return r;
  }

  // Nobody selects or pauses any more: the session goes on with what it has.
  void no_more_commands() {
    commands.selections->close_producer();
    commands.pauses->close_producers();
  }

  struct JobRun {
    Result<void> result;
    std::vector<jobs::JobEvent> events;  // in the order they came
    std::optional<std::string> last_notice;  // the job's status at its end
  };
  // Runs the session as a job to its end.
  JobRun run_job() {
    auto seen = std::make_shared<std::pair<std::mutex, std::vector<jobs::JobEvent>>>();
    JobOptions options;
    options.progress_every = std::chrono::milliseconds(0);
    options.listener = [seen](const jobs::JobEvent& e) {
      std::lock_guard lock(seen->first);
      seen->second.push_back(e);
    };
    Runtime rt(2);
    auto job = start_session_receive_job(rt.executor(), request(), std::move(options), world->seams(),
                                         world->session_seams());
    auto f = asio::co_spawn(rt.executor(), job->finished(), asio::use_future);
    if (f.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "the job did not end";
      rt.stop();
      return {fail(ErrorKind::Timeout, "did not end"), {}, {}};
    }
    JobRun out{f.get(), {}, job->status().last_notice};
    std::lock_guard lock(seen->first);
    out.events = seen->second;
    return out;
  }

  // The events' names in order, each followed by a space.
  static std::string event_names(const std::vector<jobs::JobEvent>& events) {
    std::string names;
    for (const auto& e : events) names += std::string(jobs::event_name(e)) + " ";
    return names;
  }

  template <class E>
  std::vector<E> events_of() {
    std::vector<E> out;
    for (const auto& e : world->events)
      if (const auto* x = std::get_if<E>(&e)) out.push_back(*x);
    return out;
  }
  std::size_t attempts() const { return world->requests.size(); }
};

// The bound of attempt n's back-off under the 1 s / 20 s policies.
std::chrono::milliseconds bound_of(std::size_t attempt) {
  return std::min<std::chrono::milliseconds>(20s, std::chrono::milliseconds(1000LL << std::min<std::size_t>(attempt - 1, 20)));
}

TEST_F(SessionReceive, TwelveNumberedAttemptsTheFirstWaitingLongestWithJitteredBackOff) {
  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "timed out waiting for the peer");
  ASSERT_EQ(attempts(), 12u);
  for (std::size_t i = 0; i < attempts(); ++i) {
    EXPECT_EQ(world->requests[i].options.signal_timeout, std::chrono::milliseconds(i == 0 ? 600s : 30s)) << i;
    EXPECT_EQ(world->requests[i].pinned_fingerprint, std::nullopt);
  }
  const auto connecting = events_of<jobs::Connecting>();
  ASSERT_EQ(connecting.size(), 12u);
  for (std::size_t i = 0; i < connecting.size(); ++i) EXPECT_EQ(connecting[i].attempt, i + 1);
  const auto lost = events_of<jobs::ConnectionLost>();
  ASSERT_EQ(lost.size(), 11u);
  ASSERT_EQ(world->sleeps.size(), 11u);
  for (std::size_t i = 0; i < lost.size(); ++i) {
    EXPECT_EQ(lost[i].attempt, i + 1);
    EXPECT_EQ(lost[i].error, "timed out waiting for the peer");
    EXPECT_GE(world->sleeps[i], bound_of(i + 1) / 2) << i;
    EXPECT_LE(world->sleeps[i], bound_of(i + 1)) << i;
  }
}

TEST_F(SessionReceive, SuccessesNeverResetTheAttemptsAndTheCodeIsAskedOnce) {
  for (int i = 0; i < 6; ++i) {
    world->connects.push_back(Connects{});
    world->sessions.push_back(SessionFails{Error(ErrorKind::ConnectionLost, "connection lost")});
    world->connects.push_back(Fails{Error(ErrorKind::ConnectionLost, "connection reset")});
  }
  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_EQ(attempts(), 12u);
  EXPECT_EQ(world->asked, 1);
  // After the first connection every attempt is pinned to its peer.
  for (std::size_t i = 1; i < attempts(); ++i) EXPECT_EQ(world->requests[i].pinned_fingerprint, "aa") << i;
  EXPECT_EQ(events_of<SessionConnected>().size(), 6u);
  for (const auto& c : world->closes) EXPECT_EQ(c, "aa transfer failed");
}

TEST_F(SessionReceive, APeerThatComesBackGetsTheLongPolicy) {
  struct Case {
    const char* name;
    bool clock_moves;
    std::size_t attempts;  // in all
  };
  // A frozen clock never uses up the 900 s window: the 200 attempts end it. A moving one: the window.
  for (const Case c : {Case{"attempt cap", false, 200}, Case{"window", true, 0}}) {
    SCOPED_TRACE(c.name);
    world = std::make_shared<World>();
    world->clock_moves = c.clock_moves;
    world->connects.push_back(Fails{Error(ErrorKind::Timeout, "timed out")});
    world->connects.push_back(Connects{.resumable = true});
    world->sessions.push_back(SessionFails{Error(ErrorKind::ConnectionLost, "connection lost")});
    world->otherwise = Fails{Error(ErrorKind::ConnectionLost, "connection lost")};
    ASSERT_FALSE(run());
    if (c.attempts) {
      EXPECT_EQ(attempts(), c.attempts);
    }
    // The attempt right after the long connection waits at least 900 s for the peer.
    ASSERT_GE(attempts(), 3u);
    EXPECT_GE(world->requests[2].options.signal_timeout, std::chrono::milliseconds(900s));
    if (!c.clock_moves) continue;
    // The window: the last failure came 900 s or more after the first since the connection (the
    // clock moves only in the back-offs after it), the one before it within the 900 s.
    std::chrono::milliseconds spent{0};
    for (std::size_t i = 1; i < world->sleeps.size(); ++i) spent += world->sleeps[i];
    EXPECT_GE(spent, 900s);
    EXPECT_LT(spent - world->sleeps.back(), 900s);
    EXPECT_LT(attempts(), 200u);
  }
}

TEST_F(SessionReceive, AnotherPeerOrADeclinedCodeEndsWithoutARetry) {
  world->connects.push_back(Connects{.fingerprint = "aa"});
  world->sessions.push_back(SessionFails{Error(ErrorKind::ConnectionLost, "connection lost")});
  world->connects.push_back(Connects{.fingerprint = "bb"});
  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "peer fingerprint changed on reconnect (expected aa, got bb) — aborting for safety");
  EXPECT_EQ(attempts(), 2u);

  world = std::make_shared<World>();
  world->connects.push_back(Connects{});
  world->confirms.push_back(false);
  r = run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, sas_abort_message(SAS_ROLE_RECEIVER, false));
  EXPECT_EQ(attempts(), 1u);
  EXPECT_EQ(world->closes, std::vector<std::string>{"aa SAS not confirmed"});
}

TEST_F(SessionReceive, AnInterruptWhileTheCodeIsAskedClosesTheConnectionSoTheSenderStopsAtOnce) {
  world->connects.push_back(Connects{});
  world->interrupt_while_asked = std::make_shared<TransferAbort>();
  SessionReceiveRequest r = request();
  r.abort = world->interrupt_while_asked;
  Runtime rt(2);
  auto f = asio::co_spawn(rt.executor(), receive_with_reconnect(std::move(r), world->seams(), world->session_seams()),
                          asio::use_future);
  ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
  EXPECT_FALSE(f.get());
  ASSERT_TRUE(world->interrupt_done.valid());
  ASSERT_EQ(world->interrupt_done.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(world->interrupt_done.get()) << "the question's connection was there to end";
  ASSERT_FALSE(world->closes.empty());
  EXPECT_EQ(world->closes.front(), "aa cancelled");
  EXPECT_EQ(attempts(), 1u);
}

TEST_F(SessionReceive, SelectionsMadeDuringTheBackOffReachTheNextConnectionInOrder) {
  world->connects.push_back(Connects{});
  world->sessions.push_back(SessionFails{Error(ErrorKind::ConnectionLost, "connection lost")});
  world->connects.push_back(Connects{});
  world->during_sleep = [sel = commands.selections, pauses = commands.pauses] {
    for (std::uint32_t i : {3u, 1u, 2u}) ASSERT_TRUE(sel->offer({i}));
    // The page is gone after that: nobody selects or pauses any more.
    sel->close_producer();
    pauses->close_producers();
  };
  ASSERT_TRUE(run());
  EXPECT_EQ(attempts(), 2u);
  ASSERT_EQ(world->served.size(), 1u);
  EXPECT_EQ(world->served[0], (std::vector<std::uint32_t>{3, 1, 2}));
  // The dropped senders made the connection pause once before it ended.
  EXPECT_EQ(world->pauses_seen, 1);
}

// Run as a job, each file the session stores is the job's FileDone as it is stored, in order, with
// where it is and its size: one stored before a connection was lost and one on the next connection.
TEST_F(SessionReceive, AsAJobEachStoredFileIsAFileDoneAsItLands) {
  world->connects = {Connects{}, Connects{}};
  world->sessions = {SessionFails{Error(ErrorKind::ConnectionLost, "connection lost"), {"a.bin"}},
                     SessionServes{{"dir/b.bin"}}};
  no_more_commands();
  const JobRun run = run_job();
  ASSERT_TRUE(run.result) << run.result.error().message;
  const std::vector<jobs::JobEvent>& seen = run.events;
  std::string files;
  for (const auto& e : seen)
    if (const auto* d = std::get_if<jobs::FileDone>(&e)) files += d->name + " " + d->path + " " + std::to_string(d->bytes) + ";";
  EXPECT_EQ(files, "a.bin /tmp/nowhere/a.bin 5;dir/b.bin /tmp/nowhere/dir/b.bin 9;");
  // Both came before the job's end.
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(std::holds_alternative<jobs::Finished>(seen.back()));
}


// Run as a job, the session's attempts and connections are the job's events too (the second
// connection a reconnect), and a cancel while the session waits for the user's next selection ends
// the job at once, as cancelled, without another attempt.
TEST_F(SessionReceive, AsAJobItReportsEachConnectionAndACancelEndsItWhileItWaits) {
  world->connects = {Connects{}, Connects{}};
  world->sessions = {SessionFails{Error(ErrorKind::ConnectionLost, "connection lost")}, SessionServes{}};
  SessionReceiveRequest r = request();  // commands left open: the second connection's session waits for a selection
  std::mutex mu;
  std::condition_variable changed;
  std::vector<jobs::JobEvent> seen;
  JobOptions options;
  options.progress_every = std::chrono::milliseconds(0);
  options.listener = [&](const jobs::JobEvent& e) {
    std::lock_guard lock(mu);
    seen.push_back(e);
    changed.notify_all();
  };
  auto routes = [&] {
    return std::count_if(seen.begin(), seen.end(), [](const auto& e) { return std::holds_alternative<jobs::RouteReached>(e); });
  };
  Runtime rt(2);
  auto job = start_session_receive_job(rt.executor(), std::move(r), std::move(options), world->seams(),
                                       world->session_seams());
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(changed.wait_for(lock, 60s, [&] { return routes() == 2; })) << "the second connection was never reached";
  }
  job->cancel();
  auto f = asio::co_spawn(rt.executor(), job->finished(), asio::use_future);
  ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
  auto result = f.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ErrorKind::Cancelled);
  EXPECT_EQ(attempts(), 2u);

  std::lock_guard lock(mu);
  EXPECT_EQ(event_names(seen), "connecting route lost connecting route finished ");
  std::vector<jobs::RouteReached> reached;
  for (const auto& e : seen)
    if (const auto* x = std::get_if<jobs::RouteReached>(&e)) reached.push_back(*x);
  ASSERT_EQ(reached.size(), 2u);
  EXPECT_FALSE(reached[0].reconnected);
  EXPECT_TRUE(reached[1].reconnected);
  EXPECT_EQ(reached[1].sas, "12345678");
  EXPECT_EQ(reached[1].transport, jobs::RouteTransport::Quic);
  const auto& lost = std::get<jobs::ConnectionLost>(seen[2]);
  EXPECT_EQ(lost.attempt, 1u);
  EXPECT_EQ(lost.error, "connection lost");
  EXPECT_EQ(job->status().state, jobs::JobState::Cancelled);
}

// Run as a job, the set-up's lines for the user (the route chosen, a rung that did not connect)
// are the job's notices, in their place among its events and without their line feed.
TEST_F(SessionReceive, AsAJobTheSetUpsLinesAreItsNotices) {
  world->connects = {Connects{}};
  world->during_establish = [](const EstablishRequest& r) {
    ASSERT_TRUE(r.notice);
    r.notice("[auto] UDP/ICE did not connect (quic: no incoming); trying HTTPS direct…\n");
  };
  no_more_commands();
  const JobRun run = run_job();
  ASSERT_TRUE(run.result) << run.result.error().message;
  const std::vector<jobs::JobEvent>& seen = run.events;
  EXPECT_EQ(event_names(seen), "connecting notice route finished ");
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(std::get<jobs::Notice>(seen[1]).text, "[auto] UDP/ICE did not connect (quic: no incoming); trying HTTPS direct…");
  EXPECT_EQ(run.last_notice, "[auto] UDP/ICE did not connect (quic: no incoming); trying HTTPS direct…");
}

}  // namespace
}  // namespace quarn
