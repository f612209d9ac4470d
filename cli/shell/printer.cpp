/*
 * Samples a transfer's meter at a fixed interval and shows it as JSON events on standard output or
 * as one redrawn line on the terminal. Spawning builds a shared state and starts a coroutine on a
 * strand, which asks the ProgressPrinter for a tick and writes what comes back. Stopping takes the
 * same mutex as the tick, reports the files not yet named, then wakes the timer so the coroutine
 * can leave. A caller stops the printer before writing its own last event.
 */
#include "cli/shell/printer.hpp"

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/report/progress.hpp"
#include "cli/shell/diagnostics_hooks.hpp"
#include "cli/shell/output.hpp"
#include "cli/shell/terminal_line.hpp"

namespace quarn::cli {

namespace asio = boost::asio;
using std::chrono::steady_clock;

ProgressPrinter::ProgressPrinter(std::shared_ptr<const ProgressMeter> meter, std::string prefix, Role role,
                                 steady_clock::time_point start, bool json_mode)
    : sampler_(meter, start,
               [role](const ProgressMeter& m, double rate) -> std::optional<std::string> {
                 // Runs whenever the sampler wants a verdict, long after the constructor has
                 // returned, hence the role captured by value.
                 const std::optional<Bottleneck> verdict = transfer_diagnostics()->bottleneck_verdict(m, rate, role);
                 if (!verdict) return std::nullopt;
                 return std::string(bottleneck_label(*verdict));
               }),
      prefix_(std::move(prefix)), json_mode_(json_mode) {}

ProgressPrinter::Output ProgressPrinter::tick(steady_clock::time_point now, std::size_t width) {
  Output out;
  // Collected before the sample, so file events go out even when no sample is due, and ahead of
  // the progress event of the same tick.
  if (json_mode_) out.events = file_events();
  const std::optional<jobs::Progress> sample = sampler_.sample(now);
  if (!sample) return out;
  if (json_mode_) {
    out.events.push_back(progress_event_json(*sample));
    return out;
  }
  out.text = progress_event_text(prefix_, *sample, width);
  return out;
}

// Called by the tick and by the stop, both under write_mutex, which keeps two threads from using
// the sampler at once.
std::vector<json::Value> ProgressPrinter::file_events() {
  std::vector<json::Value> out;
  if (!json_mode_) return out;
  for (const jobs::FileStarted& file : sampler_.started_files()) out.push_back(file_event_json(file));
  return out;
}

json::Value progress_event_json(const jobs::Progress& p) {
  json::Object o;
  o.set("bottleneck", p.bottleneck ? json::Value(*p.bottleneck) : json::Value(nullptr));
  o.set("bytes", static_cast<std::int64_t>(p.done_bytes));
  // JSON has no infinity or NaN, so a rate that is not finite is sent as null.
  o.set("bytesPerSec", std::isfinite(p.bytes_per_sec) ? json::Value(p.bytes_per_sec) : json::Value(nullptr));
  o.set("doneChunks", static_cast<std::int64_t>(p.done_chunks));
  o.set("elapsedMs", p.elapsed_ms);
  o.set("event", "progress");
  o.set("file", p.file);
  o.set("totalBytes", static_cast<std::int64_t>(p.total_bytes));
  o.set("totalChunks", static_cast<std::int64_t>(p.total_chunks));
  return o;
}

json::Value file_event_json(const jobs::FileStarted& file) {
  json::Object o;
  o.set("event", "file");
  o.set("name", file.name);
  return o;
}

std::string progress_event_text(std::string_view prefix, const jobs::Progress& p, std::size_t width) {
  // The sample holds the bottleneck as its label; it is turned back into the enum value the line
  // formatter takes.
  return fitted_progress_line(prefix, p.bytes_per_sec, static_cast<std::int64_t>(p.done_bytes),
                              static_cast<std::int64_t>(p.total_bytes), p.file,
                              p.bottleneck ? bottleneck_of_label(*p.bottleneck) : std::nullopt, width);
}

// Shared by the coroutine, the caller's handle and the posted cancel, so it lives until the last
// of them is done. The flag is atomic because the loop first reads it without the mutex.
struct PrinterState {
  PrinterState(asio::strand<asio::any_io_executor> s, Output o, ProgressPrinter p, std::shared_ptr<StderrTerminal> t)
      : strand(s), timer(s), out(o), printer(std::move(p)), terminal(std::move(t)) {}
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
  Output out;
  ProgressPrinter printer;
  std::shared_ptr<StderrTerminal> terminal;  // none when standard error is not a terminal
  std::mutex write_mutex;  // a stop waits for a line being written, and no line follows it
  std::atomic<bool> stopped{false};
};

namespace {

asio::awaitable<void> run_cli_progress_printer(std::shared_ptr<PrinterState> st) {
  for (;;) {
    // Set anew after each pass, so a slow write delays the next tick instead of letting ticks pile
    // up.
    st->timer.expires_after(PRINTER_TICK);
    boost::system::error_code ec;
    // A cancelled wait lands in ec instead of throwing; the stopped flag alone decides whether the
    // loop ends.
    co_await st->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (st->stopped.load()) co_return;
    // A fault here (a poisoned label, an unwritable line) ends the printer alone.
    try {
      // The tick runs under the lock too: the stop names the files this tick has not.
      std::lock_guard lock(st->write_mutex);
      // Checked again because a stop may have taken the mutex between the first check and this
      // lock.
      if (st->stopped.load()) co_return;
      // The width matters only to the human line; a JSON tick returns before using it.
      auto out = st->printer.tick(steady_clock::now(), st->terminal ? st->terminal->width() : 80);
      for (const auto& e : out.events) st->out.event(e);
      if (out.text && st->terminal) st->terminal->line().draw(std::move(*out.text));
    } catch (...) {
      co_return;
    }
  }
}

}  // namespace

bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

std::optional<PrinterHandle> spawn_progress_printer(const asio::any_io_executor& executor, Output out,
                                                    std::shared_ptr<const ProgressMeter> meter, std::string prefix,
                                                    Role role) {
  const bool json_mode = out.json();
  // With standard error redirected there is no line to redraw, so human mode starts nothing; the
  // stop accepts the empty handle.
  if (!json_mode && !stderr_is_terminal()) return std::nullopt;
  auto strand = asio::make_strand(executor);
  // On a terminal every line of standard error passes the meter's line, in both modes (under --json
  // no meter is drawn, but the prompt still keeps the line to itself).
  auto st = std::make_shared<PrinterState>(
      strand, out, ProgressPrinter(std::move(meter), std::move(prefix), role, steady_clock::now(), json_mode),
      StderrTerminal::start());
  asio::co_spawn(strand, run_cli_progress_printer(st), asio::detached);
  return st;
}

void stop_progress_printer(std::optional<PrinterHandle>& handle) {
  // The handle is reset below, so a second stop returns here.
  if (!handle || !*handle) return;
  auto st = *handle;
  {
    std::lock_guard lock(st->write_mutex);
    st->stopped.store(true);
    // A file that began and ended between two ticks is still named, before the caller's last event.
    for (const auto& e : st->printer.file_events()) st->out.event(e);
  }
  // The timer is not safe for use from two threads, so the cancel runs on the strand the coroutine
  // waits on. It ends the wait early instead of letting the tick run out.
  asio::post(st->strand, [st] { st->timer.cancel(); });
  handle.reset();
  if (st->terminal) st->terminal->stop();
}

}  // namespace quarn::cli
