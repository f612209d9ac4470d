#pragma once
// The settings routes: the effective settings record (GET and POST /api/settings, the POST
// merging a partial record and giving five settings live effect) and the values the daemon
// settled at start-up (GET /api/defaults), which a second start also asks to recognise a daemon.

#include <boost/asio/awaitable.hpp>

namespace quarn::webd {

struct WebRequest;

inline constexpr std::string_view SETTINGS_LOCKED_TEXT = "profile is locked — reconnect to unlock";

// 200 with the effective record, or 423 {"locked":true} while the stored settings are sealed and
// no key is held; both with "cache-control: no-store".
boost::asio::awaitable<void> get_settings(WebRequest& req);

// Body refusal, then CSRF (403), then the lock probe (423 SETTINGS_LOCKED_TEXT); under the
// settings lock: the merge (400 "the settings patch must be a JSON object" or "settings: ..."),
// the save (500 "settings: <cause>", nothing live changed), the live switches, the tag
// supervisor's wake-up when the patch holds a non-null tag_enabled, and 200 with the record as
// stored. A stored file that cannot be read for another reason than the lock is never replaced.
boost::asio::awaitable<void> post_settings(WebRequest& req);

// {"downloadDir":...,"signalUrl":...,"version":...}: fixed for the daemon's life.
boost::asio::awaitable<void> get_defaults(WebRequest& req);

// {"notices":[...]}: the lines about damaged shared files (kept aside, or entries that fell back)
// the daemon met since a page last asked; each is given once.
boost::asio::awaitable<void> get_notices(WebRequest& req);

}  // namespace quarn::webd
