#pragma once
// Offers to a person through the hub's tag service: the account's offers listed with what this
// daemon knows of them (GET /api/tag/offers), an offer of picked paths made and its files staged
// until the person accepts (POST /api/tag/offers), an incoming offer accepted into a granted folder
// with its receive started here (POST /api/tag/offers/{id}/accept), and offers declined or
// withdrawn (POST /api/tag/offers/{id}/decline, /cancel). No reply names the room of an offer.

#include <boost/asio/awaitable.hpp>

namespace quarn::webd {

struct WebRequest;

boost::asio::awaitable<void> get_tag_offers(WebRequest& req);
boost::asio::awaitable<void> post_tag_offers(WebRequest& req);
boost::asio::awaitable<void> post_tag_offers_by_id_accept(WebRequest& req);
boost::asio::awaitable<void> post_tag_offers_by_id_decline(WebRequest& req);
// The staged entry goes first, whatever the hub then answers.
boost::asio::awaitable<void> post_tag_offers_by_id_cancel(WebRequest& req);

}  // namespace quarn::webd
