#pragma once
// The share-link routes: GET /api/cloud/shares, and POST /api/cloud/share, share-update and
// share-revoke, each one hub request through the cloud client. The hub judges paths, lengths and
// limits; the daemon only tidies the page's values (blank texts, zero limits).

#include <string>

#include <boost/asio/awaitable.hpp>

#include "signal/records/share.hpp"

namespace quarn::webd {

struct WebRequest;

// The link's headline: its trimmed name when that is not blank, else the path's last component
// without trailing "/" (empty for a path of slashes).
std::string share_display_name(const quarn::records::ShareInfo& share);

boost::asio::awaitable<void> api_cloud_shares(WebRequest& req);
boost::asio::awaitable<void> api_cloud_share(WebRequest& req);
boost::asio::awaitable<void> api_cloud_share_update(WebRequest& req);
boost::asio::awaitable<void> api_cloud_share_revoke(WebRequest& req);

}  // namespace quarn::webd
