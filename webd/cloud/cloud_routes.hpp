#pragma once
// The cloud account and folder routes: GET /api/cloud/status, and POST /api/cloud/list, mkdir, rm,
// rename, move and copy, each a thin relay of one hub request through the cloud client. Paths go
// to the hub as the page sent them; every rule about them is the hub's.

#include <boost/asio/awaitable.hpp>

namespace quarn::webd {

struct WebRequest;

boost::asio::awaitable<void> api_cloud_status(WebRequest& req);
boost::asio::awaitable<void> api_cloud_list(WebRequest& req);
boost::asio::awaitable<void> api_cloud_mkdir(WebRequest& req);
boost::asio::awaitable<void> api_cloud_rm(WebRequest& req);
boost::asio::awaitable<void> api_cloud_rename(WebRequest& req);
boost::asio::awaitable<void> api_cloud_move(WebRequest& req);
boost::asio::awaitable<void> api_cloud_copy(WebRequest& req);

}  // namespace quarn::webd
