#pragma once
// Handles: free ones suggested (GET /api/tag/suggest), one checked (GET /api/tag/check), one claimed
// with the account's identity key (POST /api/tag/claim) and another person's looked up with the
// pin kept for it (GET /api/tag/resolve/{tag}). Every typed handle is canonicalised first and a
// refusal never reaches the hub.

#include <boost/asio/awaitable.hpp>

namespace quarn::webd {

struct WebRequest;

boost::asio::awaitable<void> get_tag_suggest(WebRequest& req);
boost::asio::awaitable<void> get_tag_check(WebRequest& req);
boost::asio::awaitable<void> post_tag_claim(WebRequest& req);
boost::asio::awaitable<void> get_tag_resolve_by_tag(WebRequest& req);

}  // namespace quarn::webd
