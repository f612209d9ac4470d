/*
 * Runs the usage reporter as a coroutine beside the transfer. spawn_usage_report builds a Reporter
 * and starts it on a strand, and the coroutine joins a room, sends one report, then one per tick,
 * and ends with a final report and bye. UsageDone::State links the two sides: fire sets a flag
 * under the mutex and posts a timer cancel to the strand, so a waiting reporter wakes early. The
 * transfer shares only the meter and that state with it.
 */
#include "agent/report/usage.hpp"

#include <atomic>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/core.h>

#include "core/random.hpp"
#include "signal/message.hpp"

namespace quarn {

namespace asio = boost::asio;

namespace {

// spawn_usage_report looks at both switches once, at the start, so a later change does not reach a
// running reporter.
std::atomic<bool> g_usage_sharing{true};
std::atomic<bool> g_diagnostics_sharing{true};

}  // namespace

void set_usage_sharing(bool on) { g_usage_sharing.store(on); }
bool usage_sharing() { return g_usage_sharing.load(); }
void set_diagnostics_sharing(bool on) { g_diagnostics_sharing.store(on); }
bool diagnostics_sharing() { return g_diagnostics_sharing.load(); }

// Shared by the session's sending half and the reporter. The reporter's wake-up timer lives on
// the reporter's strand, so firing posts the cancel there.
struct UsageDone::State {
  std::mutex mutex;
  bool fired = false;
  asio::any_io_executor strand;
  std::weak_ptr<asio::steady_timer> timer;

  bool is_fired() {
    std::lock_guard lock(mutex);
    return fired;
  }
};

// A move leaves the source without a state, so its destructor fires nothing.
UsageDone::UsageDone(std::shared_ptr<State> state) : state_(std::move(state)) {}
UsageDone::UsageDone(UsageDone&&) noexcept = default;
UsageDone& UsageDone::operator=(UsageDone&& other) noexcept {
  if (this != &other) {
    // The signal held until now is about to be lost, so its reporter is told to end first, as the
    // destructor would do.
    fire();
    state_ = std::move(other.state_);
  }
  return *this;
}
UsageDone::~UsageDone() { fire(); }

void UsageDone::fire() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  // Firing is idempotent: the destructor calls it again after an explicit fire, and the second
  // call posts nothing.
  if (state_->fired) return;
  state_->fired = true;
  // Posting under the lock keeps the reporter from forgetting its strand meanwhile.
  if (state_->strand)
    asio::post(state_->strand, [timer = state_->timer] {
      // The handler holds the timer weakly, so a timer already destroyed is skipped and not kept
      // alive. The cancel runs on the strand because a timer must not be used from two threads at
      // once.
      if (auto t = timer.lock()) t->cancel();
    });
}

std::string live_room_code(std::uint64_t number) { return fmt::format("live-{:016x}", number); }

namespace {

// Once the reporter is gone (it ended, or its runtime went away before it ran) firing has nothing
// to wake and must not post to an executor that may no longer exist.
struct ForgetStrand {
  std::shared_ptr<UsageDone::State> state;
  // Bound to the reporter's lifetime: it travels with each move of the Reporter, and only the last
  // holder clears the strand, since a moved-from one has no state.
  explicit ForgetStrand(std::shared_ptr<UsageDone::State> s) : state(std::move(s)) {}
  ForgetStrand(ForgetStrand&&) noexcept = default;
  ForgetStrand& operator=(ForgetStrand&&) noexcept = default;
  ~ForgetStrand() {
    if (!state) return;
    std::lock_guard lock(state->mutex);
    state->strand = {};
  }
};

struct Reporter {
  std::string url;
  Role role;
  std::string route_label;
  std::shared_ptr<ProgressMeter> meter;
  std::optional<std::vector<RungOutcome>> pending_rungs;
  // The highest session byte count reported so far, not the latest one.
  std::uint64_t baseline = 0;
  std::shared_ptr<UsageDone::State> done;
  ForgetStrand forget{nullptr};
  UsageReportOptions options;

