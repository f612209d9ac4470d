#pragma once
// POST /api/s3/upload: one local file or folder to the connected storage as a background transfer.
// The path is the request's, when it was chosen through the picker before, or the first one the
// storage API's own dialog gives; a folder goes up file by file under its name.

#include <boost/asio/awaitable.hpp>

namespace quarn::webd {

struct WebRequest;

boost::asio::awaitable<void> post_s3_upload(WebRequest& req);

}  // namespace quarn::webd
