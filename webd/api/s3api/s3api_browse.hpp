#pragma once
// POST /api/s3/list, /api/s3/rm, /api/s3/rename and /api/s3/mkdir: the storage browser's folder
// level, removals, renames and new folders on the current connection, answered in the request.

#include <boost/asio/awaitable.hpp>

namespace quarn::webd {

struct WebRequest;

// {"entries": [{"isDir", "key", "modified", "name", "size"}...], "ok": true, "prefix": as sent}.
boost::asio::awaitable<void> post_s3_list(WebRequest& req);
// {"ok": true}, with "deleted" for a folder ("recursive" true).
boost::asio::awaitable<void> post_s3_rm(WebRequest& req);
// {"ok": true}; equal keys send nothing.
boost::asio::awaitable<void> post_s3_rename(WebRequest& req);
// {"ok": true}.
boost::asio::awaitable<void> post_s3_mkdir(WebRequest& req);

}  // namespace quarn::webd