  // Gives the bytes moved since the last report and advances the baseline, so each call must be
  // followed by sending the result. With a baseline of 5000, a total of 6000 reports 1000; a
  // counter reset to 100 reports 0 and leaves the baseline at 6000; a total of 6500 then reports
  // 500.
  Stats next_report() {
    Stats stats;
    stats.transport = meter->speedtest_running.load() ? "speedtest" : route_label;
    const std::uint64_t total = meter->session_bytes.load();
    stats.bytes = total > baseline ? total - baseline : 0;
    baseline = std::max(baseline, total);
    // Route attempts go out once, with the first report; later reports carry none.
    if (pending_rungs) {
      stats.rungs = std::move(*pending_rungs);
      pending_rungs.reset();
    }
    return stats;
  }
};

std::uint64_t secure_u64() {
  std::uint64_t n = 0;
  random_bytes(std::span(reinterpret_cast<std::uint8_t*>(&n), sizeof n));
  return n;
}

asio::awaitable<Result<void>> send_usage_report(Reporter r) {
  const std::uint64_t number = r.options.random ? r.options.random() : secure_u64();
  auto join = send_join(r.url, live_room_code(number), r.role, r.options.signal);
  auto joined = co_await std::move(join);
  // A hub that cannot be joined is not an error: the task ends with success and sends nothing.
  if (!joined) co_return Result<void>{};
  SignalClient& client = *joined;

  auto send_report = [&] {
    const Stats stats = r.next_report();
    (void)encode_stats_envelope(client, stats);
  };
  send_report();

  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
  {
    // fire reads this pointer under the same mutex, possibly on another thread.
    std::lock_guard lock(r.done->mutex);
    r.done->timer = timer;
  }
  // Ticks are due at fixed steps from now; a late tick is delivered at once, then the next.
  auto next_tick = std::chrono::steady_clock::now();
  for (;;) {
    // Catches a signal fired during the join, when no timer was registered and fire had nothing to
    // cancel. If it is fired after this check, the posted cancel runs on this strand only once the
    // coroutine is suspended in the wait, so the wake-up is not lost.
    if (r.done->is_fired()) break;
    timer->expires_at(next_tick);
    boost::system::error_code ec;
    auto wait = timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(wait);
    if (r.done->is_fired()) break;
    // A wait that ended early without the signal goes back to wait for the same due time.
    if (ec) continue;
    send_report();
    // Counts from the due time, not from now, so delays do not add up: with a 2 s period, a tick
    // handled at 2.5 s is still followed by one at 4 s.
    next_tick += r.options.period;
  }

  // Covers the bytes moved since the last tick; without it they would go unreported.
  send_report();
  Envelope bye;
  bye.type = MsgKind::Bye;
  bye.code = client.code();
  bye.role = client.role();
  json::Object payload;
  payload.set("message", json::Value(""));
  bye.payload = json::Value(std::move(payload));
  (void)client.send_text(encode_envelope(bye));

  // Keeps the client alive for the linger time, since leaving the coroutine destroys it.
  timer->expires_after(r.options.linger);
  boost::system::error_code ec;
  auto linger = timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_await std::move(linger);
  co_return Result<void>{};
}

}  // namespace

std::optional<UsageReportHandle> spawn_usage_report(asio::any_io_executor executor, std::string url, Role role,
                                                    std::string route_label, std::shared_ptr<ProgressMeter> meter,
                                                    std::vector<RungOutcome> rungs, UsageReportOptions options) {
  if (!usage_sharing() || url.empty()) return std::nullopt;
  auto state = std::make_shared<UsageDone::State>();
  asio::any_io_executor strand = asio::make_strand(executor);
  state->strand = strand;

  Reporter reporter;
  reporter.url = std::move(url);
  reporter.role = role;
  reporter.route_label = std::move(route_label);
  // When diagnostics are off the optional stays empty, so next_report attaches nothing.
  if (diagnostics_sharing()) reporter.pending_rungs = clamp_rungs(std::move(rungs));
  // Read here and not in the coroutine, so bytes moved while the join is under way count in the
  // first report. It must come before the move of meter below, and meter must not be null.
  reporter.baseline = meter->session_bytes.load();
  reporter.meter = std::move(meter);
  reporter.done = state;
  reporter.forget = ForgetStrand(state);
  reporter.options = std::move(options);

  auto promise = std::make_shared<std::promise<Result<void>>>();
  std::shared_future<Result<void>> finished = promise->get_future().share();
  asio::co_spawn(strand, send_usage_report(std::move(reporter)),
                 [promise](std::exception_ptr failure, Result<void> result) {
                   // An exception that escapes the coroutine becomes an error result, so reading
                   // the future yields a Result in both cases.
                   if (!failure) {
                     promise->set_value(std::move(result));
                     return;
                   }
                   std::string what = "unknown failure";
                   try {
                     std::rethrow_exception(failure);
                   } catch (const std::exception& e) {
                     what = e.what();
                   } catch (...) {
                   }
                   promise->set_value(fail(ErrorKind::Other, "usage report: signal payload serializes: " + what));
                 });
  // The caller must keep this handle for as long as reports are wanted: destroying it fires the
  // signal and ends the reporter.
  return UsageReportHandle{UsageDone(std::move(state)), std::move(finished)};
}

}  // namespace quarn
