#pragma once
// The routes of the packages received through portals: GET /api/cloud/portals/packages?since=N
// (every portal's, polled), POST of the same path (one portal's) and POST package-delete, which
// removes the package's folder (only the folder the hub names for it) and then its record.

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"
#include "signal/records/package.hpp"

namespace quarn::webd {

struct WebRequest;

// The hub's record with every member (absent ones null) and `sender`: the trimmed name, else the
// trimmed e-mail, else null.
json::Object package_object(const quarn::records::Package& package);

boost::asio::awaitable<void> api_cloud_packages_since(WebRequest& req);
boost::asio::awaitable<void> api_cloud_portal_packages(WebRequest& req);
boost::asio::awaitable<void> api_cloud_package_delete(WebRequest& req);

}  // namespace quarn::webd
