#pragma once
// The transfer-session routes of the daemon: a fresh room code, joining by code, the receiver's
// file selection and pause, and ending a session. Each reads its body first, then checks the CSRF token, then
// refuses what it must before it starts or registers anything.

#include <boost/asio/awaitable.hpp>

namespace quarn::webd {

struct WebRequest;

// GET /api/gencode: {"code"}, twelve words when the settings' gen_words is on, else base32.
boost::asio::awaitable<void> get_gencode(WebRequest& req);

// POST /api/join: the receive runner on a task of its own for a checked code and a granted folder;
// {"transferId"}.
boost::asio::awaitable<void> post_join(WebRequest& req);

// POST /api/download: the selected indices into the receive session's selection queue.
boost::asio::awaitable<void> post_download(WebRequest& req);

// POST /api/pause: one pause for the receive session: the file under way stops, and a later
// download of it goes on where it stopped.
boost::asio::awaitable<void> post_pause(WebRequest& req);

// POST /api/disconnect: ends the session and drops what the registry kept of it.
boost::asio::awaitable<void> post_disconnect(WebRequest& req);

}  // namespace quarn::webd
