#pragma once
// The firewall routes: the record as the page polls it, and the two POSTs that start an add or a
// remove job and answer at once. `busy` keeps it to one job at a time.

#include <boost/asio/awaitable.hpp>

namespace quarn::webd {

struct WebRequest;

// 200 {busy, checked, enabled, message, rulePresent}.
boost::asio::awaitable<void> get_firewall(WebRequest& req);

// CSRF (403); with no job running, `busy` set, `message` cleared and the job started on the
// blocking pool without waiting for it; 200 with an empty body either way. The body is not read.
boost::asio::awaitable<void> post_firewall_add(WebRequest& req);
boost::asio::awaitable<void> post_firewall_remove(WebRequest& req);

}  // namespace quarn::webd
