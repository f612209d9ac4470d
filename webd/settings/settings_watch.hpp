#pragma once
// The settings that have live effect in the running daemon (usage and diagnostics sharing, the
// diagnostics ledger) follow the shared settings file: a change the command line or the window
// makes takes effect without a restart. The security level and switch need no following: each
// transfer reads them from the file when it starts.

#include <boost/asio/awaitable.hpp>

#include "core/settings/settings.hpp"

namespace quarn::webd {

struct AppState;

// The three switches from a whole record.
void apply_live_settings(const AppSettings& s);

// Looks at the settings file about once a second and, when another program has replaced it,
// applies its switches. Runs for the daemon's life.
boost::asio::awaitable<void> run_settings_watch();

// From here on, each notice of a damaged shared file rings the open pages ("file-notices"), which
// take the waiting notices from `/api/notices` as they do at load, so each is still said once.
void announce_file_notices(const AppState& state);

}  // namespace quarn::webd
