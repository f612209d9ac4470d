#pragma once
// The account's own tag: what the daemon knows of it (GET /api/tag/me), the identity key published
// again (POST /api/tag/key) and the switch, locally and at the hub (POST /api/tag/settings).

#include <boost/asio/awaitable.hpp>

namespace quarn::webd {

struct WebRequest;

boost::asio::awaitable<void> get_tag_me(WebRequest& req);
boost::asio::awaitable<void> post_tag_key(WebRequest& req);
boost::asio::awaitable<void> post_tag_settings(WebRequest& req);

}  // namespace quarn::webd
