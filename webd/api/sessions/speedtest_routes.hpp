#pragma once
// The peer speed test from the page: started from the receiving side (the session asks the sender)
// or from the hosting side (the sender invites its receiver), stopped through the session's meter,
// and the connection's details for the speed-test view.

#include <boost/asio/awaitable.hpp>

namespace quarn::webd {

struct WebRequest;

// POST /api/speedtest: the receive session asks its sender for the test.
boost::asio::awaitable<void> post_speedtest(WebRequest& req);
// POST /api/host/speedtest: the host invites the receiver it serves to the test.
boost::asio::awaitable<void> post_host_speedtest(WebRequest& req);
// POST /api/speedtest/cancel: the test under way stops.
boost::asio::awaitable<void> post_speedtest_cancel(WebRequest& req);
// POST /api/speedtest/info: {"path","relayed","ipv6","ownIp","peerIp"} of the session's connection.
boost::asio::awaitable<void> post_speedtest_info(WebRequest& req);

}  // namespace quarn::webd
