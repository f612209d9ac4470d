#pragma once
// Adding paths to the Send page's list. Every way in (the Add buttons, drops on the window, the
// launch's paths, the chat) ends in scan_send_catalog. The folder walk, the plan check and the
// hashing run on a thread of the call's own, one call after another in the order they were made;
// what the user must read comes back to the frame as a report.

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/catalog/catalog.hpp"
#include "gui/app/gui_app.hpp"
#include "signal/limits.hpp"

namespace quarn::gui {

// What one call found, for the frame: notices in order, and (file name, full path) per added file.
struct ScanOutcome {
  ScanReport report;
  std::vector<HashJob> hashing;  // every entry the call added, the plan check's removals included
};

// Blocking: adds each path to `catalog`, turning failures and skipped items into notices, then
// with a plan whose maximum is above 0 removes the entries larger than it with a notice each.
ScanOutcome scan_paths(SharedCatalog& catalog, const std::vector<std::string>& paths,
                       const std::optional<HubPlan>& limits);

// Returns at once; the report reaches `scan_reports` and asks for a frame, then the new entries
// are hashed on the same thread. `scanned` runs on that thread once the report is posted, before
// the frame is asked for.
void scan_send_catalog(GuiApp& app, std::vector<std::string> paths, std::function<void()> scanned = {});

// The finished calls' notices onto `notices` and their files onto `send_added_files`, in the
// order the calls were made.
void take_scan_reports(GuiApp& app);

}  // namespace quarn::gui
