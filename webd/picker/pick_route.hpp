#pragma once
// POST /api/pick: one desktop chooser at a time, its choice recorded for the path-taking routes.
// Include only from translation units that use Beast anyway.

#include <functional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "webd/http/web_request.hpp"
#include "webd/picker/picker.hpp"

namespace quarn::webd {

// Runs a chooser (blocking): the items chosen, empty when cancelled.
using Chooser = std::function<Result<std::vector<PickedItem>>(bool folder)>;

// The route with the chooser it runs: 409 while another dialog of the daemon is open, 500 "file
// picker: {}" when the chooser fails (nothing recorded), else {"items": [...]} after recording them.
boost::asio::awaitable<void> answer_pick(WebRequest& req, Chooser chooser);

// The route's handler: the desktop's own chooser.
boost::asio::awaitable<void> post_pick(WebRequest& req);

}  // namespace quarn::webd
