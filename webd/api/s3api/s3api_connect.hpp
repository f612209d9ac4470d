#pragma once
// Connecting a saved storage connection and the state report: POST /api/s3/connect starts a connect
// job (load the saved record, read its secret, open the client, check it) and answers when the job
// ends; POST /api/s3/connect-cancel stops it; POST /api/s3/disconnect drops the connection; GET
// /api/s3/state tells the page what to show. A connect job publishes only while the state's
// generation is still its own, so a replaced or stopped job never reaches the state.

#include <boost/asio/awaitable.hpp>

namespace quarn::webd {

struct WebRequest;

// {"id", "ok": true}, the job's failure reply, or {"cancelled": true, "ok": false} when it was
// stopped (by connect-cancel, a newer connect or an account change).
boost::asio::awaitable<void> post_s3_connect(WebRequest& req);
// {"cancelled": whether a job was pending, "ok": true}.
boost::asio::awaitable<void> post_s3_connect_cancel(WebRequest& req);
// {"ok": true}: the pending job stopped and the connection dropped; the error stays.
boost::asio::awaitable<void> post_s3_disconnect(WebRequest& req);
// {"connectedId", "connecting", "connectingId", "error", "missing"}.
boost::asio::awaitable<void> get_s3_state(WebRequest& req);

}  // namespace quarn::webd
