#pragma once
// The people of the tag routes: contacts as the hub keeps them, with the pin this account holds for
// each (GET /api/tag/contacts), asked for, accepted, declined and removed through the hub (the
// three POSTs and the DELETEs of /api/tag/contacts/...), and the key pins themselves, listed and
// forgotten (GET /api/tag/pins, DELETE /api/tag/pins/{tag}). No contact operation touches a pin.

#include <boost/asio/awaitable.hpp>

namespace quarn::webd {

struct WebRequest;

boost::asio::awaitable<void> get_tag_contacts(WebRequest& req);
boost::asio::awaitable<void> post_tag_contacts_request(WebRequest& req);
boost::asio::awaitable<void> post_tag_contacts_accept(WebRequest& req);
boost::asio::awaitable<void> post_tag_contacts_decline(WebRequest& req);
// A DELETE on one of the three literal paths removes the contact whose tag is that very word.
boost::asio::awaitable<void> delete_tag_contacts_request(WebRequest& req);
boost::asio::awaitable<void> delete_tag_contacts_accept(WebRequest& req);
boost::asio::awaitable<void> delete_tag_contacts_decline(WebRequest& req);
boost::asio::awaitable<void> delete_tag_contacts_by_tag(WebRequest& req);

boost::asio::awaitable<void> get_tag_pins(WebRequest& req);
boost::asio::awaitable<void> delete_tag_pins_by_tag(WebRequest& req);

}  // namespace quarn::webd
