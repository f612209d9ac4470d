#pragma once
// The Security section's line about the on-device diagnostics ledger: its records, its size and
// since when it records. The ledger is counted off the frame at most every three seconds while the
// section shows; the line shows the last count.

#include <chrono>
#include <functional>
#include <string>

#include "agent/ledger/ledger_status.hpp"
#include "gui/app/gui_app.hpp"

namespace quarn::gui {

inline constexpr std::chrono::seconds DIAGNOSTICS_RECOUNT{3};

// Takes a finished count into `diag_stats`; starts the next one when none runs and none started
// in the last three seconds (app clock). `count` stands in for the ledger's own in tests.
void refresh_diagnostics_summary(GuiApp& app, std::function<LedgerStatus()> count = {});

// "{n} record(s) · {size} · since {date}" (the date in UTC; today when no file has a time).
std::string diagnostics_summary_line(const DiagStats& stats, std::chrono::system_clock::time_point now);

}  // namespace quarn::gui
