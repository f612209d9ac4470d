#pragma once
// A file uploaded from the browser for hosting: POST /api/host/upload?name=NAME streams the raw
// body into the upload staging folder, without a size limit. The CSRF token is checked before any
// byte is read. The name may hold no separator and is made safe for the local file system; a name
// already staged gets a numbered sibling ("a (1).txt"), never an overwrite. A declared length above
// the folder's free space is refused with 507 before anything is written; a body cut short or a
// disk that fills stops the upload with a clear error and removes the partial file. The staged
// file counts as picked, so /api/host and /api/host/add take it. Answers {"path","name","size"}.

#include <boost/asio/awaitable.hpp>

namespace quarn::webd {

struct WebRequest;

boost::asio::awaitable<void> post_host_upload(WebRequest& req);

}  // namespace quarn::webd
