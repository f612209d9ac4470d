#pragma once
// The chat preferences of every conversation (GET /api/tag/chat-prefs) and the records of the
// conversations a page posts (POST /api/tag/chat-prefs), kept in the account's chat_prefs.json
// beside the desktop program's. Neither needs the hub or a claimed tag.

#include <boost/asio/awaitable.hpp>

namespace quarn::webd {

struct WebRequest;

boost::asio::awaitable<void> get_tag_chat_prefs(WebRequest& req);
boost::asio::awaitable<void> post_tag_chat_prefs(WebRequest& req);

}  // namespace quarn::webd
