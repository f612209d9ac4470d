#pragma once
// POST /api/profile/reset: the way out of a locked profile whose key cannot be had.

#include <boost/asio/awaitable.hpp>

namespace quarn::webd {

struct WebRequest;

// CSRF (403), then, with no fetch running in this process, the locked profile's local files
// removed (409 "the profile is not locked — nothing to reset", or "remove <path>: <reason>" with
// what went before staying removed), the storage job stopped and the tag supervisor woken so it
// fetches the key again; 200 {"ok":true,"removed":[names in removal order]}.
boost::asio::awaitable<void> post_profile_reset(WebRequest& req);

}  // namespace quarn::webd
