#pragma once
// POST /api/s3/download: one object, or every object below a folder, from the connected storage
// into a folder chosen through the picker (or below one), as a background transfer. Remote names
// reach the disk only through safe_file_name, segment by segment.

#include <boost/asio/awaitable.hpp>

namespace quarn::webd {

struct WebRequest;

boost::asio::awaitable<void> post_s3_download(WebRequest& req);

}  // namespace quarn::webd
