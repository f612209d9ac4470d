/*
 * Runs one speed test: checks the options, starts the job, redraws a progress line while it runs
 * and writes the result as text or as one JSON event. The job's events are noted in a shared
 * SpeedtestProgress, from which the ticker takes the phase and rate under its mutex. The ticker is
 * a detached coroutine started only on a terminal, so the command has to stop it before writing
 * the report.
 */
#include "cli/commands/speedtest.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/core.h>

#include "agent/jobs/speedtest_job.hpp"
#include "cli/shell/output.hpp"
#include "cli/shell/progress_line.hpp"
#include "cli/shell/terminal_line.hpp"
#include "core/display_text.hpp"

namespace quarn::cli {

namespace asio = boost::asio;

namespace {

// The ticker waits this long before each line, the first included, so a run that ends sooner draws
// none.
constexpr std::chrono::milliseconds TICK{200};

// The ticker's state: it draws only while `stopped` is false, checked under `write_mutex`, so once
// the command has stopped it no progress line can follow.
struct TickerState {
  // The timer is bound to the strand because a timer may not be used from two threads at once: the
  // ticker's wait and the cancel posted by stop_ticker then take turns.
  TickerState(asio::strand<asio::any_io_executor> s, std::shared_ptr<SpeedtestProgress> p,
              std::shared_ptr<StderrTerminal> t)
      : strand(s), timer(s), progress(std::move(p)), terminal(std::move(t)) {}
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
  std::shared_ptr<SpeedtestProgress> progress;
  std::shared_ptr<StderrTerminal> terminal;  // the line is drawn on a terminal alone
  std::mutex write_mutex;
  std::atomic<bool> stopped{false};
};

// Takes the state by shared pointer value: the detached coroutine may still be waking up when the
// command has returned, and its frame keeps the state alive.
asio::awaitable<void> speedtest_progress_ticker(std::shared_ptr<TickerState> st) {
  for (;;) {
    st->timer.expires_after(TICK);
    boost::system::error_code ec;
    // A cancelled wait fills `ec` instead of throwing. `ec` is not read, as the check of `stopped`
    // below ends the loop.
    co_await st->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    std::uint8_t phase = 0;
    double bps = 0;
    {
      // Both values are copied under the lock and the line is drawn after its release, so a slow
      // terminal does not hold the progress mutex.
      std::lock_guard lock(st->progress->mutex);
      phase = st->progress->phase;
      bps = st->progress->live_bps;
    }
    const auto text = speedtest_tick_text(phase, bps);
    if (!text) co_return;
    try {
      std::lock_guard lock(st->write_mutex);
      if (st->stopped.load()) co_return;
      st->terminal->line().draw(std::move(*text));
    } catch (...) {
      co_return;  // an unwritable line ends the ticker alone
    }
  }
}

// Changes A to Z alone, whatever the locale; all other bytes stay as they are.
std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

void stop_ticker(const std::shared_ptr<TickerState>& st) {
  {
    // Taking the mutex waits for a line being drawn to finish; a tick that gets the lock
    // afterwards sees the flag and draws nothing.
    std::lock_guard lock(st->write_mutex);
    st->stopped.store(true);
  }
  // Only shortens the last wait. If no wait is pending the cancel does nothing, and the ticker
  // ends at its next tick, about 200 ms later.
  asio::post(st->strand, [st] { st->timer.cancel(); });
}

}  // namespace

Result<SpeedtestRequest> speedtest_request(const Speedtest& options) {
  // Lowered first, so "HTTPS" is accepted; a refused value is quoted in lower case, "UDP" as
  // 'udp'.
  const std::string transport = ascii_lowercase(options.transport);
  SpeedtestRequest req;
  if (transport == "quic") req.https = false;
  else if (transport == "https" || transport == "tcp") req.https = true;
  else return fail(ErrorKind::Invalid, fmt::format("--transport must be quic or https (got '{}')", transport));
  req.server = options.server;
  // Clamped before the cast, which would otherwise wrap: 4294967297 streams would become 1.
  req.streams = static_cast<std::uint32_t>(std::min<std::size_t>(options.streams, std::numeric_limits<std::uint32_t>::max()));
  req.secs = options.secs;
  // Naming even one interface turns multiconnect on without the switch.
  req.multiconnect = options.multiconnect || !options.interface.empty();
  for (const auto& ip : options.interface) req.interfaces.push_back(ip.to_string());
  return req;
}

std::string speedtest_rate_text(double bps) { return format_size(saturating_u64(bps)) + "/s"; }

std::optional<std::string> speedtest_tick_text(std::uint8_t phase, double bps) {
  static constexpr const char* LABELS[] = {"connecting", "ping", "download", "upload"};
  // Keeps the index inside the table: phase 1 reads LABELS[0] and phase 4 reads LABELS[3].
  if (phase < 1 || phase > 4) return std::nullopt;
  // Fixed widths keep the columns still between redraws: "ping" is padded to ten characters, as
  // long as "connecting", and the rate is aligned right in twelve.
  return fmt::format("[{:<10}] {:>12}   ", LABELS[phase - 1], speedtest_rate_text(bps));
}

std::string speedtest_report_text(const SpeedtestReport& r) {
  std::string out = fmt::format("Server:    {}\n", escape_unsafe_chars(r.server_name));
  out += fmt::format("Transport: {} × {} streams, {} s each way{}\n", r.https ? "HTTPS" : "QUIC", r.streams, r.secs,
                     r.multiconnect ? "  (multiconnect)" : "");
  if (r.ping_ms) out += fmt::format("Ping:      {:.1f} ms\n", *r.ping_ms);
  out += fmt::format("Download:  {}\n", speedtest_rate_text(r.down_bps));
  out += fmt::format("Upload:    {}\n", speedtest_rate_text(r.up_bps));
  for (const auto& link : r.links) {
    out += fmt::format("  link {:<20} ↓ {}   ↑ {}\n", escape_unsafe_chars(link.label), speedtest_rate_text(link.down_bps),
                       speedtest_rate_text(link.up_bps));
  }
  return out;
}

json::Value speedtest_report_event(const SpeedtestReport& r) {
  json::Array links;
  for (const auto& link : r.links) {
    json::Object l;
    l.set("downBps", link.down_bps);
    // The label goes in unescaped, unlike in the text report, and the rates stay numbers instead
    // of formatted sizes.
    l.set("label", link.label);
    l.set("upBps", link.up_bps);
    links.push_back(std::move(l));
  }
  json::Object o;
  o.set("downBps", r.down_bps);
  o.set("event", "speedtest");
  o.set("links", std::move(links));
  o.set("multiconnect", r.multiconnect);
  // Without a ping the member is still set, to a default value, while the text report leaves its
  // line out.
  o.set("pingMs", r.ping_ms ? json::Value(*r.ping_ms) : json::Value());
  o.set("secs", r.secs);
  o.set("server", r.server_name);
  o.set("streams", r.streams);
  o.set("transport", r.https ? "https" : "quic");
  o.set("upBps", r.up_bps);
  return o;
}

asio::awaitable<Result<void>> run_speedtest_command(Speedtest options, bool json, SpeedtestSeams seams) {
  auto request = speedtest_request(options);
  if (!request) co_return std::unexpected(request.error());
  auto progress = std::make_shared<SpeedtestProgress>();
  {
    // Has to happen before the ticker starts: a tick that finds a phase outside 1 to 4 ends the
    // ticker for good.
    std::lock_guard lock(progress->mutex);
    progress->phase = SPEEDTEST_CONNECTING;
    progress->live_bps = 0;
  }
  const auto ex = co_await asio::this_coro::executor;
  // Like a transfer's meter: drawn in place on a terminal; a pipe, a file or --json gets whole lines
  // alone.
  std::shared_ptr<TickerState> ticker;
  if (!json) {
    // If no terminal is given, `ticker` stays null and the run goes on without a progress line.
    if (auto terminal = StderrTerminal::start()) {
      ticker = std::make_shared<TickerState>(asio::make_strand(ex), progress, std::move(terminal));
      asio::co_spawn(ticker->strand, speedtest_progress_ticker(ticker), asio::detached);
    }
  }

  // The client calls a run multiconnect only with two or more links; a run bound to one chosen
  // interface is bonded all the same, and the report says so.
  const bool bonded = request->multiconnect;
  auto job = start_speedtest_job(
      ex, std::move(*request), [progress](const jobs::JobEvent& event) { note_speedtest_event(*progress, event); },
      std::move(seams));
  auto ending = job->finished();
  auto result = co_await std::move(ending);
  // Done before the result is looked at, so a failed run ends its progress line too. The ticker is
  // stopped first, so it cannot draw on a terminal line that has already been stopped.
  if (ticker) {
    stop_ticker(ticker);
    ticker->terminal->stop();
  }
  if (!result) co_return std::unexpected(result.error());
  // With a single --interface the client reports false and `bonded` is true, so the report says
  // multiconnect.
  result->multiconnect = result->multiconnect || bonded;
  if (json) write_stdout(json::to_string(speedtest_report_event(*result)) + "\n");
  else write_stdout(speedtest_report_text(*result));
  co_return Result<void>{};
}

}  // namespace quarn::cli
