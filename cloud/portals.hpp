#pragma once
// The owner's upload portals besides their settings (`update_portal`): the listing, a new portal,
// switching one off and on, deleting it and copying it. A portal's token is one route segment.

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cloud/client.hpp"
#include "cloud/error.hpp"
#include "cloud/files.hpp"
#include "signal/records/portal.hpp"

namespace quarn::cloud {

using records::Portal;

// GET /portals: the portals in the hub's order (newest first), deleted ones included.
boost::asio::awaitable<CloudResult<std::vector<Portal>>> list_portals(const CloudClient& client);

// POST /portals with the set members of `settings` (`name` is always given by the callers;
// `enabled` is not a creation setting and is left unset).
boost::asio::awaitable<CloudResult<PortalCreated>> create_portal(const CloudClient& client, PortalPatch settings);

// PATCH /portals/<token> with {"enabled": ...} alone.
boost::asio::awaitable<CloudResult<void>> enable_portal(const CloudClient& client, std::string token, bool enabled);

// DELETE /portals/<token>.
boost::asio::awaitable<CloudResult<void>> delete_portal(const CloudClient& client, std::string token);

// POST /portals/<token>/duplicate: the copy's token and link.
boost::asio::awaitable<CloudResult<PortalCreated>> duplicate_portal(const CloudClient& client, std::string token);

}  // namespace quarn::cloud
