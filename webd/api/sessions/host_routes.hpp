#pragma once
// The hosting routes of the daemon: start hosting picked paths under a code, and the edits of the
// session's offer while it runs (add picked paths, remove one file, remove all, list them). Each
// reads its body first, then checks the CSRF token, then refuses what it must before it changes
// or starts anything.

#include <boost/asio/awaitable.hpp>

namespace quarn::webd {

struct WebRequest;

// POST /api/host: {"transferId","code"}; a blank code gets a fresh one.
boost::asio::awaitable<void> post_host(WebRequest& req);
// POST /api/host/add: the picked paths join the session's offer.
boost::asio::awaitable<void> post_host_add(WebRequest& req);
// POST /api/host/remove: the file at the index leaves the offer.
boost::asio::awaitable<void> post_host_remove(WebRequest& req);
// POST /api/host/clear: every file leaves the offer.
boost::asio::awaitable<void> post_host_clear(WebRequest& req);
// POST /api/host/files: {"files"} in catalog order.
boost::asio::awaitable<void> post_host_files(WebRequest& req);

}  // namespace quarn::webd
