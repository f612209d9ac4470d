#pragma once
// Chat messages through the hub: a page of one conversation's history (GET /api/tag/messages), a
// message sent (POST /api/tag/messages) and one deleted for both sides (POST
// /api/tag/messages/{id}/delete). Nothing is kept here and nothing is filtered: the page applies
// its chat preferences over what the hub lists.

#include <boost/asio/awaitable.hpp>

namespace quarn::webd {

struct WebRequest;

boost::asio::awaitable<void> get_tag_messages(WebRequest& req);
boost::asio::awaitable<void> post_tag_messages(WebRequest& req);
boost::asio::awaitable<void> post_tag_messages_by_id_delete(WebRequest& req);

}  // namespace quarn::webd
