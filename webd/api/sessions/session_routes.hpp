#pragma once
// The transfer-session routes of the daemon: a fresh room code, joining and hosting by code, the
// receiver's file selection, and ending a session.

#include <boost/asio/awaitable.hpp>

namespace quarn::webd {

struct WebRequest;

// GET /api/gencode: {"code"}, twelve words when the settings' gen_words is on, else base32.
boost::asio::awaitable<void> get_gencode(WebRequest& req);

}  // namespace quarn::webd
