#pragma once
// POST /api/s3/gdrive-start and GET /api/s3/gdrive-status: the Google Drive sign-in the connection
// form starts. The daemon listens on the loopback itself, so the refresh token never passes
// through the page; it stays in memory, in the storage state's `drive_signin`, for a save to take.

#include <boost/asio/awaitable.hpp>

namespace quarn::webd {

struct WebRequest;

// {"authUrl": Google's consent address, "ok": true}, or the failure reply of the configuration,
// the listener or the random source; an earlier sign-in still waiting is stopped.
boost::asio::awaitable<void> post_s3_gdrive_start(WebRequest& req);
// {"email", "error", "ready", "running"}; the token itself is never shown.
boost::asio::awaitable<void> get_s3_gdrive_status(WebRequest& req);

}  // namespace quarn::webd
