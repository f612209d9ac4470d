#pragma once
// The providers a new storage connection can use and the saved connections: GET
// /api/s3/providers, GET /api/s3/profiles, POST /api/s3/save (new or edited, with its secret) and
// POST /api/s3/delete. No reply carries a secret or a sign that one is stored.

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"

namespace quarn::webd {

struct WebRequest;

// The offered presets in table order, each with its kind's form labels and switches; a template's
// "{region}" stays for the page to ask the user to fill in.
json::Array describe_providers();

// {"providers": [...]}.
boost::asio::awaitable<void> get_s3_providers(WebRequest& req);
// {"profiles": [...]} in file order, or the load's failure reply.
boost::asio::awaitable<void> get_s3_profiles(WebRequest& req);
// {"disconnected", "id", "ok": true}: the connection saved (a Drive one with the waiting sign-in),
// and dropped when it was the connected one.
boost::asio::awaitable<void> post_s3_save(WebRequest& req);
// {"ok": true}: every saved connection of the id gone, with its secret.
boost::asio::awaitable<void> post_s3_delete(WebRequest& req);

}  // namespace quarn::webd
