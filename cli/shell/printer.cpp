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
    : meter_(std::move(meter)), prefix_(std::move(prefix)), role_(role), json_mode_(json_mode), start_(start),
      prev_at_(start) {}

ProgressPrinter::Output ProgressPrinter::tick(steady_clock::time_point now, std::size_t width) {
  Output out;
  const ProgressMeter& m = *meter_;
  const std::uint64_t total_chunks = m.total_chunks.load();
  const std::uint64_t done_chunks = m.done_chunks.load();
  const std::uint64_t total_bytes = m.total_bytes.load();
  const std::uint64_t done_bytes = m.done_bytes.load();
  if (json_mode_) out.events = file_events();
  if (total_chunks == 0) return out;

  const double dt = std::chrono::duration<double>(now - prev_at_).count();
  if (dt > 0) {
    const double instant = done_bytes > prev_done_ ? static_cast<double>(done_bytes - prev_done_) / dt : 0.0;
    rate_ = rate_ > 0 ? 0.3 * instant + 0.7 * rate_ : instant;
    prev_at_ = now;
    prev_done_ = done_bytes;
  }

  const std::string label = copy_label(m);
  std::optional<Bottleneck> verdict;
  const double baseline = copy_rate_window(m).base_bytes;
  if (static_cast<double>(done_bytes) - baseline >= static_cast<double>(VERDICT_MIN_BYTES))
    verdict = transfer_diagnostics()->bottleneck_verdict(m, rate_, role_);

  if (json_mode_) {
    json::Object p;
    p.set("bottleneck", verdict ? json::Value(bottleneck_label(*verdict)) : json::Value(nullptr));
    p.set("bytes", static_cast<std::int64_t>(done_bytes));
    p.set("bytesPerSec", std::isfinite(rate_) ? json::Value(rate_) : json::Value(nullptr));
    p.set("doneChunks", static_cast<std::int64_t>(done_chunks));
    p.set("elapsedMs",
          static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start_).count()));
    p.set("event", "progress");
    p.set("file", label);
    p.set("totalBytes", static_cast<std::int64_t>(total_bytes));
    p.set("totalChunks", static_cast<std::int64_t>(total_chunks));
    out.events.emplace_back(std::move(p));
    return out;
  }
  out.text = fitted_progress_line(prefix_, rate_, static_cast<std::int64_t>(done_bytes),
                                  static_cast<std::int64_t>(total_bytes), label, verdict, width);
  return out;
}

std::vector<json::Value> ProgressPrinter::file_events() {
  std::vector<json::Value> out;
  if (!json_mode_) return out;
  for (std::string& name : started_files_from(*meter_, files_named_)) {
    ++files_named_;
    json::Object file;
    file.set("event", "file");
    file.set("name", std::move(name));
    out.emplace_back(std::move(file));
  }
  return out;
}

struct PrinterState {
  PrinterState(asio::strand<asio::any_io_executor> s, ProgressPrinter p, std::shared_ptr<StderrTerminal> t)
      : strand(s), timer(s), printer(std::move(p)), terminal(std::move(t)) {}
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
  ProgressPrinter printer;
  std::shared_ptr<StderrTerminal> terminal;  // none when standard error is not a terminal
  std::mutex write_mutex;  // a stop waits for a line being written, and no line follows it
  std::atomic<bool> stopped{false};
};

namespace {

asio::awaitable<void> run_cli_progress_printer(std::shared_ptr<PrinterState> st) {
  for (;;) {
    st->timer.expires_after(PRINTER_TICK);
    boost::system::error_code ec;
    co_await st->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (st->stopped.load()) co_return;
    // A fault here (a poisoned label, an unwritable line) ends the printer alone.
    try {
      // The tick runs under the lock too: the stop names the files this tick has not.
      std::lock_guard lock(st->write_mutex);
      if (st->stopped.load()) co_return;
      auto out = st->printer.tick(steady_clock::now(), st->terminal ? st->terminal->width() : 80);
      for (const auto& e : out.events) emit_json_event(e);
      if (out.text && st->terminal) st->terminal->line().draw(std::move(*out.text));
    } catch (...) {
      co_return;
    }
  }
}

}  // namespace

bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

std::optional<PrinterHandle> spawn_progress_printer(const asio::any_io_executor& executor,
                                                    std::shared_ptr<const ProgressMeter> meter, std::string prefix,
                                                    Role role) {
  const bool json_mode = json_output();
  if (!json_mode && !stderr_is_terminal()) return std::nullopt;
  auto strand = asio::make_strand(executor);
  // On a terminal every line of standard error passes the meter's line, in both modes (under --json
  // no meter is drawn, but the prompt still keeps the line to itself).
  auto st = std::make_shared<PrinterState>(
      strand, ProgressPrinter(std::move(meter), std::move(prefix), role, steady_clock::now(), json_mode),
      StderrTerminal::start());
  asio::co_spawn(strand, run_cli_progress_printer(st), asio::detached);
  return st;
}

void stop_progress_printer(std::optional<PrinterHandle>& handle) {
  if (!handle || !*handle) return;
  auto st = *handle;
  {
    std::lock_guard lock(st->write_mutex);
    st->stopped.store(true);
    // A file that began and ended between two ticks is still named, before the caller's last event.
    for (const auto& e : st->printer.file_events()) emit_json_event(e);
  }
  asio::post(st->strand, [st] { st->timer.cancel(); });
  handle.reset();
  if (st->terminal) st->terminal->stop();
}

}  // namespace quarn::cli
