#include "gui/pages/diagnostics_summary.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/core.h>

#include "core/clock.hpp"
#include "core/runtime.hpp"
#include "gui/format/format.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/pages/page_bodies.hpp"
#include "gui/widgets/controls.hpp"

namespace quarn::gui {
namespace {

boost::asio::awaitable<void> count_ledger(Shared<std::optional<DiagStats>> cell, std::function<LedgerStatus()> count,
                                          RepaintHandle repaint) {
  auto work = [count = std::move(count)]() -> Result<LedgerStatus> { return count(); };
  auto op = spawn_blocking(std::move(work));
  Result<LedgerStatus> status = co_await std::move(op);
  DiagStats stats;
  if (status) {
    stats.records = std::uint64_t{status->rows} + status->pending;
    stats.bytes = status->total_bytes;
    stats.since = status->oldest;
  }
  cell.set(std::optional<DiagStats>(stats));
  repaint.request();
}

// Days since 1970-01-01 back to a "YYYY-MM-DD" date of the proleptic Gregorian calendar.
std::string civil_date(std::int64_t days) {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t doe = days - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return fmt::format("{:04}-{:02}-{:02}", year, month, day);
}

}  // namespace

void refresh_diagnostics_summary(GuiApp& app, std::function<LedgerStatus()> count) {
  if (auto counted = app.diag_counted.with([](std::optional<DiagStats>& slot) { return std::exchange(slot, std::nullopt); })) {
    app.diag_stats = *counted;
    app.diag_counting = false;
  }
  if (app.diag_counting || !app.runtime) return;
  const Instant now = app_clock().mono_now();
  if (app.diag_computed_at && now - *app.diag_computed_at < DIAGNOSTICS_RECOUNT) return;
  app.diag_computed_at = now;
  app.diag_counting = true;
  if (!count) count = [] { return ledger_status(); };
  boost::asio::co_spawn(app.runtime->executor(), count_ledger(app.diag_counted, std::move(count), app.repaint),
                        boost::asio::detached);
}

std::string diagnostics_summary_line(const DiagStats& stats, std::chrono::system_clock::time_point now) {
  const std::int64_t secs =
      stats.since ? static_cast<std::int64_t>(std::min<std::uint64_t>(*stats.since, std::numeric_limits<std::int64_t>::max()))
                  : std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  const std::int64_t days = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
  std::string line = translate_or("settings.diagnostics_summary", "{n} record(s) \u00b7 {size} \u00b7 since {date}");
  auto fill = [&line](std::string_view name, const std::string& value) {
    if (const auto at = line.find(name); at != std::string::npos) line.replace(at, name.size(), value);
  };
  fill("{n}", std::to_string(stats.records));
  fill("{size}", format_bytes(static_cast<std::int64_t>(std::min<std::uint64_t>(stats.bytes, std::numeric_limits<std::int64_t>::max()))));
  fill("{date}", civil_date(days));
  return line;
}

void draw_diagnostics_summary(GuiApp& app) {
  if (!app.diag_stats) return;
  small_label(app.items, diagnostics_summary_line(*app.diag_stats, app_clock().wall_now()));
}

}  // namespace quarn::gui
