#pragma once
// POST /api/s3/test: the connection form opened and checked as a connect would, storing nothing
// and leaving the connection, the saved secrets and a waiting Drive sign-in as they are.

#include <boost/asio/awaitable.hpp>

namespace quarn::webd {

struct WebRequest;

// {"ok": true}, or the failure reply of the secret's read, the client's opening or its check. The
// secret is the form's, else the saved one of the form's id, else the waiting Drive sign-in's.
boost::asio::awaitable<void> post_s3_test(WebRequest& req);

}  // namespace quarn::webd
