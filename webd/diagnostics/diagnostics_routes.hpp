#pragma once
// The diagnostics ledger as the privacy settings show it: a summary of what the ledger holds in
// memory and on this device (GET /api/diagnostics), and its erasure (POST /api/diagnostics/clear).
// Reading and decrypting segments blocks, so both run on the blocking pool.

#include <boost/asio/awaitable.hpp>

namespace quarn::webd {

struct WebRequest;

// 200 {buffered, bytes, enabled, newest, oldest, persisted, rows, segments} with
// "cache-control: no-store". A segment that cannot be read (a locked profile) counts its bytes but
// no rows; `persisted` says whether rows can go to disk now.
boost::asio::awaitable<void> get_diagnostics(WebRequest& req);

// CSRF (403); the buffer, the salt, the row counts and every ledger file gone; 200 {ok, removed}
// with the segments deleted, or 500 with the first deletion's failure once all were tried.
boost::asio::awaitable<void> post_diagnostics_clear(WebRequest& req);

}  // namespace quarn::webd
