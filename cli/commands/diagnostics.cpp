/*
 * Answers both forms of the command from the ledger library and keeps no state of its own. Control
 * enters at the dispatcher at the end, which passes the output mode to one of two handlers: status
 * only reads, and clearing deletes only once confirmed. In JSON mode a result goes out as a single
 * event, otherwise as plain text. A ledger failure while clearing goes back to the caller as the
 * error.
 */
#include "cli/commands/diagnostics.hpp"

#include <ctime>

#include <fmt/core.h>

#include "agent/ledger/ledger.hpp"
#include "agent/ledger/ledger_status.hpp"
#include "agent/ledger/ledger_writer.hpp"
#include "cli/shell/output.hpp"
#include "core/json.hpp"
#include "core/settings/settings.hpp"

namespace quarn::cli {

namespace {

// "2025-03-07" for a Unix time, in UTC.
std::string utc_date(std::uint64_t seconds) {
  const auto t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  // gmtime_r gives null when the year does not fit in tm, so such a time prints as a question
  // mark.
  if (!gmtime_r(&t, &tm)) return "?";
  // tm_year counts from 1900 and tm_mon from 0, so 125 and 2 print as 2025-03.
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// An absent time becomes null, so the event has the same members either way.
json::Value optional_number(const std::optional<std::uint64_t>& v) { return v ? json::Value(*v) : json::Value(nullptr); }

Result<void> diag_status(Output output) {
  // A setting that was never stored counts as recording enabled.
  const bool enabled = load_settings().diagnostics_enabled.value_or(true);
  const LedgerStatus st = ledger_status();
  if (output.json()) {
    json::Object e;
    e.set("event", "diagnostics");
    e.set("enabled", enabled);
    e.set("segments", st.segments);
    e.set("rows", st.rows);
    e.set("bytes", st.total_bytes);
    e.set("oldest", optional_number(st.oldest));
    e.set("newest", optional_number(st.newest));
    e.set("buffered", st.pending);
    e.set("persisted", st.on_disk);
    output.event(json::Value(std::move(e)));
    return {};
  }
  std::string out = fmt::format("Recording: {}\n", enabled ? "on" : "off (quarn config set diagnostics_enabled true)");
  out += fmt::format("Stored: {} record(s) in {} file(s), {} bytes\n", st.rows, st.segments, st.total_bytes);
  if (st.oldest && st.newest) out += fmt::format("Range: {} .. {}\n", utc_date(*st.oldest), utc_date(*st.newest));
  if (!st.on_disk) {
    out +=
        "Not stored on disk: no signed-in account with an unlocked profile,\n"
        "so records are kept in memory for this run only and are dropped when\n"
        "this command exits. Sign in with `quarn login`.\n";
  }
  write_stdout(out);
  return {};
}

Result<void> diag_clear(Output output, bool confirm) {
  // Without --confirm nothing is deleted: the notice goes to stderr, stdout stays empty and the
  // command still succeeds.
  if (!confirm) {
    const LedgerStatus st = ledger_status();
    // Stored and buffered records are added up: 40 rows and 2 pending are announced as 42.
    write_stderr(fmt::format(
        "This permanently deletes {} local diagnostic record(s) ({} bytes)\non this machine. Nothing was ever sent "
        "anywhere, so nothing else\nis affected.\n\nRe-run with --confirm to proceed.\n",
        std::uint64_t{st.rows} + st.pending, st.total_bytes));
    return {};
  }
  auto cleared = clear_ledger();
  if (!cleared) return std::unexpected(std::move(cleared.error()));
  const std::uint64_t removed = *cleared;
  if (output.json()) {
    json::Object e;
    e.set("event", "diagnostics_cleared");
    e.set("removed", removed);
    output.event(json::Value(std::move(e)));
  } else {
    write_stdout(fmt::format("Cleared. Removed {} diagnostics file(s).\n", removed));
  }
  return {};
}

}  // namespace

Result<void> run_diag_command(const DiagnosticsCommand& command, Output out) {
  if (std::holds_alternative<diagnostics::Status>(command)) return diag_status(out);
  // Anything but Status is taken to be Clear; a further alternative in the variant would make
  // std::get throw here.
  return diag_clear(out, std::get<diagnostics::Clear>(command).confirm);
}

}  // namespace quarn::cli
